/*
 * Answers each policy question on demand from the registry and the budget tracker, caching
 * nothing. Questions about the agent's own record go through read_own, which reads by the stored
 * key and copies the wanted field out inside the registry callback. Team questions use the tenant
 * given at construction, and lineage questions make one registry read per related agent. The
 * registry and tracker are held by reference, so both must outlive the context.
 */
#include "gateway/src/budget/policy_context.h"

#include <chrono>

namespace vl::gateway::budget {

// Wire values map in order: 3 gives High, while 0 or 5 give none, so a record with an unknown tier
// is treated as having no tier.
std::optional<policy::RiskTier> risk_tier_from_wire(std::int32_t value) {
    switch (value) {
        case 1: return policy::RiskTier::Low;
        case 2: return policy::RiskTier::Medium;
        case 3: return policy::RiskTier::High;
        case 4: return policy::RiskTier::Critical;
        default: return std::nullopt;
    }
}

ProductionPolicyContext::ProductionPolicyContext(std::optional<std::string> team_id, std::optional<std::string> org_id,
                                                 const registry::ZezuzRegistry& registry, const BudgetTracker& budget,
                                                 std::optional<registry::ZezuzKey> key, std::uint64_t now_secs,
                                                 std::optional<policy::RiskTier> child_risk_tier)
    : team_id_(std::move(team_id)),
      org_id_(std::move(org_id)),
      registry_(registry),
      budget_(budget),
      key_(key),
      now_secs_(now_secs),
      child_risk_tier_(child_risk_tier) {}

std::optional<std::uint32_t> ProductionPolicyContext::zezuz_depth() const {
    // Stays empty when read_own finds no record, so an unregistered agent answers none rather than
    // 0.
    std::optional<std::uint32_t> out;
    read_own([&](const registry::ZezuzRecord& r) { out = r.depth; });
    return out;
}

std::optional<std::uint64_t> ProductionPolicyContext::team_active_agents() const {
    if (!team_id_) return std::nullopt;
    std::uint64_t active = 0;
    for (const auto& member : registry_.team_members(*team_id_)) {
        // A member whose record has gone since team_members listed it is skipped rather than
        // counted.
        registry_.read_record(member, [&](const registry::ZezuzRecord& r) {
            if (r.org_id == org_id_ && r.status.is_active()) ++active;
        });
    }
    return active;
}

std::optional<double> ProductionPolicyContext::team_budget_remaining() const {
    if (!team_id_) return std::nullopt;
    const auto limit = budget_.monthly_limit();
    if (!limit) return std::nullopt;
    // What the team has spent in the current period: a record last charged last month holds none of it.
    const auto record = budget_.team_state_now(org_id_, *team_id_);
    if (!record) return std::nullopt;
    // A record that does not track its month falls back to its day (or window) spend.
    const Decimal spent = record->monthly_spent_usd.value_or(record->spent_usd);
    // Overspend gives a negative result: a limit of 100 and a spend of 120 give -20. Only a failed
    // subtraction gives none.
    auto remaining = limit->checked_sub(spent);
    if (!remaining) return std::nullopt;
    return remaining->to_double();
}

std::vector<std::string> ProductionPolicyContext::child_tools() const {
    std::vector<std::string> tools;
    if (!key_) return tools;
    // The children's tool names are concatenated in the order children_of returns them, and
    // duplicates are kept.
    for (const auto& child : registry_.children_of(*key_)) {
        registry_.read_record(child, [&](const registry::ZezuzRecord& r) {
            tools.insert(tools.end(), r.tool_names.begin(), r.tool_names.end());
        });
    }
    return tools;
}

std::optional<policy::RiskTier> ProductionPolicyContext::zezuz_risk_tier() const {
    std::optional<policy::RiskTier> out;
    read_own([&](const registry::ZezuzRecord& r) { out = risk_tier_from_wire(r.risk_tier); });
    return out;
}

std::optional<policy::RiskTier> ProductionPolicyContext::parent_risk_tier() const {
    std::optional<registry::ZezuzKey> parent;
    // The parent key is copied out first; the parent is then read in a separate call, so the
    // registry may change between the two reads. A parent without a record gives none.
    read_own([&](const registry::ZezuzRecord& r) { parent = r.parent; });
    if (!parent) return std::nullopt;
    std::optional<policy::RiskTier> out;
    registry_.read_record(*parent, [&](const registry::ZezuzRecord& r) { out = risk_tier_from_wire(r.risk_tier); });
    return out;
}

std::optional<policy::RiskTier> ProductionPolicyContext::child_risk_tier() const {
    // A tier given at construction wins; without a key, this returns that field, which is then
    // none.
    if (child_risk_tier_ || !key_) return child_risk_tier_;
    // No request names a child: the riskiest of the agent's children, so that `child.risk_tier >= High` holds
    // when any child is High or Critical.
    std::optional<policy::RiskTier> highest;
    for (const auto& child : registry_.children_of(*key_)) {
        registry_.read_record(child, [&](const registry::ZezuzRecord& r) {
            const auto tier = risk_tier_from_wire(r.risk_tier);
            // Children without a mapped tier are skipped: children Medium, none and High give
            // High.
            if (tier && (!highest || *tier > *highest)) highest = tier;
        });
    }
    return highest;
}

std::optional<std::uint64_t> ProductionPolicyContext::zezuz_age_secs() const {
    std::optional<std::uint64_t> out;
    read_own([&](const registry::ZezuzRecord& r) {
        const auto registered =
            std::chrono::duration_cast<std::chrono::seconds>(r.registered_at.time_since_epoch()).count();
        // A registration before the epoch counts from the epoch.
        const auto secs = registered < 0 ? 0 : static_cast<std::uint64_t>(registered);
        // A registration at 1000 with now at 1600 gives 600; a registration at 2000 gives 0 rather
        // than an unsigned wrap.
        out = secs > now_secs_ ? 0 : now_secs_ - secs;
    });
    return out;
}

std::optional<std::string> ProductionPolicyContext::zezuz_parent_id() const {
    std::optional<std::string> out;
    read_own([&](const registry::ZezuzRecord& r) { out = r.parent_zezuz_id; });
    return out;
}

// Comes from construction, not the registry, so it answers even for an agent that is not
// registered.
std::optional<std::string> ProductionPolicyContext::zezuz_team_id() const { return team_id_; }

std::optional<std::uint32_t> ProductionPolicyContext::zezuz_children_count() const {
    std::optional<std::uint32_t> out;
    // The count is narrowed to 32 bits.
    read_own([&](const registry::ZezuzRecord& r) { out = static_cast<std::uint32_t>(r.children.size()); });
    return out;
}

}  // namespace vl::gateway::budget
