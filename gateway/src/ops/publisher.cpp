/*
 * Implements the op-control publisher: one bounded broadcast channel plus a shared count of open
 * agent streams, keyed by address. listen subscribes and counts the stream under the count's lock,
 * and each subscription uncounts itself when it is destroyed or moved over. send checks under the
 * same lock whether any counted stream is addressed, then puts the envelope on the channel. An
 * envelope that reaches no counted stream is still broadcast, then counted in a metric and logged
 * with a rate limit. Subscriptions hold the count by shared pointer, so they can release after the
 * publisher is gone.
 */
#include "gateway/src/ops/publisher.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/metrics.h"

namespace vl::gateway::ops {

using log = platform::log::Module<"vl_gateway::ops::publisher">;

namespace detail {

/// The open agent streams, counted by the address a targeted envelope must carry to reach them. Its lock is
/// taken before the broadcast's own, by listen() and by every send, so a stream is counted exactly when it
/// receives what is sent.
struct Listeners {
    std::mutex mutex;
    // Streams per address_of key; an entry is removed when its count reaches zero.
    std::unordered_map<std::string, std::size_t> by_address;
    // All open streams: the count a global envelope reaches.
    std::size_t total = 0;
};

}  // namespace detail

namespace {

constexpr std::string_view kUnreached = "op-control signal reached no open OpControlStream";

// Length prefixes keep keys unambiguous: org "ab" with agent "c" gives "o2:ab1:c", which no other
// pair of texts produces.
void append_sized(std::string& out, std::string_view text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

/// The address of an agent: what a targeted envelope must name to reach it (organisation, or the team when
/// there is none, and the agent id), as one unambiguous key.
std::string address_of(const OpTarget& agent) {
    std::string out;
    // The tag keeps an organisation key apart from a team key with the same text; the team enters
    // the key only when the organisation is empty, as in addresses.
    if (agent.org_id.empty()) {
        out += 't';
        append_sized(out, agent.team_id);
    } else {
        out += 'o';
        append_sized(out, agent.org_id);
    }
    append_sized(out, agent.zezuz_id);
    return out;
}

}  // namespace

bool addresses(const OpTarget& target, const OpTarget& listener) {
    if (target.zezuz_id != listener.zezuz_id || target.org_id != listener.org_id) return false;
    // With a non-empty organisation the team is not compared.
    return !target.org_id.empty() || target.team_id == listener.team_id;
}

bool reaches(const OpControlEnvelope& envelope, const OpTarget& listener) {
    return envelope.global || addresses({envelope.org_id, envelope.team_id, envelope.zezuz_id}, listener);
}

OpControlSubscription::OpControlSubscription(OpControlReceiver receiver, OpTarget agent,
                                             std::shared_ptr<detail::Listeners> listeners, std::string address)
    : receiver_(std::move(receiver)),
      agent_(std::move(agent)),
      listeners_(std::move(listeners)),
      address_(std::move(address)) {}

OpControlSubscription::OpControlSubscription(OpControlSubscription&& other) noexcept
    : receiver_(std::move(other.receiver_)),
      agent_(std::move(other.agent_)),
      listeners_(std::move(other.listeners_)),
      address_(std::move(other.address_)) {}

OpControlSubscription& OpControlSubscription::operator=(OpControlSubscription&& other) noexcept {
    if (this != &other) {
        // The stream this object counted is uncounted before it takes over the other's.
        release();
        receiver_ = std::move(other.receiver_);
        agent_ = std::move(other.agent_);
        listeners_ = std::move(other.listeners_);
        address_ = std::move(other.address_);
    }
    return *this;
}

OpControlSubscription::~OpControlSubscription() { release(); }

void OpControlSubscription::release() {
    // Moving the pointer out turns a second release, or the release of a moved-from object, into a
    // no-op.
    auto listeners = std::move(listeners_);
    if (!listeners) return;
    std::lock_guard lock(listeners->mutex);
    // A count that reaches zero drops its entry, so the map keeps no addresses of closed streams.
    if (auto it = listeners->by_address.find(address_); it != listeners->by_address.end() && --it->second == 0) {
        listeners->by_address.erase(it);
    }
    --listeners->total;
}

OpControlPublisher::OpControlPublisher()
    : sender_(platform::Broadcast<OpControlEnvelope>::create(kCapacity)),
      listeners_(std::make_shared<detail::Listeners>()) {}

void OpControlPublisher::send(OpControlEnvelope envelope) {
    static auto& unreached = platform::metrics::counter("vl_op_control_unreached_total");
    std::size_t streams = 0;
    {
        // The send happens under this lock, so no listen or release can change the count between
        // the check and the delivery.
        std::lock_guard lock(listeners_->mutex);
        if (envelope.global) {
            streams = listeners_->total;
        } else if (auto it =
                       listeners_->by_address.find(address_of({envelope.org_id, envelope.team_id, envelope.zezuz_id}));
                   it != listeners_->by_address.end()) {
            streams = it->second;
        }
        if (streams > 0) {
            // The envelope is moved only here, because the unreached path still needs its fields
            // for the log line.
            sender_->send(std::move(envelope));
            return;
        }
        // Plain receivers (no agent's stream) still see it.
        sender_->send(envelope);
    }
    // The metric and the warning run after the lock is released.
    unreached.increment();
    platform::log::limited().warn(log::target, kUnreached, kUnreached,
                                  {{"global", envelope.global},
                                   {"org_id", envelope.org_id},
                                   {"team_id", envelope.team_id},
                                   {"zezuz_id", envelope.zezuz_id},
                                   {"op_id", envelope.op_id},
                                   {"signal", envelope.signal},
                                   {"seq", envelope.seq}});
}

std::uint64_t OpControlPublisher::publish(const OpTarget& target, std::string op_id, std::int32_t signal) {
    // The number is taken before the send, so two concurrent publishers may deliver out of number order.
    const std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
    send(OpControlEnvelope{target.org_id, target.team_id, target.zezuz_id, std::move(op_id), seq, signal, false});
    return seq;
}

std::uint64_t OpControlPublisher::publish_global_halt(std::int32_t signal) {
    const std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
    send(OpControlEnvelope{{}, {}, {}, "*", seq, signal, true});
    return seq;
}

OpControlSubscription OpControlPublisher::listen(OpTarget agent) {
    std::string address = address_of(agent);
    std::lock_guard lock(listeners_->mutex);
    // Subscribing under the lock means no send can fall between the receiver's creation and its
    // count.
    OpControlReceiver receiver = sender_->subscribe();
    ++listeners_->by_address[address];
    ++listeners_->total;
    return OpControlSubscription(std::move(receiver), std::move(agent), listeners_, std::move(address));
}

OpControlReceiver OpControlPublisher::subscribe() { return sender_->subscribe(); }

}  // namespace vl::gateway::ops
