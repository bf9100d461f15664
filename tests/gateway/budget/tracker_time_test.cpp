/*
 * Moves a TrackerRig clock across day, window and month ends in named zones, and checks whether
 * the next reservation fits a limit that the first charge has used up. Daily resets follow the
 * local calendar day of the persisted zone, so spring-forward and fall-back days last 23 and 25
 * hours. A window instead counts real elapsed time and ignores midnight. The month tests check the
 * local month end and the fall back to UTC for a zone the tracker cannot read.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;

const ZezuzId kAgent = id_of(1);

/// A reservation attempted after moving the clock.
struct Step {
    // Added to the clock before the attempt; steps add up, so each one counts from the previous
    // step, not from the start.
    std::chrono::minutes advance;
    bool accepted;
};

// zone is written into PersistedBudget.timezone; when window is set, it replaces the local day as
// the reset period.
struct DayCase {
    const char* name;
    const char* zone;
    TimePoint start;  // the first charge, which brings the agent to its limit
    std::optional<std::chrono::nanoseconds> window;
    std::vector<Step> steps;
};

class DayBoundary : public ::testing::TestWithParam<DayCase> {};

// Each step reserves 1 against a limit of 1, so a refusal means the period of the first charge is
// still running. An accepted step fills the new period, so a later step inside that period is
// refused again.
TEST_P(DayBoundary, ResetsOnlyWhenTheLocalDayOrWindowEnds) {
    const auto& c = GetParam();
    PersistedBudget state;
    state.timezone = c.zone;
    TrackerRig rig(c.start, dec("1"), std::nullopt, state, c.window);
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("1")));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        rig.clock->advance(c.steps[i].advance);
        const auto result = rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("1"));
        EXPECT_EQ(result.accepted(), c.steps[i].accepted);
    }
}

using std::chrono::minutes;

// In the window cases, 59 minutes is refused and the 60th minute starts a new window. The third
// one-hour step, 30 minutes into that new window, is refused. Across the spring-forward jump, the
// window also ends after 60 real minutes.
INSTANTIATE_TEST_SUITE_P(
    Table, DayBoundary,
    ::testing::Values(
        // 23:30 in Berlin is 22:30 UTC: the local day ends while the UTC day goes on.
        DayCase{"berlin_midnight",
                "Europe/Berlin",
                local_instant("Europe/Berlin", ymd(2025, 1, 14), hours{23}, minutes{30}),
                std::nullopt,
                {{minutes{20}, false}, {minutes{20}, true}}},
        // 2025-03-09 has 23 hours in New York: the day that starts at 00:10 ends 22 h 50 min later.
        DayCase{"new_york_spring_forward_day_is_23_hours",
                "America/New_York",
                local_instant("America/New_York", ymd(2025, 3, 9), hours{0}, minutes{10}),
                std::nullopt,
                {{minutes{22 * 60 + 45}, false}, {minutes{10}, true}}},
        // 2025-11-02 has 25 hours: 24 hours after 00:10 it is 23:10 of the same day.
        DayCase{"new_york_fall_back_day_is_25_hours",
                "America/New_York",
                local_instant("America/New_York", ymd(2025, 11, 2), hours{0}, minutes{10}),
                std::nullopt,
                {{minutes{24 * 60}, false}, {minutes{60}, true}}},
        DayCase{"utc_same_day",
                "UTC",
                utc_instant(ymd(2025, 6, 1), hours{0}),
                std::nullopt,
                {{minutes{23 * 60 + 59}, false}, {minutes{1}, true}}},
        // A window ignores midnight: only its own length counts.
        DayCase{"one_hour_window_across_midnight",
                "Europe/Berlin",
                local_instant("Europe/Berlin", ymd(2025, 1, 14), hours{23}, minutes{30}),
                std::chrono::nanoseconds(hours{1}),
                {{minutes{59}, false}, {minutes{1}, true}, {minutes{30}, false}}},
        DayCase{"window_across_dst_change_counts_real_time",
                "America/New_York",
                local_instant("America/New_York", ymd(2025, 3, 9), hours{1}, minutes{30}),
                std::chrono::nanoseconds(hours{1}),
                {{minutes{59}, false}, {minutes{1}, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit of 5 is used up at once. An hour later the local month has changed, so the month spend
// starts over at 1, and the record carries the new month and the new local date.
TEST(MonthBoundary, LocalMonthEndResetsTheMonthSpend) {
    PersistedBudget state;
    state.timezone = "Asia/Tokyo";
    // 2025-03-31 23:00 in Tokyo; the month ends an hour later, while UTC is still mid-afternoon.
    TrackerRig rig(local_instant("Asia/Tokyo", ymd(2025, 3, 31), hours{23}), std::nullopt, dec("5"), state);
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("5")));
    EXPECT_FALSE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("1")));
    rig.clock->advance(hours{1});
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("1")));
    const auto s = rig.tracker->zezuz_state(kAgent);
    EXPECT_EQ(s->month, 202504u);
    EXPECT_EQ(s->monthly_spent_usd, dec("1"));
    EXPECT_EQ(s->date, ymd(2025, 4, 1));
}

// An unknown persisted zone is replaced, and timezone() then reports "UTC".
TEST(MonthBoundary, UnknownPersistedZoneFallsBackToUtc) {
    PersistedBudget state;
    state.timezone = "Not/A_Zone";
    TrackerRig rig(utc_instant(ymd(2025, 3, 14), hours{1}), std::nullopt, std::nullopt, state);
    EXPECT_EQ(rig.tracker->timezone(), "UTC");
}

}  // namespace
}  // namespace vl::gateway::budget
