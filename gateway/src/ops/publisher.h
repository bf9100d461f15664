#pragma once
// The process-wide op-control broadcast: operator signals aimed at one agent's operation, or at every
// agent, copied to each open OpControlStream. Producers are the operation registry (terminate) and the
// NATS bridge; sending never waits, and a receiver that falls more than 256 envelopes behind loses the
// oldest ones and is told how many.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/broadcast.h"

namespace vl::gateway::ops {

/// The agent behind an operation.
struct OpTarget {
    std::string org_id;
    std::string team_id;
    std::string zezuz_id;

    bool operator==(const OpTarget&) const = default;
};

/// Signal codes. 1 and 2 come from the bus unchanged and carry no meaning of the gateway's own;
/// terminate is the only code the gateway produces itself.
inline constexpr std::int32_t kSignalUnspecified = 0;
inline constexpr std::int32_t kSignalTerminate = 3;

/// One operator-control signal. A global envelope has empty ids and the operation "*".
struct OpControlEnvelope {
    std::string org_id;
    std::string team_id;
    std::string zezuz_id;
    std::string op_id;
    std::uint64_t seq = 0;
    std::int32_t signal = 0;
    bool global = false;

    bool operator==(const OpControlEnvelope&) const = default;
};

using OpControlReceiver = platform::BroadcastReceiver<OpControlEnvelope>;

class OpControlPublisher {
public:
    static constexpr std::size_t kCapacity = 256;

    /// A publisher with no subscribers; the first envelope gets sequence number 0.
    OpControlPublisher();
    OpControlPublisher(const OpControlPublisher&) = delete;
    OpControlPublisher& operator=(const OpControlPublisher&) = delete;

    /// Sends a targeted envelope and returns its sequence number. Without subscribers the envelope is
    /// dropped silently; the number is used up all the same.
    std::uint64_t publish(const OpTarget& target, std::string op_id, std::int32_t signal);

    /// Sends a global envelope (empty ids, operation "*") with `signal`, whatever its code.
    std::uint64_t publish_global_halt(std::int32_t signal);

    /// A receiver of every envelope sent after this call, in channel order. It reports Closed once the
    /// publisher is gone and everything sent has been read.
    OpControlReceiver subscribe();

private:
    std::shared_ptr<platform::Broadcast<OpControlEnvelope>> sender_;
    std::atomic<std::uint64_t> next_seq_{0};
};

}  // namespace vl::gateway::ops
