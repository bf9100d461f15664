#include "gateway/src/invalidation/hub.h"

#include "platform/keyed_hash.h"
#include "platform/log.h"
#include "platform/metrics.h"

#include <algorithm>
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

bool delivered_to(const std::optional<Tenant>& subscriber, const std::optional<Tenant>& event) {
    if (!event) return true;
    return subscriber && *subscriber == *event;
}

}  // namespace

std::size_t InvalidationHub::KeyHash::operator()(const Key& key) const noexcept {
    // Subscriber ids and tenants are chosen by callers: hash them under the per-process key.
    platform::KeyedHasher h;
    h.text(key.velmora_id);
    h.u64(key.tenant.has_value());
    if (key.tenant) {
        h.u64(key.tenant->org_id.has_value());
        if (key.tenant->org_id) h.text(*key.tenant->org_id);
        h.text(key.tenant->team_id);
    }
    return h.finish();
}

std::shared_ptr<InvalidationHub> InvalidationHub::create(HubOptions options) {
    return std::shared_ptr<InvalidationHub>(new InvalidationHub(options));
}

bool InvalidationHub::evict_one_idle_locked() {
    auto oldest = subscribers_.end();
    std::uint64_t oldest_stamp = std::numeric_limits<std::uint64_t>::max();
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        const Subscriber& s = *it->second;
        // An open stream, or an event its client has not acknowledged, keeps a subscriber.
        if (s.sender->receiver_count() != 0 || !s.ring.empty()) continue;
        if (s.last_subscribed < oldest_stamp) {
            oldest_stamp = s.last_subscribed;
            oldest = it;
        }
    }
    if (oldest == subscribers_.end()) return false;
    erase_locked(oldest);
    return true;
}

bool InvalidationHub::evict_own_locked(const core::ZezuzId& owner) {
    // The owner's subscribers are few (at most its bound) but spread over the table; the whole table is walked
    // only when an owner at its bound asks for yet another id.
    auto chosen = subscribers_.end();
    bool chosen_owes = true;
    std::uint64_t chosen_stamp = std::numeric_limits<std::uint64_t>::max();
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        const Subscriber& s = *it->second;
        if (s.owner != owner || s.sender->receiver_count() != 0) continue;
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
    if (auto owned = owned_.find(it->second->owner); owned != owned_.end() && --owned->second == 0) {
        owned_.erase(owned);
    }
    subscribers_.erase(it);
}

void InvalidationHub::log_refused(const Key& key) const {
    const Tenant* tenant = key.tenant ? &*key.tenant : nullptr;
    log::warn("invalidation subscriber refused: hub full, every subscriber has an open stream or unacknowledged events",
              {{"velmora_id", key.velmora_id},
               {"org_id", tenant && tenant->org_id ? std::string_view(*tenant->org_id) : std::string_view()},
               {"team_id", tenant ? std::string_view(tenant->team_id) : std::string_view()},
               {"max_subscribers", options_.max_subscribers}});
}

platform::Result<Subscription, SubscribeRefused> InvalidationHub::subscribe(std::string velmora_id,
                                                                            std::optional<Tenant> tenant,
                                                                            std::uint64_t last_seq_seen,
                                                                            const core::ZezuzId& owner) {
    Key key{std::move(tenant), std::move(velmora_id)};
    std::vector<SharedEvent> replay;
    std::size_t count = 0;
    std::shared_ptr<Subscriber> subscriber;
    std::optional<platform::BroadcastReceiver<SharedEvent>> receiver;
    {
        std::unique_lock lock(mutex_);
        auto it = subscribers_.find(key);
        if (it == subscribers_.end()) {
            // The owner's bound first: at it, the owner makes room among its own, so that it never needs a
            // place another owner's subscriber holds.
            const auto owned = owned_.find(owner);
            if (owned != owned_.end() && owned->second >= options_.max_subscribers_per_agent &&
                !evict_own_locked(owner)) {
                return platform::Err(AgentFull{options_.max_subscribers_per_agent});
            }
            if (subscribers_.size() >= options_.max_subscribers && !evict_one_idle_locked()) {
                lock.unlock();
                log_refused(key);
                return platform::Err(HubFull{options_.max_subscribers});
            }
            auto fresh = std::make_shared<Subscriber>(owner);
            // Numbered on from what the client has seen: after an eviction or a restart it must not take
            // new events for ones it already has.
            fresh->next_seq.store(std::max<std::uint64_t>(1, last_seq_seen + 1), std::memory_order_relaxed);
            it = subscribers_.emplace(std::move(key), std::move(fresh)).first;
            ++owned_[owner];
        }
        subscriber = it->second;
        subscriber->last_subscribed = ++subscribe_clock_;
        // Made under the exclusive lock: a fan-out either finished before (its event is in the ring) or
        // starts after (its event reaches this receiver).
        receiver.emplace(subscriber->sender->subscribe());
        {
            std::lock_guard ring_lock(subscriber->ring_mutex);
            for (const auto& event : subscriber->ring) {
                if (event->seq() > last_seq_seen) replay.push_back(event);
            }
        }
        count = subscribers_.size();
    }
    if (!replay.empty()) replay_counter().increment(replay.size());
    subscribers_gauge().set(static_cast<double>(count));
    return Subscription{std::move(replay), std::move(*receiver)};
}

void InvalidationHub::fan_out(EventKind kind, const std::optional<Tenant>& tenant) {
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
        if (!delivered_to(key.tenant, tenant)) continue;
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

void InvalidationHub::ack(const std::optional<Tenant>& tenant, std::string_view velmora_id, std::uint64_t seq) {
    const Key key{tenant, std::string(velmora_id)};
    std::shared_lock lock(mutex_);
    auto it = subscribers_.find(key);
    if (it == subscribers_.end()) return;
    Subscriber& subscriber = *it->second;
    std::lock_guard ring_lock(subscriber.ring_mutex);
    while (!subscriber.ring.empty() && subscriber.ring.front()->seq() <= seq) subscriber.ring.pop_front();
}

void InvalidationHub::approval_resolved(std::string_view request_id, std::int32_t status,
                                        const std::optional<Tenant>& tenant) {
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
    std::optional<Tenant> tenant;
    if (team_id) tenant = Tenant{std::move(org_id), std::move(*team_id)};
    approval_resolved(request_id, status, tenant);
}

std::size_t InvalidationHub::subscriber_count() const {
    std::shared_lock lock(mutex_);
    return subscribers_.size();
}

std::size_t InvalidationHub::subscribers_of(const core::ZezuzId& owner) const {
    std::shared_lock lock(mutex_);
    const auto it = owned_.find(owner);
    return it == owned_.end() ? 0 : it->second;
}

std::size_t InvalidationHub::open_streams(const std::optional<Tenant>& tenant, std::string_view velmora_id) const {
    const Key key{tenant, std::string(velmora_id)};
    std::shared_lock lock(mutex_);
    auto it = subscribers_.find(key);
    return it == subscribers_.end() ? 0 : it->second->sender->receiver_count();
}

}  // namespace vl::gateway::invalidation
