#pragma once
// A concurrent hash map split into shards, each with its own reader/writer lock.
//
// Lock discipline: a shard lock is held only while a value is copied in or out (or while a short
// callback edits it in place); it is never held across a wait or a call into another subsystem,
// and no operation takes two shard locks at once.
//
// Read-mostly maps sit on every request, so readers must not bounce one cache line between cores.
// Each shard therefore has one lock per reader slot, chosen by the CPU the reader runs on; a
// reader takes only its slot's lock (whose cache line stays with that CPU), a writer takes all of
// them in order.

#include <sched.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vl::gateway::registry {

/// Transparent string hash, so lookups by std::string_view need no temporary std::string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

namespace detail {

inline constexpr std::size_t kReaderSlots = 16;
inline constexpr std::size_t kCacheLine = 64;

/// The reader slot for the calling thread: its current CPU, or a per-thread number where the CPU
/// cannot be read. Any slot is correct; the choice only decides which cache line is touched.
inline std::size_t reader_slot() noexcept {
    const int cpu = ::sched_getcpu();
    if (cpu >= 0) return static_cast<std::size_t>(cpu) % kReaderSlots;
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kReaderSlots;
    return slot;
}

/// Spreads hash bits so the shard index and the bucket index use different bits.
inline std::size_t mix(std::size_t h) noexcept {
    std::uint64_t x = h;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}

/// A reader/writer lock whose readers spread over per-slot locks (see the file comment).
class SlottedLock {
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

class SharedGuard {
public:
    explicit SharedGuard(const SlottedLock& lock) : lock_(lock), slot_(lock.lock_shared()) {}
    ~SharedGuard() { lock_.unlock_shared(slot_); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

private:
    const SlottedLock& lock_;
    std::size_t slot_;
};

class ExclusiveGuard {
public:
    explicit ExclusiveGuard(const SlottedLock& lock) : lock_(lock) { lock_.lock(); }
    ~ExclusiveGuard() { lock_.unlock(); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

private:
    const SlottedLock& lock_;
};

}  // namespace detail

/// Sharded concurrent map. Every operation locks exactly one shard for its own duration.
/// Callbacks run under the shard lock: they must be short, must not block, and must not touch
/// this map (or anything that could call back into it).
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>>
class ShardedMap {
public:
    static constexpr std::size_t kShards = 32;

    ShardedMap() : shards_(std::make_unique<Shard[]>(kShards)) {}
    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    /// A copy of the value under `key`, or nullopt.
    template <class Q>
    std::optional<V> get(const Q& key) const {
        const Shard& s = shard_for(key);
        detail::SharedGuard guard(s.lock);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    /// Whether `key` is present.
    template <class Q>
    bool contains(const Q& key) const {
        const Shard& s = shard_for(key);
        detail::SharedGuard guard(s.lock);
        return s.map.find(key) != s.map.end();
    }

    /// Runs `f(const V&)` under the read lock and returns its result, or nullopt when absent.
    template <class Q, class F>
    auto read(const Q& key, F&& f) const -> std::optional<std::invoke_result_t<F, const V&>> {
        const Shard& s = shard_for(key);
        detail::SharedGuard guard(s.lock);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return std::forward<F>(f)(it->second);
    }

    /// Runs `f(V&)` under the write lock; false when `key` is absent (f is not called).
    template <class Q, class F>
    bool modify(const Q& key, F&& f) {
        Shard& s = shard_for(key);
        detail::ExclusiveGuard guard(s.lock);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        std::forward<F>(f)(it->second);
        return true;
    }

    /// Runs `f(V&)` under the write lock on the value under `key`, default-constructing it first
    /// when absent.
    template <class F>
    void upsert(const K& key, F&& f) {
        Shard& s = shard_for(key);
        detail::ExclusiveGuard guard(s.lock);
        std::forward<F>(f)(s.map[key]);
    }

    /// Runs `f(V&) -> bool` under the write lock and erases the entry when f returns true.
    /// The erased value is moved out and returned, so it is destroyed after the lock is released.
    template <class Q, class F>
    std::optional<V> erase_if(const Q& key, F&& f) {
        Shard& s = shard_for(key);
        detail::ExclusiveGuard guard(s.lock);
        auto it = s.map.find(key);
        if (it == s.map.end() || !std::forward<F>(f)(it->second)) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }

    /// Inserts when absent; false (and `value` untouched) when the key is already present.
    bool insert_if_absent(const K& key, V&& value) {
        Shard& s = shard_for(key);
        detail::ExclusiveGuard guard(s.lock);
        return s.map.try_emplace(key, std::move(value)).second;
    }

    /// Inserts or replaces; returns the replaced value so it is destroyed outside the lock.
    std::optional<V> insert_or_replace(const K& key, V value) {
        Shard& s = shard_for(key);
        detail::ExclusiveGuard guard(s.lock);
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
            detail::SharedGuard guard(s.lock);
            for (const auto& [k, v] : s.map) f(k, v);
        }
    }

    /// Number of entries (a sum over shards; not a snapshot under concurrent writes).
    std::size_t size() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kShards; ++i) {
            detail::SharedGuard guard(shards_[i].lock);
            n += shards_[i].map.size();
        }
        return n;
    }

private:
    struct alignas(detail::kCacheLine) Shard {
        detail::SlottedLock lock;
        alignas(detail::kCacheLine) std::unordered_map<K, V, Hash, Eq> map;
    };

    template <class Q>
    const Shard& shard_for(const Q& key) const {
        return shards_[(detail::mix(Hash{}(key)) >> 7) % kShards];
    }
    template <class Q>
    Shard& shard_for(const Q& key) {
        return shards_[(detail::mix(Hash{}(key)) >> 7) % kShards];
    }

    std::unique_ptr<Shard[]> shards_;
};

}  // namespace vl::gateway::registry
