#include "gateway/src/invalidation/hub.h"

#include "platform/keyed_hash.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/metrics.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <utility>

namespace vl::gateway::invalidation {

using log = platform::log::Module<"vl_gateway::invalidation::hub">;
namespace metrics = platform::metrics;

namespace {

metrics::Gauge& subscribers_gauge() {
    static auto& g = metrics::gauge("vl_invalidation_subscribers");
    return g;
}
metrics::Counter& replay_counter() {
    static auto& c = metrics::counter("vl_invalidation_replay_count");
    return c;
}
metrics::Counter& broadcast_counter() {
    static auto& c = metrics::counter("vl_invalidation_events_broadcast");
    return c;
}

}  // namespace

bool reaches(const Tenant& event, const Tenant& subscriber) {
    // Never across organisations: an agent without a team speaks for its organisation, not for everyone.
    if (event.org_id != subscriber.org_id) return false;
    return !event.team_id || event.team_id == subscriber.team_id;
}

std::size_t InvalidationHub::KeyHash::operator()(const Key& key) const noexcept {
    // Subscriber ids and tenants are chosen by callers: hash them under the per-process key.
    platform::KeyedHasher h;
    h.text(key.velmora_id);
    for (const auto* id : {&key.tenant.org_id, &key.tenant.team_id}) {
        h.u64(id->has_value());
        if (*id) h.text(**id);
    }
    return h.finish();
}

StreamHold::StreamHold(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {
    state_->open.fetch_add(1, std::memory_order_acq_rel);
}

StreamHold& StreamHold::operator=(StreamHold&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void StreamHold::release() noexcept {
    if (!state_) return;
    state_->closed_at.store(state_->clock->monotonic().time_since_epoch().count(), std::memory_order_release);
    state_->open.fetch_sub(1, std::memory_order_acq_rel);
    state_.reset();
}

namespace {

HubOptions with_clock(HubOptions options) {
    if (!options.clock) options.clock = platform::system_clock();
    return options;
}

std::string_view org_of(const Tenant& tenant) {
    return tenant.org_id ? std::string_view(*tenant.org_id) : std::string_view();
}
std::string_view team_of(const Tenant& tenant) {
    return tenant.team_id ? std::string_view(*tenant.team_id) : std::string_view();
}

}  // namespace

namespace {
std::atomic<std::uint64_t> hubs_made{0};
}  // namespace

InvalidationHub::InvalidationHub(HubOptions options)
    : options_(with_clock(std::move(options))),
      log_key_("invalidation subscriber refused/" + std::to_string(hubs_made.fetch_add(1)) + "/") {}

std::shared_ptr<InvalidationHub> InvalidationHub::create(HubOptions options) {
    return std::shared_ptr<InvalidationHub>(new InvalidationHub(std::move(options)));
}

bool InvalidationHub::make_room_locked(std::optional<Key>& dropped, std::size_t& dropped_events) {
    const auto now = options_.clock->monotonic().time_since_epoch();
    const auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.owed_grace);
    auto idle = subscribers_.end();  // owes nothing: the least recently subscribed
    std::uint64_t idle_stamp = std::numeric_limits<std::uint64_t>::max();
    auto owing = subscribers_.end();  // owes events, closed at least the grace ago: the one closed longest ago
    auto owing_closed = std::numeric_limits<std::chrono::steady_clock::rep>::max();
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        const Subscriber& s = *it->second;
        // An open stream keeps a subscriber whatever it holds. New streams are only opened under this lock, so
        // one seen without a stream stays so while the lock is held.
        if (s.streams->open.load(std::memory_order_acquire) != 0) continue;
        if (s.ring.empty()) {
            if (s.last_subscribed < idle_stamp) {
                idle_stamp = s.last_subscribed;
                idle = it;
            }
            continue;
        }
        const auto closed = s.streams->closed_at.load(std::memory_order_acquire);
        if (now.count() - closed >= grace.count() && closed < owing_closed) {
            owing_closed = closed;
            owing = it;
        }
    }
    if (idle != subscribers_.end()) {
        erase_locked(idle);
        return true;
    }
    if (owing == subscribers_.end()) return false;
    dropped = Key(owing->first);
    dropped_events = owing->second->ring.size();
    erase_locked(owing);
    return true;
}

void InvalidationHub::log_dropped(const Key& key, std::size_t events) const {
    platform::log::limited().warn(
        log::target, "invalidation subscriber dropped",
        "invalidation subscriber dropped with unacknowledged events to make room: its last stream closed longer "
        "than the grace ago",
        {{"velmora_id", key.velmora_id},
         {"org_id", org_of(key.tenant)},
         {"team_id", team_of(key.tenant)},
         {"events", events},
         {"grace_ms", static_cast<std::uint64_t>(options_.owed_grace.count())}});
}

bool InvalidationHub::evict_own_locked(const core::ZezuzId& holder, const Subscriber* keep) {
    // The holder's subscribers are few (at most its bound) but spread over the table; the whole table is walked
    // only when a holder at its bound asks for yet another id.
    auto chosen = subscribers_.end();
    bool chosen_owes = true;
    std::uint64_t chosen_stamp = std::numeric_limits<std::uint64_t>::max();
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        const Subscriber& s = *it->second;
        if (&s == keep || s.holder != holder || s.streams->open.load(std::memory_order_acquire) != 0) continue;
        const bool owes = !s.ring.empty();
        // One that owes its client nothing goes first; among equals, the least recently subscribed.
        if (chosen == subscribers_.end() || (!owes && chosen_owes) ||
            (owes == chosen_owes && s.last_subscribed < chosen_stamp)) {
            chosen = it;
            chosen_owes = owes;
            chosen_stamp = s.last_subscribed;
        }
    }
    if (chosen == subscribers_.end()) return false;
    erase_locked(chosen);
    return true;
}

