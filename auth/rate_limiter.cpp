#include "auth/rate_limiter.h"

#include <cmath>
#include <functional>
#include <limits>

#include "auth/env.h"

namespace vl::auth {

std::uint64_t rate_window_from_env() {
    auto value = env_var("VL_RATE_LIMIT_WINDOW_SECS");
    if (!value) return kDefaultRateWindowSecs;
    auto parsed = parse_plus_u64(*value);
    if (!parsed) return kDefaultRateWindowSecs;
    return *parsed == 0 ? 1 : *parsed;
}

RateLimiter::RateLimiter(std::uint32_t rpm, std::shared_ptr<const platform::Clock> clock)
    : RateLimiter(rpm, rate_window_from_env(), std::move(clock)) {}

RateLimiter::RateLimiter(std::uint32_t rpm, std::uint64_t window_secs, std::shared_ptr<const platform::Clock> clock)
    : rpm_(rpm),
      window_secs_(window_secs == 0 ? 1 : window_secs),
      clock_(clock ? std::move(clock) : platform::system_clock()) {}

RateDecision RateLimiter::check(std::string_view key) {
    Shard& shard = shards_[KeyHash{}(key) % kShards];
    const auto now = clock_->monotonic();
    std::lock_guard lock(shard.mutex);
    auto it = shard.buckets.find(key);
    if (it == shard.buckets.end()) {
        const double capacity = static_cast<double>(rpm_);
        it = shard.buckets
                 .emplace(std::string(key),
                          TokenBucket{capacity, capacity, capacity / static_cast<double>(window_secs_), now})
                 .first;
    }
    TokenBucket& bucket = it->second;
    const double elapsed =
        now > bucket.last_refill ? std::chrono::duration<double>(now - bucket.last_refill).count() : 0.0;
    bucket.tokens = std::min(bucket.tokens + elapsed * bucket.refill_per_sec, bucket.capacity);
    bucket.last_refill = now;
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return RateDecision::allow();
    }
    // A limiter with no capacity never refills; tell the caller to come back after one window.
    if (bucket.refill_per_sec <= 0.0) return RateDecision::refuse(window_secs_);
    const double wait = std::ceil((1.0 - bucket.tokens) / bucket.refill_per_sec);
    if (!(wait < static_cast<double>(std::numeric_limits<std::uint64_t>::max()))) {
        return RateDecision::refuse(std::numeric_limits<std::uint64_t>::max());
    }
    return RateDecision::refuse(wait < 1.0 ? 1 : static_cast<std::uint64_t>(wait));
}

}  // namespace vl::auth
