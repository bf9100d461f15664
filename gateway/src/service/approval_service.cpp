/*
 * Serves the approval API over the shared approval queue: listing pending approvals, deciding one,
 * and streaming newly filed requests. Every handler first reads the verified caller from the
 * request extensions and refuses the call without one; tenant_admits then filters what the caller
 * may see or touch. Decide checks tenant and self-approval before validating the message, records
 * the decision in the queue, and only then cancels the escalation timer and escalation row.
 * WatchApprovals counts against a per-caller stream quota, which approval_dispatcher also hands to
 * the dispatch so the place can be taken when the call starts.
 */
#include "gateway/src/service/approval_service.h"

#include "gateway/src/limits/limits.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/service/caller_tenant.h"
#include "gateway/src/service/convert.h"
#include "gateway/src/service/stream_admission.h"
#include "gateway/src/wire/auth.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::service {

using log = platform::log::Module<"vl_gateway::service::approval_service">;
namespace asio = boost::asio;

namespace {

// Requests are filed with the requesting agent's DID text and its registered team and organisation. The caller
// raised the request when its own registry key is the key of that DID under the caller's tenant ids, or under
// the request's.
bool raised_by(const iam::VerifiedCaller& caller, const std::string& requester, const std::optional<std::string>& team,
               const std::optional<std::string>& org) {
    // A request with no requester text is never counted as the caller's own, so the self-approval
    // check lets it through.
    if (requester.empty()) return false;
    const auto key = [&](const std::optional<std::string>& o, const std::optional<std::string>& t) {
        // A missing organisation or team becomes an empty string in the key, the same form the
        // filing side uses for an approval without that id.
        return registry::proto_zezuz_id_to_key({o.value_or(std::string()), t.value_or(std::string()), requester});
    };
    // Both tenant pairs are tried because the request may be filed under ids that differ from the
    // caller's current ones; a match under either counts as the caller's own request.
    return key(caller.org_id, caller.team_id) == caller.zezuz_id || key(org, team) == caller.zezuz_id;
}

// The requester and tenant ids that pending and resolved approvals both carry, so decide can check
// either kind the same way.
struct ApprovalOwner {
    std::string requester;
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
};

// A lookup holds either a pending view or a resolved record; the pending case is tried first, and
// anything else is read as resolved.
ApprovalOwner owner_of(const runtime::ApprovalLookup& found) {
    if (const auto* pending = std::get_if<runtime::PendingApprovalView>(&found)) {
        return ApprovalOwner{pending->zezuz_id, pending->team_id, pending->org_id};
    }
    const auto& resolved = std::get<runtime::ResolvedRecord>(found);
    return ApprovalOwner{resolved.zezuz_id, resolved.team_id, resolved.org_id};
}

// New requests as they are filed, only those the watcher's tenant may see. A watcher that fell behind the
// broadcast skips what it lost and goes on with the oldest request still held. The stream ends when the queue
// is gone; a client that leaves cancels the wait at once.
struct ApprovalWatch {
    // Subscribed when the stream is built, so only requests filed after that are delivered.
    platform::BroadcastReceiver<runtime::ApprovalRequest> receiver;
    // Held by value so the tenant filter still works after the request that carried it is gone.
    iam::VerifiedCaller caller;
    // The caller's place among its open watches, given back with the stream; none when the dispatch took it as the
    // call started and holds it for the call.
    std::optional<limits::Place> place;

