#pragma once
// The tolerant reader's view of a policy document. Every member is optional
// (absent when its key is missing or its value is a YAML null); every key a
// section does not define is kept in that section's `unknown_keys` with its
// location, for the validator to refuse. No defaults are applied here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/strict_yaml.h"
#include "gateway/src/policy/scope.h"

namespace vl::gateway::policy::raw {

using Location = core::yaml::Location;

/// A value with the position of the YAML node it was read from.
template <class T>
struct Located {
    T value;
    Location where;
};

/// A key a section does not define: its value tree and the key's position.
struct UnknownKey {
    core::yaml::Value value;
    Location where;
};
using UnknownKeys = std::unordered_map<std::string, UnknownKey>;
using TextList = std::vector<Located<std::string>>;

struct RawNetworkPolicy {
    std::optional<TextList> allowlist;
    UnknownKeys unknown_keys;
};

struct RawActiveHours {
    std::optional<Located<std::string>> start;
    std::optional<Located<std::string>> end;
    std::optional<Located<std::string>> timezone;
    UnknownKeys unknown_keys;
    Location where;
};

struct RawSchedulePolicy {
    std::optional<RawActiveHours> active_hours;
    UnknownKeys unknown_keys;
};

struct RawBudgetPolicy {
    std::optional<Located<double>> daily_limit_usd;
    std::optional<Located<double>> monthly_limit_usd;
    std::optional<Located<double>> org_daily_limit_usd;
    std::optional<Located<double>> org_monthly_limit_usd;
    std::optional<Located<std::string>> timezone;
    std::optional<Located<std::string>> action_on_exceed;
    std::optional<Located<std::string>> window;
    UnknownKeys unknown_keys;
};

struct RawDataPolicy {
    std::optional<TextList> sensitive_patterns;
    std::optional<Located<std::string>> credential_action;
    UnknownKeys unknown_keys;
};

struct RawToolPolicy {
    std::optional<Located<bool>> allow;
    std::optional<Located<std::uint32_t>> limit_per_hour;
    std::optional<Located<std::string>> requires_approval_if;
    UnknownKeys unknown_keys;
};

struct RawCapabilitySet {
    std::optional<TextList> allow;
    std::optional<TextList> deny;
    UnknownKeys unknown_keys;
};

struct RawApprovalPolicy {
    std::optional<Located<std::uint32_t>> timeout_seconds;
    std::optional<Located<std::string>> escalation_role;
    UnknownKeys unknown_keys;
};

/// The body of a policy: the whole bare text, or an envelope's `spec`.
struct RawPolicyDocument {
    std::optional<Located<std::string>> version;
    std::optional<Located<PolicyScope>> scope;
    std::optional<RawNetworkPolicy> network;
    std::optional<RawSchedulePolicy> schedule;
    std::optional<RawBudgetPolicy> budget;
    std::optional<RawDataPolicy> data;
    std::optional<std::map<std::string, RawToolPolicy>> tools;
    std::optional<RawCapabilitySet> capabilities;
    std::optional<Located<std::uint32_t>> approval_timeout_secs;
    std::optional<RawApprovalPolicy> approval;
    UnknownKeys unknown_keys;
};

/// The envelope's `metadata`; other keys are skipped.
struct RawMetadata {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> description;
};

/// `apiVersion`, `kind`, `metadata`, `spec`; other top-level keys are skipped,
/// except that a policy section written there is noted (nothing reads it
/// beside `spec`, so the validator refuses the document).
struct GovernancePolicyEnvelope {
    std::optional<std::string> api_version;
    std::optional<std::string> kind;
    std::optional<RawMetadata> metadata;
    std::optional<core::yaml::Value> spec;  ///< absent when missing or null
    /// The top-level keys that name a section of the body (`tools`, `budget`,
    /// `scope`, ..., and the rule list `rules`), in text order. `version` is not
    /// one: beside `spec` it is taken as the envelope's own and skipped.
    std::vector<Located<std::string>> sections_beside_spec;
};

/// The first problem a read met: message (with the key path) and position.
struct ReaderError {
    std::string message;
    Location where;
    /// "tools.x.allow: invalid type: string \"yes\", expected a boolean at line 4, column 12".
    std::string to_string() const;
};

template <class T>
using ReadResult = std::variant<T, ReaderError>;

/// Parses YAML text under the strict dialect (bounded alias expansion, one
/// document at most). An empty or comments-only text gives nullopt.
ReadResult<std::optional<core::yaml::Value>> parse_text(std::string_view text);

/// Reads the envelope form from a parsed text.
ReadResult<GovernancePolicyEnvelope> read_envelope(const std::optional<core::yaml::Value>& document);
/// Reads a bare document (the tolerant scalar forms) from a parsed text.
ReadResult<RawPolicyDocument> read_body(const std::optional<core::yaml::Value>& document);
/// Reads an envelope's `spec` (strict scalar forms: texts must be YAML strings).
ReadResult<RawPolicyDocument> read_body_from_tree(const core::yaml::Value& spec);

/// Text conveniences (parse, then read).
ReadResult<GovernancePolicyEnvelope> read_envelope(std::string_view text);
ReadResult<RawPolicyDocument> read_body(std::string_view text);

}  // namespace vl::gateway::policy::raw
