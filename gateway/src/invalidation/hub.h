#pragma once
// The invalidation hub: for every subscriber of the invalidation stream, a numbered history of the events
// addressed to it (the newest 1024, for replay to a reconnecting client) and a live channel to its open
// streams. Producers hand the hub an event kind and the tenant it concerns; the hub picks the subscribers,
// numbers the event per subscriber, keeps it and sends it.
//
// Subscribers belong to the tenant of the caller that opened them, organisation included: the same client
// id under two tenants names two independent subscribers, so one tenant can never read, acknowledge or hold
// up another's events. Each subscriber also counts against the agent that first opened it (its owner), which
// keeps at most HubOptions::max_subscribers_per_agent of them: ids are free to invent, so without that bound one
// agent could fill the whole table with subscribers it never acknowledges.

#include "core/identity.h"
#include "gateway/src/limits/limits.h"
#include "platform/broadcast.h"
#include "platform/keyed_hash.h"
#include "platform/result.h"
#include "runtime/approval_queue.h"

#include "velmora/gateway/v1/invalidation.pb.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vl::gateway::invalidation {

namespace pb = ::velmora::gateway::v1;

/// Whom a subscriber or an event belongs to: a team, within its organisation when it has one.
struct Tenant {
    std::optional<std::string> org_id;
    std::string team_id;

    bool operator==(const Tenant&) const = default;
};

/// What an event says; its sequence number is given per subscriber at fan-out.
using EventKind = std::variant<pb::KeyInvalidated, pb::ApprovalResolved>;

/// Replay ring and channel size of each subscriber.
inline constexpr std::size_t kSubscriberCapacity = 1024;
/// Default bound on the number of subscribers kept (see HubOptions::max_subscribers).
inline constexpr std::size_t kDefaultMaxSubscribers = 4096;

struct HubOptions {
    /// The hub never holds more subscribers than this. A new subscriber arriving at the bound takes the place
    /// of the least recently subscribed one that has no open stream and nothing unacknowledged in its ring:
    /// such a subscriber owes its client nothing, and a stream opened later under its key starts a fresh one
    /// numbered on from the client's `last_seq_seen`. When every subscriber has an open stream or holds
    /// unacknowledged events, the new one is refused (HubFull). So no caller, whatever its tenant, can push
    /// out events another subscriber has not acknowledged, and memory stays at most this many subscribers of
    /// kSubscriberCapacity events each.
    std::size_t max_subscribers = kDefaultMaxSubscribers;
    /// No owner keeps more subscribers than this. An owner at its bound asking for a new subscriber gives up
    /// one of its own that has no open stream, the one that owes its client nothing if there is one, else the
    /// least recently subscribed (its unacknowledged events go with it: the owner chose to move on to another
    /// id). When each of its subscribers has an open stream, the new one is refused (AgentFull). This is what
    /// makes room in a table that would otherwise stay full: only max_subscribers / max_subscribers_per_agent
    /// owners together can fill it.
    std::size_t max_subscribers_per_agent = limits::kMaxSubscribersPerAgent;
};

/// subscribe() refused a new subscriber: the hub holds `max_subscribers`, none of them evictable.
struct HubFull {
    std::size_t max_subscribers = 0;
};

/// subscribe() refused a new subscriber: its owner keeps `max_per_agent`, each with an open stream.
struct AgentFull {
    std::size_t max_per_agent = 0;
};

/// Why subscribe() refused a new subscriber. Either way nothing was created and nobody lost anything.
using SubscribeRefused = std::variant<HubFull, AgentFull>;

/// One numbered event as a subscriber holds it: its replay ring and its open streams share the one copy.
using SharedEvent = std::shared_ptr<const pb::InvalidationEvent>;

/// What subscribe() hands a new stream.
struct Subscription {
    std::vector<SharedEvent> replay;                    ///< held events after last_seq_seen, oldest first
    platform::BroadcastReceiver<SharedEvent> receiver;  ///< events fanned out from now on
};

class InvalidationHub final : public runtime::ApprovalResolvedNotifier {
public:
    /// An empty hub, shared.
    static std::shared_ptr<InvalidationHub> create(HubOptions options = {});

    InvalidationHub(const InvalidationHub&) = delete;
    InvalidationHub& operator=(const InvalidationHub&) = delete;

