/*
 * Keeps secrets in an in-memory map and offers a per-tenant view over any store.
 * InMemorySecretsStore keeps its map and a shared_mutex in a State held by shared_ptr, so copies
 * share one map. Writes take the lock exclusively and reads share it. TenantScopedStore turns each
 * name into tenant + separator + name and forwards to the inner store, while tenant_scope builds
 * the tenant text from a caller's organisation and team ids.
 */
#include "gateway/src/secrets/store.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vl::gateway::secrets {
namespace {

bool has_separator(std::string_view text) { return text.find(kKeySeparator) != std::string_view::npos; }

}  // namespace

std::string SecretsError::to_string() const {
    switch (kind) {
        case Kind::AlreadyExists: return "secret already exists: " + name;
        case Kind::NotFound: return "secret not found: " + name;
        case Kind::InvalidName: return "invalid secret name";
    }
    return "secrets store error";
}

// ---- InMemorySecretsStore ------------------------------------------------------------------------

struct InMemorySecretsStore::State {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::string> values;
};

InMemorySecretsStore::InMemorySecretsStore() : state_(std::make_shared<State>()) {}

SecretsResult<void> InMemorySecretsStore::register_secret(Secret secret) {
    std::unique_lock lock(state_->mutex);
    // try_emplace leaves an existing entry and its value as they are, so a duplicate name is
    // reported without overwriting.
    auto [it, inserted] = state_->values.try_emplace(secret.name, std::move(secret.value));
    if (!inserted) return SecretsError{SecretsError::Kind::AlreadyExists, std::move(secret.name)};
    return {};
}

std::optional<std::string> InMemorySecretsStore::lookup(std::string_view name) const {
    std::shared_lock lock(state_->mutex);
    // A std::string key is built because the map's find takes its key type.
    auto it = state_->values.find(std::string(name));
    if (it == state_->values.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> InMemorySecretsStore::list() const {
    std::shared_lock lock(state_->mutex);
    std::vector<std::string> names;
    names.reserve(state_->values.size());
    for (const auto& [name, value] : state_->values) names.push_back(name);
    // The map keeps no order, so the names are sorted before returning.
    std::stable_sort(names.begin(), names.end());
    return names;
}

SecretsResult<void> InMemorySecretsStore::remove(std::string_view name) {
    std::unique_lock lock(state_->mutex);
    if (state_->values.erase(std::string(name)) == 0)
        return SecretsError{SecretsError::Kind::NotFound, std::string(name)};
    return {};
}

// ---- Tenants -------------------------------------------------------------------------------------

std::optional<std::string> tenant_scope(const std::optional<std::string>& org_id,
                                        const std::optional<std::string>& team_id) {
    const std::string org = org_id.value_or(std::string());
    const std::string team = team_id.value_or(std::string());
    // Example: org "o1" and team "t1" give "o1␟t1", where ␟ stands for U+001F; without this check,
    // org "a␟b" with no team and org "a" with team "b␟" would both give "a␟b␟".
    if (has_separator(org) || has_separator(team)) return std::nullopt;
    return org + kKeySeparator + team;
}

TenantScopedStore::TenantScopedStore(std::string tenant, SecretsStore& inner)
    : prefix_(std::move(tenant) + kKeySeparator), inner_(inner) {}

std::string TenantScopedStore::key(std::string_view name) const { return prefix_ + std::string(name); }

SecretsResult<void> TenantScopedStore::register_secret(Secret secret) {
    // The check keeps a name from adding its own separator to form a key shaped like another
    // tenant's.
    if (has_separator(secret.name)) return SecretsError{SecretsError::Kind::InvalidName, {}};
    return inner_.register_secret(Secret{key(secret.name), std::move(secret.value)});
}

std::optional<std::string> TenantScopedStore::lookup(std::string_view name) const {
    if (has_separator(name)) return std::nullopt;
    return inner_.lookup(key(name));
}

std::vector<std::string> TenantScopedStore::list() const {
    std::vector<std::string> own;
    for (auto& name : inner_.list()) {
        // Other tenants' keys lack this prefix and are dropped; stripping the common prefix keeps
        // the inner store's order.
        if (name.starts_with(prefix_)) own.push_back(name.substr(prefix_.size()));
    }
    return own;
}

SecretsResult<void> TenantScopedStore::remove(std::string_view name) {
    if (has_separator(name)) return SecretsError{SecretsError::Kind::InvalidName, {}};
    return inner_.remove(key(name));
}

}  // namespace vl::gateway::secrets
