#pragma once
// Errors of the agent registry, with their fixed display texts, and a small result type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/src/registry/key.h"
#include "gateway/src/storage/error.h"
#include "platform/result.h"

namespace vl::gateway::registry {

/// Why a registration's lineage was refused.
struct LineageError {
    /// The parent links would close a loop; `cycle` lists it, starting and ending with the new id.
    struct CircularDelegation {
        std::vector<ZezuzKey> cycle;
        bool operator==(const CircularDelegation&) const = default;
    };
    /// The new agent would sit deeper than the limit.
    struct MaxDepthExceeded {
        std::uint32_t depth = 0;
        std::uint32_t max = 0;
        bool operator==(const MaxDepthExceeded&) const = default;
    };

    std::variant<CircularDelegation, MaxDepthExceeded> value;

    /// "circular agent delegation detected: [[..], [..]]" or
    /// "max delegation depth exceeded: depth {} > max {}".
    std::string to_string() const;
    /// "CircularDelegation { cycle: [[..], ..] }" or "MaxDepthExceeded { depth: 10, max: 10 }".
    std::string debug_string() const;

    bool operator==(const LineageError&) const = default;
};

/// A failed registry operation.
struct RegistryError {
    struct Storage {
        storage::StorageError error;
        bool operator==(const Storage&) const = default;
    };
    struct AlreadyRegistered {
        ZezuzKey id;
        bool operator==(const AlreadyRegistered&) const = default;
    };
    struct NotFound {
        ZezuzKey id;
        bool operator==(const NotFound&) const = default;
    };
    struct Lineage {
        LineageError error;
        bool operator==(const Lineage&) const = default;
    };
    /// A tenant id holds a control character; `field` is "team_id" or "org_id".
    struct InvalidTenantId {
        std::string field;
        bool operator==(const InvalidTenantId&) const = default;
    };

    /// The agent's entry would take its team's GetTeamMembers answer past `max_bytes` (see
    /// ZezuzRegistry::register_zezuz).
    struct TeamFull {
        std::size_t max_bytes = 0;
        bool operator==(const TeamFull&) const = default;
    };
    /// The agent's node would take its delegation tree's GetZezuzTree answer past `max_bytes` (see
    /// ZezuzRegistry::register_zezuz).
    struct TreeFull {
        std::size_t max_bytes = 0;
        bool operator==(const TreeFull&) const = default;
    };

    std::variant<Storage, AlreadyRegistered, NotFound, Lineage, InvalidTenantId, TeamFull, TreeFull> value;

    static RegistryError storage(storage::StorageError e) { return {Storage{std::move(e)}}; }
    static RegistryError already_registered(ZezuzKey id) { return {AlreadyRegistered{id}}; }
    static RegistryError not_found(ZezuzKey id) { return {NotFound{id}}; }
    static RegistryError lineage(LineageError e) { return {Lineage{std::move(e)}}; }
    static RegistryError invalid_tenant_id(std::string field) { return {InvalidTenantId{std::move(field)}}; }
    static RegistryError team_full(std::size_t max_bytes) { return {TeamFull{max_bytes}}; }
    static RegistryError tree_full(std::size_t max_bytes) { return {TreeFull{max_bytes}}; }

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }

    /// "storage backend error: {}", "zezuz already registered: {}", "zezuz not found: {}",
    /// "lineage validation failed: {}", "invalid tenant id: {} contains control characters" or
    /// "too many agents registered in this team (at most {} bytes of GetTeamMembers entries)" or
    /// "too many agents registered in this delegation tree (at most {} bytes of GetZezuzTree nodes)".
    std::string to_string() const;
    /// Variant name with its payload: "NotFound([1, 2, ...])", "Storage(QueryFailed(\"...\"))",
    /// "Lineage(MaxDepthExceeded { depth: 10, max: 10 })", "InvalidTenantId { field: \"team_id\" }",
    /// "TeamFull { max_bytes: 4194304 }", "TreeFull { max_bytes: 4194304 }".
    std::string debug_string() const;

    bool operator==(const RegistryError&) const = default;
};

/// Status-transition failures of the lifecycle helpers beside the registry. The registry's own
/// operations report unknown agents through RegistryError::NotFound instead.
enum class StatusTransitionError : std::uint8_t { NotFound, InvalidTransition };

/// "NotFound" or "InvalidTransition".
std::string debug_string(StatusTransitionError error);

/// A value or a RegistryError. RegistryResult<void> carries only the error.
template <class T>
using RegistryResult = platform::Result<T, RegistryError>;

}  // namespace vl::gateway::registry
