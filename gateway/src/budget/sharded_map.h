#pragma once
// A small concurrent hash map split into shards, each behind its own lock. A shard lock is held
// only while a value is copied in or out or edited by a short callback; no operation holds two
// shard locks at once, and callbacks must not call back into the map. Readers and writers take
// the same short lock: every access is a copy of a few dozen bytes, and an agent's record is
// written on every charge of it, where a reader/writer lock only adds cost.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "gateway/src/budget/adaptive_mutex.h"
#include <utility>

namespace vl::gateway::budget {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>>
class ShardedMap {
public:
    static constexpr std::size_t kShards = 32;

    /// A copy of the value, or nullopt.
    template <class Key>
    std::optional<V> get(const Key& key) const {
        const Shard& s = shard_for(key);
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    /// Runs `edit(V*)` under the shard's lock; the pointer is null when the key is absent.
    /// When absent and `edit` returns an engaged optional, that value is inserted.
    template <class Key, class Edit>
    void upsert(const Key& key, Edit&& edit) {
        Shard& s = shard_for(key);
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(key);
        if (it != s.map.end()) {
            edit(&it->second);
            return;
        }
        std::optional<V> created = edit(static_cast<V*>(nullptr));
        if (created) s.map.emplace(K(key), std::move(*created));
    }

    /// The value of `key`, created by `make()` on first use (returned by copy).
    template <class Key, class Make>
    V get_or_create(const Key& key, Make&& make) {
        Shard& s = shard_for(key);
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) it = s.map.emplace(K(key), make()).first;
        return it->second;
    }

    /// Calls `visit(key, value)` for every entry, one shard lock at a time.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const Shard& s : shards_) {
            std::lock_guard lock(s.mutex);
            for (const auto& [k, v] : s.map) visit(k, v);
        }
    }

    /// Calls `edit(value)` for every entry, one shard lock at a time.
    template <class Edit>
    void update_all(Edit&& edit) {
        for (Shard& s : shards_) {
            std::lock_guard lock(s.mutex);
            for (auto& [k, v] : s.map) edit(v);
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) {
            std::lock_guard lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

private:
    struct alignas(64) Shard {
        mutable AdaptiveMutex mutex;
        std::unordered_map<K, V, Hash, Eq> map;
    };

    template <class Key>
    Shard& shard_for(const Key& key) {
        return shards_[mix(Hash{}(key)) % kShards];
    }
    template <class Key>
    const Shard& shard_for(const Key& key) const {
        return shards_[mix(Hash{}(key)) % kShards];
    }
    /// Spreads the hash so the shard index and the bucket index use different bits.
    static std::size_t mix(std::size_t h) noexcept {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return h;
    }

    std::array<Shard, kShards> shards_;
};

/// Transparent string hash, so lookups by std::string_view need no temporary std::string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace vl::gateway::budget
