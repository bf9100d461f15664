/*
 * Builds the heartbeat's budget test: the returned function rebuilds, from an agent's DID,
 * registry key, org and team, the context a check of that agent carries, and is true only when the
 * engine's budget_refusal finds no refusal for the given calls.
 */
#include "gateway/src/service/budget_standing.h"

#include <utility>

#include "gateway/src/service/convert.h"

namespace vl::gateway::service {

std::function<bool(std::string_view, const registry::ZezuzKey&, const std::optional<std::string>&,
                   const std::optional<std::string>&, std::span<const registry::RefusedCall>)>
budget_standing(std::shared_ptr<const engine::PolicyEngine> engine) {
    // The engine is moved into the closure, whose shared_ptr keeps it alive for as long as the
    // function exists.
    return [engine = std::move(engine)](std::string_view did, const registry::ZezuzKey& key,
                                        const std::optional<std::string>& org_id,
                                        const std::optional<std::string>& team_id,
                                        std::span<const registry::RefusedCall> refused) {
        // The context a check of the agent gets once its registration is found (see enrich_context).
        engine::ZezuzContext context;
        context.zezuz_id = core_zezuz_id(did);
        context.registry_key = key;
        context.team_id = team_id;
        if (org_id) context.metadata.emplace("org_id", *org_id);
        if (team_id) context.metadata.emplace("team_id", *team_id);
        return !engine->budget_refusal(context, refused).has_value();
    };
}

}  // namespace vl::gateway::service
