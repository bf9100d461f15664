#include "gateway/src/registry/store.h"

#include <algorithm>
#include <limits>

#include "gateway/src/registry/state.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace vl::gateway::registry {
namespace {

/// True when the text holds a control character (below U+0020, or U+007F to U+009F), or is not
/// well-formed UTF-8 (whose bytes cannot be judged as characters at all).
bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const platform::Utf8CodePoint decoded = platform::decode_utf8_at(text, i);
        if (decoded.length == 0) return true;
        const char32_t cp = decoded.value;
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
        i += decoded.length;
    }
    return false;
}

LineageError circular(std::vector<ZezuzId> cycle) {
    return LineageError{LineageError::CircularDelegation{std::move(cycle)}};
}

void erase_all(std::vector<ZezuzId>& ids, const ZezuzId& id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

void set_insert(ShardedMap<std::string, IdSet>& index, const std::string& key, const ZezuzId& id) {
    index.upsert(key, [&](IdSet& set) { set.insert(id); });
}

/// Removes `id` from the set under `key`, dropping the set once it is empty.
void set_erase(ShardedMap<std::string, IdSet>& index, const std::string& key, const ZezuzId& id) {
    index.erase_if(key, [&](IdSet& set) {
        set.erase(id);
        return set.empty();
    });
}

std::optional<std::string> metadata_value(const ZezuzRecord& r, const char* key) {
    auto it = r.metadata.find(key);
    if (it == r.metadata.end()) return std::nullopt;
    return it->second;
}

}  // namespace

ZezuzRegistry::ZezuzRegistry() : state_(std::make_unique<RegistryState>()) {}
ZezuzRegistry::~ZezuzRegistry() = default;
ZezuzRegistry::ZezuzRegistry(ZezuzRegistry&&) noexcept = default;
ZezuzRegistry& ZezuzRegistry::operator=(ZezuzRegistry&&) noexcept = default;

ZezuzRegistry ZezuzRegistry::with_storage(std::shared_ptr<storage::StorageBackend> backend) && {
    state_->storage = std::move(backend);
    return std::move(*this);
}

const std::shared_ptr<storage::StorageBackend>& ZezuzRegistry::storage() const { return state_->storage; }

RegistryResult<void> ZezuzRegistry::register_zezuz(ZezuzRecord record) {
    if (record.team_id && has_control_characters(*record.team_id)) {
        return RegistryError::invalid_tenant_id("team_id");
    }
    if (record.org_id && has_control_characters(*record.org_id)) {
        return RegistryError::invalid_tenant_id("org_id");
    }

    // What the indexes need, taken before the record moves into the map.
    ZezuzRecord indexed;
    indexed.zezuz_id = record.zezuz_id;
    indexed.parent = record.parent;
    indexed.team_id = record.team_id;
    indexed.org_id = record.org_id;
    indexed.credential_token = record.credential_token;
    const ZezuzId id = record.zezuz_id;

    {
        std::lock_guard lock(state_->registration_lock);
        if (record.parent) {
            const ZezuzId parent = *record.parent;
            if (auto parent_depth = state_->agents.read(parent, [](const ZezuzRecord& r) { return r.depth; })) {
                const std::uint64_t depth = std::uint64_t{*parent_depth} + 1;
                if (depth >= kMaxDelegationDepth) {
                    const auto shown = static_cast<std::uint32_t>(
                        std::min<std::uint64_t>(depth, std::numeric_limits<std::uint32_t>::max()));
                    return RegistryError::lineage(
                        LineageError{LineageError::MaxDepthExceeded{shown, kMaxDelegationDepth}});
                }
            }
            if (parent == id) return RegistryError::lineage(circular({id, id}));

            std::vector<ZezuzId> chain{id, parent};
            ZezuzId current = parent;
            for (;;) {
                auto next = state_->agents.read(current, [](const ZezuzRecord& r) { return r.parent; });
                if (!next || !*next) break;  // unregistered, or a root
                chain.push_back(**next);
                if (**next == id) return RegistryError::lineage(circular(std::move(chain)));
                current = **next;
            }
        }
        if (!state_->agents.insert_if_absent(id, std::move(record))) {
            return RegistryError::already_registered(id);
        }
        // Still under the registration lock, which deregistration also takes: a concurrent
        // deregistration of this id can then never interleave with these updates and leave an
        // entry behind that names a record that is gone. Readers do not take the lock, so they
        // may briefly see the record before its index entries.
        add_indexes(*state_, indexed);
    }
    return {};
}

