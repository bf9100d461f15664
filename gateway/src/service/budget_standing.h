#pragma once
// Whether the calls that suspended an agent for its budget would pass their budgets now, asked by the lifecycle
// service's heartbeat before it answers such an agent (lifecycle::LifecycleOptions::within_budget).
//
//     options.within_budget = service::budget_standing(engine);

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gateway/src/engine/engine.h"
#include "gateway/src/registry/record.h"

namespace vl::gateway::service {

/// True when PolicyEngine::budget_refusal finds that none of the calls `refused` would be refused for budget now
/// (with none: no budget in force that the agent has reached): the agent named by its DID text (the id its spend is
/// charged to), its registry key, and the organisation and team of its record (as a check of the agent is charged
/// to them).
std::function<bool(std::string_view did, const registry::ZezuzKey& key, const std::optional<std::string>& org_id,
                   const std::optional<std::string>& team_id, std::span<const registry::RefusedCall> refused)>
budget_standing(std::shared_ptr<const engine::PolicyEngine> engine);

}  // namespace vl::gateway::service
