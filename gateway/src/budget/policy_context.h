#pragma once
// Answers the approval expression language's questions about the requesting agent, its team and
// its lineage from the live registry and the budget tracker. Built for one evaluation; borrows
// both and holds no lock between calls, so every answer reflects the registry at that moment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/identity.h"
#include "gateway/src/budget/tracker.h"
#include "gateway/src/policy/context.h"
#include "gateway/src/registry/store.h"

namespace vl::gateway::budget {

/// Maps a registry risk tier (1 Low .. 4 Critical) to the language's tier; 0 and anything else
/// give none.
std::optional<policy::RiskTier> risk_tier_from_wire(std::int32_t value);

class ProductionPolicyContext final : public policy::PolicyContext {
public:
    ProductionPolicyContext(std::optional<std::string> team_id, const registry::ZezuzRegistry& registry,
                            const BudgetTracker& budget, core::ZezuzId zezuz_id, std::uint64_t now_secs,
                            std::optional<policy::RiskTier> child_risk_tier = std::nullopt);

    std::optional<std::uint32_t> zezuz_depth() const override;
    /// Agents of any status registered under the request's team.
    std::optional<std::uint64_t> team_active_agents() const override;
    /// The monthly limit minus the team's month spend (its day spend when it does not track the
    /// month) in the current period; none without a team, a team record or a monthly limit.
    std::optional<double> team_budget_remaining() const override;
    std::vector<std::string> child_tools() const override;
    std::optional<policy::RiskTier> zezuz_risk_tier() const override;
    std::optional<policy::RiskTier> parent_risk_tier() const override;
    std::optional<policy::RiskTier> child_risk_tier() const override;
    /// 0 when the registration time lies after the evaluation time.
    std::optional<std::uint64_t> zezuz_age_secs() const override;
    std::optional<std::string> zezuz_parent_id() const override;
    /// The request's team, whatever the registry record says.
    std::optional<std::string> zezuz_team_id() const override;
    std::optional<std::uint32_t> zezuz_children_count() const override;

private:
    std::optional<std::string> team_id_;
    const registry::ZezuzRegistry& registry_;
    const BudgetTracker& budget_;
    core::ZezuzId zezuz_id_;
    std::uint64_t now_secs_;
    std::optional<policy::RiskTier> child_risk_tier_;
};

}  // namespace vl::gateway::budget
