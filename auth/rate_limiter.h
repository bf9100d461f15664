#pragma once
// Per-caller token buckets for authenticated HTTP requests.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.h"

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

/// `rpm` requests per window per key, refilled continuously. Buckets are created on first use and
/// kept for the life of the process. Thread-safe; checks of one key are serialised.
class RateLimiter {
public:
    /// The window comes from the environment (rate_window_from_env).
    explicit RateLimiter(std::uint32_t rpm, std::shared_ptr<const platform::Clock> clock = platform::system_clock());
    /// An explicit window (0 becomes 1).
    RateLimiter(std::uint32_t rpm, std::uint64_t window_secs,
                std::shared_ptr<const platform::Clock> clock = platform::system_clock());

    /// Takes one token from the key's bucket, or refuses with the seconds until one is available
    /// (at least 1). A refused request consumes nothing.
    RateDecision check(std::string_view key);

    std::uint32_t rpm() const { return rpm_; }
    std::uint64_t window_secs() const { return window_secs_; }

private:
    static constexpr std::size_t kShards = 16;
    /// Lets a bucket be found by the presented key's view, without building a string per check.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, TokenBucket, KeyHash, std::equal_to<>> buckets;
    };

    std::uint32_t rpm_;
    std::uint64_t window_secs_;
    std::shared_ptr<const platform::Clock> clock_;
    std::array<Shard, kShards> shards_;
};

}  // namespace vl::auth
