#pragma once
// RFC 3339 timestamps in UTC. The calendar arithmetic and the date and time text are date/tz's;
// the scanning here only adds what date::parse cannot say: why a text was refused.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vl::platform {

/// "2026-12-14T05:39:10.123Z": UTC, with `fraction_digits` digits of the second (0, 3, 6 or 9 are
/// the usual choices; any value is clamped to 0..9 and the fraction is truncated, never rounded,
/// so a formatted time never lies in the future of the real one).
std::string format_rfc3339(std::chrono::system_clock::time_point tp, int fraction_digits = 3);

/// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" (also lower-case 't'/'z').
/// The fraction may have any number of digits; digits past nanoseconds are ignored.
/// A leap second (":60") is read as the first instant of the next minute.
/// nullopt for anything else, for impossible dates (2025-02-29) and for instants that the
/// system clock cannot represent.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

/// The forms parse_rfc3339_reason accepts beyond the strict ones.
struct Rfc3339Options {
    /// A blank between date and time, as well as 'T' or 't'.
    bool blank_separator = false;
    /// ":60" as the first instant of the next minute; otherwise out of range.
    bool leap_second = true;
};

/// As parse_rfc3339, saying why a text is refused: "premature end of input", "input contains
/// invalid characters", "input is out of range" (a field or the date), "trailing input", or
/// "timestamp out of range" (not representable by the system clock).
Result<std::chrono::system_clock::time_point, std::string> parse_rfc3339_reason(std::string_view text,
                                                                                Rfc3339Options options = {});

}  // namespace vl::platform