void InvalidationHub::erase_locked(Map::iterator it) {
    if (auto held = held_.find(it->second->holder); held != held_.end() && --held->second == 0) {
        held_.erase(held);
    }
    // Remembered so that a client coming back under this key is numbered past what its subscriber was given.
    const std::uint64_t stamp = ++dropped_stamp_;
    dropped_[it->first] = Dropped{it->second->next_seq.load(std::memory_order_relaxed), stamp};
    dropped_order_.emplace_back(it->first, stamp);
    while (dropped_order_.size() > options_.max_subscribers) {
        const auto& [key, oldest] = dropped_order_.front();
        if (auto found = dropped_.find(key); found != dropped_.end() && found->second.stamp == oldest) {
            dropped_.erase(found);
        }
        dropped_order_.pop_front();
    }
    subscribers_.erase(it);
}

std::uint64_t InvalidationHub::take_dropped_locked(const Key& key) {
    const auto found = dropped_.find(key);
    if (found == dropped_.end()) return 0;
    const std::uint64_t next = found->second.next_seq;
    dropped_.erase(found);  // its entry in the queue goes stale and is skipped when it comes up
    return next;
}

void InvalidationHub::log_refused(const Key& key) const {
    // A line a second per organisation and team: a client retrying against a full hub must not flood the log, and
    // one tenant's retries must not hide another's refusals. Registered tenant ids never hold "/".
    const std::string limit_key = log_key_ + std::string(org_of(key.tenant)) + "/" + std::string(team_of(key.tenant));
    platform::log::limited().warn(
        log::target, limit_key,
        "invalidation subscriber refused: hub full, every subscriber has an open stream or unacknowledged events "
        "from a stream closed within the grace",
        {{"velmora_id", key.velmora_id},
         {"org_id", org_of(key.tenant)},
         {"team_id", team_of(key.tenant)},
         {"max_subscribers", options_.max_subscribers}});
}

