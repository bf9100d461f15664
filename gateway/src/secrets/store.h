#pragma once
// Secrets that tool dispatch substitutes into arguments, so agents never hold the values.
//
// The operations are register_secret, lookup, list and remove ("register" and "delete" are C++
// keywords). Values are plain text in memory and never appear in an error text or a log line.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vl::gateway::secrets {

/// Separates tenant parts and the name inside a store key (U+001F, the unit separator).
inline constexpr char kKeySeparator = '\x1f';

struct Secret {
    std::string name;
    std::string value;
};

/// A failed register_secret or remove; carries the name (or full key) concerned, never a value.
struct SecretsError {
    enum class Kind {
        AlreadyExists,  ///< register_secret: the name is already stored (the stored value stays)
        NotFound,       ///< remove: the name is not stored
        InvalidName,    ///< a tenant-scoped name containing the key separator
    };
    Kind kind = Kind::NotFound;
    std::string name;

    std::string to_string() const;
    bool operator==(const SecretsError&) const = default;
};

template <class T>
using SecretsResult = platform::Result<T, SecretsError>;

/// A store shared by many tasks at once; implementations are thread-safe.
class SecretsStore {
public:
    virtual ~SecretsStore() = default;
    /// Stores the secret; AlreadyExists when the name is present.
    virtual SecretsResult<void> register_secret(Secret secret) = 0;
    /// A copy of the value, or nullopt.
    virtual std::optional<std::string> lookup(std::string_view name) const = 0;
    /// Every name, sorted by bytes.
    virtual std::vector<std::string> list() const = 0;
    /// Removes the secret; NotFound when absent.
    virtual SecretsResult<void> remove(std::string_view name) = 0;
};

/// A map from name to value behind a read-write lock. Copies are handles to the same map.
class InMemorySecretsStore final : public SecretsStore {
public:
    InMemorySecretsStore();

    SecretsResult<void> register_secret(Secret secret) override;
    std::optional<std::string> lookup(std::string_view name) const override;
    std::vector<std::string> list() const override;
    SecretsResult<void> remove(std::string_view name) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// The tenant text of a caller: organisation, U+001F, team (absent ids count as empty). nullopt
/// when either id contains U+001F, since such an id could name another tenant's keys.
std::optional<std::string> tenant_scope(const std::optional<std::string>& org_id,
                                        const std::optional<std::string>& team_id);

/// One tenant's view of a store, for the duration of one call: every name becomes the key
/// tenant + U+001F + name. Names containing U+001F are refused (InvalidName / not found), so one
/// tenant's names can never reach into another tenant's keys.
class TenantScopedStore final : public SecretsStore {
public:
    TenantScopedStore(std::string tenant, SecretsStore& inner);

    /// Errors from the inner store carry the full key.
    SecretsResult<void> register_secret(Secret secret) override;
    std::optional<std::string> lookup(std::string_view name) const override;
    /// The inner store's names under this tenant, prefix removed, in the inner store's order.
    std::vector<std::string> list() const override;
    SecretsResult<void> remove(std::string_view name) override;

private:
    std::string key(std::string_view name) const;

    std::string prefix_;  // tenant + separator
    SecretsStore& inner_;
};

}  // namespace vl::gateway::secrets
