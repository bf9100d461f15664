#pragma once
// Per-tool hourly rate limits: one token bucket per rate scope and tool name,
// refilled continuously over the hour.
//
// Tool names come from agents, so the bucket set is bounded: each scope keeps
// at most `max_tools_per_scope` buckets and each shard at most
// `max_scopes_per_shard` scopes, both in least-recently-used order. Only a
// bucket that has refilled completely is ever evicted (it is then identical to
// the fresh bucket that would replace it), so eviction never hands a throttled
// caller new tokens. When the least-recently-used entry is still in use, the
// new scope or tool is refused instead (fail closed).
//
// A token taken for a call that is then not answered (its audit line could not
// be written) is given back with refund(). A refund adds back at most the one
// token its take removed and never lifts a bucket above its capacity, so a
// burst is never more than the limit, and a refund for a bucket that has since
// been evicted gives nothing (an evicted bucket was full). The refund is made
// only by the call that took the token, once, so the calls that keep their
// tokens are never more than the bucket allows, bar refill the bucket lost to
// its cap while the refunded call was in flight (less than one token per such
// call).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"

namespace vl::gateway::engine::rate_limit {

/// A bucket of `capacity` tokens refilled at `capacity` per hour.
struct TokenBucket {
    std::chrono::steady_clock::time_point last_refill{};
    double tokens = 0;
    std::uint32_t capacity = 0;

    /// A full bucket.
    static TokenBucket fresh(std::uint32_t limit, std::chrono::steady_clock::time_point now) {
        return TokenBucket{now, static_cast<double>(limit), limit};
    }
    /// Lowers the capacity to `limit` when smaller (never raises it), refills for
    /// the time elapsed, then takes one token when there is one.
    bool try_acquire(std::uint32_t limit, std::chrono::steady_clock::time_point now);
    /// Refills for the time elapsed, then adds back one token, never above the capacity.
    void refund(std::chrono::steady_clock::time_point now);
    /// True when the bucket would be full at `now` (same as a fresh one).
    bool idle_at(std::chrono::steady_clock::time_point now) const;
};

/// The bucket key text: scope, U+0001, tool name.
std::string bucket_key(std::string_view scope, std::string_view tool);

class RateBuckets {
public:
    static constexpr std::size_t kDefaultMaxToolsPerScope = 4096;
    static constexpr std::size_t kDefaultMaxScopesPerShard = 1024;

    explicit RateBuckets(std::shared_ptr<const platform::Clock> clock = platform::system_clock(),
                         std::size_t max_tools_per_scope = kDefaultMaxToolsPerScope,
                         std::size_t max_scopes_per_shard = kDefaultMaxScopesPerShard);
    ~RateBuckets();
    RateBuckets(const RateBuckets&) = delete;
    RateBuckets& operator=(const RateBuckets&) = delete;

    /// Takes one token from the bucket of (scope, tool), creating a full bucket
    /// of `limit` on first use. False when refused.
    bool check(std::string_view scope, std::string_view tool, std::uint32_t limit);

    /// Gives back the token a successful check() of (scope, tool) took, for a call that was not answered.
    /// Leaves the bucket's recency as it is; nothing when the bucket is no longer held.
    void refund(std::string_view scope, std::string_view tool);

    /// Buckets held (all scopes).
    std::size_t bucket_count() const;

private:
    struct Shard;
    Shard& shard_for(std::size_t scope_hash) const;

    std::shared_ptr<const platform::Clock> clock_;
    std::size_t max_tools_per_scope_;
    std::size_t max_scopes_per_shard_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace vl::gateway::engine::rate_limit
