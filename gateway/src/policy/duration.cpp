/*
 * Parses a duration written as number-unit pairs, such as "1h 30min" or "250ms", into whole
 * seconds plus nanoseconds below one second. It refuses empty text, a missing or unknown unit, and
 * any total that overflows 64-bit seconds.
 */
#include "gateway/src/policy/duration.h"

#include <array>

namespace vl::gateway::policy {

namespace {

// In each entry exactly one of secs and nanos is non-zero, and parse_duration branches on which
// one.
struct Unit {
    std::string_view name;
    std::uint64_t secs;   ///< seconds per unit (for units of a second or more)
    std::uint64_t nanos;  ///< nanoseconds per unit (for sub-second units)
};

// Matching is exact and case-sensitive, so "M" is months while "m" is minutes.
constexpr std::array<Unit, 37> kUnits{{
    {"nanos", 0, 1},        {"nsec", 0, 1},        {"ns", 0, 1},
    {"micros", 0, 1000},    {"usec", 0, 1000},     {"us", 0, 1000},
    {"millis", 0, 1000000}, {"msec", 0, 1000000},  {"ms", 0, 1000000},
    {"seconds", 1, 0},      {"second", 1, 0},      {"secs", 1, 0},
    {"sec", 1, 0},          {"s", 1, 0},           {"minutes", 60, 0},
    {"minute", 60, 0},      {"mins", 60, 0},       {"min", 60, 0},
    {"m", 60, 0},           {"hours", 3600, 0},    {"hour", 3600, 0},
    {"hrs", 3600, 0},       {"hr", 3600, 0},       {"h", 3600, 0},
    {"days", 86400, 0},     {"day", 86400, 0},     {"d", 86400, 0},
    {"weeks", 604800, 0},   {"week", 604800, 0},   {"w", 604800, 0},
    {"months", 2630016, 0}, {"month", 2630016, 0}, {"M", 2630016, 0},
    {"years", 31557600, 0}, {"year", 31557600, 0}, {"y", 31557600, 0},
    {"nsecs", 0, 1},
}};

constexpr std::string_view kTooLarge = "number is too large";

// Only ASCII white space is recognised.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const Unit* find_unit(std::string_view name) {
    for (const Unit& u : kUnits) {
        if (u.name == name) return &u;
    }
    return nullptr;
}

// Both helpers return false on overflow; the wrapped value may be left in the output, but every
// caller then returns the error.
bool add_checked(std::uint64_t& acc, std::uint64_t v) { return !__builtin_add_overflow(acc, v, &acc); }
bool mul_checked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

std::variant<ParsedDuration, std::string> parse_duration(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && is_space(text[i])) ++i;
    // Text made only of white space counts as empty.
    if (i == n) return std::string("value was empty");

    std::uint64_t secs = 0;
    std::uint64_t nanos = 0;  // kept below 1e9 after each pair
    while (i < n) {
        // Positions are 1-based: "x" fails at position 1 and "5s,3m" fails at position 3.
        if (!is_digit(text[i])) return "expected number at position " + std::to_string(i + 1);
        const std::size_t num_start = i;
        std::uint64_t number = 0;
        while (i < n && is_digit(text[i])) {
            if (!mul_checked(number, 10, number) || !add_checked(number, static_cast<std::uint64_t>(text[i] - '0'))) {
                return std::string(kTooLarge);
            }
            ++i;
        }
        const std::string_view digits = text.substr(num_start, i - num_start);
        while (i < n && is_space(text[i])) ++i;
        const std::size_t unit_start = i;
        while (i < n && is_alpha(text[i])) ++i;
        const std::string_view unit_text = text.substr(unit_start, i - unit_start);
        if (unit_text.empty()) {
            // For "10" the message reads "time unit needed, for example 10sec or 10ms".
            return "time unit needed, for example " + std::string(digits) + "sec or " + std::string(digits) + "ms";
        }
        const Unit* unit = find_unit(unit_text);
        if (unit == nullptr) {
            return "unknown time unit \"" + std::string(unit_text) +
                   "\", supported units: ns, us, ms, sec, min, hours, days, weeks, months, years (and few variations)";
        }
        if (unit->secs != 0) {
            std::uint64_t add = 0;
            if (!mul_checked(number, unit->secs, add) || !add_checked(secs, add)) return std::string(kTooLarge);
        } else {
            std::uint64_t add_nanos = 0;
            if (!mul_checked(number, unit->nanos, add_nanos)) return std::string(kTooLarge);
            // Whole seconds of a sub-second unit move into secs, and the rest goes to nanos. For
            // example, 1500ms is 1,500,000,000 ns, which adds 1 second and 500,000,000 ns.
            if (!add_checked(secs, add_nanos / 1000000000ULL)) return std::string(kTooLarge);
            nanos += add_nanos % 1000000000ULL;
            // Both addends are below one billion, so a single carry is enough: two 1500ms pairs
            // reach exactly 1e9 ns and become one more second.
            if (nanos >= 1000000000ULL) {
                nanos -= 1000000000ULL;
                if (!add_checked(secs, 1)) return std::string(kTooLarge);
            }
        }
        while (i < n && is_space(text[i])) ++i;
    }
    // nanos is below one billion here, so it fits in 32 bits.
    return ParsedDuration{secs, static_cast<std::uint32_t>(nanos)};
}

}  // namespace vl::gateway::policy
