/*
 * Checks how a stored budget record resets its spend and takes new charges. maybe_reset_window
 * takes the current time as a LocalNow, holding the local date in a given zone and a year-month
 * key, plus an optional rolling window. Without a window, a later local date zeroes the day spend,
 * and a later month also zeroes the month spend when one is tracked. A stored date or month later
 * than now is kept as it is. With a window, the day spend resets only once the full window has
 * passed since last_reset_at, whatever the calendar says.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gateway/src/budget/state.h"
#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;

/// One application of the reset rule.
struct ResetCase {
    const char* name;
    const char* zone;
    BudgetState before;
    TimePoint now;
    std::optional<std::chrono::nanoseconds> window;
    BudgetState after;
};

class ResetRule : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetRule, Applies) {
    const auto& c = GetParam();
    BudgetState s = c.before;
    s.maybe_reset_window(LocalNow::at(c.now, *date::locate_zone(c.zone)), c.window);
    // All five fields are compared one by one, so a reset that forgets one of them fails here.
    EXPECT_EQ(s.spent_usd, c.after.spent_usd);
    EXPECT_EQ(s.date, c.after.date);
    EXPECT_EQ(s.month, c.after.month);
    EXPECT_EQ(s.monthly_spent_usd, c.after.monthly_spent_usd);
    EXPECT_EQ(s.last_reset_at, c.after.last_reset_at);
}

const auto kNoon = utc_instant(ymd(2025, 3, 14), hours{12});
const auto kHour = std::chrono::nanoseconds(hours{1});

// record takes the day spend, the date, an optional month spend and an optional window start. At
// exactly 60 minutes the one-hour window has passed: the spend goes to 0, the date moves to today
// and the window restarts at now. At 59 minutes nothing changes. A missing start is set to now,
// and the spend and date are left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ResetRule,
    ::testing::
        Values(
            ResetCase{"same_day_keeps", "UTC", record("5", ymd(2025, 3, 14), "9"), kNoon, std::nullopt,
                      record("5", ymd(2025, 3, 14), "9")},
            ResetCase{"yesterday_resets_day_only", "UTC", record("5", ymd(2025, 3, 13), "9"), kNoon, std::nullopt,
                      record("0", ymd(2025, 3, 14), "9")},
            ResetCase{"tomorrow_keeps_after_clock_moved_back", "UTC", record("5", ymd(2025, 3, 15), "9"), kNoon,
                      std::nullopt, record("5", ymd(2025, 3, 15), "9")},
            // 23:30 UTC on the 14th is already the 15th in Berlin (UTC+1).
            ResetCase{"local_midnight_not_utc", "Europe/Berlin", record("5", ymd(2025, 3, 14)),
                      utc_instant(ymd(2025, 3, 14), hours{23}, minutes{30}), std::nullopt,
                      record("0", ymd(2025, 3, 15))},
            ResetCase{"new_month_resets_month_spend", "UTC", record("5", ymd(2025, 2, 28), "40"), kNoon, std::nullopt,
                      record("0", ymd(2025, 3, 14), "0")},
            ResetCase{"new_month_leaves_absent_month_absent", "UTC", record("5", ymd(2025, 2, 28)), kNoon, std::nullopt,
                      record("0", ymd(2025, 3, 14))},
            // Like a later date: a month later than now's keeps its spend until now's month has passed it.
            ResetCase{"later_month_keeps_after_clock_moved_back", "UTC", record("5", ymd(2025, 4, 1), "40"), kNoon,
                      std::nullopt, record("5", ymd(2025, 4, 1), "40")},
            // 02:00 on 1 January in Kiritimati is 12:00 on 31 December in UTC: the year's first month goes on.
            ResetCase{"later_year_in_a_zone_behind_keeps", "UTC", record("5", ymd(2025, 1, 1), "40"),
                      utc_instant(ymd(2024, 12, 31), hours{12}), std::nullopt, record("5", ymd(2025, 1, 1), "40")},
            ResetCase{"new_year_resets_month_spend", "Pacific/Kiritimati", record("5", ymd(2024, 12, 31), "40"),
                      utc_instant(ymd(2024, 12, 31), hours{12}), std::nullopt, record("0", ymd(2025, 1, 1), "0")},
            ResetCase{"window_without_start_gains_one_and_keeps_spend", "UTC", record("5", ymd(2025, 3, 10)), kNoon,
                      kHour, record("5", ymd(2025, 3, 10), std::nullopt, kNoon)},
            ResetCase{"window_59_minutes_keeps", "UTC",
                      record("5", ymd(2025, 3, 14), std::nullopt, kNoon - minutes{59}), kNoon, kHour,
                      record("5", ymd(2025, 3, 14), std::nullopt, kNoon - minutes{59})},
            ResetCase{"window_60_minutes_resets", "UTC",
                      record("5", ymd(2025, 3, 13), std::nullopt, kNoon - minutes{60}), kNoon, kHour,
                      record("0", ymd(2025, 3, 14), std::nullopt, kNoon)},
            ResetCase{"window_ignores_calendar_day", "UTC",
                      record("5", ymd(2025, 3, 13), std::nullopt, kNoon - minutes{5}), kNoon, kHour,
                      record("5", ymd(2025, 3, 13), std::nullopt, kNoon - minutes{5})},
            ResetCase{"window_start_in_future_counts_as_zero", "UTC",
                      record("5", ymd(2025, 3, 14), std::nullopt, kNoon + hours{3}), kNoon, kHour,
                      record("5", ymd(2025, 3, 14), std::nullopt, kNoon + hours{3})}),
    [](const auto& info) { return std::string(info.param.name); });

// charge always adds to the day spend, and adds to the month spend only when one exists: 1.5 +
// 0.25 = 1.75 and 10 + 0.25 = 10.25.
TEST(BudgetState, ChargeAddsToDayAndTrackedMonth) {
    const LocalNow at = LocalNow::at(kNoon, *date::locate_zone("UTC"));
    BudgetState tracked = record("1.5", ymd(2025, 3, 14), "10");
    tracked.charge(dec("0.25"), at, std::nullopt);
    EXPECT_EQ(tracked.spent_usd, dec("1.75"));
    EXPECT_EQ(tracked.monthly_spent_usd, dec("10.25"));

    BudgetState untracked = record("1.5", ymd(2025, 3, 14));
    untracked.charge(dec("0.25"), at, std::nullopt);
    EXPECT_EQ(untracked.spent_usd, dec("1.75"));
    // An untracked month stays absent after a charge; it is not started at the charged amount.
    EXPECT_FALSE(untracked.monthly_spent_usd.has_value());
}

TEST(BudgetState, SumsSaturateInsteadOfOverflowing) {
    // The largest decimal has the maximum mantissa, scale 0 and a positive sign.
    const Decimal max = *Decimal::from_parts(Decimal::kMaxMantissa, 0, false);
    // Adding past the maximum yields the maximum, not an error or a wrapped value.
    EXPECT_EQ(saturating_add(max, dec("1")), max);
    EXPECT_EQ(saturating_add(dec("1.5"), dec("2.25")), dec("3.75"));
}

TEST(LocalNow, MonthKeyIsYearTimesHundredPlusMonth) {
    const LocalNow at = LocalNow::at(kNoon, *date::locate_zone("UTC"));
    // 2025 * 100 + 3 = 202503, so month keys compare in calendar order as plain integers.
    EXPECT_EQ(at.month, 202503u);
    EXPECT_EQ(at.today, ymd(2025, 3, 14));
}

}  // namespace
}  // namespace vl::gateway::budget
