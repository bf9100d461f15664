#pragma once
// The invalidation hub: for every subscriber of the invalidation stream, a numbered history of the events
// addressed to it (the newest 1024, for replay to a reconnecting client) and a live channel to its open
// streams. Producers hand the hub an event kind and the tenant it concerns; the hub picks the subscribers,
// numbers the event per subscriber, keeps it and sends it.
//
// Subscribers belong to the tenant of the caller that opened them, organisation included: the same client
// id under two tenants names two independent subscribers, so one tenant can never read, acknowledge or hold
// up another's events. An event reaches only subscribers of its own organisation (agents without one form one
// organisation of their own): an event of a team reaches that team's subscribers, and an event without a team (its
// agent registered without one) every subscriber of its organisation, with a team or without. So a subscriber's
// ring holds only its own organisation's events, and no other organisation can push them out of it. Each subscriber also counts against the agent that last opened a stream on it (its
// holder), which keeps at most HubOptions::max_subscribers_per_agent of them: ids are free to invent, so without
// that bound one agent could fill the whole table with subscribers it never acknowledges.
//
// A subscriber outlives its streams, so that a client coming back finds what it missed; but one whose client
// never comes back must not keep its place for good. Once its last stream has been closed for
// HubOptions::owed_grace, a subscriber that still holds unacknowledged events may make room in a full table for
// anyone's new subscriber, its events with it. A subscriber that has been dropped leaves its next sequence number
// behind (for the newest max_subscribers dropped), so a client coming back under its key is numbered on past
// every event it was given: a gap in `seq` after its `last_seq_seen` tells it that events were lost.

#include "core/identity.h"
#include "gateway/src/limits/limits.h"
#include "platform/broadcast.h"
#include "platform/clock.h"
#include "platform/keyed_hash.h"
#include "platform/result.h"
#include "runtime/approval_queue.h"

#include "velmora/gateway/v1/invalidation.pb.h"

#include <atomic>
#include <chrono>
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

/// Whom a subscriber or an event belongs to: its organisation and its team, either of which may be absent (an
/// agent registered without them). An absent id equals only an absent id; an empty text is a present one.
struct Tenant {
    std::optional<std::string> org_id;
    std::optional<std::string> team_id;

    bool operator==(const Tenant&) const = default;
};

/// Whether an event of `event` reaches a subscriber of `subscriber`: the same organisation (both absent
/// included), and the event's team when it has one, else any team or none.
bool reaches(const Tenant& event, const Tenant& subscriber);

/// What an event says; its sequence number is given per subscriber at fan-out.
using EventKind = std::variant<pb::KeyInvalidated, pb::ApprovalResolved>;

/// Replay ring and channel size of each subscriber.
inline constexpr std::size_t kSubscriberCapacity = 1024;
/// Default bound on the number of subscribers kept (see HubOptions::max_subscribers).
inline constexpr std::size_t kDefaultMaxSubscribers = 4096;
/// Default time a subscriber holding unacknowledged events keeps its place in a full table once its last stream
/// has closed (see HubOptions::owed_grace): long enough for a client to restart or reconnect after a network
/// failure, short enough that clients that never come back do not keep the table full for long.
inline constexpr std::chrono::seconds kDefaultOwedGrace{60};

struct HubOptions {
    /// The hub never holds more subscribers than this. A new subscriber arriving at the bound takes the place of
    /// a subscriber that has no open stream: the least recently subscribed one that owes its client nothing if
    /// there is one, else the one whose last stream closed longest ago, provided that was at least `owed_grace`
    /// ago (its unacknowledged events go with it). When every subscriber has an open stream or unacknowledged
    /// events and a stream closed less than `owed_grace` ago, the new one is refused (HubFull). So within its
    /// grace no caller, whatever its tenant, can push out events another subscriber has not acknowledged; after
    /// it, a client that has not come back gives way to new ones only while the table is full. Memory stays at
    /// most this many subscribers of kSubscriberCapacity events each.
    std::size_t max_subscribers = kDefaultMaxSubscribers;
    /// No holder keeps more subscribers than this. A subscriber counts against the agent that last opened a
    /// stream on it; a holder at its bound asking for a new subscriber, or taking over one another agent holds,
    /// gives up one of its own that has no open stream, the one that owes its client nothing if there is one,
    /// else the least recently subscribed (its unacknowledged events go with it, whatever its grace: the holder
    /// chose to move on to another id). When each of its subscribers has an open stream, the new one is refused
    /// (AgentFull). Only max_subscribers / max_subscribers_per_agent holders together can fill the table.
    std::size_t max_subscribers_per_agent = limits::kMaxSubscribersPerAgent;
    /// How long a subscriber that owes its client events keeps its place in a full table after its last stream
    /// closed.
    std::chrono::milliseconds owed_grace = kDefaultOwedGrace;
    /// The monotonic clock the grace is measured on; null for the machine's.
    std::shared_ptr<const platform::Clock> clock = nullptr;
};

