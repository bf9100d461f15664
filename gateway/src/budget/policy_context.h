#pragma once
// Answers the approval expression language's questions about the requesting agent, its team and
// its lineage from the live registry and the budget tracker. Built for one evaluation; borrows
// both and holds no lock between calls, so every answer reflects the registry at that moment.
//
// The agent is found by its registry key (org, team and DID), never by the agent id hashed from
// the DID alone: an agent without a key (not registered) has no record, and every question about
// its record answers none.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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
    /// `team_id` and `org_id`: the agent's tenant as the engine resolved it (its registered team and
    /// org; the request's for an agent that is not registered).
    ProductionPolicyContext(std::optional<std::string> team_id, std::optional<std::string> org_id,
                            const registry::ZezuzRegistry& registry, const BudgetTracker& budget,
                            std::optional<registry::ZezuzKey> key, std::uint64_t now_secs,
                            std::optional<policy::RiskTier> child_risk_tier = std::nullopt);

    std::optional<std::uint32_t> zezuz_depth() const override;
    /// The active agents of the agent's team: registered under its team and its org (a same-named
    /// team of another organisation is another team), and neither suspended nor retired.
    std::optional<std::uint64_t> team_active_agents() const override;
    /// The monthly limit minus the month spend of the agent's team within its org (its day spend when
    /// it does not track the month) in the current period; none without a team, a record of that team
    /// in that org, or a monthly limit.
    std::optional<double> team_budget_remaining() const override;
    std::vector<std::string> child_tools() const override;
    std::optional<policy::RiskTier> zezuz_risk_tier() const override;
    std::optional<policy::RiskTier> parent_risk_tier() const override;
    /// The child tier given at construction; else the highest tier among the agent's registered children
    /// (none when none of them has a tier).
    std::optional<policy::RiskTier> child_risk_tier() const override;
    /// 0 when the registration time lies after the evaluation time.
    std::optional<std::uint64_t> zezuz_age_secs() const override;
    std::optional<std::string> zezuz_parent_id() const override;
    /// The agent's team.
    std::optional<std::string> zezuz_team_id() const override;
    std::optional<std::uint32_t> zezuz_children_count() const override;

private:
    /// Runs `read` on the agent's record; false when it has none.
    template <class F>
    bool read_own(F&& read) const {
        return key_ && registry_.read_record(*key_, std::forward<F>(read));
    }

    std::optional<std::string> team_id_;
    std::optional<std::string> org_id_;
    const registry::ZezuzRegistry& registry_;
    const BudgetTracker& budget_;
    std::optional<registry::ZezuzKey> key_;
    std::uint64_t now_secs_;
    std::optional<policy::RiskTier> child_risk_tier_;
};

}  // namespace vl::gateway::budget
