#pragma once
// Per-caller token buckets for authenticated HTTP requests.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/keyed_hash.h"
#include "platform/prehashed.h"

namespace vl::auth {

/// The window used when VL_RATE_LIMIT_WINDOW_SECS is unset or unusable.
inline constexpr std::uint64_t kDefaultRateWindowSecs = 60;

/// One caller's bucket.
struct TokenBucket {
    double tokens = 0;
    double capacity = 0;
    double refill_per_sec = 0;
    std::chrono::steady_clock::time_point last_refill{};
};

/// The answer of RateLimiter::check.
struct RateDecision {
    bool allowed = true;
    std::uint64_t retry_after_secs = 0;  ///< whole seconds to wait; meaningful when refused

    static RateDecision allow() { return {true, 0}; }
    static RateDecision refuse(std::uint64_t secs) { return {false, secs}; }
    bool operator==(const RateDecision&) const = default;
};

/// Reads VL_RATE_LIMIT_WINDOW_SECS: a decimal unsigned 64-bit number (optional leading "+");
/// 60 when unset, empty or unreadable; 0 becomes 1.
std::uint64_t rate_window_from_env();

/// `rpm` requests per window per key, refilled continuously. Buckets are created on first use.
///
/// Keys come from callers, so the bucket set is bounded: each of the shards keeps at most its share of `max_keys`
/// buckets in least-recently-used order. Only a bucket that has refilled completely is evicted (it is then the same
/// as the fresh bucket its key would get back), so eviction never hands a throttled caller new tokens. When the
/// least-recently-used bucket of a full shard is still refilling, a new key is refused until it has refilled (fail
/// closed). Thread-safe; checks of one key are serialised.
class RateLimiter {
public:
    static constexpr std::size_t kDefaultMaxKeys = 65536;

    /// The window comes from the environment (rate_window_from_env).
    explicit RateLimiter(std::uint32_t rpm, std::shared_ptr<const platform::Clock> clock = platform::system_clock());
    /// An explicit window (0 becomes 1).
    RateLimiter(std::uint32_t rpm, std::uint64_t window_secs,
                std::shared_ptr<const platform::Clock> clock = platform::system_clock(),
                std::size_t max_keys = kDefaultMaxKeys);

    /// Takes one token from the key's bucket, or refuses with the seconds until one is available
    /// (at least 1). A refused request consumes nothing.
    RateDecision check(std::string_view key);

    std::uint32_t rpm() const { return rpm_; }
    std::uint64_t window_secs() const { return window_secs_; }
    /// Buckets held.
    std::size_t key_count() const;

private:
    static constexpr std::size_t kShards = 16;
    struct Entry {
        std::string key;
        TokenBucket bucket;
    };
    struct Shard {
        mutable std::mutex mutex;
        std::list<Entry> lru;  // most recently used first; owns the key texts
        // Callers choose the keys, so they are hashed with the per-process key: nobody can aim them at one bucket.
        // A lookup reuses the hash that picked the shard.
        std::unordered_map<std::string_view, std::list<Entry>::iterator,
                           platform::PrehashedHash<std::string_view, platform::KeyedHash>,
                           platform::PrehashedEq<std::string_view, std::equal_to<>>>
            index;
    };

    std::uint32_t rpm_;
    std::uint64_t window_secs_;
    std::shared_ptr<const platform::Clock> clock_;
    std::size_t max_keys_per_shard_;
    std::array<Shard, kShards> shards_;
};

}  // namespace vl::auth
