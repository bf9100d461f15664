#pragma once
// A size-bounded, time-limited, thread-safe cache for hot read paths.

#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vl::platform {

/// Why an entry left a TtlCache.
enum class EvictionReason { Expired, Capacity, Replaced, Invalidated };

/// Key → value cache with a capacity bound and a time-to-live measured on an injected clock's
/// monotonic time.
///
/// - Thread-safe. Entries are spread over independently locked shards; `get` takes a shard's
///   shared lock only, so concurrent readers do not queue behind each other.
/// - Capacity is split evenly across shards; a full shard drops its oldest-inserted entry. The
///   total never exceeds the capacity, but an unlucky key spread can evict before it is reached.
/// - Expired entries are misses; they are removed when met by `get`, by an insert into their
///   shard, or by `purge_expired`.
/// - The eviction callback sees every entry that leaves the cache (with the reason) and runs on
///   the calling thread after the shard lock is released, so it may use the cache itself. It must
///   not throw.
template <class K, class V, class Hash = std::hash<K>>
class TtlCache {
public:
    using EvictionCallback = std::function<void(const K&, const V&, EvictionReason)>;

    /// `capacity` entries at most (0 stores nothing), each living `ttl` after its insertion.
    TtlCache(std::size_t capacity, std::chrono::nanoseconds ttl, std::shared_ptr<const Clock> clock = system_clock(),
             EvictionCallback on_evict = {})
        : ttl_(ttl), clock_(std::move(clock)), on_evict_(std::move(on_evict)), capacity_(capacity) {
        const std::size_t shards = shard_count_for(capacity);
        shards_ = std::vector<Shard>(shards);
        for (std::size_t i = 0; i < shards; ++i) {
            shards_[i].capacity = capacity / shards + (i < capacity % shards ? 1 : 0);
        }
    }

    TtlCache(const TtlCache&) = delete;
    TtlCache& operator=(const TtlCache&) = delete;

    /// The live value for `key`, or nullopt (absent or expired; an expired entry is removed).
    std::optional<V> get(const K& key) const {
        const std::size_t h = hasher_(key);
        Shard& shard = shard_for(h);
        const auto now = clock_->monotonic();
        {
            std::shared_lock lock(shard.mutex);
            auto it = shard.index.find(key);
            if (it == shard.index.end()) return std::nullopt;
            if (now < it->second->expires) return it->second->value;
        }
        remove_if_expired(shard, key, now);
        return std::nullopt;
    }

    /// Stores `value` for `key` with the cache's time-to-live, replacing any previous value.
    void insert(K key, V value) { insert(std::move(key), std::move(value), ttl_); }

    /// Stores `value` for `key` living `ttl` (for entries that must expire sooner, e.g. a token's
    /// own expiry). Capacity eviction still follows insertion order.
    void insert(K key, V value, std::chrono::nanoseconds ttl) {
        const std::size_t h = hasher_(key);
        Shard& shard = shard_for(h);
        if (shard.capacity == 0) return;
        const auto now = clock_->monotonic();
        std::vector<Evicted> evicted;
        {
            std::unique_lock lock(shard.mutex);
            if (auto it = shard.index.find(key); it != shard.index.end()) {
                evicted.push_back(take(shard, it, EvictionReason::Replaced));
            }
            // Oldest first: expired entries go before anything live is sacrificed.
            while (!shard.order.empty() && shard.order.front().expires <= now) {
                evicted.push_back(take(shard, shard.index.find(shard.order.front().key), EvictionReason::Expired));
            }
            while (shard.order.size() >= shard.capacity) {
                evicted.push_back(take(shard, shard.index.find(shard.order.front().key), EvictionReason::Capacity));
            }
            shard.order.push_back(Node{key, std::move(value), now + ttl});
            shard.index.emplace(std::move(key), std::prev(shard.order.end()));
        }
        notify(evicted);
    }

