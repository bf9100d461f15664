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

LineageError circular(std::vector<ZezuzKey> cycle) {
    return LineageError{LineageError::CircularDelegation{std::move(cycle)}};
}

std::size_t varint_bytes(std::size_t n) {
    std::size_t bytes = 1;
    for (; n >= 0x80; n >>= 7) ++bytes;
    return bytes;
}

// A singular string field as protobuf writes it: nothing when empty.
std::size_t text_field_bytes(std::string_view text) {
    return text.empty() ? 0 : 1 + varint_bytes(text.size()) + text.size();
}

// Whether an agent of `team_id` within `org_id` whose entry takes `bytes` keeps every GetTeamMembers answer of
// the team within `max`: a caller of an organisation sees that organisation's agents and those without one; a
// caller without one sees only those.
bool team_listing_fits(const RegistryState& state, const std::string& team_id,
                       const std::optional<std::string>& org_id, std::size_t bytes, std::size_t max) {
    const auto team = state.team_listing.find(team_id);
    if (team == state.team_listing.end()) return bytes <= max;
    const RegistryState::TeamListing& listing = team->second;
    std::size_t beside = 0;  // the largest group it is seen together with
    if (org_id) {
        if (const auto own = listing.by_org.find(*org_id); own != listing.by_org.end()) beside = own->second;
    } else {
        for (const auto& [org, held] : listing.by_org) beside = std::max(beside, held);
    }
    return listing.without_org + beside + bytes <= max;
}

