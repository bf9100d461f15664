#pragma once
// Short-lived memory of merged rule decisions, per agent, tenant, action and
// generation of the documents.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/action.h"
#include "core/identity.h"
#include "gateway/src/engine/decision.h"
#include "gateway/src/policy/context.h"
#include "platform/clock.h"
#include "platform/metrics.h"
#include "platform/ttl_cache.h"

namespace vl::gateway::engine::cache {

inline constexpr std::string_view kHitsMetric = "policy_decision_cache_hits_total";
inline constexpr std::string_view kMissesMetric = "policy_decision_cache_misses_total";
inline constexpr std::chrono::seconds kDecisionTtl{60};
inline constexpr std::size_t kEngineCacheCapacity = 100000;

/// Keyed hash of an action: a kind tag, then its fields, texts length-delimited.
std::uint64_t action_hash(const core::GovernanceAction& action);

/// The question a merged decision answers: everything that chose the documents (the agent id, the
/// organisation and team of the agent, the generation; the tool is part of the action) and everything
/// the merge reads besides them (the action, the governance level). Two agents that share a DID text
/// but not their organisation or team never share an entry.
/// Only the action's hash is kept: two actions of one agent whose hashes collide within one
/// generation share an entry.
struct CacheKey {
    core::ZezuzId zezuz_id{};
    std::uint64_t generation = 0;
    std::uint64_t action_hash = 0;
    std::optional<std::string> org_id;
    std::optional<std::string> team_id;
    std::optional<policy::GovernanceLevel> governance_level;

    static CacheKey make(const core::ZezuzId& zezuz, std::optional<std::string> org_id,
                         std::optional<std::string> team_id, std::optional<policy::GovernanceLevel> level,
                         std::uint64_t generation, const core::GovernanceAction& action) {
        return CacheKey{zezuz, generation, cache::action_hash(action), std::move(org_id), std::move(team_id), level};
    }
    /// An agent's question without a tenant or governance level.
    static CacheKey make(const core::ZezuzId& zezuz, std::uint64_t generation, const core::GovernanceAction& action) {
        return make(zezuz, std::nullopt, std::nullopt, std::nullopt, generation, action);
    }
    bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept;
};

/// Size-bounded, 60-second cache of merged decisions (oldest-inserted evicted
/// first when a shard is full), counting hits and misses.
class DecisionCache {
public:
    explicit DecisionCache(std::size_t max_entries,
                           std::shared_ptr<const platform::Clock> clock = platform::system_clock());

    /// A copy of the live decision; counts a hit or a miss.
    std::optional<decision::PolicyDecision> get(const CacheKey& key) const;
    /// Stores the decision, replacing any entry under the key.
    void insert(const CacheKey& key, decision::PolicyDecision decision);

    std::uint64_t hits() const;
    std::uint64_t misses() const;
    std::size_t size() const { return entries_.size(); }

private:
    platform::TtlCache<CacheKey, decision::PolicyDecision, CacheKeyHash> entries_;
    // Per-thread stripes on their own cache lines: evaluations on many threads
    // would otherwise all write one line.
    struct alignas(64) Stripe {
        std::atomic<std::uint64_t> hits{0};
        std::atomic<std::uint64_t> misses{0};
    };
    static constexpr std::size_t kStripes = 16;
    Stripe& stripe() const;
    std::unique_ptr<Stripe[]> stripes_;
    platform::metrics::Counter& hits_metric_;
    platform::metrics::Counter& misses_metric_;
};

}  // namespace vl::gateway::engine::cache
