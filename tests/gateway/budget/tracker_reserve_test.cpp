/*
 * Exercises reserve_spend and the reads around it on a BudgetTracker that TrackerRig builds from a
 * seeded PersistedBudget. A table of cases checks that a refused reservation changes no record,
 * and that an accepted amount lands on the agent, on each listed ancestor, on the team, on the org
 * and on the global record. Further tests cover an agent carried over its limit, when new records
 * track the month, scope limits, negative amounts, a chain that repeats a member, and the
 * lock-wait metric. They also cover the check_daily and check_monthly queries, and what snapshot,
 * flush_window and loading keep.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;

// kNow is midday of kToday in UTC, so seeds dated kToday count as the current day and a seed with
// an earlier date is reset on first use.
const auto kToday = ymd(2025, 3, 14);
const auto kNow = utc_instant(kToday, hours{12});
const ZezuzId kAgent = id_of(1);
const ZezuzId kParent = id_of(2);
const ZezuzId kRoot = id_of(3);

// Pairs an agent id with the record it starts from; state_with stores each one under its hex form
// in per_zezuz.
struct Seed {
    ZezuzId id;
    BudgetState state;
};

// Starts the global record at zero for today, so every test can compare global spend against the
// accepted amounts alone.
PersistedBudget state_with(const std::vector<Seed>& seeds) {
    PersistedBudget s;
    s.global = record("0", kToday);
    for (const auto& seed : seeds) s.per_zezuz.push_back({zezuz_id_to_hex(seed.id), seed.state});
    return s;
}

// daily and monthly are the agent limits, passed through opt_dec; seeds preload records for any
// member of the chain.
struct ReserveCase {
    const char* name;
    const char* daily;
    const char* monthly;
    std::vector<Seed> seeds;
    const char* amount;
    std::optional<BudgetExceeded> expected;  // nullopt: accepted
};

class Reserve : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(Reserve, ChecksThenChargesEverything) {
    const auto& c = GetParam();
    TrackerRig rig(kNow, opt_dec(c.daily), opt_dec(c.monthly), state_with(c.seeds));
    BudgetTracker& t = *rig.tracker;
    // The order is parent then root, and a refusal names the first ancestor over its limit in this
    // order, as first_ancestor_in_order_passed_is_named shows.
    const std::vector<ZezuzId> ancestors{kParent, kRoot};
    // Taken before the call, so a refusal can be shown to leave the agent count and the global
    // record exactly as they were.
    const PersistedBudget before = t.snapshot();

    const ReserveResult result = t.reserve_spend(kAgent, ancestors, "team-a", "org-a", dec(c.amount));

    // refusal is compared as an optional: an accepted call must carry none, and a refused one must
    // carry the exact kind, member and period.
    ASSERT_EQ(result.refusal, c.expected);
    // A refusal charges nothing: it adds no agent record, creates no team or org record, and
    // leaves every seeded record unchanged.
    if (c.expected) {
        EXPECT_EQ(t.snapshot().per_zezuz.size(), before.per_zezuz.size());
        EXPECT_EQ(t.global_state(), before.global);
        EXPECT_FALSE(t.team_state("org-a", "team-a"));
        EXPECT_FALSE(t.org_state("org-a"));
        for (const auto& seed : c.seeds) EXPECT_EQ(t.zezuz_state(seed.id), seed.state);
        return;
    }
    const Decimal amount = dec(c.amount);
    // Each member of the chain should hold the amount alone, or the seeded spend plus the amount
    // when its seed is dated today. A seed from an earlier day is reset first; for example,
    // agent_over_yesterday starts at 10 and ends at 1.
    for (const ZezuzId& id : {kAgent, kParent, kRoot}) {
        Decimal expected = amount;
        for (const auto& seed : c.seeds) {
            if (seed.id == id && seed.state.date == kToday) expected = seed.state.spent_usd + amount;
        }
        ASSERT_TRUE(t.zezuz_state(id));
        EXPECT_EQ(t.zezuz_state(id)->spent_usd, expected);
    }
    // Team and org start with no record and global starts at zero, so each one grows by exactly
    // the amount.
    EXPECT_EQ(t.global_state().spent_usd, amount);
    EXPECT_EQ(t.team_state("org-a", "team-a")->spent_usd, amount);
    EXPECT_EQ(t.org_state("org-a")->spent_usd, amount);
}

using P = BudgetPeriod;

// The agent is refused only when its spend has already reached a limit: 10 of 10 refuses even
// 0.01, while 9.9 accepts 7. An ancestor is refused when spend plus amount would pass its limit: 9
// + 1 fits a limit of 10, but 9 + 1.01 does not. When both periods are reached, the monthly one is
// named.
INSTANTIATE_TEST_SUITE_P(
    Table, Reserve,
    ::testing::Values(
        ReserveCase{"no_limits", "", "", {{kAgent, record("1000000", kToday)}}, "5", std::nullopt},
        ReserveCase{"agent_exactly_at_daily_limit",
                    "10",
                    "",
                    {{kAgent, record("10", kToday)}},
                    "0.01",
                    BudgetExceeded::zezuz_limit(P::Daily)},
        ReserveCase{
            "agent_just_below_takes_any_amount", "10", "", {{kAgent, record("9.9", kToday)}}, "7", std::nullopt},
        ReserveCase{"both_limits_reached_names_monthly",
                    "10",
                    "100",
                    {{kAgent, record("10", kToday, "100")}},
                    "1",
                    BudgetExceeded::zezuz_limit(P::Monthly)},
        ReserveCase{"monthly_limit_reached",
                    "10",
                    "100",
                    {{kAgent, record("1", kToday, "100")}},
                    "1",
                    BudgetExceeded::zezuz_limit(P::Monthly)},
        ReserveCase{"agent_over_yesterday_starts_a_new_day",
                    "10",
                    "",
                    {{kAgent, record("10", ymd(2025, 3, 13))}},
                    "1",
                    std::nullopt},
        ReserveCase{"ancestor_reaching_limit_exactly_is_accepted",
                    "10",
                    "",
                    {{kParent, record("9", kToday)}},
                    "1",
                    std::nullopt},
        ReserveCase{"ancestor_going_over_is_refused",
                    "10",
                    "",
                    {{kParent, record("9", kToday)}},
                    "1.01",
                    BudgetExceeded::ancestor_limit(kParent, P::Daily)},
        ReserveCase{"first_ancestor_in_order_passed_is_named",
                    "10",
                    "",
                    {{kParent, record("9.5", kToday)}, {kRoot, record("9.5", kToday)}},
                    "1",
                    BudgetExceeded::ancestor_limit(kParent, P::Daily)},
        ReserveCase{"root_over",
                    "10",
                    "",
                    {{kRoot, record("9.5", kToday)}},
                    "1",
                    BudgetExceeded::ancestor_limit(kRoot, P::Daily)},
        ReserveCase{"ancestor_monthly_checked_first",
                    "10",
                    "100",
                    {{kParent, record("9.5", kToday, "99.5")}},
                    "1",
                    BudgetExceeded::ancestor_limit(kParent, P::Monthly)},
        ReserveCase{"ancestor_without_record_counts_zero", "10", "", {}, "10", std::nullopt},
        ReserveCase{"amount_alone_over_ancestor_limit",
                    "10",
                    "",
                    {},
                    "10.5",
                    BudgetExceeded::ancestor_limit(kParent, P::Daily)}),
    [](const auto& info) { return std::string(info.param.name); });

// The agent's own check looks only at its spend before the charge, so 9.9 + 50 is accepted and
// reaches 59.9; only the next charge is refused.
TEST(ReserveSpend, AgentEndsOneChargeOverItsLimitThenIsRefused) {
    TrackerRig rig(kNow, dec("10"), std::nullopt, state_with({{kAgent, record("9.9", kToday)}}));
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("50")));
    EXPECT_EQ(rig.tracker->zezuz_state(kAgent)->spent_usd, dec("59.9"));
    const auto refused = rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec("0.01"));
    EXPECT_EQ(refused.refusal, BudgetExceeded::zezuz_limit(BudgetPeriod::Daily));
}

TEST(ReserveSpend, GlobalGrowsByEveryAcceptedAmountButNeverItsMonth) {
    PersistedBudget state = state_with({});
    state.global = record("1", kToday, "7");
    TrackerRig rig(kNow, std::nullopt, dec("100"), state);
    struct Call {
        std::optional<std::string_view> team;
        std::optional<std::string_view> org;
    };
    // The four calls give no team or org, a team only, an org only, and both. Each call adds 0.5
    // to global, so 1 + 4 × 0.5 = 3, while the seeded month value stays at 7.
    for (const Call& call : {Call{}, Call{"t", std::nullopt}, Call{std::nullopt, "o"}, Call{"t", "o"}}) {
        ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, call.team, call.org, dec("0.5")));
    }
    EXPECT_EQ(rig.tracker->global_state().spent_usd, dec("3"));
    EXPECT_EQ(rig.tracker->global_state().monthly_spent_usd, dec("7"));
    // Team "t" without an organisation and team "t" of "o" are two teams.
    EXPECT_EQ(rig.tracker->team_state(std::nullopt, "t")->spent_usd, dec("0.5"));
    EXPECT_EQ(rig.tracker->team_state("o", "t")->spent_usd, dec("0.5"));
    // Only the last two calls named org "o": 0.5 + 0.5 = 1.
    EXPECT_EQ(rig.tracker->org_state("o")->spent_usd, dec("1"));
}

// A record that a reservation creates carries monthly_spent_usd only when some monthly limit
// exists, either the agent's or a team or org scope limit. Date and month are stamped on the
// record either way.
TEST(ReserveSpend, NewRecordsTrackTheMonthOnlyWhenAMonthlyLimitExists) {
    struct Case {
        const char* name;
        std::optional<Decimal> monthly;
        ScopeLimits scopes;
        bool tracked;
    };
    // The four ScopeLimits fields are given by position here; the case names and the scope test
    // below read them as team daily, team monthly, org daily and org monthly.
    const Case cases[] = {
        {"no_monthly_limit", std::nullopt, {}, false},
        {"agent_monthly_limit", dec("100"), {}, true},
        {"team_monthly_limit_only", std::nullopt, ScopeLimits{std::nullopt, dec("100"), std::nullopt, std::nullopt},
         true},
        {"org_monthly_limit_only", std::nullopt, ScopeLimits{std::nullopt, std::nullopt, std::nullopt, dec("100")},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRig rig(kNow, std::nullopt, c.monthly);
        rig.tracker->set_scope_limits(c.scopes);
        const std::vector<ZezuzId> ancestors{kParent};
        ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, ancestors, "t", "o", dec("2")));
        for (const auto& s : {*rig.tracker->zezuz_state(kAgent), *rig.tracker->zezuz_state(kParent),
                              *rig.tracker->team_state("o", "t"), *rig.tracker->org_state("o")}) {
            EXPECT_EQ(s.monthly_spent_usd.has_value(), c.tracked);
            if (c.tracked) {
                EXPECT_EQ(*s.monthly_spent_usd, dec("2"));
            }
            EXPECT_EQ(s.date, kToday);
            // month holds the year times 100 plus the month number of kToday.
            EXPECT_EQ(s.month, 202503u);
        }
    }
}

// Scope limits refuse once team or org spend has already reached them. Team spend at 5 is refused
// under a limit of 5 but accepted under 5.01. A refusal leaves team spend at 5 and gives the agent
// no record.
TEST(ReserveSpend, ScopeLimitsRefuseAtOrOverAndChargeNothing) {
    struct Case {
        const char* name;
        ScopeLimits limits;
        std::optional<BudgetExceeded> expected;
    };
    // With both team limits reached, the monthly limit is the one named.
    const Case cases[] = {
        {"team_daily",
         {dec("5"), std::nullopt, std::nullopt, std::nullopt},
         BudgetExceeded::scope_limit(BudgetPeriod::Daily, "team")},
        {"team_monthly_first",
         {dec("5"), dec("5"), std::nullopt, std::nullopt},
         BudgetExceeded::scope_limit(BudgetPeriod::Monthly, "team")},
        {"org_daily",
         {std::nullopt, std::nullopt, dec("5"), std::nullopt},
         BudgetExceeded::scope_limit(BudgetPeriod::Daily, "org")},
        {"team_below", {dec("5.01"), std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRig rig(kNow, std::nullopt, std::nullopt);
        rig.tracker->set_scope_limits(c.limits);
        // Another agent brings team and org to exactly 5.
        ASSERT_TRUE(rig.tracker->reserve_spend(id_of(9), {}, "t", "o", dec("5")));
        const auto result = rig.tracker->reserve_spend(kAgent, {}, "t", "o", dec("1"));
        EXPECT_EQ(result.refusal, c.expected);
        // An accepted call takes the team from 5 + 1 to 6.
        EXPECT_EQ(rig.tracker->team_state("o", "t")->spent_usd, c.expected ? dec("5") : dec("6"));
        // The agent gets a record only when its reservation is accepted.
        EXPECT_EQ(rig.tracker->zezuz_state(kAgent).has_value(), !c.expected);
    }
}

// The seed at the limit is from the day before, so it resets and 4 is accepted. The -3 is then
// accepted too, yet agent, team and global all stay at 4.
TEST(ReserveSpend, NegativeAmountNeverLowersSpend) {
    TrackerRig rig(kNow, dec("10"), std::nullopt, state_with({{kAgent, record("10", ymd(2025, 3, 13))}}));
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, "t", std::nullopt, dec("4")));
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, "t", std::nullopt, dec("-3")));
    EXPECT_EQ(rig.tracker->zezuz_state(kAgent)->spent_usd, dec("4"));
    EXPECT_EQ(rig.tracker->team_state(std::nullopt, "t")->spent_usd, dec("4"));
    EXPECT_EQ(rig.tracker->global_state().spent_usd, dec("4"));
}

// The chain lists the parent twice and also the agent itself, so the same member is reached more
// than once in one call; the call must still return.
TEST(ReserveSpend, AChainNamingAMemberTwiceDoesNotDeadlock) {
    TrackerRig rig(kNow, dec("10"), std::nullopt);
    const std::vector<ZezuzId> repeated{kParent, kParent, kAgent};
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, repeated, std::nullopt, std::nullopt, dec("1")));
    // Each listed ancestor is charged once per listing, and the agent once more as itself.
    EXPECT_EQ(rig.tracker->zezuz_state(kParent)->spent_usd, dec("2"));
    // The agent is charged once as itself and once as a listed ancestor: 1 + 1 = 2.
    EXPECT_EQ(rig.tracker->zezuz_state(kAgent)->spent_usd, dec("2"));
}

// Both the accepted and the refused reservation add one sample. The count is read before the test,
// so samples from other tests do not matter.
TEST(ReserveSpend, RecordsTheChainLockWaitForEveryReservation) {
    const auto before = platform::metrics::histogram_count(kParentLockWaitMetric);
    TrackerRig rig(kNow, dec("1"), std::nullopt);
    const std::vector<ZezuzId> ancestors{kParent};
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, ancestors, std::nullopt, std::nullopt, dec("1")));
    ASSERT_FALSE(rig.tracker->reserve_spend(kAgent, ancestors, std::nullopt, std::nullopt, dec("1")));
    EXPECT_EQ(platform::metrics::histogram_count(kParentLockWaitMetric), before + 2);
}

// The cases show check_daily returning true when today's spend has reached the given amount: 10
// reaches 10 but not 10.01. The parent's spend from the day before is reset to zero by the check
// itself, and that reset stays on its record. An unknown agent gives false even for 0, and no
// record is created for it.
TEST(ReserveSpend, ChecksApplyTheResetRuleAndIgnoreUnknownAgents) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt,
                   state_with({{kAgent, record("10", kToday, "50")}, {kParent, record("10", ymd(2025, 3, 13), "50")}}));
    BudgetTracker& t = *rig.tracker;
    EXPECT_TRUE(t.check_daily(kAgent, dec("10")));
    EXPECT_FALSE(t.check_daily(kAgent, dec("10.01")));
    EXPECT_TRUE(t.check_monthly(kAgent, dec("50")));
    EXPECT_FALSE(t.check_daily(kParent, dec("10")));  // yesterday's spend
    EXPECT_TRUE(t.zezuz_state(kParent)->spent_usd.is_zero());
    EXPECT_FALSE(t.check_daily(kRoot, dec("0")));
    EXPECT_FALSE(t.check_monthly(kRoot, dec("0")));
    EXPECT_FALSE(t.zezuz_state(kRoot));
}

// The seeded record has no monthly value, so check_monthly is false even for 0.
TEST(ReserveSpend, CheckMonthlyIsFalseWithoutMonthTracking) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt, state_with({{kAgent, record("10", kToday)}}));
    EXPECT_FALSE(rig.tracker->check_monthly(kAgent, dec("0")));
}

// The snapshot holds the two seeded agents plus kRoot, the seeded team plus "t2" of "o", and the
// zone. Org "o" exists in the tracker and is read here through org_state.
TEST(BudgetTrackerState, SnapshotHoldsAgentsTeamsGlobalAndZoneButNotOrgs) {
    PersistedBudget state = state_with({{kAgent, record("1", kToday)}, {kParent, record("2", kToday)}});
    state.team_budgets.emplace(TeamKey{"o", "t"}, record("3", kToday));
    state.timezone = "Europe/Berlin";
    TrackerRig rig(kNow, std::nullopt, std::nullopt, state);
    ASSERT_TRUE(rig.tracker->reserve_spend(kRoot, {}, "t2", "o", dec("1")));
    const PersistedBudget snap = rig.tracker->snapshot();
    EXPECT_EQ(snap.per_zezuz.size(), 3u);
    EXPECT_EQ(snap.team_budgets.size(), 2u);
    EXPECT_EQ(snap.timezone, "Europe/Berlin");
    EXPECT_EQ(snap.global.spent_usd, dec("1"));
    EXPECT_TRUE(rig.tracker->org_state("o"));
}

// After a full one-hour window, flush_window zeroes agent, team, global and org spend, and stamps
// last_reset_at with the clock's time at the flush.
TEST(BudgetTrackerState, FlushWindowResetsEveryRecord) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt, state_with({}), std::chrono::nanoseconds(hours{1}));
    ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, "t", "o", dec("3")));
    rig.clock->advance(hours{1});
    rig.tracker->flush_window();
    EXPECT_TRUE(rig.tracker->zezuz_state(kAgent)->spent_usd.is_zero());
    EXPECT_TRUE(rig.tracker->team_state("o", "t")->spent_usd.is_zero());
    EXPECT_TRUE(rig.tracker->global_state().spent_usd.is_zero());
    EXPECT_TRUE(rig.tracker->org_state("o")->spent_usd.is_zero());
    EXPECT_EQ(rig.tracker->zezuz_state(kAgent)->last_reset_at, kNow + hours{1});
}

// Loading drops entries whose id does not parse, here one that is too short and one of 32 non-hex
// characters. The 32-digit hex entry is kept as id_of(0xff), so two of the four entries remain.
TEST(BudgetTrackerState, UnparsableAgentIdsAreDroppedAndTheRestKept) {
    PersistedBudget state = state_with({{kAgent, record("1", kToday)}});
    state.per_zezuz.push_back({"abc", record("5", kToday)});
    state.per_zezuz.push_back({std::string(32, 'g'), record("5", kToday)});
    state.per_zezuz.push_back({"000000000000000000000000000000FF", record("7", kToday)});
    TrackerRig rig(kNow, std::nullopt, std::nullopt, state);
    EXPECT_EQ(rig.tracker->snapshot().per_zezuz.size(), 2u);
    EXPECT_EQ(rig.tracker->zezuz_state(id_of(0xff))->spent_usd, dec("7"));
}

}  // namespace
}  // namespace vl::gateway::budget
