#include "platform/time_format.h"

#include <date/date.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace vl::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `n` decimal digits at `pos`; nullopt if any is not a digit.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point tp, int fraction_digits) {
    fraction_digits = std::clamp(fraction_digits, 0, 9);
    // Split into whole seconds and a non-negative remainder by hand: mixing seconds or days with
    // nanoseconds near the ends of the clock's range would overflow.
    const std::int64_t ns = std::chrono::time_point_cast<nanoseconds>(tp).time_since_epoch().count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t sub = ns % 1'000'000'000;
    if (sub < 0) {
        sub += 1'000'000'000;
        secs -= 1;
    }
    const date::sys_seconds whole{seconds(secs)};
    const auto day = date::floor<date::days>(whole);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<seconds> tod{whole - day};

    char buf[64];
    int len = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                            static_cast<int>(tod.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(len));
    if (fraction_digits > 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(sub));
        out.push_back('.');
        out.append(frac, static_cast<std::size_t>(fraction_digits));
    }
    out.push_back('Z');
    return out;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    const auto year = digits(s, 0, 4);
    const auto month = digits(s, 5, 2);
    const auto mday = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2);
    const auto minute = digits(s, 14, 2);
    const auto second = digits(s, 17, 2);
    if (!year || !month || !mday || !hour || !minute || !second) return std::nullopt;
    if (!at(s, 4, '-') || !at(s, 7, '-') || !(at(s, 10, 'T') || at(s, 10, 't')) || !at(s, 13, ':') || !at(s, 16, ':')) {
        return std::nullopt;
    }
    const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                   date::day{static_cast<unsigned>(*mday)}};
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t frac_ns = 0;
    if (at(s, pos, '.')) {
        ++pos;
        const std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && is_digit(s[pos])) {
            frac_ns += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }

    std::int64_t offset_seconds = 0;
    if (at(s, pos, 'Z') || at(s, pos, 'z')) {
        ++pos;
    } else if (at(s, pos, '+') || at(s, pos, '-')) {
        const bool negative = s[pos] == '-';
        const auto oh = digits(s, pos + 1, 2);
        const auto om = digits(s, pos + 4, 2);
        if (!oh || !om || !at(s, pos + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
        offset_seconds = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    // Work in seconds first: years 0000..9999 do not all fit in a nanosecond system clock.
    const std::int64_t days_since_epoch = date::sys_days{ymd}.time_since_epoch().count();
    const std::int64_t secs = days_since_epoch * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
    using Rep = std::chrono::system_clock::duration::rep;
    constexpr auto per_second = std::chrono::system_clock::duration(seconds(1)).count();
    constexpr std::int64_t max_secs = std::numeric_limits<Rep>::max() / per_second - 1;
    constexpr std::int64_t min_secs = std::numeric_limits<Rep>::min() / per_second + 1;
    if (secs > max_secs || secs < min_secs) return std::nullopt;

    const auto since_epoch =
        seconds(secs) + std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(frac_ns));
    return std::chrono::system_clock::time_point(since_epoch);
}

}  // namespace vl::platform
