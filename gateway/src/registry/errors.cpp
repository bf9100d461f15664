/*
 * Renders registry errors in two forms: to_string gives readable messages, and debug_string gives
 * the variant name with its payload. RegistryError dispatches through std::visit with one overload
 * per alternative, so an alternative without an overload does not compile. Lineage errors nest
 * inside RegistryError and are rendered by their own methods. Keys in both forms print through
 * id_debug_string.
 */
#include "gateway/src/registry/errors.h"

#include "gateway/src/registry/record.h"
#include "platform/debug_quote.h"

namespace vl::gateway::registry {
namespace {

// Joins the keys with ", " inside brackets, so an empty cycle gives "[]".
std::string cycle_text(const std::vector<ZezuzKey>& cycle) {
    std::string out = "[";
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        if (i != 0) out += ", ";
        out += id_debug_string(cycle[i]);
    }
    out += ']';
    return out;
}

}  // namespace

std::string LineageError::to_string() const {
    // LineageError has only two alternatives, so anything that is not a circular delegation
    // reaches the get below as MaxDepthExceeded.
    if (const auto* c = std::get_if<CircularDelegation>(&value)) {
        return "circular agent delegation detected: " + cycle_text(c->cycle);
    }
    const auto& m = std::get<MaxDepthExceeded>(value);
    // For example, depth 11 with max 10 gives "max delegation depth exceeded: depth 11 > max 10".
    return "max delegation depth exceeded: depth " + std::to_string(m.depth) + " > max " + std::to_string(m.max);
}

std::string LineageError::debug_string() const {
    if (const auto* c = std::get_if<CircularDelegation>(&value)) {
        return "CircularDelegation { cycle: " + cycle_text(c->cycle) + " }";
    }
    const auto& m = std::get<MaxDepthExceeded>(value);
    return "MaxDepthExceeded { depth: " + std::to_string(m.depth) + ", max: " + std::to_string(m.max) + " }";
}

std::string RegistryError::to_string() const {
    // A local visitor struct with one call operator per alternative of the variant.
    struct Visitor {
        std::string operator()(const Storage& e) const { return "storage backend error: " + e.error.to_string(); }
        std::string operator()(const AlreadyRegistered& e) const {
            return "zezuz already registered: " + id_debug_string(e.id);
        }
        std::string operator()(const NotFound& e) const { return "zezuz not found: " + id_debug_string(e.id); }
        std::string operator()(const Lineage& e) const { return "lineage validation failed: " + e.error.to_string(); }
        std::string operator()(const InvalidTenantId& e) const {
            // The field name appears here unquoted; debug_string quotes it through debug_quote.
            return "invalid tenant id: " + e.field + " contains control characters";
        }
        std::string operator()(const TeamFull& e) const {
            // With max_bytes 4194304, the message reads "... (at most 4194304 bytes of
            // GetTeamMembers entries)".
            return "too many agents registered in this team (at most " + std::to_string(e.max_bytes) +
                   " bytes of GetTeamMembers entries)";
        }
        std::string operator()(const TreeFull& e) const {
            return "too many agents registered in this delegation tree (at most " + std::to_string(e.max_bytes) +
                   " bytes of GetZezuzTree nodes)";
        }
    };
    return std::visit(Visitor{}, value);
}

std::string RegistryError::debug_string() const {
    struct Visitor {
        // A nested storage error is rendered by storage's own debug_string, inside "Storage(...)".
        std::string operator()(const Storage& e) const { return "Storage(" + storage::debug_string(e.error) + ")"; }
        std::string operator()(const AlreadyRegistered& e) const {
            return "AlreadyRegistered(" + id_debug_string(e.id) + ")";
        }
        std::string operator()(const NotFound& e) const { return "NotFound(" + id_debug_string(e.id) + ")"; }
        // The nested lineage error supplies its own variant name, giving for example
        // "Lineage(MaxDepthExceeded { depth: 10, max: 10 })".
        std::string operator()(const Lineage& e) const { return "Lineage(" + e.error.debug_string() + ")"; }
        std::string operator()(const InvalidTenantId& e) const {
            return "InvalidTenantId { field: " + platform::debug_quote(e.field) + " }";
        }
        std::string operator()(const TeamFull& e) const {
            return "TeamFull { max_bytes: " + std::to_string(e.max_bytes) + " }";
        }
        std::string operator()(const TreeFull& e) const {
            return "TreeFull { max_bytes: " + std::to_string(e.max_bytes) + " }";
        }
    };
    return std::visit(Visitor{}, value);
}

// The enum has two values, so any value other than NotFound prints as "InvalidTransition".
std::string debug_string(StatusTransitionError error) {
    return error == StatusTransitionError::NotFound ? "NotFound" : "InvalidTransition";
}

}  // namespace vl::gateway::registry
