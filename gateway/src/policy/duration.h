#pragma once
// Human-readable duration literals: one or more number-and-unit pairs such as
// "5s", "30m", "1h", "1h30m" or "2 days 4h". Numbers are unsigned integers;
// units run from nanoseconds to years (a month is 30.44 days, a year 365.25).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vl::gateway::policy {

struct ParsedDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  ///< below 1'000'000'000
    bool is_zero() const { return secs == 0 && nanos == 0; }
    bool operator==(const ParsedDuration&) const = default;
};

/// The duration, or the reader's error text ("unknown time unit \"x\", ...").
std::variant<ParsedDuration, std::string> parse_duration(std::string_view text);

}  // namespace vl::gateway::policy
