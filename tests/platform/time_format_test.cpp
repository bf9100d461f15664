/*
 * Tests format_rfc3339 and two parsers: parse_rfc3339 returns an optional, while
 * parse_rfc3339_reason takes Rfc3339Options and reports why a text is refused. Cases cover
 * fraction digits, pre-epoch instants, the ends of system_clock's range, calendar and offset
 * checks, leap seconds and round trips. The date library serves as an independent reference for
 * whole seconds.
 */
#include "platform/time_format.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <random>

namespace vl::platform {
namespace {

using namespace std::chrono;

// Builds an instant from Unix seconds plus an optional, possibly negative, nanosecond adjustment,
// so at(0, -1000000) is one millisecond before the epoch.
system_clock::time_point at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(TimeFormat, FormatsWithEachPrecision) {
    struct Case {
        system_clock::time_point tp;
        int digits;
        const char* text;
    };
    // Fractions are cut, not rounded: .123456789 at 3 digits is .123, and .999999999 gives .999. A
    // pre-epoch instant belongs to the earlier second, so -1 ms prints 23:59:59.999. More than 9
    // digits print nine, and negative digits print none. The max and min rows expect the limits of
    // a signed 64-bit nanosecond count.
    const Case cases[] = {
        {at(0), 0, "1970-01-01T00:00:00Z"},
        {at(0), 3, "1970-01-01T00:00:00.000Z"},
        {at(1797226750, 123456789), 0, "2026-12-14T05:39:10Z"},
        {at(1797226750, 123456789), 3, "2026-12-14T05:39:10.123Z"},
        {at(1797226750, 123456789), 6, "2026-12-14T05:39:10.123456Z"},
        {at(1797226750, 123456789), 9, "2026-12-14T05:39:10.123456789Z"},
        {at(1797226750, 999999999), 3, "2026-12-14T05:39:10.999Z"},  // truncated, never rounded up
        {at(1234567890), 0, "2009-02-13T23:31:30Z"},
        {at(951782400), 0, "2000-02-29T00:00:00Z"},
        {at(-1), 0, "1969-12-31T23:59:59Z"},
        {at(0, -1000000), 3, "1969-12-31T23:59:59.999Z"},
        {system_clock::time_point::max(), 9, "2262-04-11T23:47:16.854775807Z"},
        {system_clock::time_point::min(), 9, "1677-09-21T00:12:43.145224192Z"},
        {at(0), 42, "1970-01-01T00:00:00.000000000Z"},  // clamped to nanoseconds
        {at(0), -1, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.tp, c.digits), c.text);
    }
}

TEST(TimeFormat, DigitsAgreeWithDateAcrossTheClockRange) {
    // Whole seconds and every day boundary kind (month ends, leap days, century years) over the clock's range.
    std::mt19937_64 rng(7);
    // The bounds stay one second inside the clock's range, so at(s) can always turn s back into a
    // time_point.
    const std::int64_t lo = duration_cast<seconds>(system_clock::time_point::min().time_since_epoch()).count() + 1;
    const std::int64_t hi = duration_cast<seconds>(system_clock::time_point::max().time_since_epoch()).count() - 1;
    std::uniform_int_distribution<std::int64_t> any_second(lo, hi);
    std::vector<std::int64_t> seconds_list = {0, -1, 86399, 86400, -86400, -86401, 951868800, 4107542400, -2208988800};
    // A fixed seed keeps the 20000 random seconds the same on every run.
    for (int i = 0; i < 20000; ++i) seconds_list.push_back(any_second(rng));
    for (const std::int64_t s : seconds_list) {
        const auto tp = at(s);
        // ASSERT stops at the first mismatch and prints the seconds value that caused it.
        ASSERT_EQ(format_rfc3339(tp, 0), date::format("%FT%TZ", date::sys_seconds{seconds(s)})) << s;
    }
}

TEST(TimeFormat, ParsesUtcAndOffsets) {
    struct Case {
        const char* text;
        system_clock::time_point expected;
    };
    // Offsets are subtracted to reach UTC, so 07:39:10+02:00 and the previous day's 23:09:10-06:30
    // both give 05:39:10Z. Fractions past nine digits are dropped, lower-case t and z are
    // accepted, and second 60 becomes the next minute's second 0.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", at(0)},
        {"2026-12-14T05:39:10.123Z", at(1797226750, 123000000)},
        {"2026-12-14T05:39:10.123456789Z", at(1797226750, 123456789)},
        {"2026-12-14T05:39:10.1234567891234Z", at(1797226750, 123456789)},  // beyond nanoseconds ignored
        {"2026-12-14T05:39:10.5Z", at(1797226750, 500000000)},
        {"2026-12-14t05:39:10z", at(1797226750)},
        {"2026-12-14T07:39:10+02:00", at(1797226750)},
        {"2026-12-13T23:09:10-06:30", at(1797226750)},
        {"2026-12-14T05:39:10+00:00", at(1797226750)},
        {"2026-12-14T05:39:10-00:00", at(1797226750)},
        {"2000-02-29T00:00:00Z", at(951782400)},
        {"1969-12-31T23:59:59.999Z", at(0, -1000000)},
        {"2016-12-31T23:59:60Z", at(1483228800)},  // leap second folds into the next minute
        {"2262-04-11T23:47:15Z", at(9223372035)},  // near the end of the system clock's range
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

TEST(TimeFormat, RefusesMalformedOrImpossible) {
    // Each row breaks one rule: the shape of the text, a field range, the Gregorian calendar (1900
    // is not a leap year while 2000 is), the hh:mm offset form with hours below 24, no surrounding
    // blanks, or a date outside system_clock's range at either end.
    const char* cases[] = {
        "",
        "2026-12-14",
        "2026-12-14T05:39:10",   // no zone
        "2026-12-14 05:39:10Z",  // blank instead of T
        "2026-12-14T05:39Z",
        "2026-13-01T00:00:00Z",
        "2026-00-01T00:00:00Z",
        "2026-12-00T00:00:00Z",
        "2026-12-32T00:00:00Z",
        "2025-02-29T00:00:00Z",  // not a leap year
        "1900-02-29T00:00:00Z",
        "2026-12-14T24:00:00Z",
        "2026-12-14T23:60:00Z",
        "2026-12-14T23:59:61Z",
        "2026-12-14T05:39:10.Z",  // empty fraction
        "2026-12-14T05:39:10,123Z",
        "2026-12-14T05:39:10+0200",
        "2026-12-14T05:39:10+02",
        "2026-12-14T05:39:10+24:00",
        "2026-12-14T05:39:10+02:60",
        "2026-12-14T05:39:10ZZ",
        "2026-12-14T05:39:10Z ",
        " 2026-12-14T05:39:10Z",
        "+2026-12-14T05:39:10Z",
        "20261-12-14T05:39:10Z",
        "2026-1-14T05:39:10Z",
        "2026-12-14T05:39:1aZ",
        "9999-12-31T23:59:59Z",  // past what the system clock can hold
        "2262-04-12T00:00:00Z",
        "0001-01-01T00:00:00Z",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
    }
}

TEST(TimeFormat, SaysWhyATextIsRefused) {
    struct Case {
        const char* text;
        Rfc3339Options options;
        const char* reason;
    };
    // An empty text reports invalid characters rather than premature end. A text that is valid so
    // far but short reports premature end. Well-formed but impossible fields report out of range,
    // and extra text after the zone reports trailing input. A valid date the clock cannot hold
    // reports timestamp out of range.
    const Case cases[] = {
        {"", {}, "input contains invalid characters"},
        {"2026-12-14", {}, "premature end of input"},
        {"2026-12-14T05:39", {}, "premature end of input"},
        {"2026-12-14T05:39:10", {}, "premature end of input"},
        {"2026-12-14 05:39:10Z", {}, "input contains invalid characters"},
        {"2026-12-14T05:39:1aZ", {}, "input contains invalid characters"},
        {"2026-12-14T05:39:10.Z", {}, "input contains invalid characters"},
        {"2026-12-14T05:39:10+0200", {}, "input contains invalid characters"},
        {"2026-12-14T05:39:10+24:00", {}, "input is out of range"},
        {"2025-02-29T00:00:00Z", {}, "input is out of range"},
        {"2026-12-14T23:59:60Z", {.leap_second = false}, "input is out of range"},
        {"2026-12-14T05:39:10Z ", {}, "trailing input"},
        {"9999-12-31T23:59:59Z", {}, "timestamp out of range"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339_reason(c.text, c.options);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.reason) << c.text;
    }
    // blank_separator lets a space stand for T, and leap seconds are accepted unless leap_second
    // is false.
    EXPECT_EQ(*parse_rfc3339_reason("2026-12-14 05:39:10Z", {.blank_separator = true}),
              *parse_rfc3339("2026-12-14T05:39:10Z"));
    EXPECT_EQ(*parse_rfc3339_reason("2026-12-14T23:59:60Z"), *parse_rfc3339("2026-12-15T00:00:00Z"));
}

TEST(TimeFormat, RoundTripsAtEachPrecision) {
    const auto tp = at(1797226750, 123456789);
    for (int digits : {0, 3, 6, 9}) {
        const std::string text = format_rfc3339(tp, digits);
        auto back = parse_rfc3339(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(format_rfc3339(*back, digits), text);
        // Formatting truncates, so a parsed-back value is never later than the original; only nine
        // digits give it back exactly.
        EXPECT_LE(*back, tp);
    }
    EXPECT_EQ(*parse_rfc3339(format_rfc3339(tp, 9)), tp);
}

}  // namespace
}  // namespace vl::platform
