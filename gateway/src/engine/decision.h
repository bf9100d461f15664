#pragma once
// The engine's decision for one action, the result handed out of the engine,
// and the fold of a document cascade into one decision.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/action.h"
#include "gateway/src/engine/context.h"
#include "gateway/src/policy/context.h"
#include "gateway/src/policy/document.h"
#include "gateway/src/policy/scope.h"

namespace vl::gateway::engine::decision {

/// The decision inside the engine: it keeps the approval reason and the deciding scope.
struct PolicyDecision {
    struct Allow {
        bool operator==(const Allow&) const = default;
    };
    struct RequiresApproval {
        std::string reason;
        std::uint32_t timeout_secs = 0;  ///< the deciding document's approval_timeout_secs
        bool operator==(const RequiresApproval&) const = default;
    };
    struct Deny {
        std::string reason;
        policy::PolicyScope scope;  ///< scope of the denying document
        bool operator==(const Deny&) const = default;
    };
    std::variant<Allow, RequiresApproval, Deny> value{Allow{}};

    static PolicyDecision allow() { return {Allow{}}; }
    static PolicyDecision requires_approval(std::string reason, std::uint32_t timeout_secs) {
        return {RequiresApproval{std::move(reason), timeout_secs}};
    }
    static PolicyDecision deny(std::string reason, policy::PolicyScope scope) {
        return {Deny{std::move(reason), std::move(scope)}};
    }
    bool is_allow() const { return std::holds_alternative<Allow>(value); }
    bool is_deny() const { return std::holds_alternative<Deny>(value); }
    bool is_approval() const { return std::holds_alternative<RequiresApproval>(value); }

    bool operator==(const PolicyDecision&) const = default;
};

/// The decision as it leaves the engine: no approval reason, no scope.
struct PolicyResult {
    struct Allow {
        bool operator==(const Allow&) const = default;
    };
    struct Deny {
        std::string reason;
        bool operator==(const Deny&) const = default;
    };
    struct RequiresApproval {
        std::uint32_t timeout_secs = 0;
        bool operator==(const RequiresApproval&) const = default;
    };
    std::variant<Allow, Deny, RequiresApproval> value{Allow{}};

    static PolicyResult allow() { return {Allow{}}; }
    static PolicyResult deny(std::string reason) { return {Deny{std::move(reason)}}; }
    static PolicyResult requires_approval(std::uint32_t timeout_secs) { return {RequiresApproval{timeout_secs}}; }
    bool is_allow() const { return std::holds_alternative<Allow>(value); }
    bool is_deny() const { return std::holds_alternative<Deny>(value); }
    bool is_approval() const { return std::holds_alternative<RequiresApproval>(value); }
    /// The denial reason, or empty for the other variants.
    const std::string& deny_reason() const;

    bool operator==(const PolicyResult&) const = default;
};

/// Allow → Allow; Deny → Deny (scope dropped); RequiresApproval → its time-out (reason dropped).
PolicyResult into_policy_result(PolicyDecision decision);

/// Fixed texts of the merge.
inline constexpr std::string_view kNoPolicyReason = "no policy \xE2\x80\x94 fail-closed";
inline constexpr std::string_view kCrossTeamApprovalReason = "approval required: cross-team channel policy";
/// "approval required for tool '<name>'".
std::string tool_approval_reason(std::string_view tool_name);

/// Runs the network, tool, capability and approval rules of each document,
/// broadest first, and folds them: the first Deny wins at once; otherwise the
/// last document whose approval condition holds decides RequiresApproval;
/// otherwise Allow. An empty list denies ("no policy — fail-closed", Global).
/// Only `context.governance_level` is read.
PolicyDecision merge_decisions(std::span<const policy::PolicyDocument* const> documents, const ZezuzContext& context,
                               const core::GovernanceAction& action, const policy::PolicyContext* policy_context);

}  // namespace vl::gateway::engine::decision
