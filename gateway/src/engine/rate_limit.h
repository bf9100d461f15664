#pragma once
// Per-tool hourly rate limits: one token bucket per rate scope and tool name,
// refilled continuously over the hour.
//
// Scopes. A limit binds the callers of the document that sets it. The limits of
// documents that govern many agents (global, organisation, team, tool) are
// counted in one bucket per team (team_scope: the team within its organisation),
// per agent for an agent without a team (zezuz_scope), and in one shared bucket
// for callers the registry does not know (kAnonScope: they name themselves
// freely). The limit of an agent's own document is counted in that agent's own
// bucket (zezuz_scope), so it never lowers what its team-mates may do. Scopes
// never mix organisations.
//
// A changed limit. A bucket counts the calls it has admitted that have not yet
// drained away: its capacity minus its tokens. The limit in force is handed in
// with every call, and a limit that differs from the bucket's capacity keeps
// that count: the tokens move by the difference. Raised from 1 to 1000 after one
// call, 999 calls are left; lowered from 10 to 4 after six calls, the tokens are
// -2 and nothing is admitted until the count is back under 4. Calls counted
// beyond a lowered limit drain at the pace of the earlier, higher one (gone within
// the hour, as they would have been), then the bucket refills at the new limit. A
// removed limit is simply not checked; the bucket keeps its count for a limit set
// again later. So a caller never holds more tokens than the limit in force minus
// the calls counted against it, whatever reloads came in between.
//
// Tool names come from agents, so the bucket set is bounded: each scope keeps
// at most `max_tools_per_scope` buckets and each shard at most
// `max_scopes_per_shard` scopes, both in least-recently-used order. Only a
// bucket that has refilled completely is ever evicted (it then counts no call
// and is identical to the fresh bucket that would replace it, under any limit),
// so eviction never hands a throttled caller new tokens. When the
// least-recently-used entry is still in use, the new scope or tool is refused
// instead (fail closed).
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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/identity.h"
#include "platform/clock.h"

namespace vl::gateway::engine::rate_limit {

/// A bucket of `capacity` tokens refilled at `capacity` per hour.
struct TokenBucket {
    std::chrono::steady_clock::time_point last_refill{};
    /// `capacity` minus the calls counted; below 0 while more calls are counted than a lowered limit allows.
    double tokens = 0;
    std::uint32_t capacity = 0;
    /// Calls per hour at which counted calls drain: the capacity, or the earlier, higher capacity while
    /// `tokens` is below 0 after a lowered limit.
    double drain = 0;

    /// A full bucket.
    static TokenBucket fresh(std::uint32_t limit, std::chrono::steady_clock::time_point now) {
        return TokenBucket{now, static_cast<double>(limit), limit, static_cast<double>(limit)};
    }
    /// Refills for the time elapsed, moves the tokens by the difference when `limit` is not the capacity (see the
    /// header), then takes one token when there is one.
    bool try_acquire(std::uint32_t limit, std::chrono::steady_clock::time_point now);
    /// Refills for the time elapsed, then adds back one token, never above the capacity.
    void refund(std::chrono::steady_clock::time_point now);
    /// True when the bucket would be full at `now` (counts no call: the same as a fresh one).
    bool idle_at(std::chrono::steady_clock::time_point now) const;

private:
    double level_at(std::chrono::steady_clock::time_point now) const;
    void refill(std::chrono::steady_clock::time_point now);
};

/// The scope of callers the registry does not know.
inline constexpr std::string_view kAnonScope = "anon";
/// The scope of a team within its organisation (none when the agent has none).
std::string team_scope(const std::optional<std::string>& org_id, const std::string& team_id);
/// The scope of one agent: its id within its organisation and team (each none when it has none).
std::string zezuz_scope(const std::optional<std::string>& org_id, const std::optional<std::string>& team_id,
                        const core::ZezuzId& zezuz);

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