platform::Result<Subscription, SubscribeRefused> InvalidationHub::subscribe(std::string velmora_id,
                                                                            Tenant tenant,
                                                                            std::uint64_t last_seq_seen,
                                                                            const core::ZezuzId& holder) {
    Key key{std::move(tenant), std::move(velmora_id)};
    std::vector<SharedEvent> replay;
    std::size_t count = 0;
    std::shared_ptr<Subscriber> subscriber;
    std::optional<platform::BroadcastReceiver<SharedEvent>> receiver;
    std::optional<StreamHold> hold;
    std::optional<Key> dropped;  // a subscriber that made room with unacknowledged events, logged after the lock
    std::size_t dropped_events = 0;
    {
        std::unique_lock lock(mutex_);
        const auto at_bound = [&] {
            const auto held = held_.find(holder);
            return held != held_.end() && held->second >= options_.max_subscribers_per_agent;
        };
        auto it = subscribers_.find(key);
        if (it == subscribers_.end()) {
            // The holder's bound first: at it, the holder makes room among its own, so that it never needs a
            // place another holder's subscriber holds.
            if (at_bound() && !evict_own_locked(holder, nullptr)) {
                return platform::Err(AgentFull{options_.max_subscribers_per_agent});
            }
            if (subscribers_.size() >= options_.max_subscribers && !make_room_locked(dropped, dropped_events)) {
                lock.unlock();
                log_refused(key);
                return platform::Err(HubFull{options_.max_subscribers, options_.owed_grace});
            }
            auto fresh = std::make_shared<Subscriber>(holder, options_.clock);
            // Numbered on from what the client has seen, and past what a dropped subscriber under this key was
            // given: after an eviction or a restart it must not take new events for ones it already has, and a
            // gap tells it of events it never got.
            const std::uint64_t first = std::max<std::uint64_t>({1, last_seq_seen + 1, take_dropped_locked(key)});
            fresh->next_seq.store(first, std::memory_order_relaxed);
            it = subscribers_.emplace(std::move(key), std::move(fresh)).first;
            ++held_[holder];
        } else if (it->second->holder != holder) {
            // Taken over: from now on it counts against the agent that opens this stream, which alone may give
            // it up at its bound; the one that held it can no longer evict it.
            if (at_bound() && !evict_own_locked(holder, it->second.get())) {
                return platform::Err(AgentFull{options_.max_subscribers_per_agent});
            }
            if (auto held = held_.find(it->second->holder); held != held_.end() && --held->second == 0) {
                held_.erase(held);
            }
            it->second->holder = holder;
            ++held_[holder];
        }
        subscriber = it->second;
        subscriber->last_subscribed = ++subscribe_clock_;
        // Made under the exclusive lock: a fan-out either finished before (its event is in the ring) or
        // starts after (its event reaches this receiver). The hold too: eviction, also under this lock, sees
        // the stream.
        receiver.emplace(subscriber->sender->subscribe());
        hold.emplace(subscriber->streams);
        {
            std::lock_guard ring_lock(subscriber->ring_mutex);
            for (const auto& event : subscriber->ring) {
                if (event->seq() > last_seq_seen) replay.push_back(event);
            }
        }
        count = subscribers_.size();
    }
    if (dropped) log_dropped(*dropped, dropped_events);
    if (!replay.empty()) replay_counter().increment(replay.size());
    subscribers_gauge().set(static_cast<double>(count));
    return Subscription{std::move(replay), std::move(*receiver), std::move(*hold)};
}