    /// Registers the subscriber (tenant, velmora_id), or renews it when it exists (its numbering and ring
    /// carry on). Returns the held events with a sequence number above `last_seq_seen` and a receiver of
    /// every event fanned out afterwards: an event is in exactly one of the two. A new subscriber numbers its
    /// events from `last_seq_seen` + 1 (from 1 for a client that has seen nothing), so a client whose
    /// subscriber was evicted, or that outlived a restart, never sees a number it has already seen.
    /// A new subscriber belongs to `owner` (the agent that opens it; the nil id stands for callers without
    /// one, who then share one bound). Renewing never fails, whoever renews; a new subscriber is refused
    /// with AgentFull when its owner is at its bound with a stream open on each of its subscribers, and with
    /// HubFull (logged) when the hub is at its bound and no subscriber can be evicted (see HubOptions).
    platform::Result<Subscription, SubscribeRefused> subscribe(std::string velmora_id, std::optional<Tenant> tenant,
                                                               std::uint64_t last_seq_seen,
                                                               const core::ZezuzId& owner = core::ZezuzId{});

    /// Numbers `kind` for every subscriber it is for, keeps it in their rings and sends it to their open
    /// streams. A subscriber without a tenant gets only events without a tenant; one with a tenant gets
    /// events without a tenant and those of its own tenant.
    void fan_out(EventKind kind, const std::optional<Tenant>& tenant);

    /// Drops the subscriber's held events up to and including `seq`. Unknown subscribers are ignored.
    void ack(const std::optional<Tenant>& tenant, std::string_view velmora_id, std::uint64_t seq);

    /// An approval decided as approved (status 1) or rejected (status 2) becomes one `approval_resolved`
    /// event for `tenant`.
    void approval_resolved(std::string_view request_id, std::int32_t status, const std::optional<Tenant>& tenant);

    /// The approval queue's notifier: Approved becomes status 1 and Rejected status 2 for the request's
    /// tenant (its team within its organisation; none without a team); a time-out produces nothing.
    void notify_resolved(std::string request_id, const runtime::ApprovalDecision& decision,
                         std::optional<std::string> team_id, std::optional<std::string> org_id) override;

    /// Number of subscribers held.
    std::size_t subscriber_count() const;

    /// Number of subscribers held that `owner` opened.
    std::size_t subscribers_of(const core::ZezuzId& owner) const;

    /// Number of streams open on the subscriber (tenant, velmora_id); 0 when the hub does not hold it. A
    /// stream counts until the server has dropped it, which may be a moment after its client went away.
    std::size_t open_streams(const std::optional<Tenant>& tenant, std::string_view velmora_id) const;

private:
    explicit InvalidationHub(HubOptions options) : options_(options) {}

    struct Key {
        std::optional<Tenant> tenant;
        std::string velmora_id;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Subscriber {
        explicit Subscriber(const core::ZezuzId& owner) : owner(owner) {}
        const core::ZezuzId owner;  // the agent that opened it, whose bound it counts against
        const std::shared_ptr<platform::Broadcast<SharedEvent>> sender =
            platform::Broadcast<SharedEvent>::create(kSubscriberCapacity);
        std::atomic<std::uint64_t> next_seq{1};
        std::uint64_t last_subscribed = 0;  // written under the exclusive subscriber lock
        std::mutex ring_mutex;
        std::deque<SharedEvent> ring;  // oldest first, at most kSubscriberCapacity
    };

    using Map = std::unordered_map<Key, std::shared_ptr<Subscriber>, KeyHash>;

    /// Drops the least recently subscribed subscriber without an open stream or held events; false when
    /// there is none. Under the exclusive subscriber lock, which keeps fan-out and ack off every ring.
    bool evict_one_idle_locked();
    /// Drops one of `owner`'s subscribers without an open stream: one without held events if there is one,
    /// else the least recently subscribed; false when each has a stream open. Under the exclusive lock.
    bool evict_own_locked(const core::ZezuzId& owner);
    /// Removes the subscriber and its place in its owner's count. Under the exclusive lock.
    void erase_locked(Map::iterator it);
    void log_refused(const Key& key) const;

    const HubOptions options_;
    mutable std::shared_mutex mutex_;  // the subscriber lock; always taken before a ring lock
    Map subscribers_;
    // Subscribers held per owner; owners holding none are not listed. Under the subscriber lock.
    std::unordered_map<core::ZezuzId, std::size_t, platform::KeyedHash> owned_;
    std::uint64_t subscribe_clock_ = 0;  // under the exclusive lock
};

}  // namespace vl::gateway::invalidation