bool ZezuzRegistry::reissue_restored_token(const ZezuzId& id, std::string_view public_key, std::string token,
                                           TimePoint now) {
    if (token.empty() || public_key.empty()) return false;
    std::lock_guard lock(state_->registration_lock);
    bool claimed = false;
    state_->agents.modify(id, [&](ZezuzRecord& r) {
        if (!r.credential_token.empty() || r.public_key.empty()) return;
        if (!platform::ascii_iequals(r.public_key, public_key)) return;
        r.credential_token = token;
        r.last_seen_at = now;
        claimed = true;
    });
    if (claimed) state_->token_index.insert_or_replace(std::move(token), id);
    return claimed;
}

void add_indexes(RegistryState& state, const ZezuzRecord& added) {
    const ZezuzId& id = added.zezuz_id;
    if (added.parent) {
        state.agents.modify(*added.parent, [&](ZezuzRecord& p) { p.children.push_back(id); });
    }
    if (added.team_id) set_insert(state.team_index, *added.team_id, id);
    if (added.org_id) set_insert(state.org_index, *added.org_id, id);
    if (!added.credential_token.empty()) state.token_index.insert_or_replace(added.credential_token, id);
}

void remove_indexes(RegistryState& state, const ZezuzRecord& removed) {
    const ZezuzId& id = removed.zezuz_id;
    if (removed.parent) {
        state.agents.modify(*removed.parent, [&](ZezuzRecord& p) { erase_all(p.children, id); });
    }
    if (removed.team_id) set_erase(state.team_index, *removed.team_id, id);
    if (removed.org_id) set_erase(state.org_index, *removed.org_id, id);
    if (!removed.credential_token.empty()) {
        // Only this agent's mapping: a later agent may have been given the same token.
        state.token_index.erase_if(removed.credential_token, [&](const ZezuzId& owner) { return owner == id; });
    }
}

RecordSnapshot ZezuzRegistry::get(const ZezuzId& id) const { return state_->agents.snapshot(id); }

bool ZezuzRegistry::visit_record(const ZezuzId& id, void (*fn)(const ZezuzRecord&, void*), void* callback) const {
    return state_->agents
        .read(id,
              [&](const ZezuzRecord& r) {
                  fn(r, callback);
                  return true;
              })
        .has_value();
}

bool ZezuzRegistry::change_record(const ZezuzId& id, void (*fn)(ZezuzRecord&, void*), void* callback) {
    return state_->agents.modify(id, [&](ZezuzRecord& r) { fn(r, callback); });
}

std::vector<ZezuzId> ZezuzRegistry::children_of(const ZezuzId& id) const {
    return state_->agents.read(id, [](const ZezuzRecord& r) { return r.children; }).value_or(std::vector<ZezuzId>{});
}

std::vector<ZezuzId> ZezuzRegistry::ancestors_of(const ZezuzId& id) const {
    std::vector<ZezuzId> chain;
    ZezuzId current = id;
    for (;;) {
        auto parent = state_->agents.read(current, [](const ZezuzRecord& r) { return r.parent; });
        if (!parent || !*parent) break;
        chain.push_back(**parent);
        current = **parent;
    }
    return chain;
}

std::vector<ZezuzId> ZezuzRegistry::team_members(std::string_view team_id) const {
    auto members =
        state_->team_index.read(team_id, [](const IdSet& set) { return std::vector<ZezuzId>(set.begin(), set.end()); });
    return members.value_or(std::vector<ZezuzId>{});
}

std::optional<core::AuditLineage> ZezuzRegistry::lineage(const ZezuzId& id) const {
    return state_->agents.read(id, [](const ZezuzRecord& r) {
        core::AuditLineage l;
        l.team_id = r.team_id ? r.team_id : metadata_value(r, "team_id");
        l.org_id = r.org_id ? r.org_id : metadata_value(r, "org_id");
        l.delegation_reason = r.delegation_reason;
        l.spawned_by_tool = r.spawned_by_tool;
        l.depth = r.depth;
        l.root_zezuz_id = r.root_zezuz_id;
        l.parent_zezuz_id = r.parent;
        return l;
    });
}

std::optional<ZezuzId> ZezuzRegistry::find_by_credential_token(std::string_view token) const {
    return state_->token_index.get(token);
}

std::size_t ZezuzRegistry::size() const { return state_->agents.size(); }

}  // namespace vl::gateway::registry
