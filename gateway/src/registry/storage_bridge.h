#pragma once
// Conversion between registry records and stored agent rows.

#include <string_view>

#include "gateway/src/registry/record.h"
#include "gateway/src/storage/records.h"

namespace vl::gateway::registry {

/// The metadata member of a stored row that holds the agent's public key text.
inline constexpr std::string_view kPublicKeyMember = "public_key";

/// The stored row of a record: id, team, organisation, metadata with "name" set to the record's
/// name and "public_key" to its public key text (when it has one), timestamps, and the
/// enforcement mode's text ("enforce" when the record has none).
storage::StoredZezuz runtime_to_storage(const ZezuzRecord& record);

/// A record from a stored row: an Active root (its own root, depth 0, no parent, no token) with
/// the row's team, organisation, enforcement mode (an unknown text reads as none, that is
/// enforced), timestamps, name and public key (both taken out of the metadata) and the rest of
/// the metadata.
ZezuzRecord storage_to_runtime(const storage::StoredZezuz& row);

}  // namespace vl::gateway::registry