/// subscribe() refused a new subscriber: the hub holds `max_subscribers`, none of them evictable.
struct HubFull {
    std::size_t max_subscribers = 0;
    std::chrono::milliseconds owed_grace{0};
};

/// subscribe() refused a new subscriber: its holder keeps `max_per_agent`, each with an open stream.
struct AgentFull {
    std::size_t max_per_agent = 0;
};

/// Why subscribe() refused a new subscriber. Either way nothing was created and nobody lost anything.
using SubscribeRefused = std::variant<HubFull, AgentFull>;

/// One numbered event as a subscriber holds it: its replay ring and its open streams share the one copy.
using SharedEvent = std::shared_ptr<const pb::InvalidationEvent>;

namespace detail {
/// A subscriber's streams as eviction weighs them: how many are open, and when the last one closed.
struct StreamState {
    explicit StreamState(std::shared_ptr<const platform::Clock> clock) : clock(std::move(clock)) {}
    const std::shared_ptr<const platform::Clock> clock;
    std::atomic<std::size_t> open{0};
    /// Monotonic time (clock ticks) when a stream last closed; written before `open` falls, so whoever sees
    /// `open` at 0 sees the time of the close that brought it there.
    std::atomic<std::chrono::steady_clock::rep> closed_at{0};
};
}  // namespace detail

/// A stream's hold on its subscriber: while it lives the subscriber has an open stream, which keeps it in the
/// hub whatever else happens; destroying it (the stream ended, whichever way) records when it closed.
class StreamHold {
public:
    StreamHold() = default;
    explicit StreamHold(std::shared_ptr<detail::StreamState> state);
    StreamHold(StreamHold&& other) noexcept = default;
    StreamHold& operator=(StreamHold&& other) noexcept;
    StreamHold(const StreamHold&) = delete;
    StreamHold& operator=(const StreamHold&) = delete;
    ~StreamHold() { release(); }

private:
    void release() noexcept;
    std::shared_ptr<detail::StreamState> state_;
};

/// What subscribe() hands a new stream.
struct Subscription {
    std::vector<SharedEvent> replay;                    ///< held events after last_seq_seen, oldest first
    platform::BroadcastReceiver<SharedEvent> receiver;  ///< events fanned out from now on
    StreamHold hold;                                    ///< the stream's place on its subscriber; keep it with it
};

class InvalidationHub final : public runtime::ApprovalResolvedNotifier {
public:
    /// An empty hub, shared.
    static std::shared_ptr<InvalidationHub> create(HubOptions options = {});

    InvalidationHub(const InvalidationHub&) = delete;
    InvalidationHub& operator=(const InvalidationHub&) = delete;

    /// Registers the subscriber (tenant, velmora_id), or renews it when it exists (its numbering and ring
    /// carry on). Returns the held events with a sequence number above `last_seq_seen`, a receiver of every event
    /// fanned out afterwards (an event is in exactly one of the two) and the stream's hold on the subscriber,
    /// which the caller keeps as long as the stream is open. A new subscriber numbers its events from
    /// `last_seq_seen` + 1 (from 1 for a client that has seen nothing), or past the last number its key was given
    /// when the hub dropped a subscriber under that key not long ago (see the file comment): a client whose
    /// subscriber was dropped, or that outlived a restart, never sees a number it has already seen.
    /// The subscriber counts from now on against `holder` (the agent that opens the stream; the nil id stands for
    /// callers without one, who then share one bound). Renewing by the subscriber's own holder never fails. A new
    /// subscriber, or one taken over from another holder, is refused with AgentFull when `holder` is at its bound
    /// with a stream open on each of its subscribers; a new one with HubFull (logged) when the hub is at its bound
    /// and no subscriber can be evicted (see HubOptions).
    platform::Result<Subscription, SubscribeRefused> subscribe(std::string velmora_id, Tenant tenant,
                                                               std::uint64_t last_seq_seen,
                                                               const core::ZezuzId& holder = core::ZezuzId{});

    /// Numbers `kind` for every subscriber it reaches (see reaches()), keeps it in their rings and sends it to
    /// their open streams.
    void fan_out(EventKind kind, const Tenant& tenant);

    /// Takes no more events: fan_out() does nothing from now on. For a stop, whose streams are all ended and whose
    /// hub goes with the process: the approvals it withdraws would otherwise number an event for every subscriber
    /// of their team that no client will ever read (4,096 withdrawals made millions, and freeing them took seconds).
    void stop_taking_events() { stopped_.store(true, std::memory_order_relaxed); }

