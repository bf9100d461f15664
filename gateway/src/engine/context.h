#pragma once
// The request context the services build for every policy check.

#include <map>
#include <optional>
#include <string>

#include "core/identity.h"
#include "gateway/src/policy/context.h"
#include "gateway/src/registry/key.h"

namespace vl::gateway::engine {

/// Who is asking. The engine reads only these members.
struct ZezuzContext {
    /// The agent id hashed from the DID text alone: what budgets, document scopes and decisions are kept under.
    core::ZezuzId zezuz_id{};
    std::optional<std::string> team_id;
    /// The engine looks up "org_id" and "team_id" here.
    std::map<std::string, std::string> metadata;
    std::optional<policy::GovernanceLevel> governance_level;
    /// The key of the agent's registry record, by which every registry lookup finds it (its lineage, team and
    /// org, tier, age, children, ancestors); absent for an agent that is not registered.
    std::optional<registry::ZezuzKey> registry_key;
};

}  // namespace vl::gateway::engine