    /// Removes `key`; true when it was present (even if expired).
    bool invalidate(const K& key) {
        Shard& shard = shard_for(hasher_(key));
        std::vector<Evicted> evicted;
        {
            std::unique_lock lock(shard.mutex);
            auto it = shard.index.find(key);
            if (it == shard.index.end()) return false;
            evicted.push_back(take(shard, it, EvictionReason::Invalidated));
        }
        notify(evicted);
        return true;
    }

    /// Removes every entry.
    void invalidate_all() {
        for (auto& shard : shards_) {
            std::list<Node> dropped;
            {
                std::unique_lock lock(shard.mutex);
                shard.index.clear();
                dropped.swap(shard.order);
            }
            if (on_evict_) {
                for (const auto& node : dropped) on_evict_(node.key, node.value, EvictionReason::Invalidated);
            }
        }
    }

    /// Removes every expired entry now.
    void purge_expired() {
        const auto now = clock_->monotonic();
        for (auto& shard : shards_) {
            std::vector<Evicted> evicted;
            {
                std::unique_lock lock(shard.mutex);
                for (auto it = shard.order.begin(); it != shard.order.end();) {
                    auto next = std::next(it);
                    if (it->expires <= now)
                        evicted.push_back(take(shard, shard.index.find(it->key), EvictionReason::Expired));
                    it = next;
                }
            }
            notify(evicted);
        }
    }

    /// Entries held, including expired ones not yet removed.
    std::size_t size() const {
        std::size_t total = 0;
        for (auto& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            total += shard.order.size();
        }
        return total;
    }

    std::size_t capacity() const { return capacity_; }
    std::chrono::nanoseconds ttl() const { return ttl_; }

private:
    using Instant = std::chrono::steady_clock::time_point;

    struct Node {
        K key;
        V value;
        Instant expires;
    };
    using Order = std::list<Node>;
    using Index = std::unordered_map<K, typename Order::iterator, Hash>;

    // Each shard on its own cache lines so readers of different shards do not contend.
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        Order order;  // insertion order, oldest first
        Index index;
        std::size_t capacity = 0;
    };

    struct Evicted {
        K key;
        V value;
        EvictionReason reason;
    };

    // Enough shards that eight busy readers rarely share a lock, few enough that each shard keeps
    // a useful number of entries (eviction is per shard).
    static std::size_t shard_count_for(std::size_t capacity) {
        constexpr std::size_t kMaxShards = 64;
        constexpr std::size_t kMinEntriesPerShard = 16;
        return std::clamp<std::size_t>(capacity / kMinEntriesPerShard, 1, kMaxShards);
    }

    Shard& shard_for(std::size_t h) const {
        // Mix the hash so shard choice and the bucket choice inside the shard use different bits
        // (std::hash of an integer is the identity).
        const std::uint64_t mixed = static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ull;
        return shards_[static_cast<std::size_t>(mixed >> 32) % shards_.size()];
    }

    static Evicted take(Shard& shard, typename Index::iterator it, EvictionReason reason) {
        auto node = it->second;
        Evicted out{std::move(node->key), std::move(node->value), reason};
        shard.index.erase(it);
        shard.order.erase(node);
        return out;
    }

    void remove_if_expired(Shard& shard, const K& key, Instant now) const {
        std::vector<Evicted> evicted;
        {
            std::unique_lock lock(shard.mutex);
            auto it = shard.index.find(key);
            // Another thread may have replaced the entry since the shared lock was released.
            if (it == shard.index.end() || it->second->expires > now) return;
            evicted.push_back(take(shard, it, EvictionReason::Expired));
        }
        notify(evicted);
    }

    void notify(const std::vector<Evicted>& evicted) const {
        if (!on_evict_) return;
        for (const auto& e : evicted) on_evict_(e.key, e.value, e.reason);
    }

    std::chrono::nanoseconds ttl_;
    std::shared_ptr<const Clock> clock_;
    EvictionCallback on_evict_;
    std::size_t capacity_;
    Hash hasher_{};
    mutable std::vector<Shard> shards_;
};

}  // namespace vl::platform
