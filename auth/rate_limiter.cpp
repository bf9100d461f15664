#include "auth/rate_limiter.h"

#include <algorithm>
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

RateLimiter::RateLimiter(std::uint32_t rpm, std::uint64_t window_secs, std::shared_ptr<const platform::Clock> clock,
                         std::size_t max_keys)
    : rpm_(rpm),
      window_secs_(window_secs == 0 ? 1 : window_secs),
      clock_(clock ? std::move(clock) : platform::system_clock()),
      max_keys_per_shard_(std::max<std::size_t>(1, (max_keys + kShards - 1) / kShards)) {}

namespace {

/// The tokens `bucket` holds at `now`, refilled for the time since its last refill (not stored).
double tokens_at(const TokenBucket& bucket, std::chrono::steady_clock::time_point now) {
    const double elapsed =
        now > bucket.last_refill ? std::chrono::duration<double>(now - bucket.last_refill).count() : 0.0;
    return std::min(bucket.tokens + elapsed * bucket.refill_per_sec, bucket.capacity);
}

/// Whole seconds (at least 1) until `bucket` holds `wanted` tokens; the largest value when it never will.
std::uint64_t seconds_until(const TokenBucket& bucket, double tokens, double wanted, std::uint64_t never) {
    if (bucket.refill_per_sec <= 0.0) return never;
    // Tokens are refilled in floating point, so a deficit of exactly one second's refill can come out a hair
    // above 1.0; without the slack the caller would be told to wait a whole second longer than it must.
    const double wait = std::ceil((wanted - tokens) / bucket.refill_per_sec - 1e-9);
    if (!(wait < static_cast<double>(std::numeric_limits<std::uint64_t>::max()))) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return wait < 1.0 ? 1 : static_cast<std::uint64_t>(wait);
}

}  // namespace

RateDecision RateLimiter::check(std::string_view key) {
    const platform::Prehashed<std::string_view> lookup{&key, platform::KeyedHash{}(key)};
    Shard& shard = shards_[lookup.hash % kShards];
    const auto now = clock_->monotonic();
    std::lock_guard lock(shard.mutex);
    auto found = shard.index.find(lookup);
    if (found == shard.index.end()) {
        if (shard.index.size() >= max_keys_per_shard_) {
            // A full bucket is the same as a fresh one: dropping it loses nothing. A refilling one must stay, or
            // its caller would come back to a full bucket; the newcomer waits until it has refilled.
            const Entry& victim = shard.lru.back();
            const double victim_tokens = tokens_at(victim.bucket, now);
            if (victim_tokens < victim.bucket.capacity) {
                return RateDecision::refuse(
                    seconds_until(victim.bucket, victim_tokens, victim.bucket.capacity, window_secs_));
            }
            shard.index.erase(std::string_view(victim.key));
            shard.lru.pop_back();
        }
        const double capacity = static_cast<double>(rpm_);
        shard.lru.push_front(Entry{std::string(key),
                                   TokenBucket{capacity, capacity, capacity / static_cast<double>(window_secs_), now}});
        found = shard.index.emplace(std::string_view(shard.lru.front().key), shard.lru.begin()).first;
    } else if (found->second != shard.lru.begin()) {
        shard.lru.splice(shard.lru.begin(), shard.lru, found->second);
    }
    TokenBucket& bucket = found->second->bucket;
    bucket.tokens = tokens_at(bucket, now);
    bucket.last_refill = now;
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return RateDecision::allow();
    }
    // A limiter with no capacity never refills; tell the caller to come back after one window.
    return RateDecision::refuse(seconds_until(bucket, bucket.tokens, 1.0, window_secs_));
}

std::size_t RateLimiter::key_count() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        total += shard.index.size();
    }
    return total;
}

}  // namespace vl::auth
