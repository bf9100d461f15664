// The tracker under the limits and time zone of the policy in force: apply_limits changes what the next
// reservation is held to, a month limit counts from when it came into force, organisation limits bind an
// organisation's agents together, and days end at midnight in the zone in force.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;

const auto kToday = ymd(2025, 3, 14);
const auto kNoon = utc_instant(kToday, hours{12});
const ZezuzId kAgent = id_of(1);
const ZezuzId kMate = id_of(2);  // another agent of the same organisation

BudgetLimits daily(std::string_view usd) {
    BudgetLimits limits;
    limits.daily = dec(usd);
    return limits;
}

/// "accept", or the refusal as "<kind> <period>".
std::string outcome(const ReserveResult& result) {
    if (result.accepted()) return "accept";
    const auto& refusal = *result.refusal;
    const char* kind = refusal.kind == BudgetExceeded::Kind::ZezuzLimit      ? "zezuz"
                       : refusal.kind == BudgetExceeded::Kind::AncestorLimit ? "ancestor"
                                                                             : refusal.scope.c_str();
    return std::string(kind) + (refusal.period == BudgetPeriod::Monthly ? " monthly" : " daily");
}

struct ReloadCase {
    const char* name;
    BudgetLimits before;
    std::vector<const char*> spent_before;  // reservations of the agent under `before`
    BudgetLimits after;
    std::vector<std::string> next;  // outcomes of 0.03 reservations under `after`, the agent's then its mate's
    const char* mate = nullptr;     // when set, the reservations alternate agent, mate, agent, ...
};

class LimitsInForce : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(LimitsInForce, TheNextReservationIsHeldToThem) {
    const auto& c = GetParam();
    TrackerRig rig(kNoon, std::nullopt, std::nullopt);
    rig.tracker->apply_limits(c.before);
    for (const char* amount : c.spent_before) {
        ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, "team", "org", dec(amount)).accepted());
    }
    rig.tracker->apply_limits(c.after);
    EXPECT_EQ(rig.tracker->limits(), c.after);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.next.size(); ++i) {
        const ZezuzId who = c.mate && i % 2 == 1 ? kMate : kAgent;
        got.push_back(outcome(rig.tracker->reserve_spend(who, {}, "team", "org", dec("0.03"))));
    }
    EXPECT_EQ(got, c.next);
}

BudgetLimits monthly(std::string_view usd) {
    BudgetLimits limits;
    limits.monthly = dec(usd);
    return limits;
}

BudgetLimits org_daily(std::string_view usd) {
    BudgetLimits limits;
    limits.scope.org_daily = dec(usd);
    return limits;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LimitsInForce,
    ::testing::Values(
        ReloadCase{"daily_limit_raised", daily("0.05"), {"0.06"}, daily("100"), {"accept", "accept"}},
        ReloadCase{"daily_limit_lowered", daily("100"), {"0.03"}, daily("0.03"), {"zezuz daily"}},
        ReloadCase{"daily_limit_removed", daily("0.05"), {"0.06"}, BudgetLimits{}, {"accept", "accept"}},
        // The month counts from the limit on: the 0.06 spent before it is not part of it.
        ReloadCase{"monthly_limit_added", BudgetLimits{}, {"0.06"}, monthly("0.05"),
                   {"accept", "accept", "zezuz monthly"}},
        ReloadCase{"monthly_limit_removed", monthly("0.05"), {"0.06"}, BudgetLimits{}, {"accept"}},
        // One organisation, one limit: the mate's spend counts against the agent and the other way round.
        ReloadCase{"org_limit_added", BudgetLimits{}, {"0.03"}, org_daily("0.05"), {"accept", "org daily", "org daily"},
                   "mate"},
        ReloadCase{"org_limit_removed", org_daily("0.05"), {"0.06"}, BudgetLimits{}, {"accept", "accept"}, "mate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LimitsInForce, AnOrganisationLimitDoesNotBindOtherOrganisations) {
    TrackerRig rig(kNoon, std::nullopt, std::nullopt);
    rig.tracker->apply_limits(org_daily("0.05"));
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, "o1", dec("0.06")).accepted());
    EXPECT_EQ(outcome(rig.tracker->reserve_spend(kMate, {}, std::nullopt, "o1", dec("0.01"))), "org daily");
    EXPECT_EQ(outcome(rig.tracker->reserve_spend(kMate, {}, std::nullopt, "o2", dec("0.01"))), "accept");
    EXPECT_TRUE(rig.tracker->check_org("o1", BudgetPeriod::Daily, dec("0.05")));
    EXPECT_FALSE(rig.tracker->check_org("o2", BudgetPeriod::Daily, dec("0.05")));
    EXPECT_FALSE(rig.tracker->check_org("o3", BudgetPeriod::Daily, dec("0.05")));
}