void erase_all(std::vector<ZezuzKey>& ids, const ZezuzKey& id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

void set_insert(ShardedMap<std::string, IdSet>& index, const std::string& key, const ZezuzKey& id) {
    index.upsert(key, [&](IdSet& set) { set.insert(id); });
}

/// Removes `id` from the set under `key`, dropping the set once it is empty.
void set_erase(ShardedMap<std::string, IdSet>& index, const std::string& key, const ZezuzKey& id) {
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

std::size_t team_listing_bytes(const ZezuzRecord& record) {
    constexpr std::size_t kId = 1 + 1 + 32;                    // 32 hex characters
    constexpr std::size_t kDepth = 1 + 1;                      // below kMaxDelegationDepth: one byte
    constexpr std::size_t kStatus = 1 + 1 + 12;                // "deregistered", the longest status text
    static_assert(kMaxDelegationDepth < 0x80);
    const std::size_t entry = kId + kDepth + kStatus + text_field_bytes(record.name) +
                              text_field_bytes(record.team_id.value_or(std::string())) +
                              text_field_bytes(record.delegation_reason.value_or(std::string())) +
                              text_field_bytes(record.spawned_by_tool.value_or(std::string()));
    return 1 + varint_bytes(entry) + entry;
}

std::size_t tree_node_bytes(const ZezuzRecord& record) {
    constexpr std::size_t kNode = 1 + 4;  // field key, and a length below 2^28
    return team_listing_bytes(record) + kNode;
}

ZezuzKey tree_top(const RegistryState& state, const ZezuzKey& id) {
    const auto found = state.tree_tops.find(id);
    return found == state.tree_tops.end() ? id : found->second;
}

std::size_t tree_bytes(const RegistryState& state, const ZezuzKey& top) {
    if (const auto tree = state.trees.find(top); tree != state.trees.end()) return tree->second.bytes;
    return state.agents.read(top, [](const ZezuzRecord& r) { return tree_node_bytes(r); }).value_or(0);
}

RegistryResult<void> ZezuzRegistry::register_zezuz(ZezuzRecord record,
                                                   std::optional<std::size_t> max_team_listing_bytes,
                                                   std::optional<std::size_t> max_tree_bytes) {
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
    indexed.name = record.name;
    indexed.delegation_reason = record.delegation_reason;
    indexed.spawned_by_tool = record.spawned_by_tool;
    const ZezuzKey id = record.zezuz_id;
    // A suspension of an earlier registration under the same key ended with it.
    record.suspend_reasons.clear();
    record.refused_calls.clear();

    {
        std::lock_guard lock(state_->registration_lock);
        bool parent_registered = false;
        if (record.parent) {
            const ZezuzKey parent = *record.parent;
            if (auto parent_depth = state_->agents.read(parent, [](const ZezuzRecord& r) { return r.depth; })) {
                parent_registered = true;
                const std::uint64_t depth = std::uint64_t{*parent_depth} + 1;
                if (depth >= kMaxDelegationDepth) {
                    const auto shown = static_cast<std::uint32_t>(
                        std::min<std::uint64_t>(depth, std::numeric_limits<std::uint32_t>::max()));
                    return RegistryError::lineage(
                        LineageError{LineageError::MaxDepthExceeded{shown, kMaxDelegationDepth}});
                }
            }
            if (parent == id) return RegistryError::lineage(circular({id, id}));

            std::vector<ZezuzKey> chain{id, parent};
            ZezuzKey current = parent;
            for (;;) {
                auto next = state_->agents.read(current, [](const ZezuzRecord& r) { return r.parent; });
                if (!next || !*next) break;  // unregistered, or a root
                chain.push_back(**next);
                if (**next == id) return RegistryError::lineage(circular(std::move(chain)));
                current = **next;
            }
        }
        if (max_team_listing_bytes && record.team_id &&
            !team_listing_fits(*state_, *record.team_id, record.org_id, team_listing_bytes(record),
                               *max_team_listing_bytes)) {
            // An agent already registered is told so, whatever its team holds: a restored one takes a fresh token
            // on that answer.
            if (state_->agents.contains(id)) {
                return RegistryError::already_registered(id);
            }
            return RegistryError::team_full(*max_team_listing_bytes);
        }
        // A child joins its parent's tree (add_indexes); an agent whose parent is not registered starts a tree.
        if (max_tree_bytes && parent_registered &&
            tree_bytes(*state_, tree_top(*state_, *record.parent)) + tree_node_bytes(indexed) > *max_tree_bytes) {
            if (state_->agents.contains(id)) {
                return RegistryError::already_registered(id);
            }
            return RegistryError::tree_full(*max_tree_bytes);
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

namespace {

/// An agent and what is below it, found through the children lists.
struct Subtree {
    std::vector<ZezuzKey> members;  // the agent first, then its registered descendants
    std::size_t below_bytes = 0;    // tree_node_bytes of the descendants
    std::uint32_t height = 0;       // how many levels its deepest descendant is below it
};

Subtree subtree_of(const RegistryState& state, const ZezuzKey& id) {
    Subtree out;
    out.members.push_back(id);
    // Children lists mirror the acyclic parent links; the visited set only keeps the walk finite regardless.
    IdSet visited{id};
    std::vector<std::pair<ZezuzKey, std::uint32_t>> stack;
    const auto push_children = [&](const std::vector<ZezuzKey>& children, std::uint32_t level) {
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, level);
    };
    push_children(state.agents.read(id, [](const ZezuzRecord& r) { return r.children; }).value_or(
                      std::vector<ZezuzKey>{}),
                  1);
    while (!stack.empty()) {
        const auto [d, level] = stack.back();
        stack.pop_back();
        if (!visited.insert(d).second) continue;
        std::vector<ZezuzKey> children;
        const bool found = state.agents
                               .read(d,
                                     [&](const ZezuzRecord& r) {
                                         out.below_bytes += tree_node_bytes(r);
                                         children = r.children;
                                         return true;
                                     })
                               .has_value();
        if (!found) continue;
        out.members.push_back(d);
        out.height = std::max(out.height, level);
        push_children(children, level + 1);
    }
    return out;
}

/// What a registration declares of an agent, copied onto its record; what the agent holds of its own (its keys and
/// tenant, registration time, status and suspensions, children) is left as it is.
void take_declared(ZezuzRecord& r, const ZezuzRecord& declared) {
    r.name = declared.name;
    r.credential_token = declared.credential_token;
    r.metadata = declared.metadata;
    r.parent_zezuz_id = declared.parent_zezuz_id;
    r.parent = declared.parent;
    r.root_zezuz_id = declared.root_zezuz_id;
    r.depth = declared.depth;
    r.delegation_reason = declared.delegation_reason;
    r.spawned_by_tool = declared.spawned_by_tool;
    r.last_seen_at = declared.last_seen_at;
    r.risk_tier = declared.risk_tier;
    r.tool_names = declared.tool_names;
    r.framework = declared.framework;
    r.version = declared.version;
    r.public_key = declared.public_key;
    r.enforcement_mode = declared.enforcement_mode;
}

/// Moves the registered agent `current`, with its subtree, to the place `declared` names, taking what it declares:
/// out of the tree it is in and its old parent's children, into its new parent's children and tree (or a tree of its
/// own), its descendants renumbered below it; the team listing and the token index follow its new texts and token.
/// Checks nothing. Under the registration lock.
RecordSnapshot relink(RegistryState& state, const ZezuzRecord& current, ZezuzRecord declared,
                      const Subtree& subtree) {
    const ZezuzKey id = current.zezuz_id;
    const std::size_t count = subtree.members.size();

    // Out of the tree it was in.
    const ZezuzKey old_top = tree_top(state, id);
    if (old_top == id) {
        state.trees.erase(id);
    } else if (auto tree = state.trees.find(old_top); tree != state.trees.end()) {
        const std::size_t bytes = tree_node_bytes(current) + subtree.below_bytes;
        tree->second.bytes -= std::min(tree->second.bytes, bytes);
        tree->second.descendants -= std::min(tree->second.descendants, count);
        if (tree->second.descendants == 0) state.trees.erase(tree);
    }
    for (const ZezuzKey& member : subtree.members) state.tree_tops.erase(member);
    if (current.parent) state.agents.modify(*current.parent, [&](ZezuzRecord& p) { erase_all(p.children, id); });

    // Its place: below a registered parent, as a first registration would take it.
    bool parent_registered = false;
    if (declared.parent) {
        state.agents.read(*declared.parent, [&](const ZezuzRecord& p) {
            parent_registered = true;
            declared.depth = p.depth + 1;
            declared.root_zezuz_id = p.root_zezuz_id.value_or(*declared.parent);
            return true;
        });
    }
    RecordSnapshot now;
    state.agents.modify(id, [&](ZezuzRecord& r) {
        take_declared(r, declared);
        now = std::make_shared<const ZezuzRecord>(r);
    });

    // Into its new tree.
    const std::size_t bytes = tree_node_bytes(declared) + subtree.below_bytes;
    if (parent_registered && state.agents.modify(*declared.parent, [&](ZezuzRecord& p) { p.children.push_back(id); })) {
        const ZezuzKey top = tree_top(state, *declared.parent);
        const std::size_t before = tree_bytes(state, top);  // the top's own when it was a tree alone
        RegistryState::Tree& tree = state.trees[top];
        tree.bytes = before + bytes;
        tree.descendants += count;
        for (const ZezuzKey& member : subtree.members) state.tree_tops.insert_or_assign(member, top);
    } else if (count > 1) {
        state.trees.insert_or_assign(id, RegistryState::Tree{bytes, count - 1});
        for (std::size_t i = 1; i < count; ++i) state.tree_tops.insert_or_assign(subtree.members[i], id);
    }

    // Its descendants below it: depths from its own, its root theirs.
    IdSet visited{id};
    std::vector<std::pair<ZezuzKey, std::uint32_t>> stack;
    for (auto it = current.children.rbegin(); it != current.children.rend(); ++it) {
        stack.emplace_back(*it, declared.depth + 1);
    }
    while (!stack.empty()) {
        // Plain names, not a structured binding: clang 14 refuses a lambda that captures a binding.
        const ZezuzKey d = stack.back().first;
        const std::uint32_t depth = stack.back().second;
        stack.pop_back();
        if (!visited.insert(d).second) continue;
        std::vector<ZezuzKey> children;
        state.agents.modify(d, [&](ZezuzRecord& r) {
            r.depth = depth;
            r.root_zezuz_id = declared.root_zezuz_id;
            children = r.children;
        });
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, depth + 1);
    }

    // Its entry in its team's answer, and its token.
    if (current.team_id) {
        if (auto team = state.team_listing.find(*current.team_id); team != state.team_listing.end()) {
            RegistryState::TeamListing& listing = team->second;
            std::size_t* held = &listing.without_org;
            if (current.org_id) {
                auto org = listing.by_org.find(*current.org_id);
                held = org == listing.by_org.end() ? nullptr : &org->second;
            }
            if (held) *held = *held - std::min(*held, team_listing_bytes(current)) + team_listing_bytes(declared);
        }
    }
    if (!current.credential_token.empty()) {
        state.token_index.erase_if(current.credential_token, [&](const ZezuzKey& owner) { return owner == id; });
    }
    if (!declared.credential_token.empty()) state.token_index.insert_or_replace(declared.credential_token, id);
    return now;
}

}  // namespace

bool ZezuzRegistry::awaits_registration(const ZezuzKey& id) const {
    return state_->agents.read(id, [](const ZezuzRecord& r) {
        return r.credential_token.empty() && !r.public_key.empty();
    }).value_or(false);
}

RegistryResult<ZezuzRegistry::Reregistration> ZezuzRegistry::register_restored(
    ZezuzRecord record, std::optional<std::size_t> max_team_listing_bytes, std::optional<std::size_t> max_tree_bytes) {
    if (record.team_id && has_control_characters(*record.team_id)) {
        return RegistryError::invalid_tenant_id("team_id");
    }
    if (record.org_id && has_control_characters(*record.org_id)) {
        return RegistryError::invalid_tenant_id("org_id");
    }
    const ZezuzKey id = record.zezuz_id;

    std::lock_guard lock(state_->registration_lock);
    const RecordSnapshot current = state_->agents.snapshot(id);
    const Subtree subtree = current ? subtree_of(*state_, id) : Subtree{};

    // The lineage checks of a new agent, for the agent and everything below it.
    bool parent_registered = false;
    if (record.parent) {
        const ZezuzKey parent = *record.parent;
        if (auto parent_depth = state_->agents.read(parent, [](const ZezuzRecord& r) { return r.depth; })) {
            parent_registered = true;
            const std::uint64_t deepest = std::uint64_t{*parent_depth} + 1 + subtree.height;
            if (deepest >= kMaxDelegationDepth) {
                const auto shown = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(deepest, std::numeric_limits<std::uint32_t>::max()));
                return RegistryError::lineage(LineageError{LineageError::MaxDepthExceeded{shown, kMaxDelegationDepth}});
            }
        }
        if (parent == id) return RegistryError::lineage(circular({id, id}));
        std::vector<ZezuzKey> chain{id, parent};
        ZezuzKey at = parent;
        for (;;) {
            auto next = state_->agents.read(at, [](const ZezuzRecord& r) { return r.parent; });
            if (!next || !*next) break;  // unregistered, or a root
            chain.push_back(**next);
            if (**next == id) return RegistryError::lineage(circular(std::move(chain)));
            at = **next;
        }
    }

    // Only the holder of the restored agent's key takes it back, once.
    if (!current || !current->credential_token.empty() || current->public_key.empty() ||
        !platform::ascii_iequals(current->public_key, record.public_key)) {
        return RegistryError::already_registered(id);
    }
    // The tenant is part of the key: the record keeps its own.
    record.team_id = current->team_id;
    record.org_id = current->org_id;

    if (max_team_listing_bytes && record.team_id) {
        const std::size_t was = team_listing_bytes(*current);
        const std::size_t will = team_listing_bytes(record);
        if (will > was && !team_listing_fits(*state_, *record.team_id, record.org_id, will - was,
                                             *max_team_listing_bytes)) {
            return RegistryError::team_full(*max_team_listing_bytes);
        }
    }
    if (max_tree_bytes && parent_registered) {
        // What the parent's tree holds now, without the agent's subtree should it be in that tree already.
        const ZezuzKey top = tree_top(*state_, *record.parent);
        std::size_t held = tree_bytes(*state_, top);
        if (tree_top(*state_, id) == top) held -= std::min(held, tree_node_bytes(*current) + subtree.below_bytes);
        if (held + tree_node_bytes(record) + subtree.below_bytes > *max_tree_bytes) {
            return RegistryError::tree_full(*max_tree_bytes);
        }
    }

    RecordSnapshot now = relink(*state_, *current, std::move(record), subtree);
    return Reregistration{current, std::move(now)};
}

bool ZezuzRegistry::undo_register_restored(const ZezuzRecord& previous, std::string_view token) {
    std::lock_guard lock(state_->registration_lock);
    const RecordSnapshot current = state_->agents.snapshot(previous.zezuz_id);
    if (!current || token.empty() || current->credential_token != token) return false;
    relink(*state_, *current, previous, subtree_of(*state_, previous.zezuz_id));
    return true;
}

void add_indexes(RegistryState& state, const ZezuzRecord& added) {
    const ZezuzKey& id = added.zezuz_id;
    if (added.parent && state.agents.modify(*added.parent, [&](ZezuzRecord& p) { p.children.push_back(id); })) {
        const ZezuzKey top = tree_top(state, *added.parent);
        const std::size_t before = tree_bytes(state, top);  // the top's own when it was a tree alone
        RegistryState::Tree& tree = state.trees[top];
        tree.bytes = before + tree_node_bytes(added);
        ++tree.descendants;
        state.tree_tops.insert_or_assign(id, top);
    }
    if (added.team_id) {
        set_insert(state.team_index, *added.team_id, id);
        RegistryState::TeamListing& listing = state.team_listing[*added.team_id];
        (added.org_id ? listing.by_org[*added.org_id] : listing.without_org) += team_listing_bytes(added);
    }
    if (added.org_id) set_insert(state.org_index, *added.org_id, id);
    if (!added.credential_token.empty()) state.token_index.insert_or_replace(added.credential_token, id);
}

void remove_indexes(RegistryState& state, const ZezuzRecord& removed) {
    const ZezuzKey& id = removed.zezuz_id;
    if (removed.parent) {
        state.agents.modify(*removed.parent, [&](ZezuzRecord& p) { erase_all(p.children, id); });
    }
    if (removed.team_id) {
        set_erase(state.team_index, *removed.team_id, id);
        if (auto team = state.team_listing.find(*removed.team_id); team != state.team_listing.end()) {
            RegistryState::TeamListing& listing = team->second;
            const std::size_t bytes = team_listing_bytes(removed);
            if (removed.org_id) {
                if (auto org = listing.by_org.find(*removed.org_id); org != listing.by_org.end()) {
                    org->second -= std::min(org->second, bytes);
                    if (org->second == 0) listing.by_org.erase(org);
                }
            } else {
                listing.without_org -= std::min(listing.without_org, bytes);
            }
            if (listing.without_org == 0 && listing.by_org.empty()) state.team_listing.erase(team);
        }
    }
    if (removed.org_id) set_erase(state.org_index, *removed.org_id, id);
    if (!removed.credential_token.empty()) {
        // Only this agent's mapping: a later agent may have been given the same token.
        state.token_index.erase_if(removed.credential_token, [&](const ZezuzKey& owner) { return owner == id; });
    }
}

RecordSnapshot ZezuzRegistry::get(const ZezuzKey& id) const { return state_->agents.snapshot(id); }

bool ZezuzRegistry::visit_record(const ZezuzKey& id, void (*fn)(const ZezuzRecord&, void*), void* callback) const {
    return state_->agents
        .read(id,
              [&](const ZezuzRecord& r) {
                  fn(r, callback);
                  return true;
              })
        .has_value();
}

bool ZezuzRegistry::change_record(const ZezuzKey& id, void (*fn)(ZezuzRecord&, void*), void* callback) {
    return state_->agents.modify(id, [&](ZezuzRecord& r) { fn(r, callback); });
}

std::size_t ZezuzRegistry::tree_answer_bytes(const ZezuzKey& id) const {
    std::lock_guard lock(state_->registration_lock);
    if (!state_->agents.contains(id)) return 0;
    return tree_bytes(*state_, tree_top(*state_, id));
}

std::vector<ZezuzKey> ZezuzRegistry::children_of(const ZezuzKey& id) const {
    return state_->agents.read(id, [](const ZezuzRecord& r) { return r.children; }).value_or(std::vector<ZezuzKey>{});
}

std::vector<ZezuzKey> ZezuzRegistry::ancestors_of(const ZezuzKey& id) const {
    std::vector<ZezuzKey> chain;
    ZezuzKey current = id;
    while (chain.size() < kMaxDelegationDepth - 1) {
        auto parent = state_->agents.read(current, [](const ZezuzRecord& r) { return r.parent; });
        if (!parent || !*parent) break;
        chain.push_back(**parent);
        current = **parent;
    }
    return chain;
}

std::vector<ZezuzKey> ZezuzRegistry::team_members(std::string_view team_id) const {
    auto members = state_->team_index.read(
        team_id, [](const IdSet& set) { return std::vector<ZezuzKey>(set.begin(), set.end()); });
    return members.value_or(std::vector<ZezuzKey>{});
}

std::optional<core::AuditLineage> ZezuzRegistry::lineage(const ZezuzKey& id) const {
    return state_->agents.read(id, [](const ZezuzRecord& r) {
        core::AuditLineage l;
        l.team_id = r.team_id ? r.team_id : metadata_value(r, "team_id");
        l.org_id = r.org_id ? r.org_id : metadata_value(r, "org_id");
        l.delegation_reason = r.delegation_reason;
        l.spawned_by_tool = r.spawned_by_tool;
        l.depth = r.depth;
        // Audit entries carry the lineage as the registry keys' bytes.
        if (r.root_zezuz_id) l.root_zezuz_id = r.root_zezuz_id->bytes();
        if (r.parent) l.parent_zezuz_id = r.parent->bytes();
        return l;
    });
}

std::optional<ZezuzKey> ZezuzRegistry::find_by_credential_token(std::string_view token) const {
    return state_->token_index.get(token);
}

std::size_t ZezuzRegistry::size() const { return state_->agents.size(); }

}  // namespace vl::gateway::registry