    /// Drops the subscriber's held events up to and including `seq`. Unknown subscribers are ignored.
    void ack(const Tenant& tenant, std::string_view velmora_id, std::uint64_t seq);

    /// An approval decided as approved (status 1) or rejected (status 2) becomes one `approval_resolved`
    /// event for `tenant`.
    void approval_resolved(std::string_view request_id, std::int32_t status, const Tenant& tenant);

    /// The approval queue's notifier: Approved becomes status 1 and Rejected status 2 for the request's
    /// tenant (its organisation and team, as the requesting agent registered); a time-out produces nothing.
    void notify_resolved(std::string request_id, const runtime::ApprovalDecision& decision,
                         std::optional<std::string> team_id, std::optional<std::string> org_id) override;

    /// Number of subscribers held.
    std::size_t subscriber_count() const;

    /// Number of subscribers held that count against `holder`.
    std::size_t subscribers_of(const core::ZezuzId& holder) const;

    /// Number of streams open on the subscriber (tenant, velmora_id); 0 when the hub does not hold it. A
    /// stream counts until the server has dropped it, which may be a moment after its client went away.
    std::size_t open_streams(const Tenant& tenant, std::string_view velmora_id) const;

    /// The sequence numbers of the events the subscriber (tenant, velmora_id) holds, oldest first, without
    /// renewing it; nullopt when the hub does not hold it.
    std::optional<std::vector<std::uint64_t>> held_events(const Tenant& tenant, std::string_view velmora_id) const;

private:
    explicit InvalidationHub(HubOptions options);

    struct Key {
        Tenant tenant;
        std::string velmora_id;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Subscriber {
        Subscriber(const core::ZezuzId& holder, std::shared_ptr<const platform::Clock> clock)
            : holder(holder), streams(std::make_shared<detail::StreamState>(std::move(clock))) {}
        core::ZezuzId holder;  // the agent that last opened a stream on it; written under the exclusive lock
        const std::shared_ptr<platform::Broadcast<SharedEvent>> sender =
            platform::Broadcast<SharedEvent>::create(kSubscriberCapacity);
        const std::shared_ptr<detail::StreamState> streams;
        std::atomic<std::uint64_t> next_seq{1};
        std::uint64_t last_subscribed = 0;  // written under the exclusive subscriber lock
        std::mutex ring_mutex;
        std::deque<SharedEvent> ring;  // oldest first, at most kSubscriberCapacity
    };

    using Map = std::unordered_map<Key, std::shared_ptr<Subscriber>, KeyHash>;

    /// Drops, for a new subscriber in a full table, a subscriber without an open stream: the least recently
    /// subscribed that owes nothing, else the one closed longest ago if that is at least the grace ago (then named
    /// in `dropped`, with the number of events it held, for the log). False when there is none. Under the
    /// exclusive subscriber lock, which keeps fan-out and ack off every ring.
    bool make_room_locked(std::optional<Key>& dropped, std::size_t& dropped_events);
    /// Drops one of `holder`'s subscribers without an open stream other than `keep`: one without held events if
    /// there is one, else the least recently subscribed; false when there is none. Under the exclusive lock.
    bool evict_own_locked(const core::ZezuzId& holder, const Subscriber* keep);
    /// Removes the subscriber and its place in its holder's count, and remembers its next sequence number for its
    /// key. Under the exclusive lock.
    void erase_locked(Map::iterator it);
    /// The number a new subscriber under `key` starts from when one was dropped under it, and forgets it.
    std::uint64_t take_dropped_locked(const Key& key);
    void log_refused(const Key& key) const;
    void log_dropped(const Key& key, std::size_t events) const;

    const HubOptions options_;
    std::atomic<bool> stopped_{false};  // stop_taking_events()
    // Names this hub among the process's rate-limited log lines: each hub's refusals are limited on their own.
    const std::string log_key_;
    mutable std::shared_mutex mutex_;  // the subscriber lock; always taken before a ring lock
    Map subscribers_;
    // Subscribers held per holder; holders holding none are not listed. Under the subscriber lock.
    std::unordered_map<core::ZezuzId, std::size_t, platform::KeyedHash> held_;
    std::uint64_t subscribe_clock_ = 0;  // under the exclusive lock
    // The next sequence number of the newest dropped subscribers, by key, at most max_subscribers of them; the
    // queue lists them oldest first, with the stamp that tells a current entry from one already taken or
    // replaced. Under the exclusive lock.
    struct Dropped {
        std::uint64_t next_seq = 0;
        std::uint64_t stamp = 0;
    };
    std::unordered_map<Key, Dropped, KeyHash> dropped_;
    std::deque<std::pair<Key, std::uint64_t>> dropped_order_;
    std::uint64_t dropped_stamp_ = 0;
};

}  // namespace vl::gateway::invalidation