    // Returns the next visible request, or nullopt to end the stream; requests of other tenants
    // and lag notices are consumed here without yielding anything.
    asio::awaitable<std::optional<wire::StreamItem<approval_pb::ApprovalUpdate>>> next() {
        for (;;) {
            auto recv = receiver.recv();
            auto r = co_await std::move(recv);
            switch (r.status) {
                case platform::BroadcastRecv<runtime::ApprovalRequest>::Value:
                    if (!tenant_admits(caller, r.value.team_id, r.value.org_id)) continue;
                    co_return wire::StreamItem<approval_pb::ApprovalUpdate>(approval_event_to_proto(r.value));
                case platform::BroadcastRecv<runtime::ApprovalRequest>::Lagged:
                    // Every watch of a busy queue lags together: one line a second stands for them all.
                    platform::log::limited().warn(log::target, "WatchApprovals subscriber lagged",
                                                  "WatchApprovals subscriber lagged", {{"skipped", r.lagged}});
                    continue;
                case platform::BroadcastRecv<runtime::ApprovalRequest>::Closed:
                // An empty receive ends the stream just as a closed queue does.
                case platform::BroadcastRecv<runtime::ApprovalRequest>::Empty: co_return std::nullopt;
            }
        }
    }
};

}  // namespace

ApprovalServiceImpl::ApprovalServiceImpl(std::shared_ptr<runtime::ApprovalQueue> queue,
                                         std::shared_ptr<approval::EscalationScheduler> escalation_scheduler,
                                         std::shared_ptr<approval::DbEscalationScheduler> db_escalation_scheduler,
                                         const limits::Totals& totals)
    : queue_(std::move(queue)),
      escalation_scheduler_(std::move(escalation_scheduler)),
      db_escalation_scheduler_(std::move(db_escalation_scheduler)),
      watch_streams_(limits::Quota::create(limits::kMaxStreamsPerKind, "open WatchApprovals streams for this agent",
                                           totals.open_streams)) {}

wire::UnaryResult<approval_pb::ListPendingResponse> ApprovalServiceImpl::list_pending(
    wire::Request<approval_pb::ListPendingRequest> request) {
    using Answer = wire::Result<wire::Response<approval_pb::ListPendingResponse>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    if (caller == nullptr) co_return Answer(unauthenticated(kApprovalUnauthenticated));

    approval_pb::ListPendingResponse response;
    for (const runtime::PendingApprovalView& view : queue_->list_pending()) {
        // The queue's order is kept; approvals the tenant may not see are dropped, not replaced.
        if (tenant_admits(*caller, view.team_id, view.org_id)) *response.add_approvals() = pending_to_proto(view);
    }
    co_return Answer(wire::Response<approval_pb::ListPendingResponse>(std::move(response)));
}

