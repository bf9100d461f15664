/*
 * Tests the cron schedule parser and its next-occurrence search. Six- or seven-field expressions,
 * with seconds first and an optional year last, are parsed into a schedule. next_after must return
 * the first matching second strictly later than the given instant, or nothing when no such second
 * can exist. Bad text must come back as an error whose exact message names the field, and a parsed
 * schedule keeps its source text unchanged.
 */
#include "platform/cron.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using vl::platform::CronError;
using vl::platform::CronSchedule;
using vl::platform::sys_seconds;

// Parses a UTC timestamp fixture into whole seconds; a malformed fixture is reported as a failure
// naming the text.
sys_seconds at(const std::string& text) {
    std::istringstream in(text);
    sys_seconds t;
    in >> date::parse("%Y-%m-%dT%H:%M:%S", t);
    EXPECT_FALSE(in.fail()) << text;
    return t;
}

// Renders an occurrence for comparison, with "none" standing for an empty result so the table can
// express that no occurrence exists.
std::string show(std::optional<sys_seconds> t) {
    return t ? date::format("%Y-%m-%dT%H:%M:%S", *t) : std::string("none");
}

// Returns the parsed schedule, or records a failure and substitutes an every-second schedule so
// the calling loop can go on to the remaining cases.
CronSchedule must_parse(const std::string& text) {
    auto parsed = CronSchedule::parse(text);
    if (auto* err = std::get_if<CronError>(&parsed)) {
        ADD_FAILURE() << text << ": " << err->message;
        return std::get<CronSchedule>(CronSchedule::parse("* * * * * *"));
    }
    return std::get<CronSchedule>(parsed);
}

struct NextCase {
    const char* expr;
    const char* after;
    const char* expected;
};

TEST(CronSchedule, NextOccurrence) {
    // Steps count from the base value: 5/20 in the second field matches 5, 25 and 45, so after
    // second 46 the next hit is second 5 of the following minute; 9-17/4 in hours matches 9, 13
    // and 17.
    const NextCase cases[] = {
        {"0 0 3 * * *", "2026-12-14T05:39:10", "2026-12-15T03:00:00"},
        {"0 0 3 * * *", "2026-12-14T02:59:59", "2026-12-14T03:00:00"},
        {"0 0 3 * * *", "2026-12-14T03:00:00", "2026-12-15T03:00:00"},  // strictly after
        {"* * * * * *", "2026-12-31T23:59:59", "2027-01-01T00:00:00"},
        {"*/15 * * * * *", "2026-01-01T00:00:14", "2026-01-01T00:00:15"},
        {"5/20 * * * * *", "2026-01-01T00:00:46", "2026-01-01T00:01:05"},
        {"0 30 9-17/4 * * *", "2026-01-01T09:30:00", "2026-01-01T13:30:00"},
        {"0 0 0 29 2 *", "2026-03-01T00:00:00", "2028-02-29T00:00:00"},
        {"0 0 12 * * MON", "2026-12-14T12:00:00", "2026-12-21T12:00:00"},  // 14 Dec 2026 is a Monday
        {"0 0 12 * * 7", "2026-12-14T00:00:00", "2026-12-20T12:00:00"},    // 7 is Sunday
        {"0 0 0 1 jan-mar ?", "2026-02-15T00:00:00", "2026-03-01T00:00:00"},
        {"0 0 0 13 * FRI", "2026-12-14T00:00:00", "2026-12-18T00:00:00"},  // either day field matches
        {"0 0 0 1 1 * 2030", "2026-12-14T00:00:00", "2030-01-01T00:00:00"},
        {"0 0 0 1 1 * 2020", "2026-12-14T00:00:00", "none"},  // a year in the past
        {"0 0 0 30 2 *", "2026-01-01T00:00:00", "none"},      // no such date
        {"59 59 23 31 12 *", "2026-12-31T23:59:58", "2026-12-31T23:59:59"},
    };
    for (const auto& c : cases) {
        auto schedule = must_parse(c.expr);
        EXPECT_EQ(show(schedule.next_after(at(c.after))), c.expected) << c.expr << " after " << c.after;
    }
}

TEST(CronSchedule, RefusesBadText) {
    // Each case pairs bad text with its exact message; the field is named by position, and "?" is
    // refused in the second field though it is accepted in day-of-week.
    const char* cases[][2] = {
        {"", "expected 6 or 7 fields, found 0"},
        {"0 0 3 * *", "expected 6 or 7 fields, found 5"},
        {"0 0 3 * * * * *", "expected 6 or 7 fields, found 8"},
        {"60 * * * * *", "value out of range 0-59 in second field"},
        {"* * 24 * * *", "value out of range 0-23 in hour field"},
        {"* * * 0 * *", "value out of range 1-31 in day-of-month field"},
        {"* * * * 13 *", "value out of range 1-12 in month field"},
        {"* * * * * 8", "value out of range 0-7 in day-of-week field"},
        {"* * * * * * 1969", "value out of range 1970-2099 in year field"},
        {"x * * * * *", "invalid value 'x' in second field"},
        {"? * * * * *", "invalid value '?' in second field"},
        {"*/0 * * * * *", "step must be positive in second field"},
        {"*/x * * * * *", "invalid step 'x' in second field"},
        {"5-1 * * * * *", "range '5-1' runs backwards in second field"},
        {"1,,2 * * * * *", "empty list item in second field"},
        {"* * * * FOO *", "invalid value 'FOO' in month field"},
        {"-1 * * * * *", "invalid range '-1' in second field"},
    };
    for (const auto& c : cases) {
        auto parsed = CronSchedule::parse(c[0]);
        ASSERT_TRUE(std::holds_alternative<CronError>(parsed)) << c[0];
        EXPECT_EQ(std::get<CronError>(parsed).message, c[1]) << c[0];
    }
}

// The doubled space must survive as written, not be normalized.
TEST(CronSchedule, KeepsItsText) { EXPECT_EQ(must_parse("0  0 3 * * *").text(), "0  0 3 * * *"); }

}  // namespace