void InvalidationHub::fan_out(EventKind kind, const Tenant& tenant) {
    if (stopped_.load(std::memory_order_relaxed)) return;
    // Every subscriber gets the same event under its own sequence number.
    pb::InvalidationEvent prototype;
    std::visit(
        [&prototype](auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, pb::KeyInvalidated>) {
                *prototype.mutable_key_invalidated() = std::move(k);
            } else {
                *prototype.mutable_approval_resolved() = std::move(k);
            }
        },
        kind);
    std::shared_lock lock(mutex_);
    // Numbered and kept first, sent afterwards in one tight pass: each send may wake a parked stream, and
    // waking them back to back finds the runtime's workers still busy with the previous ones instead of
    // having to rouse each from idle.
    std::vector<std::pair<Subscriber*, SharedEvent>> outgoing;
    for (const auto& [key, subscriber] : subscribers_) {
        if (!reaches(tenant, key.tenant)) continue;
        auto event = std::make_shared<pb::InvalidationEvent>(prototype);
        event->set_seq(subscriber->next_seq.fetch_add(1, std::memory_order_relaxed));
        SharedEvent shared = std::move(event);
        {
            std::lock_guard ring_lock(subscriber->ring_mutex);
            subscriber->ring.push_back(shared);
            while (subscriber->ring.size() > kSubscriberCapacity) subscriber->ring.pop_front();
        }
        if (outgoing.empty()) outgoing.reserve(subscribers_.size());
        outgoing.emplace_back(subscriber.get(), std::move(shared));
    }
    for (auto& [subscriber, event] : outgoing) {
        // Without a receiver the send is simply kept by nobody; the event waits in the ring.
        subscriber->sender->send(std::move(event));
    }
    broadcast_counter().increment(outgoing.size());
}

void InvalidationHub::ack(const Tenant& tenant, std::string_view velmora_id, std::uint64_t seq) {
    const Key key{tenant, std::string(velmora_id)};
    std::shared_lock lock(mutex_);
    auto it = subscribers_.find(key);
    if (it == subscribers_.end()) return;
    Subscriber& subscriber = *it->second;
    std::lock_guard ring_lock(subscriber.ring_mutex);
    while (!subscriber.ring.empty() && subscriber.ring.front()->seq() <= seq) subscriber.ring.pop_front();
}

void InvalidationHub::approval_resolved(std::string_view request_id, std::int32_t status,
                                        const Tenant& tenant) {
    pb::ApprovalResolved resolved;
    resolved.set_request_id(std::string(request_id));
    resolved.set_status(status);
    fan_out(EventKind(std::move(resolved)), tenant);
}

void InvalidationHub::notify_resolved(std::string request_id, const runtime::ApprovalDecision& decision,
                                      std::optional<std::string> team_id, std::optional<std::string> org_id) {
    std::int32_t status = 0;
    if (decision.approved_if() != nullptr) {
        status = 1;
    } else if (decision.rejected_if() != nullptr) {
        status = 2;
    } else {
        return;  // a time-out is no event
    }
    approval_resolved(request_id, status, Tenant{std::move(org_id), std::move(team_id)});
}

std::size_t InvalidationHub::subscriber_count() const {
    std::shared_lock lock(mutex_);
    return subscribers_.size();
}

std::size_t InvalidationHub::subscribers_of(const core::ZezuzId& holder) const {
    std::shared_lock lock(mutex_);
    const auto it = held_.find(holder);
    return it == held_.end() ? 0 : it->second;
}

std::size_t InvalidationHub::open_streams(const Tenant& tenant, std::string_view velmora_id) const {
    const Key key{tenant, std::string(velmora_id)};
    std::shared_lock lock(mutex_);
    auto it = subscribers_.find(key);
    return it == subscribers_.end() ? 0 : it->second->streams->open.load(std::memory_order_acquire);
}

std::optional<std::vector<std::uint64_t>> InvalidationHub::held_events(const Tenant& tenant,
                                                                        std::string_view velmora_id) const {
    const Key key{tenant, std::string(velmora_id)};
    std::shared_lock lock(mutex_);
    auto it = subscribers_.find(key);
    if (it == subscribers_.end()) return std::nullopt;
    std::vector<std::uint64_t> seqs;
    std::lock_guard ring_lock(it->second->ring_mutex);
    for (const auto& event : it->second->ring) seqs.push_back(event->seq());
    return seqs;
}

}  // namespace vl::gateway::invalidation
