#pragma once
// Facts about the requesting agent, its team and its lineage, as seen by the
// approval expression language. The evaluator never reaches into the registry
// or the budget tracker itself; it asks an object behind this interface.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl::gateway::policy {

/// Ordered risk tier of an agent: Low < Medium < High < Critical.
enum class RiskTier : std::uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

/// Ordered governance level of a request: L0 < L1 < L2 < L3.
enum class GovernanceLevel : std::uint8_t { L0 = 0, L1 = 1, L2 = 2, L3 = 3 };

/// Answers the context variables of an approval expression. Every operation
/// answers "none" (or an empty list) when the fact is unknown; the evaluator
/// then treats the clause as false. Operations are called lazily, only for the
/// clauses that evaluation reaches, and in no particular order.
class PolicyContext {
public:
    virtual ~PolicyContext() = default;

    /// Lineage depth of the agent (0 for a root agent).
    virtual std::optional<std::uint32_t> zezuz_depth() const = 0;
    /// Number of agents registered under the request's team.
    virtual std::optional<std::uint64_t> team_active_agents() const = 0;
    /// Remaining monthly budget of the team, USD; may be negative.
    virtual std::optional<double> team_budget_remaining() const = 0;
    /// Tool names of every child of the agent, in children order.
    virtual std::vector<std::string> child_tools() const = 0;
    virtual std::optional<RiskTier> zezuz_risk_tier() const = 0;
    virtual std::optional<RiskTier> parent_risk_tier() const = 0;
    virtual std::optional<RiskTier> child_risk_tier() const = 0;
    /// Whole seconds since the agent registered.
    virtual std::optional<std::uint64_t> zezuz_age_secs() const = 0;
    virtual std::optional<std::string> zezuz_parent_id() const = 0;
    virtual std::optional<std::string> zezuz_team_id() const = 0;
    virtual std::optional<std::uint32_t> zezuz_children_count() const = 0;
};

}  // namespace vl::gateway::policy