TEST(LimitsInForce, AMonthLimitOfAnotherDocumentMakesRecordsCountTheirMonth) {
    TrackerRig rig(kNoon, std::nullopt, std::nullopt);
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, "team", "org", dec("0.02")).accepted());
    EXPECT_FALSE(rig.tracker->zezuz_state(kAgent)->monthly_spent_usd);
    BudgetLimits limits;
    limits.track_months = true;
    rig.tracker->apply_limits(limits);
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, "team", "org", dec("0.03")).accepted());
    EXPECT_EQ(rig.tracker->zezuz_state(kAgent)->monthly_spent_usd, dec("0.03"));
    EXPECT_EQ(rig.tracker->team_state("org", "team")->monthly_spent_usd, dec("0.03"));
    EXPECT_EQ(rig.tracker->org_state("org")->monthly_spent_usd, dec("0.03"));
    EXPECT_EQ(rig.tracker->zezuz_state(kAgent)->spent_usd, dec("0.05"));
    EXPECT_TRUE(rig.tracker->check_monthly(kAgent, dec("0.03")));
}

TEST(LimitsInForce, CheckLimitsRefusesWhatAReservationWouldWhateverItsAmount) {
    const ZezuzId parent = id_of(9);
    const std::vector<ZezuzId> chain{parent};
    struct Case {
        const char* name;
        std::function<void(BudgetTracker&)> spend;
        std::string refusal;  // "accept": none
    };
    const std::vector<Case> cases = {
        {"nothing spent", [](BudgetTracker&) {}, "accept"},
        {"the agent at its limit",
         [&](BudgetTracker& t) { ASSERT_TRUE(t.reserve_spend(kAgent, {}, std::nullopt, "org", dec("1")).accepted()); },
         "zezuz daily"},
        // A reservation would take the parent over; with nothing to charge, reaching the limit is enough.
        {"the parent exactly at its limit",
         [&](BudgetTracker& t) { ASSERT_TRUE(t.reserve_spend(parent, {}, std::nullopt, "org", dec("1")).accepted()); },
         "ancestor daily"},
        {"the organisation at its limit",
         [&](BudgetTracker& t) { ASSERT_TRUE(t.reserve_spend(kMate, {}, std::nullopt, "org", dec("2")).accepted()); },
         "org daily"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRig rig(kNoon, std::nullopt, std::nullopt);
        BudgetLimits limits = daily("1");
        limits.scope.org_daily = dec("2");
        rig.tracker->apply_limits(limits);
        c.spend(*rig.tracker);
        const auto before = rig.tracker->snapshot();
        const auto refusal = rig.tracker->check_limits(kAgent, chain, std::nullopt, "org");
        EXPECT_EQ(refusal ? outcome(ReserveResult{refusal}) : "accept", c.refusal);
        EXPECT_EQ(rig.tracker->snapshot().per_zezuz.size(), before.per_zezuz.size());  // charges nothing
    }
}

// Given an amount, check_limits is the reservation's own check: the same answer, charging nothing.
TEST(LimitsInForce, CheckLimitsOfAnAmountRefusesExactlyWhatItsReservationRefuses) {
    const ZezuzId parent = id_of(9);
    const std::vector<ZezuzId> chain{parent};
    struct Case {
        const char* parent_spent;
        const char* agent_spent;
        const char* amount;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"0.5", "0", "0.5", "accept"},           // the parent reaches its limit exactly
        {"0.5", "0", "0.51", "ancestor daily"},  // and passes it
        {"0.99", "0", "0.02", "ancestor daily"},
        {"1", "0", "0", "accept"},   // at its limit, nothing more is charged to it
        {"1", "0", "-1", "accept"},  // charged as 0
        {"0", "0.99", "0.5", "accept"},  // the agent's own limit does not count the amount
        {"0", "1", "0.01", "zezuz daily"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.parent_spent) + " " + c.agent_spent + " " + c.amount);
        TrackerRig rig(kNoon, std::nullopt, std::nullopt);
        rig.tracker->apply_limits(daily("1"));
        if (dec(c.parent_spent) > Decimal::zero()) {
            ASSERT_TRUE(rig.tracker->reserve_spend(parent, {}, std::nullopt, "org", dec(c.parent_spent)).accepted());
        }
        if (dec(c.agent_spent) > Decimal::zero()) {
            ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, "org", dec(c.agent_spent)).accepted());
        }
        const Decimal amount = dec(c.amount);
        const auto checked = rig.tracker->check_limits(kAgent, chain, std::nullopt, "org", &amount);
        EXPECT_EQ(checked ? outcome(ReserveResult{checked}) : "accept", c.outcome);
        EXPECT_EQ(outcome(rig.tracker->reserve_spend(kAgent, chain, std::nullopt, "org", amount)), c.outcome);
    }
}

