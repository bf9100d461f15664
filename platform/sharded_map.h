#pragma once
// A concurrent hash map split into shards, each behind its own lock.
//
// Lock discipline: a shard lock is held only while a value is copied in or out (or while a short
// callback edits it in place); it is never held across a wait or a call into another subsystem,
// and no operation takes two shard locks at once.
//
// Two shard locks fit two uses:
// - ReadMostlyLock, for maps read on every request: readers must not bounce one cache line between
//   cores, so each shard has one lock per reader slot, chosen by the CPU the reader runs on; a
//   reader takes only its slot's lock (whose cache line stays with that CPU), a writer takes all of
//   them in order.
// - AdaptiveMutex, for maps written about as often as read (a record charged on every call):
//   readers and writers take the same short lock, where a reader/writer lock only adds cost.
//
// Keys are hashed once per operation; the default hash is the per-process keyed one, because the
// keys of these maps (agent, team and organisation ids) are chosen by callers.

#include <sched.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/adaptive_mutex.h"
#include "platform/keyed_hash.h"
#include "platform/prehashed.h"

namespace vl::platform {

inline constexpr std::size_t kCacheLine = 64;
inline constexpr std::size_t kReaderSlots = 16;

/// The reader slot for the calling thread: its current CPU, or a per-thread number where the CPU
/// cannot be read. Any slot is correct; the choice only decides which cache line is touched.
inline std::size_t reader_slot() noexcept {
    const int cpu = ::sched_getcpu();
    if (cpu >= 0) return static_cast<std::size_t>(cpu) % kReaderSlots;
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kReaderSlots;
    return slot;
}

/// A reader/writer lock whose readers spread over per-CPU slots (see the file comment).
class ReadMostlyLock {
public:
    /// Takes the calling thread's read slot; returns the slot to pass to unlock_shared.
    std::size_t lock_shared() const {
        const std::size_t slot = reader_slot();
        slots_[slot].mutex.lock_shared();
        return slot;
    }
    void unlock_shared(std::size_t slot) const { slots_[slot].mutex.unlock_shared(); }

    void lock() const {
        for (auto& s : slots_) s.mutex.lock();
    }
    void unlock() const {
        for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) it->mutex.unlock();
    }

private:
    struct alignas(kCacheLine) Slot {
        mutable std::shared_mutex mutex;
    };
    mutable std::array<Slot, kReaderSlots> slots_;
};

/// One short exclusive lock for readers and writers alike (see the file comment).
class ExclusiveLock {
public:
    std::size_t lock_shared() const {
        mutex_.lock();
        return 0;
    }
    void unlock_shared(std::size_t) const { mutex_.unlock(); }
    void lock() const { mutex_.lock(); }
    void unlock() const { mutex_.unlock(); }

private:
    mutable AdaptiveMutex mutex_;
};

namespace sharded_detail {

template <class Lock>
class SharedGuard {
public:
    explicit SharedGuard(const Lock& lock) : lock_(lock), slot_(lock.lock_shared()) {}
    ~SharedGuard() { lock_.unlock_shared(slot_); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

private:
    const Lock& lock_;
    std::size_t slot_;
};

template <class Lock>
class ExclusiveGuard {
public:
    explicit ExclusiveGuard(const Lock& lock) : lock_(lock) { lock_.lock(); }
    ~ExclusiveGuard() { lock_.unlock(); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

private:
    const Lock& lock_;
};

/// Spreads hash bits so the shard index and the bucket index use different bits.
inline std::size_t mix(std::size_t h) noexcept {
    std::uint64_t x = h;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}

}  // namespace sharded_detail

/// Sharded concurrent map. Every operation locks exactly one shard for its own duration.
/// Callbacks run under the shard lock: they must be short, must not block, and must not touch
/// this map (or anything that could call back into it). Lookups may use any key type the hash
/// and equality accept (a std::string_view for std::string keys).
template <class K, class V, class Hash = KeyedHash, class Eq = std::equal_to<>, class Lock = ReadMostlyLock>
class ShardedMap {
public:
    static constexpr std::size_t kShards = 32;

