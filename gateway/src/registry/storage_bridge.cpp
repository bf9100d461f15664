/*
 * Converts registry records to and from stored agent rows, and fills the in-memory registry from
 * the storage backend at start-up. runtime_to_storage and storage_to_runtime are inverse mappings:
 * the name and public key travel as metadata members on the row and are lifted back out when read.
 * rehydrate_from_storage lists every stored row, converts each one and registers it through
 * register_zezuz, counting the ones that were inserted.
 */
#include "gateway/src/registry/storage_bridge.h"

#include "core/identity.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/storage/backend.h"
#include "platform/log.h"

namespace vl::gateway::registry {

using log = platform::log::Module<"vl_gateway::registry::store">;
namespace {

/// A metadata member as text: strings as they are, any other JSON value in compact form.
std::string member_text(const storage::Json& value) {
    // Non-string values do not survive a round trip as their JSON type: a stored number 3 comes
    // back as the text "3".
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

storage::StoredZezuz runtime_to_storage(const ZezuzRecord& record) {
    storage::StoredZezuz row;
    row.zezuz_id = record.zezuz_id.bytes();
    row.team_id = record.team_id;
    row.org_id = record.org_id;
    row.metadata = storage::Json::object();
    for (const auto& [key, value] : record.metadata) row.metadata[key] = value;
    // Written after the metadata copy, so a metadata member called "name" is overwritten by the
    // record's own name.
    row.metadata["name"] = record.name;
    // The key lets an agent restored after a restart prove who it is and get a fresh token.
    if (!record.public_key.empty()) row.metadata[std::string(kPublicKeyMember)] = record.public_key;
    row.registered_at = std::chrono::time_point_cast<storage::Timestamp::duration>(record.registered_at);
    row.last_seen_at = std::chrono::time_point_cast<storage::Timestamp::duration>(record.last_seen_at);
    row.enforcement_mode = std::string(to_string(record.enforcement_mode.value_or(EnforcementMode::Enforce)));
    return row;
}

ZezuzRecord storage_to_runtime(const storage::StoredZezuz& row) {
    ZezuzRecord record;
    // Stored rows are keyed by the registry key.
    record.zezuz_id = ZezuzKey(row.zezuz_id);
    // A restored agent is always its own root; its parent links are not kept in the row.
    record.root_zezuz_id = record.zezuz_id;
    if (row.metadata.is_object()) {
        for (const auto& [key, value] : row.metadata.items()) {
            if (key == "name") {
                record.name = member_text(value);
            } else if (key == kPublicKeyMember) {
                record.public_key = member_text(value);
            } else {
                record.metadata.emplace(key, member_text(value));
            }
        }
    }
    record.team_id = row.team_id;
    record.org_id = row.org_id;
    record.registered_at = std::chrono::time_point_cast<TimePoint::duration>(row.registered_at);
    record.last_seen_at = std::chrono::time_point_cast<TimePoint::duration>(row.last_seen_at);
    record.enforcement_mode = parse_enforcement_mode(row.enforcement_mode);
    // Every restored record starts active, whatever state it was in before it was stored.
    record.status = ZezuzStatus::active();
    return record;
}

boost::asio::awaitable<RegistryResult<std::size_t>> ZezuzRegistry::rehydrate_from_storage() {
    const std::shared_ptr<storage::StorageBackend> backend = storage();
    // Having no backend is not an error: nothing is restored.
    if (!backend) co_return std::size_t{0};

    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    auto listing = backend->list_agents(storage::ZezuzFilter{});
    auto rows = co_await std::move(listing);
    if (!rows) co_return RegistryError::storage(rows.error());

    std::size_t count = 0;
    for (const storage::StoredZezuz& row : *rows) {
        // The record has no token but keeps its public key, so awaits_registration holds for it
        // and register_restored can hand it back to the key's holder.
        auto registered = register_zezuz(storage_to_runtime(row));
        if (registered) {
            ++count;
            continue;
        }
        if (registered.error().is<RegistryError::AlreadyRegistered>()) {
            log::warn("rehydrate_from_storage: agent already registered in-memory, skipping",
                      {{"zezuz_id", core::to_uuid_string(row.zezuz_id)}});
            continue;
        }
        // Any other failure ends the loop: agents registered before it stay in memory, and the
        // count so far is not returned.
        co_return registered.error();
    }
    // The start-up driver's line, under the gateway's own target.
    if (count > 0) platform::log::info("rehydrated agents from durable storage", {{"restored", count}});
    co_return count;
}

}  // namespace vl::gateway::registry
