#pragma once
// The process-wide op-control broadcast: operator signals aimed at one agent's operation, or at every
// agent, copied to each open OpControlStream. Producers are the operation registry (terminate) and the
// NATS bridge; sending never waits, and a receiver that falls more than 256 envelopes behind loses the
// oldest ones and is told how many.
//
// Who a targeted envelope reaches. On the bus an operator addresses an agent by its delivery subject,
// "velmora.opcontrol.<org>.<agent>" (the team stands in for an empty organisation), and that subject is all a
// publisher is authorised for. So an envelope reaches the streams of the agent its subject names: the
// organisation and the agent id must equal the stream's, byte for byte, and the team is compared only when
// the organisation is empty (it is then the subject's first token). An envelope whose team text is empty,
// cased differently or another team's still reaches the agent it names; `addresses` is that rule.
//
// A signal that reaches no open agent stream in this process is not dropped in silence: the publisher counts
// it in `vl_op_control_unreached_total` and logs "op-control signal reached no open OpControlStream" at WARN
// (rate-limited), with the envelope's ids. Streams count from the moment they listen: a stream counted is a
// stream that receives the envelope (it may still lose it later by lagging, which it reports itself).
//
//   auto stream = publisher->listen({"acme", "core", "did:key:z..."});   // an agent's stream
//   publisher->publish({"acme", "", "did:key:z..."}, "trace:span", kSignalTerminate);
//   auto got = co_await stream.receiver().recv();   // then stream.wants(got.value) filters

#include <atomic>
#include <cstddef>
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

/// True when a targeted envelope for `target` is meant for the agent `listener`: the same organisation and
/// agent id, and, when the organisation is empty, the same team (see the file comment).
bool addresses(const OpTarget& target, const OpTarget& listener);

/// True when `envelope` is for `listener`: a global envelope is for everyone, a targeted one as `addresses`.
bool reaches(const OpControlEnvelope& envelope, const OpTarget& listener);

using OpControlReceiver = platform::BroadcastReceiver<OpControlEnvelope>;

namespace detail {
struct Listeners;
}

/// One agent's subscription, as an OpControlStream holds it: a receiver of every envelope sent after it was
/// made, and the agent it listens for, counted among the publisher's open streams until it is destroyed.
class OpControlSubscription {
public:
    OpControlSubscription(OpControlSubscription&&) noexcept;
    OpControlSubscription& operator=(OpControlSubscription&&) noexcept;
    OpControlSubscription(const OpControlSubscription&) = delete;
    OpControlSubscription& operator=(const OpControlSubscription&) = delete;
    ~OpControlSubscription();

    OpControlReceiver& receiver() { return receiver_; }
    const OpTarget& agent() const { return agent_; }
    /// Whether a received envelope is for this agent (`reaches`).
    bool wants(const OpControlEnvelope& envelope) const { return reaches(envelope, agent_); }

private:
    friend class OpControlPublisher;
    OpControlSubscription(OpControlReceiver receiver, OpTarget agent, std::shared_ptr<detail::Listeners> listeners,
                          std::string address);
    void release();

    OpControlReceiver receiver_;
    OpTarget agent_;
    std::shared_ptr<detail::Listeners> listeners_;  // null once released or moved from
    std::string address_;
};

class OpControlPublisher {
public:
    static constexpr std::size_t kCapacity = 256;

    /// A publisher with no subscribers; the first envelope gets sequence number 0.
    OpControlPublisher();
    OpControlPublisher(const OpControlPublisher&) = delete;
    OpControlPublisher& operator=(const OpControlPublisher&) = delete;

    /// Sends a targeted envelope and returns its sequence number. The number is used up whoever receives it;
    /// when no agent stream is addressed, the envelope is counted and logged as unreached.
    std::uint64_t publish(const OpTarget& target, std::string op_id, std::int32_t signal);

    /// Sends a global envelope (empty ids, operation "*") with `signal`, whatever its code; unreached when no
    /// agent stream is open.
    std::uint64_t publish_global_halt(std::int32_t signal);

    /// An agent stream's subscription: it receives every envelope sent from now on (and filters them with
    /// `wants`), and counts as an open stream of `agent` while it exists.
    OpControlSubscription listen(OpTarget agent);

    /// A plain receiver of every envelope sent after this call, in channel order, that counts as no agent's
    /// stream. It reports Closed once the publisher is gone and everything sent has been read.
    OpControlReceiver subscribe();

private:
    void send(OpControlEnvelope envelope);

    std::shared_ptr<platform::Broadcast<OpControlEnvelope>> sender_;
    std::shared_ptr<detail::Listeners> listeners_;
    std::atomic<std::uint64_t> next_seq_{0};
};

}  // namespace vl::gateway::ops
