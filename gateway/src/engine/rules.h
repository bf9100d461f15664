#pragma once
// The per-document policy rules: active hours, network allow-list,
// capabilities, tools entries and approval conditions. Pure functions of their
// arguments and the time passed in.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/action.h"
#include "core/capability.h"
#include "gateway/src/policy/context.h"
#include "gateway/src/policy/document.h"
#include "gateway/src/policy/scope.h"

namespace date {
class time_zone;
}

namespace vl::gateway::engine {

inline constexpr std::string_view kOutsideActiveHours = "outside active hours";
inline constexpr std::string_view kInvalidScheduleTimezone = "invalid schedule timezone: ";
inline constexpr std::string_view kHostNotAllowed = "host not in network allowlist";
inline constexpr std::string_view kCapabilityDenied = "capability denied by policy";
inline constexpr std::string_view kCapabilityNotAllowed = "capability not in allow list";
inline constexpr std::string_view kToolDenied = "tool denied by policy";

/// A rule's denial with the scope of the document that denied.
struct RuleDenial {
    std::string reason;
    policy::PolicyScope scope;
    bool operator==(const RuleDenial&) const = default;
};

/// The IANA zone named exactly `name` (case-sensitive), or null.
const date::time_zone* resolve_iana_zone(std::string_view name);

/// Local time of day in `zone` at `now`, "HH:MM".
std::string local_clock_text(const date::time_zone& zone, std::chrono::system_clock::time_point now);

/// The window rule of one `active_hours`: start inclusive, end exclusive, compared
/// as "HH:MM" texts. `zone` is the resolved zone of `hours.timezone`, or null when
/// it is not an IANA name (which denies with "invalid schedule timezone: <text>").
std::optional<std::string> active_hours_denial(const policy::ActiveHours& hours, const date::time_zone* zone,
                                               std::chrono::system_clock::time_point now);

/// The first denial of the documents' active hours, in list order.
std::optional<RuleDenial> check_active_hours(std::span<const policy::PolicyDocument* const> documents,
                                             std::chrono::system_clock::time_point now);

/// The host a URL really contacts. The authority is the text after the scheme
/// and "://" up to the first "/", "?" or "#" (or the end); nothing after it is
/// read, so a path or query the RFC would refuse (a space, "{", raw UTF-8, a bad
/// "%" escape) does not hide the host. The host is that authority without user
/// information and port, percent-decoded (IPv6 literals keep their brackets).
/// nullopt when the text has no scheme and "://", when the authority does not
/// parse whole (a port not all ASCII digits, a second port, a second "@", a
/// character the RFC forbids there), when the host is empty, or when decoding
/// gives a character no host name holds. Linear in the length of the text.
std::optional<std::string> url_host(std::string_view url);

/// Whether the URL's host is allowed. An empty allow-list allows nothing; a URL
/// whose host cannot be found is never allowed.
bool host_allowed_by_network_policy(std::string_view url, std::span<const std::string> allowlist);

/// The capability rule: deny set first (a denied file_write also denies
/// file_delete), then the allow list when one is declared.
std::optional<std::string_view> check_capabilities(const core::CapabilitySet& set,
                                                   const core::GovernanceAction& action);

/// The tools entry for `tool_name`: exact name, else "*", else none.
const policy::ToolPolicy* matching_tool_entry(const policy::PolicyDocument& document, std::string_view tool_name);

/// Whether the entry's `requires_approval_if` holds (absent or empty never does).
bool approval_condition_holds(const policy::ToolPolicy& entry, const core::GovernanceAction& action,
                              std::optional<policy::GovernanceLevel> level, const policy::PolicyContext* context);

/// The network rule of one document for a NetworkCall; other actions pass.
bool network_rule_passes(const policy::PolicyDocument& document, const core::GovernanceAction& action);

}  // namespace vl::gateway::engine
