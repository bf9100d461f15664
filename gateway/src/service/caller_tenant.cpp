/*
 * Decides tenant access: a resource with no team or org id is open to every caller, and one with
 * an id admits only a caller whose id is byte-equal.
 */
#include "gateway/src/service/caller_tenant.h"

namespace vl::gateway::service {

bool tenant_id_admits(const std::optional<std::string>& caller, const std::optional<std::string>& resource) {
    if (!resource) return true;
    return caller && *caller == *resource;
}

bool tenant_admits(const iam::VerifiedCaller& caller, const std::optional<std::string>& resource_team,
                   const std::optional<std::string>& resource_org) {
    // Both ids must admit the resource; the team is tested first and a failure there skips the org
    // test.
    return tenant_id_admits(caller.team_id, resource_team) && tenant_id_admits(caller.org_id, resource_org);
}

}  // namespace vl::gateway::service
