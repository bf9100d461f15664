// Taking back a reservation whose call was not answered: every record it charged is as before (the saved form
// included) when nothing reset it meanwhile, and spend of a period begun since is never lowered.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/budget/persistence.h"
#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;

const auto kToday = ymd(2025, 3, 14);
const auto kNow = utc_instant(kToday, hours{12});
const ZezuzId kAgent = id_of(1);
const ZezuzId kParent = id_of(2);
const ZezuzId kNewcomer = id_of(9);

struct ReleaseCase {
    const char* name;
    std::optional<std::chrono::nanoseconds> window;
    bool monthly;                 // a monthly limit, so months are tracked
    std::chrono::minutes before;  // between the reservation and its release
    bool reset_between;           // a period ended before the release: its spend is not lowered
};

class Release : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(Release, TakesBackExactlyWhatTheReservationCharged) {
    const auto& c = GetParam();
    ScopeLimits limits;
    limits.team_daily = dec("100");
    TrackerRig rig(kNow, dec("10"), c.monthly ? opt_dec("100") : std::nullopt, PersistedBudget{}, c.window);
    rig.tracker->set_scope_limits(limits);
    const ZezuzId ancestors[] = {kParent};
    const std::optional<std::string_view> team = "core", org = "acme";
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, ancestors, team, org, dec("0.25")));
    const std::string before = budget_to_json(rig.tracker->snapshot());
    const auto org_before = rig.tracker->org_state("acme");

    SpendReceipt receipt;
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, ancestors, team, org, dec("0.5"), &receipt));
    EXPECT_EQ(receipt.amount, dec("0.5"));
    ASSERT_EQ(receipt.ancestors.size(), 1u);
    rig.clock->advance(c.before);
    if (!c.reset_between) {
        rig.tracker->release_spend(kAgent, ancestors, team, org, receipt);
        EXPECT_EQ(budget_to_json(rig.tracker->snapshot()), before);
        EXPECT_EQ(rig.tracker->org_state("acme"), org_before);
        return;
    }
    // A charge in the new period, then the release of one made in the old: the new period keeps its spend.
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, ancestors, team, org, dec("2")));
    rig.tracker->release_spend(kAgent, ancestors, team, org, receipt);
    for (const auto& id : {kAgent, kParent}) EXPECT_EQ(rig.tracker->zezuz_state(id)->spent_usd, dec("2"));
    EXPECT_EQ(rig.tracker->team_state("acme", "core")->spent_usd, dec("2"));
    EXPECT_EQ(rig.tracker->org_state("acme")->spent_usd, dec("2"));
    EXPECT_EQ(rig.tracker->global_state().spent_usd, dec("2"));
    if (c.monthly) {
        // The day or window ended but not the month: the month gives back the released amount.
        EXPECT_EQ(*rig.tracker->zezuz_state(kAgent)->monthly_spent_usd, dec("2.25"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Release,
    ::testing::Values(ReleaseCase{"same_day", std::nullopt, false, minutes{5}, false},
                      ReleaseCase{"same_day_with_months", std::nullopt, true, minutes{5}, false},
                      ReleaseCase{"same_window", hours{1}, true, minutes{30}, false},
                      ReleaseCase{"after_the_day_ended", std::nullopt, true, hours{13}, true},
                      ReleaseCase{"after_the_window_ended", hours{1}, true, minutes{61}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An agent the reservation brought into the tracker is gone again, so nothing of it is saved.
TEST(Release, AnAgentFirstChargedIsForgottenAgain) {
    TrackerRig rig(kNow, dec("1"), std::nullopt);
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.3")));
    const std::string before = budget_to_json(rig.tracker->snapshot());
    for (int retry = 0; retry < 20; ++retry) {
        SpendReceipt receipt;
        ASSERT_TRUE(rig.tracker->reserve_spend(kNewcomer, {}, std::nullopt, std::nullopt, dec("0.3"), &receipt));
        EXPECT_TRUE(receipt.zezuz_created);
        rig.tracker->release_spend(kNewcomer, {}, std::nullopt, std::nullopt, receipt);
        SpendReceipt again;
        ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.3"), &again));
        rig.tracker->release_spend(kAgent, {}, std::nullopt, std::nullopt, again);
    }
    EXPECT_FALSE(rig.tracker->zezuz_state(kNewcomer));
    EXPECT_EQ(budget_to_json(rig.tracker->snapshot()), before);
    // The $1 agent was never charged more than its first 0.3: three more fit, a fourth does not.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.3")));
    EXPECT_FALSE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.3")));
}

}  // namespace
}  // namespace vl::gateway::budget
