#include "gateway/src/ops/publisher.h"

#include <utility>

namespace vl::gateway::ops {

OpControlPublisher::OpControlPublisher() : sender_(platform::Broadcast<OpControlEnvelope>::create(kCapacity)) {}

std::uint64_t OpControlPublisher::publish(const OpTarget& target, std::string op_id, std::int32_t signal) {
    // The number is taken before the send, so two concurrent publishers may deliver out of number order.
    const std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
    sender_->send(
        OpControlEnvelope{target.org_id, target.team_id, target.zezuz_id, std::move(op_id), seq, signal, false});
    return seq;
}

std::uint64_t OpControlPublisher::publish_global_halt(std::int32_t signal) {
    const std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
    sender_->send(OpControlEnvelope{{}, {}, {}, "*", seq, signal, true});
    return seq;
}

OpControlReceiver OpControlPublisher::subscribe() { return sender_->subscribe(); }

}  // namespace vl::gateway::ops
