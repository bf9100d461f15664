#pragma once
// Agents named on the wire: the two ids of a wire agent id (see key.h) and the checks on its texts.

#include <optional>
#include <string>
#include <string_view>

#include "core/identity.h"
#include "gateway/src/registry/key.h"

namespace vl::gateway::registry {

/// The three texts of the wire agent id message; an absent field is the empty text.
struct WireZezuzId {
    std::string org_id;
    std::string team_id;
    std::string zezuz_id;
};

/// The registry key: the first 16 bytes of SHA-256 over org_id + "/" + team_id + "/" + zezuz_id.
/// Never fails and does not validate the texts.
ZezuzKey proto_zezuz_id_to_key(const WireZezuzId& id);

/// The agent id of a DID text: the first 16 bytes of SHA-256 over the text alone, whatever the
/// organisation and team. The id audit entries, budgets and engine requests carry.
core::ZezuzId zezuz_id_of_did(std::string_view did);

/// Nullopt when the wire id is acceptable, else the message for an invalid-argument reply.
/// `zezuz_id` must be a did:key DID with a non-empty base58btc multibase value; `org_id` and
/// `team_id` must not contain "/", so that distinct ids can never share a registry key.
std::optional<std::string> validate_proto_zezuz_id(const WireZezuzId& id);

}  // namespace vl::gateway::registry
