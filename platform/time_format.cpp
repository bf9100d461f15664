/*
 * Formats system_clock time points as RFC 3339 UTC text and parses RFC 3339 text back. The parser
 * reads date and time at fixed positions, then a fraction of any length, then a required Z or
 * ±hh:mm offset. It range-checks the fields and builds the result in whole seconds before adding
 * the fraction, and each refusal carries a reason string; parse_rfc3339 keeps only success or
 * failure.
 */
#include "platform/time_format.h"

#include <date/date.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vl::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `n` decimal digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
    // A read past the end yields -1, so a short input fails here instead of indexing out of
    // bounds.
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Err<std::string> refuse(const char* reason) { return Err(std::string(reason)); }

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point tp, int fraction_digits) {
    fraction_digits = std::clamp(fraction_digits, 0, 9);
    // Split into whole seconds and a non-negative remainder by hand: mixing seconds or days with
    // nanoseconds near the ends of the clock's range would overflow.
    const std::int64_t ns = std::chrono::time_point_cast<nanoseconds>(tp).time_since_epoch().count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t sub = ns % 1'000'000'000;
    // Division truncates toward zero: ns = -1 gives secs 0 and sub -1, corrected to secs -1 and
    // sub 999999999, which is 23:59:59.999999999 on the day before the epoch.
    if (sub < 0) {
        sub += 1'000'000'000;
        secs -= 1;
    }
    // The clock's range (1677 to 2262) always has four-digit years. Digits are written by hand: the storage
    // stage formats a timestamp per row, and date's stream formatting cost more than the rest of the row.
    const date::sys_seconds whole{seconds(secs)};
    const auto day = date::floor<date::days>(whole);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss time{whole - day};
    // The template already holds every separator, and put only overwrites digit positions.
    char buf[32] = "0000-00-00T00:00:00.";
    const auto put = [&buf](std::size_t at, std::size_t width, std::uint32_t value) {
        // Writes digits right to left, so values shorter than width are zero-padded.
        for (std::size_t i = width; i-- > 0; value /= 10) buf[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, static_cast<std::uint32_t>(static_cast<int>(ymd.year())));
    put(5, 2, static_cast<unsigned>(ymd.month()));
    put(8, 2, static_cast<unsigned>(ymd.day()));
    put(11, 2, static_cast<std::uint32_t>(time.hours().count()));
    put(14, 2, static_cast<std::uint32_t>(time.minutes().count()));
    put(17, 2, static_cast<std::uint32_t>(time.seconds().count()));
    std::size_t size = 19;
    if (fraction_digits > 0) {
        // All nine digits are written and size cuts them, so the fraction is truncated, not
        // rounded: sub 123456789 with 3 digits gives ".123".
        put(20, 9, static_cast<std::uint32_t>(sub));
        size = 20 + static_cast<std::size_t>(fraction_digits);
    }
    // Without a fraction, 'Z' replaces the '.' at index 19.
    buf[size++] = 'Z';
    return std::string(buf, size);
}

Result<std::chrono::system_clock::time_point, std::string> parse_rfc3339_reason(std::string_view s,
                                                                                Rfc3339Options options) {
    constexpr const char* kInvalid = "input contains invalid characters";
    constexpr const char* kShort = "premature end of input";
    constexpr const char* kOutOfRange = "input is out of range";

    const int year = digits(s, 0, 4);
    if (year < 0 || !at(s, 4, '-')) return refuse(kInvalid);
    const int month = digits(s, 5, 2);
    if (month < 0 || !at(s, 7, '-')) return refuse(kInvalid);
    const int mday = digits(s, 8, 2);
    if (mday < 0) return refuse(kInvalid);
    // A bare date such as "2024-01-01" is reported as premature end, not as invalid.
    if (s.size() <= 10) return refuse(kShort);
    if (s[10] != 'T' && s[10] != 't' && !(options.blank_separator && s[10] == ' ')) return refuse(kInvalid);
    const int hour = digits(s, 11, 2);
    const int minute = digits(s, 14, 2);
    const int second = digits(s, 17, 2);
    if (hour < 0 || minute < 0 || second < 0 || !at(s, 13, ':') || !at(s, 16, ':')) {
        // If input ends before the seconds, the failure is a premature end; otherwise it is a bad
        // character.
        return refuse(s.size() < 19 ? kShort : kInvalid);
    }

    std::size_t pos = 19;
    std::int64_t frac_ns = 0;
    if (at(s, pos, '.')) {
        ++pos;
        const std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        // After nine digits, scale has reached 0, so further digits are accepted but add nothing:
        // ".1234567891" gives 123456789 ns.
        while (pos < s.size() && is_digit(s[pos])) {
            frac_ns += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A dot with no digits after it is refused.
        if (pos == start) return refuse(kInvalid);
    }

    std::int64_t offset_seconds = 0;
    // The offset or Z is required; a time with nothing after it is refused as short.
    if (pos >= s.size()) return refuse(kShort);
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const bool negative = s[pos] == '-';
        const int oh = digits(s, pos + 1, 2);
        const int om = digits(s, pos + 4, 2);
        if (oh < 0 || om < 0 || !at(s, pos + 3, ':')) return refuse(kInvalid);
        if (oh > 23 || om > 59) return refuse(kOutOfRange);
        // "-05:30" gives -19800 here; it is subtracted later, so 10:00-05:30 becomes 15:30 UTC.
        offset_seconds = (oh * 3600 + om * 60) * (negative ? -1 : 1);
        pos += 6;
    } else {
        return refuse(kInvalid);
    }
    if (pos != s.size()) return refuse("trailing input");

    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(mday)}};
    // ok() rejects days past the month's end, including 29 February outside leap years; an allowed
    // second 60 simply adds 60 seconds, landing on the next minute's :00.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > (options.leap_second ? 60 : 59)) return refuse(kOutOfRange);

    // Work in seconds first: years 0000..9999 do not all fit in a nanosecond system clock.
    const std::int64_t days_since_epoch = date::sys_days{ymd}.time_since_epoch().count();
    const std::int64_t secs = days_since_epoch * 86400 + hour * 3600LL + minute * 60LL + second - offset_seconds;
    using Rep = std::chrono::system_clock::duration::rep;
    constexpr auto per_second = std::chrono::system_clock::duration(seconds(1)).count();
    // The one-second margin at each end leaves room for the fraction added below without
    // overflowing the clock's count.
    constexpr std::int64_t max_secs = std::numeric_limits<Rep>::max() / per_second - 1;
    constexpr std::int64_t min_secs = std::numeric_limits<Rep>::min() / per_second + 1;
    if (secs > max_secs || secs < min_secs) return refuse("timestamp out of range");

    const auto since_epoch =
        seconds(secs) + std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(frac_ns));
    return std::chrono::system_clock::time_point(since_epoch);
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    auto parsed = parse_rfc3339_reason(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace vl::platform
