/*
 * Tests the budget alerts a BudgetTracker broadcasts when a reservation carries a spend past 80 or
 * 95 percent of a limit. Each test subscribes to the rig's alert channel, makes reservations and
 * drains what was sent since, checking thresholds, order, period and the agent, team or org named.
 * Together the cases show that each threshold is sent once per subject, period and limit, that
 * month alerts come before day alerts, and that a new day or a changed limit allows them again.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;

const auto kToday = ymd(2025, 3, 14);
const auto kNow = utc_instant(kToday, hours{12});
const ZezuzId kAgent = id_of(1);

// Reads without waiting until the channel reports Empty; results that carry no value are skipped,
// so only alerts end up in the list.
std::vector<BudgetAlert> drain(platform::BroadcastReceiver<BudgetAlert>& rx) {
    std::vector<BudgetAlert> out;
    for (auto r = rx.try_recv(); r.status != platform::BroadcastRecv<BudgetAlert>::Empty; r = rx.try_recv()) {
        if (r.is_value()) out.push_back(r.value);
    }
    return out;
}

struct AlertCase {
    const char* name;
    const char* spend_after;  // the agent's day spend after one reservation from nothing, limit 100
    std::vector<int> thresholds;  // of the alerts sent, in order
};

class DailyAlert : public ::testing::TestWithParam<AlertCase> {};

TEST_P(DailyAlert, RaisesEveryThresholdTheChargeReached) {
    const auto& c = GetParam();
    // Day limit 100 with no month limit, so only daily agent alerts can appear.
    TrackerRig rig(kNow, dec("100"), std::nullopt);
    auto rx = rig.alerts->subscribe();
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec(c.spend_after)));
    const auto alerts = drain(rx);
    // The expectations fit a percentage rounded half to even: 79.5 goes up to 80 and sends 80,
    // 94.5 goes down to 94 and sends no 95, while 94.51 rounds to 95.
    ASSERT_EQ(alerts.size(), c.thresholds.size());
    for (std::size_t i = 0; i < alerts.size(); ++i) {
        EXPECT_EQ(alerts[i].threshold, c.thresholds[i]);
        EXPECT_EQ(alerts[i].zezuz_id, kAgent);
        EXPECT_FALSE(alerts[i].scope);
        EXPECT_EQ(alerts[i].scope_kind, AlertScope::Zezuz);
        EXPECT_EQ(alerts[i].period, BudgetPeriod::Daily);
        // The alert's spent_usd is the spend after the reservation, converted to double.
        EXPECT_DOUBLE_EQ(alerts[i].spent_usd, dec(c.spend_after).to_double());
        EXPECT_DOUBLE_EQ(alerts[i].limit_usd, 100.0);
    }
}

// One charge from nothing: it passes every threshold up to the one it reaches, the limit itself counting as 95.
INSTANTIATE_TEST_SUITE_P(
    Table, DailyAlert,
    ::testing::Values(AlertCase{"below_79_5", "79.49", {}}, AlertCase{"at_79_5_rounds_to_80", "79.5", {80}},
                      AlertCase{"at_94_5_rounds_to_94", "94.5", {80}}, AlertCase{"at_94_51", "94.51", {80, 95}},
                      AlertCase{"at_95_5", "95.5", {80, 95}}, AlertCase{"just_below_limit", "99.999", {80, 95}},
                      AlertCase{"at_limit", "100", {80, 95}}, AlertCase{"over_limit", "130", {80, 95}},
                      AlertCase{"far_over_limit", "100000", {80, 95}}),
    [](const auto& info) { return std::string(info.param.name); });

/// The thresholds of the alerts drained from `rx`.
std::vector<int> thresholds(platform::BroadcastReceiver<BudgetAlert>& rx) {
    std::vector<int> out;
    for (const auto& a : drain(rx)) out.push_back(a.threshold);
    return out;
}

TEST(BudgetAlerts, OneAlertPerThresholdAndPeriod) {
    // A 1 USD day charged 0.04 at a time crosses 80 % at 0.80 and 95 % at 0.96: one alert each, whatever the
    // charges in between.
    TrackerRig rig(kNow, dec("1"), std::nullopt);
    auto rx = rig.alerts->subscribe();
    const auto charge_day = [&] {
        std::vector<int> sent;
        for (int i = 0; i < 25; ++i) {
            // Twenty-five charges of 0.04 reach exactly 1, the limit; the 26th, starting from the
            // full limit, is refused.
            EXPECT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.04")).accepted());
            for (int t : thresholds(rx)) sent.push_back(t);
        }
        EXPECT_FALSE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.04")).accepted());
        return sent;
    };
    EXPECT_EQ(charge_day(), (std::vector<int>{80, 95}));
    // The next day is a new period.
    rig.clock->advance(hours{24});
    EXPECT_EQ(charge_day(), (std::vector<int>{80, 95}));
}

TEST(BudgetAlerts, ASecondReservationInTheSameBandSendsNothing) {
    TrackerRig rig(kNow, dec("100"), std::nullopt);
    auto rx = rig.alerts->subscribe();
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("81")));
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("1")));
    // 82 of 100 is still in the 80 band, so the second reservation adds nothing.
    EXPECT_EQ(thresholds(rx), std::vector<int>{80});
    // Another agent's record is another subject.
    ASSERT_TRUE(rig.tracker->reserve_spend(id_of(2), {}, std::nullopt, std::nullopt, dec("82")));
    // Agent 2 at 82 sends its own 80 even though agent 1 already sent one.
    EXPECT_EQ(thresholds(rx), std::vector<int>{80});
}

TEST(BudgetAlerts, ALimitChangedWithinThePeriodAlertsAgain) {
    TrackerRig rig(kNow, dec("100"), std::nullopt);
    auto rx = rig.alerts->subscribe();
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("85")));
    EXPECT_EQ(thresholds(rx), std::vector<int>{80});
    BudgetLimits raised;
    raised.daily = dec("200");
    rig.tracker->apply_limits(raised);
    // 85 + 75 = 160 is 80 % of the new 200 limit, so 80 is sent again although it was already sent
    // under the old limit.
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("75")));  // 160 of 200
    EXPECT_EQ(thresholds(rx), std::vector<int>{80});
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("1")));
    // 161 of 200 stays in the same band, so nothing new is sent.
    EXPECT_TRUE(thresholds(rx).empty());
}

TEST(BudgetAlerts, TheMonthAndTheDayAreAlertedApart) {
    TrackerRig rig(kNow, dec("10"), dec("11"));
    auto rx = rig.alerts->subscribe();
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("9")));  // 82 % and 90 %
    const auto first = drain(rx);
    ASSERT_EQ(first.size(), 2u);
    // 9 of 11 rounds to 82 % and 9 of 10 is 90 %; both sit in the 80 band, and the month's alert
    // is sent before the day's.
    EXPECT_EQ(first[0].period, BudgetPeriod::Monthly);
    EXPECT_EQ(first[1].period, BudgetPeriod::Daily);
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.1")));
    // 9.1 is 91 % of the day and about 83 % of the month, still within the bands already sent.
    EXPECT_TRUE(drain(rx).empty());
}

TEST(BudgetAlerts, MonthlyThenDailyEachLimitOnItsOwn) {
    struct Case {
        const char* name;
        const char* month_before;
        std::vector<int> thresholds;  // the month's, then the day's
    };
    const Case cases[] = {
        {"month_in_band_then_day", "80", {80, 80, 95}},  // month 89/100 → 80; day 9.5/10 → 80, 95
        {"month_passed_and_day", "95", {80, 95, 80, 95}},  // month 104.5/100 passed: it does not hide the day
        {"month_below_band_day_only", "0", {80, 95}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PersistedBudget state;
        // The agent's record is restored from a persisted state keyed by its hex id, with day
        // spend 0 and month spend month_before.
        state.per_zezuz.push_back({zezuz_id_to_hex(kAgent), record("0", kToday, c.month_before)});
        TrackerRig rig(kNow, dec("10"), dec("100"), state);
        auto rx = rig.alerts->subscribe();
        ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("9.5")));
        std::vector<int> got;
        for (const auto& a : drain(rx)) got.push_back(a.threshold);
        EXPECT_EQ(got, c.thresholds);
    }
}

TEST(BudgetAlerts, ScopeAlertsNameTheScope) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt);
    // The alerts below show the first value acting as the team's day limit and the fourth as the
    // org's month limit.
    rig.tracker->set_scope_limits({dec("10"), std::nullopt, std::nullopt, dec("100")});
    auto rx = rig.alerts->subscribe();
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, "team-a", "org-a", dec("9")));
    const auto alerts = drain(rx);
    ASSERT_EQ(alerts.size(), 1u);  // the org month is at 9 %
    EXPECT_EQ(alerts[0].scope, "team-a");
    EXPECT_EQ(alerts[0].scope_kind, AlertScope::Team);
    EXPECT_EQ(alerts[0].period, BudgetPeriod::Daily);
    EXPECT_EQ(alerts[0].threshold, 80);
    EXPECT_EQ(alerts[0].zezuz_id, kAgent);

    // Team b's day passed at once (both of its thresholds), the organisation's month at 90 %.
    ASSERT_TRUE(rig.tracker->reserve_spend(id_of(2), {}, "team-b", "org-a", dec("81")));
    const auto more = drain(rx);
    // Team b's 81 on a limit of 10 sends 80 and 95, and the org's month reaches 9 + 81 = 90 of
    // 100, which sends 80; the team alerts come before the org's.
    ASSERT_EQ(more.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(more[i].scope, "team-b");
        EXPECT_EQ(more[i].period, BudgetPeriod::Daily);
        EXPECT_EQ(more[i].threshold, i == 0 ? 80 : 95);
    }
    EXPECT_EQ(more[2].scope, "org-a");
    EXPECT_EQ(more[2].scope_kind, AlertScope::Org);
    EXPECT_EQ(more[2].period, BudgetPeriod::Monthly);
    EXPECT_EQ(more[2].threshold, 80);
    EXPECT_EQ(more[2].zezuz_id, id_of(2));
}

// Team "core" of two organisations, and of agents without one: three teams, each with its own spend against the
// team limit and its own alerts, every alert naming the team's organisation.
TEST(BudgetAlerts, ATeamsAlertsAreItsOwnWithinItsOrganisation) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt);
    rig.tracker->set_scope_limits({dec("10"), std::nullopt, std::nullopt, std::nullopt});
    auto rx = rig.alerts->subscribe();
    struct Step {
        std::optional<std::string_view> org;
        const char* amount;
        bool accepted;
        std::vector<int> thresholds;  // of the alerts expected
        const char* spent_after;
    };
    const Step steps[] = {
        {"globex", "8.5", true, {80}, "8.5"},
        {"acme", "8.5", true, {80}, "8.5"},  // neither counted with globex's spend nor hidden by its alert
        {"acme", "0.1", true, {}, "8.6"},    // acme's own 80 was sent
        {std::nullopt, "9.5", true, {80, 95}, "9.5"},
        {"globex", "2", true, {95}, "10.5"},  // past the limit: the 95 it passed
        {"globex", "1", false, {}, "10.5"},
        {"acme", "1", true, {95}, "9.6"},  // acme's team is not refused for globex's
    };
    std::uint8_t agent = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.org.value_or("(none)")) + " +" + step.amount);
        // A new agent id at every step shows that the team spend belongs to the team and its
        // organisation, not to any one agent.
        const auto result = rig.tracker->reserve_spend(id_of(agent++), {}, "core", step.org, dec(step.amount));
        // Acceptance fits a rule where a reservation is refused only once the scope's spend
        // already stands at or past the limit: 8.5 + 2 is accepted and reaches 10.5, then the next
        // globex reservation is refused.
        EXPECT_EQ(result.accepted(), step.accepted);
        const auto alerts = drain(rx);
        ASSERT_EQ(alerts.size(), step.thresholds.size());
        for (std::size_t i = 0; i < alerts.size(); ++i) {
            EXPECT_EQ(alerts[i].scope_kind, AlertScope::Team);
            EXPECT_EQ(alerts[i].scope, "core");
            EXPECT_EQ(alerts[i].org_id, step.org ? std::optional<std::string>(*step.org) : std::nullopt);
            EXPECT_EQ(alerts[i].threshold, step.thresholds[i]);
            EXPECT_EQ(alerts[i].spent_usd, dec(step.spent_after).to_double());
        }
        EXPECT_EQ(rig.tracker->team_state(step.org, "core")->spent_usd, dec(step.spent_after));
    }
}

// Charges that jump: each threshold passed is alerted once in its period, whatever the steps, for the agent's own
// limits and for its organisation's.
TEST(BudgetAlerts, EveryThresholdAChargePassesIsAlertedOnce) {
    struct Step {
        const char* amount;
        bool accepted;
        std::vector<int> thresholds;  // of the alerts sent, in order
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A limit of 8.
    const std::vector<Case> cases = {
        {"37.5 % to 75 % to 112.5 %", {{"3", true, {}}, {"3", true, {}}, {"3", true, {80, 95}}, {"1", false, {}}}},
        {"0 to 96 %", {{"7.68", true, {80, 95}}, {"0.3", true, {}}}},
        {"80 % sent, then past the limit", {{"6.5", true, {80}}, {"2", true, {95}}, {"1", false, {}}}},
        {"95 % sent, then past the limit", {{"7.7", true, {80, 95}}, {"1", true, {}}}},
        {"to the limit exactly", {{"4", true, {}}, {"4", true, {80, 95}}, {"0.01", false, {}}}},
    };
    // Runs every case once against the agent's own day limit and once against org acme's day
    // limit, with a fresh tracker each time.
    for (const bool org : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (org ? " (organisation)" : " (agent)"));
            TrackerRig rig(kNow, std::nullopt, std::nullopt);
            BudgetLimits limits;
            if (org) {
                limits.scope.org_daily = dec("8");
            } else {
                limits.daily = dec("8");
            }
            rig.tracker->apply_limits(limits);
            auto rx = rig.alerts->subscribe();
            // Each case repeats on a second day after a 24-hour advance, and the same thresholds
            // must come again.
            for (int day = 0; day < 2; ++day) {  // a new day starts over
                std::uint8_t agent = 1;
                for (const auto& step : c.steps) {
                    SCOPED_TRACE(std::string("day ") + std::to_string(day) + " +" + step.amount);
                    // The organisation's spend comes from several of its agents.
                    const ZezuzId who = org ? id_of(agent++) : kAgent;
                    EXPECT_EQ(rig.tracker->reserve_spend(who, {}, std::nullopt, "acme", dec(step.amount)).accepted(),
                              step.accepted);
                    const auto alerts = drain(rx);
                    std::vector<int> got;
                    for (const auto& alert : alerts) {
                        got.push_back(alert.threshold);
                        // Org alerts name the agent whose reservation crossed the threshold, and
                        // that agent changes from step to step in the org run.
                        EXPECT_EQ(alert.zezuz_id, who);
                        EXPECT_EQ(alert.scope_kind, org ? AlertScope::Org : AlertScope::Zezuz);
                        EXPECT_EQ(alert.scope, org ? std::optional<std::string>("acme") : std::nullopt);
                        EXPECT_EQ(alert.limit_usd, 8.0);
                    }
                    // In the first case 3, 6 and 9 of 8 are 37.5, 75 and 112.5 %, so both
                    // thresholds come with the third charge, and the fourth, starting past the
                    // limit, is refused.
                    EXPECT_EQ(got, step.thresholds);
                }
                rig.clock->advance(hours{24});
            }
        }
    }
}

TEST(BudgetAlerts, NobodyListeningIsFine) {
    TrackerRig rig(kNow, dec("100"), std::nullopt);
    // With no subscriber, a reservation that reaches 99 % must still succeed.
    EXPECT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("99")));
    // The subject is built by hand, so budget_alert_for is called without any reservation tied to
    // it.
    const AlertSubject subject{kAgent, AlertScope::Zezuz, {}, BudgetPeriod::Daily, {}, std::nullopt};
    // The results place 5 of 5 as Exceeded, 1 of 5 (20 %) as Within and 4.5 of 5 (90 %) as
    // Alerted.
    EXPECT_EQ(rig.tracker->budget_alert_for(dec("5"), dec("5"), subject), AlertLevel::Exceeded);
    EXPECT_EQ(rig.tracker->budget_alert_for(dec("1"), dec("5"), subject), AlertLevel::Within);
    EXPECT_EQ(rig.tracker->budget_alert_for(dec("4.5"), dec("5"), subject), AlertLevel::Alerted);
}

}  // namespace
}  // namespace vl::gateway::budget
