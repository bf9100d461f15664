#pragma once
// The only way policy text enters the system: YAML text → validated
// PolicyDocument, or the complete list of problems found. Fails closed: a key
// outside the schema, a top-level rule list or any invalid value refuses the
// whole document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/strict_yaml.h"
#include "gateway/src/policy/document.h"

namespace vl::gateway::policy {

/// One problem, in the order found.
struct ValidationError {
    /// Dotted path with zero-based list indexes ("budget.window",
    /// "network.allowlist[1]", "tools.shell.requires_approval_if"), or
    /// "(document)" for a text that is not a readable document.
    std::string path;
    std::string message;
    /// One-based line, set only for "(document)" errors whose reader error has a position.
    std::optional<std::uint32_t> line;
    /// Position of the offending YAML node (key or value), when known; for every kind of error.
    std::optional<core::yaml::Location> location;

    bool operator==(const ValidationError&) const = default;
};

using ValidationResult = std::variant<PolicyDocument, std::vector<ValidationError>>;

class PolicyValidator {
public:
    /// A pure function of the text: reads no files (beyond the time-zone
    /// database, once per process), keeps no state, safe on any thread.
    /// Approval expressions are compiled into the document; sensitive patterns
    /// are compiled with RE2 and kept with their texts.
    static ValidationResult from_yaml(std::string_view text);
};

/// "HH:MM" with hours 00-23 and minutes 00-59.
bool is_valid_hhmm(std::string_view text);

/// Amounts at or above 2^96 do not fit the 96-bit mantissa of the decimal money
/// type, whose largest value is 79228162514264337593543950335.
inline constexpr double kMoneyAmountBound = 79228162514264337593543950336.0;
/// Smallest positive amount the money type holds (scale 28).
inline constexpr double kMinMoneyAmount = 1e-28;

}  // namespace vl::gateway::policy
