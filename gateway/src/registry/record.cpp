/*
 * Builds the debug text of suspend reasons and statuses, with a status's text wrapping its
 * reason's and a ParentSuspended reason showing its parent id through id_debug_string, and maps
 * enforcement modes to and from the words used in storage rows.
 */
#include "gateway/src/registry/record.h"

namespace vl::gateway::registry {

std::string id_debug_string(const platform::Uuid& id) {
    std::string out = "[";
    const auto& bytes = id.bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes before every byte but the first, so bytes 7 then 255 give "[7, 255]".
        if (i != 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    out += ']';
    return out;
}

std::string debug_string(const SuspendReason& reason) {
    switch (reason.kind) {
        case SuspendReason::Kind::BudgetExceeded: return "BudgetExceeded";
        case SuspendReason::Kind::Manual: return "Manual";
        case SuspendReason::Kind::ParentDeregistered: return "ParentDeregistered";
        case SuspendReason::Kind::ParentSuspended:
            return "ParentSuspended { parent_zezuz_id: " + id_debug_string(reason.parent_zezuz_id) + " }";
    }
    // Reached only when kind holds no listed enumerator.
    return "Manual";
}

std::string debug_string(const ZezuzStatus& status) {
    switch (status.kind) {
        case ZezuzStatus::Kind::Active: return "Active";
        case ZezuzStatus::Kind::Deregistered: return "Deregistered";
        case ZezuzStatus::Kind::Suspended: return "Suspended(" + debug_string(status.reason) + ")";
    }
    return "Active";
}

std::string_view to_string(EnforcementMode mode) {
    switch (mode) {
        case EnforcementMode::Enforce: return "enforce";
        case EnforcementMode::Observe: return "observe";
        case EnforcementMode::Disabled: return "disabled";
    }
    // A mode outside the three enumerators is written as "enforce".
    return "enforce";
}

std::optional<EnforcementMode> parse_enforcement_mode(std::string_view text) {
    if (text == "enforce") return EnforcementMode::Enforce;
    if (text == "observe") return EnforcementMode::Observe;
    if (text == "disabled") return EnforcementMode::Disabled;
    // Matching is exact, so "Enforce" also yields nullopt.
    return std::nullopt;
}

}  // namespace vl::gateway::registry