    ShardedMap() : shards_(std::make_unique<Shard[]>(kShards)) {}
    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    /// A copy of the value under `key`, or nullopt.
    template <class Q>
    std::optional<V> get(const Q& key) const {
        const auto lookup = prehash(key);
        const Shard& s = shard_for(lookup);
        SharedGuard guard(s.lock);
        auto it = s.map.find(lookup);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    /// Whether `key` is present.
    template <class Q>
    bool contains(const Q& key) const {
        const auto lookup = prehash(key);
        const Shard& s = shard_for(lookup);
        SharedGuard guard(s.lock);
        return s.map.find(lookup) != s.map.end();
    }

    /// Runs `f(const V&)` under the read lock and returns its result, or nullopt when absent.
    template <class Q, class F>
    auto read(const Q& key, F&& f) const -> std::optional<std::invoke_result_t<F, const V&>> {
        const auto lookup = prehash(key);
        const Shard& s = shard_for(lookup);
        SharedGuard guard(s.lock);
        auto it = s.map.find(lookup);
        if (it == s.map.end()) return std::nullopt;
        return std::forward<F>(f)(it->second);
    }

    /// Runs `f(V&)` under the write lock; false when `key` is absent (f is not called).
    template <class Q, class F>
    bool modify(const Q& key, F&& f) {
        const auto lookup = prehash(key);
        Shard& s = shard_for(lookup);
        ExclusiveGuard guard(s.lock);
        auto it = s.map.find(lookup);
        if (it == s.map.end()) return false;
        std::forward<F>(f)(it->second);
        return true;
    }

    /// Runs `f(V&)` under the write lock on the value under `key`, default-constructing it first
    /// when absent.
    template <class F>
    void upsert(const K& key, F&& f) {
        Shard& s = shard_for(prehash(key));
        ExclusiveGuard guard(s.lock);
        std::forward<F>(f)(s.map[key]);
    }

    /// Runs `edit(V*)` under the write lock; the pointer is null when the key is absent. When absent
    /// and `edit` returns an engaged optional, that value is inserted.
    template <class Q, class Edit>
    void update_or_insert(const Q& key, Edit&& edit) {
        const auto lookup = prehash(key);
        Shard& s = shard_for(lookup);
        ExclusiveGuard guard(s.lock);
        auto it = s.map.find(lookup);
        if (it != s.map.end()) {
            edit(&it->second);
            return;
        }
        std::optional<V> created = edit(static_cast<V*>(nullptr));
        if (created) s.map.emplace(K(key), std::move(*created));
    }

    /// The value of `key`, created by `make()` on first use (returned by copy).
    template <class Q, class Make>
    V get_or_create(const Q& key, Make&& make) {
        const auto lookup = prehash(key);
        Shard& s = shard_for(lookup);
        ExclusiveGuard guard(s.lock);
        auto it = s.map.find(lookup);
        if (it == s.map.end()) it = s.map.emplace(K(key), make()).first;
        return it->second;
    }

    /// Runs `f(V&) -> bool` under the write lock and erases the entry when f returns true.
    /// The erased value is moved out and returned, so it is destroyed after the lock is released.
    template <class Q, class F>
    std::optional<V> erase_if(const Q& key, F&& f) {
        const auto lookup = prehash(key);
        Shard& s = shard_for(lookup);
        ExclusiveGuard guard(s.lock);
        auto it = s.map.find(lookup);
        if (it == s.map.end() || !std::forward<F>(f)(it->second)) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }

    /// Inserts when absent; false (and `value` untouched) when the key is already present.
    bool insert_if_absent(const K& key, V&& value) {
        Shard& s = shard_for(prehash(key));
        ExclusiveGuard guard(s.lock);
        return s.map.try_emplace(key, std::move(value)).second;
    }

    /// Inserts or replaces; returns the replaced value so it is destroyed outside the lock.
    std::optional<V> insert_or_replace(const K& key, V value) {
        Shard& s = shard_for(prehash(key));
        ExclusiveGuard guard(s.lock);
        auto [it, inserted] = s.map.try_emplace(key, std::move(value));
        if (inserted) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
    }

    /// Removes and returns the value under `key`.
    template <class Q>
    std::optional<V> remove(const Q& key) {
        return erase_if(key, [](V&) { return true; });
    }

    /// Calls `f(const K&, const V&)` for every entry, one shard at a time under its read lock.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < kShards; ++i) {
            const Shard& s = shards_[i];
            SharedGuard guard(s.lock);
            for (const auto& [k, v] : s.map) f(k, v);
        }
    }

    /// Calls `edit(V&)` for every entry, one shard at a time under its write lock.
    template <class Edit>
    void update_all(Edit&& edit) {
        for (std::size_t i = 0; i < kShards; ++i) {
            Shard& s = shards_[i];
            ExclusiveGuard guard(s.lock);
            for (auto& [k, v] : s.map) edit(v);
        }
    }

    /// Number of entries (a sum over shards; not a snapshot under concurrent writes).
    std::size_t size() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kShards; ++i) {
            SharedGuard guard(shards_[i].lock);
            n += shards_[i].map.size();
        }
        return n;
    }

private:
    using SharedGuard = sharded_detail::SharedGuard<Lock>;
    using ExclusiveGuard = sharded_detail::ExclusiveGuard<Lock>;
    using Table = std::unordered_map<K, V, PrehashedHash<K, Hash>, PrehashedEq<K, Eq>>;

    struct alignas(kCacheLine) Shard {
        Lock lock;
        alignas(kCacheLine) Table map;
    };

    template <class Q>
    static Prehashed<Q> prehash(const Q& key) {
        return {&key, Hash{}(key)};
    }
    template <class Q>
    const Shard& shard_for(const Prehashed<Q>& key) const {
        return shards_[(sharded_detail::mix(key.hash) >> 7) % kShards];
    }
    template <class Q>
    Shard& shard_for(const Prehashed<Q>& key) {
        return shards_[(sharded_detail::mix(key.hash) >> 7) % kShards];
    }

    std::unique_ptr<Shard[]> shards_;
};

}  // namespace vl::platform