// Weighed again as the heartbeat weighs the call that suspended its agent (AmountRule::Resume), an amount that fits
// within a limit is weighed as its reservation weighs it; one larger than the limit itself, which no day could hold,
// as an ordinary call: refused only while the limit is reached.
TEST(LimitsInForce, WeighedAgainAnAmountNoPeriodCouldHoldCountsAsAnOrdinaryCall) {
    const ZezuzId parent = id_of(9);
    const std::vector<ZezuzId> chain{parent};
    struct Case {
        const char* limit;
        bool monthly;  // the limit is the month's, else the day's
        const char* parent_spent;
        const char* amount;
        std::string charged;  // as its reservation weighs it
        std::string resumed;  // weighed again
    };
    const std::vector<Case> cases = {
        {"1", false, "0", "1.2", "ancestor daily", "accept"},
        {"1", false, "0.99", "1.2", "ancestor daily", "accept"},
        {"1", false, "1", "1.2", "ancestor daily", "ancestor daily"},
        {"1", false, "3", "100", "ancestor daily", "ancestor daily"},
        {"1", false, "0.5", "0.6", "ancestor daily", "ancestor daily"},  // fits a day: weighed as charged
        {"1", false, "0", "1", "accept", "accept"},
        {"1", false, "0.01", "1", "ancestor daily", "ancestor daily"},
        {"1", true, "0", "1.2", "ancestor monthly", "accept"},
        {"1", true, "1", "1.2", "ancestor monthly", "ancestor monthly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.monthly ? "month " : "day ") + c.limit + ": " + c.parent_spent + " + " + c.amount);
        TrackerRig rig(kNoon, std::nullopt, std::nullopt);
        BudgetLimits limits;
        (c.monthly ? limits.monthly : limits.daily) = dec(c.limit);
        rig.tracker->apply_limits(limits);
        if (dec(c.parent_spent) > Decimal::zero()) {
            ASSERT_TRUE(rig.tracker->reserve_spend(parent, {}, std::nullopt, "org", dec(c.parent_spent)).accepted());
        }
        const Decimal amount = dec(c.amount);
        const auto as_charged = rig.tracker->check_limits(kAgent, chain, std::nullopt, "org", &amount);
        EXPECT_EQ(as_charged ? outcome(ReserveResult{as_charged}) : "accept", c.charged);
        const auto again = rig.tracker->check_limits(kAgent, chain, std::nullopt, "org", &amount, AmountRule::Resume);
        EXPECT_EQ(again ? outcome(ReserveResult{again}) : "accept", c.resumed);
        EXPECT_EQ(outcome(rig.tracker->reserve_spend(kAgent, chain, std::nullopt, "org", amount)), c.charged);
    }
}

// ---- Time zone ---------------------------------------------------------------------------------------

TEST(TimeZoneInForce, TheDayEndsAtMidnightInThePolicysZone) {
    // 09:00 UTC on the 14th is 23:00 in Kiritimati (UTC+14); 11:00 UTC is 01:00 on the 15th there.
    TrackerRig rig(utc_instant(kToday, hours{9}), std::nullopt, std::nullopt);
    BudgetLimits limits = daily("0.05");
    limits.timezone = "Pacific/Kiritimati";
    rig.tracker->apply_limits(limits);
    EXPECT_EQ(rig.tracker->timezone(), "Pacific/Kiritimati");
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.06")).accepted());
    EXPECT_EQ(rig.tracker->zezuz_state(kAgent)->date, kToday);
    EXPECT_EQ(outcome(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.01"))), "zezuz daily");
    rig.clock->advance(hours{2});
    EXPECT_EQ(outcome(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.01"))), "accept");
    EXPECT_EQ(rig.tracker->zezuz_state(kAgent)->date, ymd(2025, 3, 15));
    EXPECT_EQ(rig.tracker->snapshot().timezone, "Pacific/Kiritimati");
}

TEST(TimeZoneInForce, UtcMidnightIsNoRolloverForAnotherZone) {
    // 23:00 UTC on the 14th is 00:00 on the 15th in Berlin: that day goes on past UTC midnight.
    TrackerRig rig(utc_instant(kToday, hours{23}, minutes{30}), std::nullopt, std::nullopt);
    BudgetLimits limits = daily("0.05");
    limits.timezone = "Europe/Berlin";
    rig.tracker->apply_limits(limits);
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.06")).accepted());
    rig.clock->advance(hours{1});  // 00:30 UTC on the 15th, 01:30 in Berlin: the same Berlin day
    EXPECT_EQ(outcome(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.01"))), "zezuz daily");
}

struct ZoneChange {
    const char* name;
    const char* from;
    const char* to;
    TimePoint at;
    std::vector<std::pair<hours, std::string>> next;  // (time after the change, outcome of a reservation)
};

class ZoneChanges : public ::testing::TestWithParam<ZoneChange> {};

TEST_P(ZoneChanges, ARecordsDayEndsOnceTheNewZonesDateHasPassedIt) {
    const auto& c = GetParam();
    TrackerRig rig(c.at, std::nullopt, std::nullopt);
    BudgetLimits limits = daily("0.05");
    limits.timezone = c.from;
    rig.tracker->apply_limits(limits);
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.06")).accepted());
    limits.timezone = c.to;
    rig.tracker->apply_limits(limits);
    hours elapsed{0};
    std::vector<std::string> got, want;
    for (const auto& [after, expected] : c.next) {
        rig.clock->advance(after - elapsed);
        elapsed = after;
        got.push_back(outcome(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0"))));
        want.push_back(expected);
    }
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZoneChanges,
    ::testing::Values(
        // 12:00 UTC on the 14th is already the 15th in Kiritimati: a new day there.
        ZoneChange{"to_a_zone_whose_date_is_later", "UTC", "Pacific/Kiritimati", kNoon, {{hours{0}, "accept"}}},
        // The same date in both: the day goes on until midnight in the new zone (23:00 UTC).
        ZoneChange{"to_a_zone_with_the_same_date",
                   "UTC",
                   "Europe/Berlin",
                   kNoon,
                   {{hours{0}, "zezuz daily"}, {hours{10}, "zezuz daily"}, {hours{11}, "accept"}}},
        // 12:00 UTC on the 14th is the 15th in Kiritimati: the record, dated the 15th, lasts until UTC's 16th.
        ZoneChange{"to_a_zone_whose_date_is_earlier",
                   "Pacific/Kiritimati",
                   "UTC",
                   kNoon,
                   {{hours{0}, "zezuz daily"}, {hours{35}, "zezuz daily"}, {hours{36}, "accept"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The month follows the day's rule: after a change of zone a record's month ends once the new zone's month has
// passed it. A zone whose calendar is behind keeps the month's spend (the agent's and its team's) until then; one
// whose calendar is ahead and already in the next month starts it at once.
struct MonthZoneChange {
    const char* name;
    const char* from;
    const char* to;
    TimePoint at;
    std::vector<std::pair<hours, std::string>> next;  // (time after the change, outcome of a reservation)
};

class MonthZoneChanges : public ::testing::TestWithParam<MonthZoneChange> {};

TEST_P(MonthZoneChanges, ARecordsMonthEndsOnceTheNewZonesMonthHasPassedIt) {
    const auto& c = GetParam();
    TrackerRig rig(c.at, std::nullopt, std::nullopt);
    BudgetLimits limits;
    limits.monthly = dec("0.9");
    limits.timezone = c.from;
    rig.tracker->apply_limits(limits);
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, "t", "o", dec("0.9")).accepted());
    limits.timezone = c.to;
    rig.tracker->apply_limits(limits);
    hours elapsed{0};
    std::vector<std::string> got, want;
    for (const auto& [after, expected] : c.next) {
        rig.clock->advance(after - elapsed);
        elapsed = after;
        // The team's month as a condition reads it, then the agent's as a reservation does.
        const auto team = rig.tracker->team_state_now("o", "t");
        got.push_back("team " + team->monthly_or_zero().to_string() + ", " +
                      outcome(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0"))));
        want.push_back(expected == "accept" ? "team 0, accept" : "team 0.9, " + expected);
    }
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MonthZoneChanges,
    ::testing::Values(
        // 12:00 UTC on 31 January is 02:00 on 1 February in Kiritimati (UTC+14): February's spend lasts until UTC's
        // March begins, 28 days and 12 hours later.
        MonthZoneChange{"to_a_zone_whose_month_is_earlier",
                        "Pacific/Kiritimati",
                        "UTC",
                        utc_instant(ymd(2025, 1, 31), hours{12}),
                        {{hours{0}, "zezuz monthly"},
                         {hours{12}, "zezuz monthly"},
                         {hours{28 * 24 + 11}, "zezuz monthly"},
                         {hours{28 * 24 + 12}, "accept"}}},
        MonthZoneChange{"to_a_zone_whose_year_is_earlier",
                        "Pacific/Kiritimati",
                        "UTC",
                        utc_instant(ymd(2024, 12, 31), hours{12}),
                        {{hours{0}, "zezuz monthly"},
                         {hours{12}, "zezuz monthly"},
                         {hours{31 * 24 + 11}, "zezuz monthly"},
                         {hours{31 * 24 + 12}, "accept"}}},
        // 03:00 UTC on 1 February is 19:00 on 31 January in Los Angeles (UTC-8): February there begins at 08:00 UTC
        // and ends at 08:00 UTC on 1 March.
        MonthZoneChange{"from_utc_to_a_zone_behind",
                        "UTC",
                        "America/Los_Angeles",
                        utc_instant(ymd(2025, 2, 1), hours{3}),
                        {{hours{0}, "zezuz monthly"},
                         {hours{6}, "zezuz monthly"},
                         {hours{28 * 24 + 4}, "zezuz monthly"},
                         {hours{28 * 24 + 5}, "accept"}}},
        // A real later month still starts at once: 12:00 UTC on 31 January is already February in Kiritimati.
        MonthZoneChange{"to_a_zone_already_in_the_next_month",
                        "UTC",
                        "Pacific/Kiritimati",
                        utc_instant(ymd(2025, 1, 31), hours{12}),
                        {{hours{0}, "accept"}}},
        MonthZoneChange{"to_a_zone_already_in_the_next_year",
                        "UTC",
                        "Pacific/Kiritimati",
                        utc_instant(ymd(2024, 12, 31), hours{12}),
                        {{hours{0}, "accept"}}},
        // The same month in both: it goes on until the new zone's month ends (22:00 UTC on 31 March in Berlin,
        // on summer time by then).
        MonthZoneChange{
            "to_a_zone_with_the_same_month",
            "UTC",
            "Europe/Berlin",
            kNoon,
            {{hours{0}, "zezuz monthly"}, {hours{17 * 24 + 9}, "zezuz monthly"}, {hours{17 * 24 + 10}, "accept"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeZoneInForce, AZoneTheTrackerCannotFindIsTakenAsUtc) {
    TrackerRig rig(kNoon, std::nullopt, std::nullopt);
    BudgetLimits limits;
    limits.timezone = "Not/AZone";
    rig.tracker->apply_limits(limits);
    EXPECT_EQ(rig.tracker->timezone(), "UTC");
}

// ---- Team spend as of now ----------------------------------------------------------------------------

TEST(TeamSpendNow, AppliesTheResetRuleToTheCopyOnly) {
    PersistedBudget state;
    state.team_budgets.emplace(TeamKey{"org", "team"}, record("7", ymd(2025, 2, 27), "40"));
    TrackerRig rig(kNoon, std::nullopt, dec("100"), state);
    const auto now = rig.tracker->team_state_now("org", "team");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->spent_usd, dec("0"));
    EXPECT_EQ(now->monthly_spent_usd, dec("0"));
    EXPECT_EQ(now->date, kToday);
    EXPECT_EQ(rig.tracker->team_state("org", "team")->spent_usd, dec("7"));  // stored as it was
    EXPECT_FALSE(rig.tracker->team_state_now("org", "other"));
    // The same team id in another organisation, or without one, is another team.
    EXPECT_FALSE(rig.tracker->team_state_now("org2", "team"));
    EXPECT_FALSE(rig.tracker->team_state_now(std::nullopt, "team"));
}

}  // namespace
}  // namespace vl::gateway::budget