wire::UnaryResult<approval_pb::DecideResponse> ApprovalServiceImpl::decide(
    wire::Request<approval_pb::DecideRequest> request) {
    using Answer = wire::Result<wire::Response<approval_pb::DecideResponse>>;
    const iam::VerifiedCaller* verified = verified_caller(request.extensions);
    if (verified == nullptr) co_return Answer(unauthenticated(kApprovalUnauthenticated));
    const iam::VerifiedCaller caller = *verified;
    approval_pb::DecideRequest message = std::move(request.message);

    // Who may decide comes before whether the request is well formed: another tenant's approval is refused
    // even when the request is also malformed.
    if (const auto id = core::parse_uuid(message.request_id())) {
        if (const auto found = queue_->get_by_id(*id)) {
            const ApprovalOwner owner = owner_of(*found);
            if (!tenant_admits(caller, owner.team_id, owner.org_id)) {
                co_return Answer(status(wire::code::kPermissionDenied, std::string(kApprovalOtherTenant)));
            }
            // Tested only after the tenant check, so another tenant's request is reported as such,
            // never as self-approval.
            if (raised_by(caller, owner.requester, owner.team_id, owner.org_id)) {
                co_return Answer(status(wire::code::kPermissionDenied, std::string(kSelfApproval)));
            }
        }
    }
    // Set before conversion so the stored decision names the caller, whatever the client sent.
    message.set_decided_by(caller.zezuz_id_str());

    auto converted = decide_request_to_core(message);
    if (const auto* error = std::get_if<DecideConvertError>(&converted)) {
        co_return Answer(status(wire::code::kInvalidArgument, error->message()));
    }
    auto& [id, decision] = std::get<0>(converted);
    // Checked after conversion, so a rejection without any reason is reported by conversion rather
    // than as a length error.
    if (auto too_long = limits::check_length("reason", message.reason(), limits::kMaxTextBytes)) {
        co_return Answer(std::move(*too_long));
    }

    approval_pb::DecideResponse response;
    auto decided = queue_->decide(id, std::move(decision));
    // An unknown or already resolved approval is an OK answer with success false, and no
    // escalation is cancelled.
    if (!decided.has_value()) {
        response.set_success(false);
        response.set_message(std::string(runtime::to_string(decided.error())));
        co_return Answer(wire::Response<approval_pb::DecideResponse>(std::move(response)));
    }

    // Best effort from here on: the decision stands whatever the cancellations do.
    const std::string id_text = id.to_string();
    // A null scheduler is skipped; a failed cancel is logged as a warning, true is logged at
    // debug, and false, nothing to cancel, is silent.
    if (escalation_scheduler_) {
        auto cancel = escalation_scheduler_->cancel(id);
        auto cancelled = co_await std::move(cancel);
        if (!cancelled.has_value()) {
            log::warn("failed to cancel escalation timer",
                      {{"error", cancelled.error().to_string()}, {"approval_id", id_text}});
        } else if (cancelled.value()) {
            log::debug("escalation timer cancelled", {{"approval_id", id_text}});
        }
    }
    if (db_escalation_scheduler_) {
        auto cancel = db_escalation_scheduler_->cancel(id);
        auto deleted = co_await std::move(cancel);
        if (!deleted.has_value()) {
            log::warn("failed to cancel DB escalation row",
                      {{"error", deleted.error().to_string()}, {"approval_id", id_text}});
        } else if (deleted.value()) {
            log::debug("DB escalation row cancelled", {{"approval_id", id_text}});
        }
    }
    response.set_success(true);
    co_return Answer(wire::Response<approval_pb::DecideResponse>(std::move(response)));
}

wire::StreamResult<approval_pb::ApprovalUpdate> ApprovalServiceImpl::watch_approvals(
    wire::Request<approval_pb::WatchApprovalsRequest> request) {
    using Answer = wire::Result<wire::StreamResponse<approval_pb::ApprovalUpdate>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    if (caller == nullptr) co_return Answer(unauthenticated(kApprovalUnauthenticated));

    std::optional<limits::Place> place;
    // wire::Admitted means the dispatch already took this caller's place; otherwise it is taken
    // here and a full quota refuses the call.
    if (!request.extensions.contains<wire::Admitted>()) {
        auto taken = watch_streams_->take(caller->zezuz_id);
        if (!taken) co_return Answer(std::move(taken).error());
        place.emplace(std::move(*taken));
    }
    wire::StreamResponse<approval_pb::ApprovalUpdate> response;
    response.stream = wire::MessageStream<approval_pb::ApprovalUpdate>::from_source(
        ApprovalWatch{queue_->subscribe_requests(), *caller, std::move(place)});
    co_return Answer(std::move(response));
}

wire::InterceptedDispatcher approval_dispatcher(std::shared_ptr<ApprovalServiceImpl> service,
                                                std::shared_ptr<const registry::ZezuzRegistry> registry) {
    // Built on the same quota as watch_approvals, so places taken at call start and places taken
    // in the handler are counted together.
    auto admission = caller_stream_admission(service->watch_streams());
    wire::ServiceDispatcher dispatcher = wire::make_dispatcher(std::shared_ptr<wire::ApprovalService>(std::move(service)));
    dispatcher.admit("WatchApprovals", std::move(admission));
    // Every method sits behind the strict auth interceptor, which checks callers against the
    // registry.
    return wire::InterceptedDispatcher{std::move(dispatcher), wire::strict_auth_interceptor(std::move(registry))};
}

}  // namespace vl::gateway::service
