/*
 * Writes and reads the store's timestamp text through the platform RFC 3339 helpers.
 */
#include "gateway/src/storage/timestamp_text.h"

#include "platform/time_format.h"

namespace vl::gateway::storage {

std::string format_timestamp_text(Timestamp ts) {
    const auto frac = (ts - std::chrono::floor<std::chrono::seconds>(ts)).count();  // nanoseconds
    // The fewest digits that keep the fraction exact, for example 250,000,000 ns gives 3 digits
    // and 1,500 ns gives 6.
    const int digits = frac == 0 ? 0 : frac % 1000000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
    std::string out = platform::format_rfc3339(ts, digits);
    out.pop_back();  // the 'Z'
    out += "+00:00";
    return out;
}

std::variant<Timestamp, std::string> parse_timestamp_text(std::string_view s) {
    // A blank may stand for "T", and a ":60" second is rejected.
    auto parsed = platform::parse_rfc3339_reason(s, {.blank_separator = true, .leap_second = false});
    if (!parsed) return std::move(parsed).error();
    return Timestamp{*parsed};
}

}  // namespace vl::gateway::storage
