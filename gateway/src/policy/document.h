#pragma once
// The typed, validated policy document. Built only by PolicyValidator::from_yaml
// and immutable afterwards; the engine shares it by reference-counted pointer.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/capability.h"
#include "gateway/src/policy/expr.h"
#include "gateway/src/policy/scope.h"

namespace vl::gateway::policy {

/// How a payload with a detected credential is treated.
enum class CredentialAction : std::uint8_t { Block, RedactOnly, AlertOnly, AlertAndRedact };
/// What happens when a budget is exceeded.
enum class ExceedAction : std::uint8_t { Deny, Suspend };

/// A setting that parses but has no effect.
struct ValidationWarning {
    std::string path;
    std::string message;
    bool operator==(const ValidationWarning&) const = default;
};

struct DocumentMetadata {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> description;
};

struct NetworkPolicy {
    std::vector<std::string> allowlist;  ///< host patterns, document order
};

/// Daily window of allowed activity; start < end, both "HH:MM", timezone an IANA name.
struct ActiveHours {
    std::string start;
    std::string end;
    std::string timezone;
};

struct SchedulePolicy {
    std::optional<ActiveHours> active_hours;
};

/// Limits are finite, greater than zero and at most the largest value of the
/// 96-bit decimal money type (79228162514264337593543950335).
struct BudgetPolicy {
    std::optional<double> daily_limit_usd;
    std::optional<double> monthly_limit_usd;
    std::optional<double> org_daily_limit_usd;
    std::optional<double> org_monthly_limit_usd;
    std::optional<std::string> timezone;
    ExceedAction action_on_exceed = ExceedAction::Deny;
    std::optional<std::chrono::nanoseconds> window;  ///< positive when present
};

struct DataPolicy {
    std::vector<std::string> sensitive_patterns;  ///< document order
    /// The same patterns compiled once at load (RE2, linear-time matching), in order.
    std::vector<std::shared_ptr<const re2::RE2>> compiled_patterns;
    CredentialAction credential_action = CredentialAction::RedactOnly;
};

struct ToolPolicy {
    bool allow = false;  ///< a tools entry without `allow: true` denies its tool
    std::optional<std::uint32_t> limit_per_hour;
    std::optional<std::string> requires_approval_if;  ///< as written
    /// `requires_approval_if` compiled at load; present exactly when the text is.
    std::optional<CompiledExpression> approval_condition;
};

struct ApprovalPolicy {
    std::optional<std::uint32_t> timeout_seconds;
    std::optional<std::string> escalation_role;
};

inline constexpr std::uint32_t kDefaultApprovalTimeoutSecs = 300;

struct PolicyDocument {
    std::optional<std::string> version;
    PolicyScope scope;                         ///< Global when absent
    std::optional<DocumentMetadata> metadata;  ///< envelope only
    std::optional<NetworkPolicy> network;
    std::optional<SchedulePolicy> schedule;
    std::optional<BudgetPolicy> budget;
    std::optional<DataPolicy> data;
    std::map<std::string, ToolPolicy> tools;
    std::optional<core::CapabilitySet> capabilities;
    std::uint32_t approval_timeout_secs = kDefaultApprovalTimeoutSecs;
    std::optional<ApprovalPolicy> approval;
    std::vector<ValidationWarning> warnings;  ///< in the order found
};

}  // namespace vl::gateway::policy
