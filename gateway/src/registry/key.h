#pragma once
// The key that finds an agent's record in the registry.
//
// An agent named on the wire has two 16-byte ids, and they never coincide:
//   - its registry key (this type): the first 16 bytes of SHA-256 over org_id "/" team_id "/" DID text
//     (proto_zezuz_id_to_key). It tells apart two agents of different organisations or teams that share a DID
//     text, and it is what every registry map is keyed by;
//   - its agent id (core::ZezuzId): the first 16 bytes of SHA-256 over the DID text alone (zezuz_id_of_did). Audit
//     entries, budgets (budget.json) and engine requests carry it; stored trails and budgets rely on it.
// The key is a type of its own so that a registry lookup by the agent id does not compile. Crossing between the
// two is always explicit: ZezuzKey(bytes) and key.bytes().
//
//   const registry::ZezuzKey key = registry::proto_zezuz_id_to_key({org, team, did});
//   if (auto record = registry.get(key)) ...

#include <compare>
#include <cstddef>

#include "platform/keyed_hash.h"
#include "platform/uuid.h"

namespace vl::gateway::registry {

class ZezuzKey {
public:
    constexpr ZezuzKey() = default;
    /// The key whose 16 bytes are `bytes` (read back from storage, from the wire, or derived).
    constexpr explicit ZezuzKey(const platform::Uuid& bytes) : bytes_(bytes) {}

    /// The 16 bytes, for storage rows, wire fields and text forms.
    constexpr const platform::Uuid& bytes() const { return bytes_; }

    auto operator<=>(const ZezuzKey&) const = default;

private:
    platform::Uuid bytes_{};
};

/// Keys are derived from texts callers choose: maps of them hash with the per-process key.
struct ZezuzKeyHash {
    std::size_t operator()(const ZezuzKey& key) const noexcept { return platform::KeyedHash{}(key.bytes()); }
};

}  // namespace vl::gateway::registry
