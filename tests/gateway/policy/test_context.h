/*
 * Each override bumps the shared calls counter and then returns its matching public field. A test
 * fills only the fields its condition reads, leaves the rest at their empty defaults, and can then
 * read calls to see how many context lookups an evaluation made.
 */
#pragma once
// A plain in-memory PolicyContext for tests: answers whatever the test sets
// and counts how many operations were asked.

#include <optional>
#include <string>
#include <vector>

#include "gateway/src/policy/context.h"

namespace vl::gateway::policy::testing {

struct FixedContext : PolicyContext {
    std::optional<std::uint32_t> depth;
    std::optional<std::uint64_t> active_agents;
    std::optional<double> budget_remaining;
    std::vector<std::string> children_tools;
    std::optional<RiskTier> risk_tier;
    std::optional<RiskTier> parent_tier;
    std::optional<RiskTier> child_tier;
    std::optional<std::uint64_t> age_secs;
    std::optional<std::string> parent_id;
    std::optional<std::string> team_id;
    std::optional<std::uint32_t> children_count;
    // This is mutable because every override is const yet must count. It is never reset, so a test
    // that reuses one context sees a running total.
    mutable int calls = 0;

    // The comma operator increments calls first and then returns a copy of the field as the
    // result.
    std::optional<std::uint32_t> zezuz_depth() const override { return ++calls, depth; }
    std::optional<std::uint64_t> team_active_agents() const override { return ++calls, active_agents; }
    std::optional<double> team_budget_remaining() const override { return ++calls, budget_remaining; }
    std::vector<std::string> child_tools() const override { return ++calls, children_tools; }
    std::optional<RiskTier> zezuz_risk_tier() const override { return ++calls, risk_tier; }
    std::optional<RiskTier> parent_risk_tier() const override { return ++calls, parent_tier; }
    std::optional<RiskTier> child_risk_tier() const override { return ++calls, child_tier; }
    std::optional<std::uint64_t> zezuz_age_secs() const override { return ++calls, age_secs; }
    std::optional<std::string> zezuz_parent_id() const override { return ++calls, parent_id; }
    std::optional<std::string> zezuz_team_id() const override { return ++calls, team_id; }
    std::optional<std::uint32_t> zezuz_children_count() const override { return ++calls, children_count; }
};

}  // namespace vl::gateway::policy::testing
