#pragma once
// The request context the services build for every policy check.

#include <map>
#include <optional>
#include <string>

#include "core/identity.h"
#include "gateway/src/policy/context.h"

namespace vl::gateway::engine {

/// Who is asking. The engine reads only these members.
struct ZezuzContext {
    core::ZezuzId zezuz_id{};
    std::optional<std::string> team_id;
    /// The engine looks up "org_id" and "team_id" here.
    std::map<std::string, std::string> metadata;
    std::optional<policy::GovernanceLevel> governance_level;
};

}  // namespace vl::gateway::engine
