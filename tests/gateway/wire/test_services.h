/*
 * Service implementations that make the dispatch observable. They count calls in public atomics,
 * or echo request fields, extensions and metadata into their replies. Sentinel request values such
 * as "refuse", "stop" or a stream mode pick the status or the stream a handler returns. Streams
 * come from fixed item lists, or from platform channels whose senders are parked for the test to
 * drive, or from a source whose destructor reports its release. InvalidationImpl pairs its inbound
 * and outbound streams through a detached reader task that feeds a channel.
 */
#pragma once
// Small service implementations that make the dispatch observable: they echo what reached them, pass statuses
// through, and park streams on platform channels.

#include "gateway/src/wire/services.h"
#include "platform/channel.h"
#include "test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vl::gateway::wire::testing {

inline std::string caller_of(const Extensions& ext) {
    // Without a TestCaller the result is "anonymous", the value AuditImpl refuses.
    const auto* caller = ext.get<TestCaller>();
    return caller ? caller->agent : "anonymous";
}

/// Parked control streams; the test sends to them or counts them.
class ParkedStreams {
public:
    void add(platform::Sender<zezuz_pb::ControlCommand> sender) {
        std::lock_guard lock(mutex_);
        senders_.push_back(std::move(sender));
        // notify_all wakes every wait_for caller, and each one rechecks its own count under the
        // lock.
        changed_.notify_all();
    }
    void wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Blocks with no timeout until at least n streams are parked, counting the ones already
        // there.
        changed_.wait(lock, [&] { return senders_.size() >= n; });
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return senders_.size();
    }
    /// Sends one command to every stream, then ends them all.
    void send_and_close(const std::string& text) {
        std::vector<platform::Sender<zezuz_pb::ControlCommand>> senders;
        {
            std::lock_guard lock(mutex_);
            // The senders are swapped out under the lock and used after it is released, which
            // leaves senders_ empty.
            senders.swap(senders_);
        }
        // The local senders are destroyed at return, and dropping a sender ends its stream, so
        // each stream receives this one command and then finishes.
        for (auto& s : senders) {
            zezuz_pb::ControlCommand command;
            command.mutable_first()->set_text(text);
            (void)s.try_send(std::move(command));
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::Sender<zezuz_pb::ControlCommand>> senders_;
};

/// A stream source that reports when it is released.
struct ReleaseWatch {
    std::promise<void> released;
    // Both are set by the watched source's destructor: token_cancelled first, with whether the
    // request's cancellation had fired, then released.
    std::promise<bool> token_cancelled;
};

class LifecycleImpl : public ZezuzLifecycleService {
public:
    std::atomic<int> heartbeats{0};
    ParkedStreams parked;
    std::shared_ptr<ReleaseWatch> watch;  // set by a test to observe a stream's release

    UnaryResult<zezuz_pb::RegisterResponse> register_zezuz(Request<zezuz_pb::RegisterRequest> request) override {
        zezuz_pb::RegisterResponse response;
        response.set_credential_token("registered:" + request.message.name());
        response.set_heartbeat_interval_secs(30);
        co_return response;
    }
    UnaryResult<zezuz_pb::HeartbeatResponse> heartbeat(Request<zezuz_pb::HeartbeatRequest> request) override {
        ++heartbeats;
        zezuz_pb::HeartbeatResponse response;
        // Suspended exactly when the request reports one active run, so the test chooses the reply
        // through its input.
        response.set_suspended(request.message.active_runs() == 1);
        co_return response;
    }
    StreamResult<zezuz_pb::ControlCommand> control_stream(Request<zezuz_pb::ControlStreamRequest> request) override {
        // Returning the status here creates no channel and parks nothing.
        if (request.message.credential_token() == "refuse") {
            co_return Status{code::kUnauthenticated, "invalid credential token", {}, {}};
        }
        auto [tx, rx] = platform::make_channel<zezuz_pb::ControlCommand>(32);
        // watch is taken with std::exchange, so only the next stream is watched and the streams
        // after it are not.
        if (watch) {
            struct Watched {
                platform::Receiver<zezuz_pb::ControlCommand> rx;
                std::shared_ptr<ReleaseWatch> watch;
                platform::CancellationToken token;
                Watched(platform::Receiver<zezuz_pb::ControlCommand> r, std::shared_ptr<ReleaseWatch> w,
                        platform::CancellationToken t)
                    : rx(std::move(r)), watch(std::move(w)), token(std::move(t)) {}
                // The null check skips moved-from copies: moving a shared_ptr leaves the source
                // null, so only the final owner sets the promises.
                ~Watched() {
                    if (watch) {
                        watch->token_cancelled.set_value(token.is_cancelled());
                        watch->released.set_value();
                    }
                }
                // Declared because the user-defined destructor would otherwise suppress the
                // implicit move constructor.
                Watched(Watched&&) = default;
                asio::awaitable<std::optional<StreamItem<zezuz_pb::ControlCommand>>> next() {
                    auto item = co_await rx.recv();
                    // An empty receive ends the stream.
                    if (!item) co_return std::nullopt;
                    co_return StreamItem<zezuz_pb::ControlCommand>(std::move(*item));
                }
            };
            // Both branches park the sender, so the test reaches the stream through ParkedStreams
            // either way.
            parked.add(std::move(tx));
            co_return StreamResponse<zezuz_pb::ControlCommand>{
                {},
                MessageStream<zezuz_pb::ControlCommand>::from_source(
                    Watched{std::move(rx), std::exchange(watch, nullptr), request.cancelled})};
        }
        parked.add(std::move(tx));
        co_return StreamResponse<zezuz_pb::ControlCommand>{{}, stream_from_receiver(std::move(rx))};
    }
};

class PolicyImpl : public PolicyService {
public:
    std::atomic<int> checks{0};

    UnaryResult<policy_pb::CheckActionResponse> check_action(Request<policy_pb::CheckActionRequest> request) override {
        ++checks;
        policy_pb::CheckActionResponse response;
        response.set_decision(policy_pb::DECISION_ALLOW);
        response.set_reason(request.message.trace_id());
        // reason carries the trace id and rule_id carries the caller, so the test reads what the
        // request and the interceptor delivered from an ordinary response.
        response.set_rule_id(caller_of(request.extensions));
        const auto* connection = request.extensions.get<ConnectionInfo>();
        // approval_id gets the peer text up to its first colon: a peer of "abc:123" gives "abc".
        // With no colon it gets the whole text, and without ConnectionInfo it stays empty.
        response.set_approval_id(connection ? connection->peer.substr(0, connection->peer.find(':')) : "");
        Metadata head;
        if (const auto* echo = find_metadata(request.metadata, "x-request")) head.emplace("x-echo", *echo);
        head.emplace("content-type", "text/plain");  // reserved: never sent
        co_return Response<policy_pb::CheckActionResponse>{std::move(head), std::move(response)};
    }
    UnaryResult<policy_pb::BatchCheckResponse> batch_check(Request<policy_pb::BatchCheckRequest>) override {
        // The status carries a message, detail bytes and its own metadata, so the test can check
        // each of them on the client.
        Status status{code::kPermissionDenied, "approval belongs to a different tenant", "detail-bytes", {}};
        status.metadata.emplace("x-why", "tenant");
        co_return status;
    }
    StreamResult<policy_pb::OpControlSignal> op_control_stream(
        Request<policy_pb::OpControlSubscribeRequest> request) override {
        // The id's org_id picks the behaviour: "refuse", "one-then-status", "large", or any other
        // value for the two plain signals.
        const std::string& mode = request.message.zezuz_id().org_id();
        if (mode == "refuse") {
            co_return Status{code::kUnauthenticated, "op_control_stream requires a valid credential token", {}, {}};
        }
        std::vector<StreamItem<policy_pb::OpControlSignal>> items;
        // Signal 1 has op id "*" and signal 2 has "op-2".
        for (std::uint64_t seq = 1; seq <= 2; ++seq) {
            policy_pb::OpControlSignal signal;
            signal.set_op_id(seq == 1 ? "*" : "op-2");
            signal.set_signal(3);
            signal.set_seq(seq);
            items.emplace_back(std::move(signal));
        }
        // The second item becomes a status, so the client gets seq 1 and then FAILED_PRECONDITION.
        if (mode == "one-then-status") items[1] = Status{code::kFailedPrecondition, "stream stopped", {}, {}};
        if (mode == "large") {
            // Messages too large for gRPC's inlined slices, one after another on the same call.
            for (std::uint64_t seq = 3; seq <= 4; ++seq) {
                policy_pb::OpControlSignal signal;
                // The op ids are "op-3" and "op-4", each followed by 200 'x', 204 characters in
                // all.
                signal.set_op_id("op-" + std::to_string(seq) + std::string(200, 'x'));
                signal.set_seq(seq);
                items.emplace_back(std::move(signal));
            }
        }
        Metadata head{{"x-stream", "op-control"}};
        co_return StreamResponse<policy_pb::OpControlSignal>{
            std::move(head), MessageStream<policy_pb::OpControlSignal>::from_items(std::move(items))};
    }
};

class SecretsImpl : public SecretsService {
public:
    UnaryResult<secrets_pb::DispatchToolResponse> dispatch_tool(
        Request<secrets_pb::DispatchToolRequest> request) override {
        secrets_pb::DispatchToolResponse response;
        response.add_resolved_names("caller:" + caller_of(request.extensions));
        response.set_resolved_args_json(request.message.args_json());
        co_return response;
    }
};

class AuditImpl : public AuditService {
public:
    std::atomic<int> ingested{0};

    UnaryResult<audit_pb::ReportEventsResponse> report_events(Request<audit_pb::ReportEventsRequest> request) override {
        audit_pb::ReportEventsResponse response;
        // Event ids are echoed in order, and no events give an empty list.
        for (const auto& e : request.message.events()) response.add_event_ids(e.event_id());
        co_return response;
    }
    UnaryResult<audit_pb::StreamEventsResponse> stream_events(
        Request<InboundStream<audit_pb::AuditEvent>> request) override {
        // The check comes before any read, so an anonymous call consumes none of its stream.
        if (caller_of(request.extensions) == "anonymous") {
            co_return Status{
                code::kUnauthenticated, "missing verified caller; audit streaming requires authentication", {}, {}};
        }
        std::uint64_t accepted = 0;
        for (;;) {
            // An error ends the call INTERNAL, nullopt means the client half-closed, and an event
            // with id "stop" ends it PERMISSION_DENIED.
            Result<std::optional<audit_pb::AuditEvent>> pulled = co_await request.message.next();
            if (!pulled.has_value()) {
                co_return Status{code::kInternal, "stream receive error: " + pulled.error().message, {}, {}};
            }
            if (!pulled.value()) break;
            if (pulled.value()->event_id() == "stop") {
                co_return Status{
                    code::kPermissionDenied, "audit event zezuz_id does not match the authenticated caller", {}, {}};
            }
            ++accepted;
            // accepted counts this call only, while ingested accumulates across calls.
            ++ingested;
        }
        audit_pb::StreamEventsResponse response;
        response.set_accepted(accepted);
        co_return response;
    }
};

class ApprovalImpl : public ApprovalService {
public:
    std::atomic<int> listed{0};

    UnaryResult<approval_pb::ListPendingResponse> list_pending(Request<approval_pb::ListPendingRequest>) override {
        ++listed;
        approval_pb::ListPendingResponse response;
        response.add_approvals()->set_routing_status("no_team_id");
        co_return response;
    }
    StreamResult<approval_pb::ApprovalUpdate> watch_approvals(Request<approval_pb::WatchApprovalsRequest>) override {
        // A default StreamResponse has no headers and an empty stream.
        co_return StreamResponse<approval_pb::ApprovalUpdate>{};  // ends at once
    }
};

/// Sends one event per acknowledgement: the acknowledgements are read by a detached task that the operation
/// hands the inbound stream to, while the call writes the outbound stream.
class InvalidationImpl : public InvalidationService {
public:
    std::atomic<int> acks{0};

    StreamResult<invalidation_pb::InvalidationEvent> subscribe(
        Request<InboundStream<invalidation_pb::SubscribeRequest>> request) override {
        Result<std::optional<invalidation_pb::SubscribeRequest>> first = co_await request.message.next();
        // A receive error on the first message becomes the call's status.
        if (!first.has_value()) co_return first.error();
        if (!first.value() || first.value()->velmora_id() == "refuse") {
            co_return Status{code::kInvalidArgument, "first message must be initial", {}, {}};
        }
        // Events are numbered from last_seq_seen + 1.
        const std::uint64_t base = first.value()->initial().last_seq_seen();
        auto [tx, rx] = platform::make_channel<invalidation_pb::InvalidationEvent>(8);
        (void)tx.try_send(event(base + 1));
        auto executor = co_await asio::this_coro::executor;
        // The inbound stream and the sender move into the detached task, which keeps reading
        // acknowledgements after this handler returns; acks points into this service.
        asio::co_spawn(executor, read_acks(std::move(request.message), std::move(tx), base, &acks), asio::detached);
        co_return StreamResponse<invalidation_pb::InvalidationEvent>{{}, stream_from_receiver(std::move(rx))};
    }

private:
    static invalidation_pb::InvalidationEvent event(std::uint64_t seq) {
        invalidation_pb::InvalidationEvent e;
        e.set_seq(seq);
        e.mutable_approval_resolved()->set_request_id("req-" + std::to_string(seq));
        e.mutable_approval_resolved()->set_status(1);
        return e;
    }
    static asio::awaitable<void> read_acks(InboundStream<invalidation_pb::SubscribeRequest> inbound,
                                           platform::Sender<invalidation_pb::InvalidationEvent> tx, std::uint64_t base,
                                           std::atomic<int>* acks) {
        for (;;) {
            Result<std::optional<invalidation_pb::SubscribeRequest>> next = co_await inbound.next();
            // Returning on an error or a half-close destroys tx and ends the outbound stream.
            if (!next.has_value() || !next.value()) co_return;
            ++*acks;
            // With base 10, event 11 goes out at once; ack 11 sends 12, ack 12 sends 13, and ack
            // 13 reaches base + 3, so three events are sent in all.
            const std::uint64_t seq = next.value()->ack().seq();
            if (seq >= base + 3) co_return;  // dropping the sender ends the outbound stream
            (void)tx.try_send(event(seq + 1));
        }
    }
};

}  // namespace vl::gateway::wire::testing
