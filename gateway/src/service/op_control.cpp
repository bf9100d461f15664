// OpControlStream: an agent listens for the operator signals aimed at it, or at every agent.

#include "gateway/src/iam/grpc_auth.h"
#include "gateway/src/limits/limits.h"
#include "gateway/src/service/caller_tenant.h"
#include "gateway/src/service/policy_service.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::service {

using log = platform::log::Module<"vl_gateway::service::op_control">;

namespace {

using Recv = platform::BroadcastRecv<ops::OpControlEnvelope>;
using SignalItem = wire::StreamItem<policy_pb::OpControlSignal>;

// Pulls envelopes off one subscription and yields the signals meant for the subscribed agent. Between
// envelopes it is parked on the broadcast (no thread held); it is dropped with the call, and its receiver
// with it.
struct OpControlSource {
    ops::OpControlSubscription subscription;
    // The agent's place among its open streams, given back with the stream; none when the dispatch took it as the
    // call started and holds it for the call.
    std::optional<limits::Place> place;

    asio::awaitable<std::optional<SignalItem>> next() {
        for (;;) {
            auto recv = subscription.receiver().recv();
            Recv got = co_await std::move(recv);
            switch (got.status) {
                case Recv::Lagged:
                    // The oldest envelopes were overwritten; carry on with the oldest one still held.
                    platform::log::limited().warn(
                        log::target, "OpControlStream subscriber lagged", "OpControlStream subscriber lagged",
                        {{"skipped", got.lagged}, {"zezuz_id", subscription.agent().zezuz_id}});
                    continue;
                case Recv::Value: {
                    const ops::OpControlEnvelope& envelope = got.value;
                    // Signals for this agent, as the bus addresses it (ops::addresses), and global ones.
                    if (!subscription.wants(envelope)) continue;
                    policy_pb::OpControlSignal signal;
                    signal.set_op_id(envelope.op_id);
                    signal.set_signal(envelope.signal);
                    signal.set_seq(envelope.seq);
                    co_return SignalItem(std::move(signal));
                }
                case Recv::Closed:
                case Recv::Empty: co_return std::nullopt;
            }
        }
    }
};

}  // namespace

void PolicyServiceImpl::attach_op_control(std::shared_ptr<ops::OpControlPublisher> publisher) {
    op_control_ = std::move(publisher);
}

wire::StreamResult<policy_pb::OpControlSignal> PolicyServiceImpl::op_control_stream(
    wire::Request<policy_pb::OpControlSubscribeRequest> request) {
    using Answer = wire::Result<wire::StreamResponse<policy_pb::OpControlSignal>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    const auto& message = request.message;
    if (!message.has_zezuz_id()) co_return Answer(status(wire::code::kInvalidArgument, "zezuz_id is required"));
    if (caller == nullptr) {
        co_return Answer(unauthenticated("op_control_stream requires a valid credential token"));
    }
    const auto& who = message.zezuz_id();
    if (registry_key_of(who) != caller->zezuz_id) {
        co_return Answer(status(wire::code::kPermissionDenied,
                                "op_control_stream subscription must match the caller's own agent identity"));
    }
    std::optional<limits::Place> place;
    if (!request.extensions.contains<wire::Admitted>()) {
        auto taken = op_control_streams_->take(caller->zezuz_id);
        if (!taken) co_return Answer(std::move(taken).error());
        place.emplace(std::move(*taken));
    }
    wire::StreamResponse<policy_pb::OpControlSignal> response;
    if (op_control_) {
        // Subscribed before the response head goes out: whatever is published after the client sees the head
        // reaches it.
        OpControlSource source{op_control_->listen({who.org_id(), who.team_id(), who.zezuz_id()}), std::move(place)};
        response.stream = wire::MessageStream<policy_pb::OpControlSignal>::from_source(std::move(source));
    } else {
        response.stream = wire::MessageStream<policy_pb::OpControlSignal>::from_items({});
    }
    co_return Answer(std::move(response));
}

}  // namespace vl::gateway::service
