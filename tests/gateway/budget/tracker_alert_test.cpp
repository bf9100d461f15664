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

std::vector<BudgetAlert> drain(platform::BroadcastReceiver<BudgetAlert>& rx) {
    std::vector<BudgetAlert> out;
    for (auto r = rx.try_recv(); r.status != platform::BroadcastRecv<BudgetAlert>::Empty; r = rx.try_recv()) {
        if (r.is_value()) out.push_back(r.value);
    }
    return out;
}

struct AlertCase {
    const char* name;
    const char* spend_after;  // the agent's day spend after one reservation, limit 100
    int threshold;            // 0: no alert
};

class DailyAlert : public ::testing::TestWithParam<AlertCase> {};

TEST_P(DailyAlert, RaisesTheRoundedThreshold) {
    const auto& c = GetParam();
    TrackerRig rig(kNow, dec("100"), std::nullopt);
    auto rx = rig.alerts->subscribe();
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec(c.spend_after)));
    const auto alerts = drain(rx);
    if (c.threshold == 0) {
        EXPECT_TRUE(alerts.empty());
        return;
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].threshold, c.threshold);
    EXPECT_EQ(alerts[0].zezuz_id, kAgent);
    EXPECT_FALSE(alerts[0].scope);
    EXPECT_DOUBLE_EQ(alerts[0].spent_usd, dec(c.spend_after).to_double());
    EXPECT_DOUBLE_EQ(alerts[0].limit_usd, 100.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DailyAlert,
    ::testing::Values(AlertCase{"below_79_5", "79.49", 0}, AlertCase{"at_79_5_rounds_to_80", "79.5", 80},
                      AlertCase{"at_94_5_rounds_to_94", "94.5", 80}, AlertCase{"at_94_51", "94.51", 95},
                      AlertCase{"at_95_5", "95.5", 95}, AlertCase{"just_below_limit", "99.999", 95},
                      AlertCase{"at_limit_no_alert", "100", 0}, AlertCase{"over_limit_no_alert", "130", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BudgetAlerts, EveryReservationInTheBandAlertsAgain) {
    TrackerRig rig(kNow, dec("100"), std::nullopt);
    auto rx = rig.alerts->subscribe();
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("81")));
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("1")));
    const auto alerts = drain(rx);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].threshold, 80);
    EXPECT_EQ(alerts[1].threshold, 80);
}

TEST(BudgetAlerts, MonthlyThenDailyAndAnExceededMonthSkipsTheDay) {
    struct Case {
        const char* name;
        const char* month_before;
        std::vector<int> thresholds;
    };
    const Case cases[] = {
        {"month_in_band_then_day", "80", {80, 95}},  // month 89/100 → 80; day 9.5/10 → 95
        {"month_exceeded_skips_day", "95", {}},      // month 104.5/100 exceeded
        {"month_below_band_day_only", "0", {95}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PersistedBudget state;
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
    rig.tracker->set_scope_limits({dec("10"), std::nullopt, std::nullopt, dec("100")});
    auto rx = rig.alerts->subscribe();
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, "team-a", "org-a", dec("9")));
    const auto alerts = drain(rx);
    ASSERT_EQ(alerts.size(), 1u);  // the org month is at 9 %
    EXPECT_EQ(alerts[0].scope, "team-a");
    EXPECT_EQ(alerts[0].threshold, 80);
    EXPECT_EQ(alerts[0].zezuz_id, kAgent);

    ASSERT_TRUE(rig.tracker->reserve_spend(id_of(2), {}, "team-b", "org-a", dec("81")));
    const auto more = drain(rx);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].scope, "org-a");
    EXPECT_EQ(more[0].threshold, 80);
}

TEST(BudgetAlerts, NobodyListeningIsFine) {
    TrackerRig rig(kNow, dec("100"), std::nullopt);
    EXPECT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("99")));
    EXPECT_EQ(rig.tracker->budget_alert_for(dec("5"), dec("5"), kAgent, std::nullopt), AlertLevel::Exceeded);
    EXPECT_EQ(rig.tracker->budget_alert_for(dec("1"), dec("5"), kAgent, std::nullopt), AlertLevel::Within);
    EXPECT_EQ(rig.tracker->budget_alert_for(dec("4.5"), dec("5"), kAgent, std::nullopt), AlertLevel::Alerted);
}

}  // namespace
}  // namespace vl::gateway::budget
