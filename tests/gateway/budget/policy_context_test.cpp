/*
 * Builds ProductionPolicyContext objects over a small registry and a spend tracker, then checks
 * each answer a policy condition can ask for: depth, risk tiers, parent, children and their tools,
 * age, team size and remaining team budget. SetUp registers a root with two children, all in team
 * "team-a" with no organisation. The context helper pairs that registry with a tracker whose
 * monthly limit is 100. An agent the registry does not know answers none to every registry
 * question, but the team still comes from the request. The remaining-budget tests build their own
 * tracker state for each case, because the answer depends on the stored record's day and month.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/budget/policy_context.h"
#include "gateway/src/registry/store.h"
#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;
using policy::RiskTier;
using registry::ZezuzRecord;
using registry::ZezuzRegistry;

// A fixed day and noon UTC on it make every age and budget period in these tests the same on every
// run.
const auto kToday = ymd(2025, 3, 14);
const auto kNow = utc_instant(kToday, hours{12});
// The context takes "now" as whole seconds since the epoch; kNow falls exactly on a second, so the
// cast loses nothing.
const std::uint64_t kNowSecs =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count());

// Distinct small ids stand for the agents.
const ZezuzId kRoot = id_of(1);
const ZezuzId kChild = id_of(2);
const ZezuzId kChild2 = id_of(3);
// kStranger is never registered, so every lookup of it finds no record.
const ZezuzId kStranger = id_of(99);

// In these tests an agent's registry key has the bytes of its id.
registry::ZezuzKey key(ZezuzId id) { return registry::ZezuzKey(id); }

// Builds a record for a tree at most two levels deep: the parent is stored both as a key and as
// hex text, depth is 1 exactly when a parent is given, and the root is always kRoot.
ZezuzRecord make(ZezuzId id, std::optional<ZezuzId> parent, std::int32_t tier, std::vector<std::string> tools,
                 std::optional<std::string> team = "team-a") {
    ZezuzRecord r;
    r.zezuz_id = key(id);
    r.name = "agent";
    if (parent) r.parent = key(*parent);
    r.parent_zezuz_id = parent ? std::optional<std::string>(zezuz_id_to_hex(*parent)) : std::nullopt;
    r.root_zezuz_id = key(kRoot);
    r.depth = parent ? 1 : 0;
    r.team_id = std::move(team);
    // The tier is stored as its wire integer; the context maps 1 to 4 onto Low to Critical and
    // anything else to none.
    r.risk_tier = tier;
    r.tool_names = std::move(tools);
    // The 700 ms fraction makes the reported age depend on how the registration second is rounded.
    r.registered_at = kNow - std::chrono::seconds(90) - std::chrono::milliseconds(700);
    return r;
}

class PolicyContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root has tier 3 (High), the first child tier 4 (Critical) and the second child tier
        // 0, so one child has no tier; all three are active in team-a with no organisation.
        ASSERT_TRUE(registry.register_zezuz(make(kRoot, std::nullopt, 3, {"root-tool"})));
        ASSERT_TRUE(registry.register_zezuz(make(kChild, kRoot, 4, {"a", "b"})));
        ASSERT_TRUE(registry.register_zezuz(make(kChild2, kRoot, 0, {"c"})));
    }

    // Every context built here has no organisation; child, when given, replaces the child risk
    // tier the context would otherwise derive from the registry.
    ProductionPolicyContext context(ZezuzId id, std::optional<std::string> team = "team-a",
                                    std::optional<RiskTier> child = std::nullopt) {
        return ProductionPolicyContext(std::move(team), std::nullopt, registry, *rig.tracker, key(id), kNowSecs, child);
    }

    ZezuzRegistry registry;
    // The third argument is the monthly limit, here 100, the same role it plays in the
    // remaining-budget table below.
    TrackerRig rig{kNow, std::nullopt, dec("100")};
};

TEST_F(PolicyContextTest, AnswersFromTheRegistryRecord) {
    const auto root = context(kRoot);
    EXPECT_EQ(root.zezuz_depth(), 0u);
    EXPECT_EQ(root.zezuz_risk_tier(), RiskTier::High);
    EXPECT_EQ(root.parent_risk_tier(), std::nullopt);
    // Children are found through the registry: both kChild and kChild2 name the root as their
    // parent.
    EXPECT_EQ(root.zezuz_children_count(), 2u);
    // The tools of all children are joined into one list: kChild's a and b, followed by kChild2's
    // c.
    EXPECT_EQ(root.child_tools(), (std::vector<std::string>{"a", "b", "c"}));
    // Registered 90.7 s before: the registration second is truncated, so 91 whole seconds.
    EXPECT_EQ(root.zezuz_age_secs(), 91u);
    EXPECT_EQ(root.zezuz_parent_id(), std::nullopt);
    // All three registered agents share team-a with no organisation, and none of them is
    // suspended.
    EXPECT_EQ(root.team_active_agents(), 3u);

    const auto child = context(kChild);
    EXPECT_EQ(child.zezuz_depth(), 1u);
    EXPECT_EQ(child.zezuz_risk_tier(), RiskTier::Critical);
    // The parent tier is read from the parent's own record, which is the root's tier 3.
    EXPECT_EQ(child.parent_risk_tier(), RiskTier::High);
    EXPECT_EQ(child.zezuz_children_count(), 0u);
    EXPECT_TRUE(child.child_tools().empty());
    // The parent id comes back as hex text, the same form make stores in parent_zezuz_id.
    EXPECT_EQ(child.zezuz_parent_id(), zezuz_id_to_hex(kRoot));

    EXPECT_EQ(context(kChild2).zezuz_risk_tier(), std::nullopt);  // tier 0: unspecified
}

TEST_F(PolicyContextTest, UnknownAgentAnswersNoneButKeepsTheRequestTeam) {
    const auto c = context(kStranger);
    EXPECT_EQ(c.zezuz_depth(), std::nullopt);
    EXPECT_EQ(c.zezuz_risk_tier(), std::nullopt);
    EXPECT_EQ(c.parent_risk_tier(), std::nullopt);
    EXPECT_EQ(c.zezuz_age_secs(), std::nullopt);
    EXPECT_EQ(c.zezuz_parent_id(), std::nullopt);
    EXPECT_EQ(c.zezuz_children_count(), std::nullopt);
    EXPECT_TRUE(c.child_tools().empty());
    // The team comes from the request, not from a record, so it is still there when no record is
    // found.
    EXPECT_EQ(c.zezuz_team_id(), "team-a");

    // An agent that is not registered has no key at all: the same answers.
    const ProductionPolicyContext keyless("team-a", std::nullopt, registry, *rig.tracker, std::nullopt, kNowSecs);
    EXPECT_EQ(keyless.zezuz_depth(), std::nullopt);
    EXPECT_EQ(keyless.zezuz_risk_tier(), std::nullopt);
    // With no key there are no children to rank, and no override was given, so the child tier is
    // none.
    EXPECT_EQ(keyless.child_risk_tier(), std::nullopt);
    EXPECT_TRUE(keyless.child_tools().empty());
    EXPECT_EQ(keyless.zezuz_team_id(), "team-a");
}

TEST_F(PolicyContextTest, TeamIsTheOneItIsGiven) {
    EXPECT_EQ(context(kChild, "other-team").zezuz_team_id(), "other-team");
    // A request without a team has no team to count, so active agents is none rather than zero.
    EXPECT_EQ(context(kChild, std::nullopt).zezuz_team_id(), std::nullopt);
    EXPECT_EQ(context(kChild, std::nullopt).team_active_agents(), std::nullopt);
    // A team name that no agent uses counts zero, which is distinct from the none of a missing
    // team.
    EXPECT_EQ(context(kChild, "nobody").team_active_agents(), 0u);
}

TEST_F(PolicyContextTest, DeregisteredParentAndChildrenDropOut) {
    // Once kChild2 is deregistered, its tool c drops out of the root's child tools.
    ASSERT_TRUE(registry.deregister(key(kChild2), registry::kOrphanPromoteChildren));
    EXPECT_EQ(context(kRoot).child_tools(), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(registry.deregister(key(kRoot), registry::kOrphanPromoteChildren));
    // After the root is deregistered, kChild has no parent tier to report.
    EXPECT_EQ(context(kChild).parent_risk_tier(), std::nullopt);
}

TEST_F(PolicyContextTest, ActiveAgentsAreThoseOfTheTeamWithinItsOrgThatAreActive) {
    // A suspended agent is not counted as active; resuming it restores the count.
    ASSERT_TRUE(registry.suspend_zezuz(key(kChild), registry::SuspendReason::manual()));
    EXPECT_EQ(context(kRoot).team_active_agents(), 2u);
    ASSERT_TRUE(registry.resume_zezuz(key(kChild)));
    EXPECT_EQ(context(kRoot).team_active_agents(), 3u);

    // A same-named team of an organisation is another team.
    ZezuzRecord elsewhere = make(id_of(8), std::nullopt, 1, {});
    elsewhere.org_id = "org-b";
    ASSERT_TRUE(registry.register_zezuz(elsewhere));
    // kRoot's context has no organisation, so the org-b agent in a team of the same name is not
    // counted.
    EXPECT_EQ(context(kRoot).team_active_agents(), 3u);
    const ProductionPolicyContext of_b("team-a", "org-b", registry, *rig.tracker, key(id_of(8)), kNowSecs);
    // Within org-b, team-a holds only the agent with id 8.
    EXPECT_EQ(of_b.team_active_agents(), 1u);
}

TEST_F(PolicyContextTest, RegistrationInTheFutureHasAgeZero) {
    ZezuzRecord late = make(id_of(7), std::nullopt, 1, {});
    // A registration one second after now would give a negative age; the context reports zero
    // instead.
    late.registered_at = kNow + std::chrono::seconds(1);
    ASSERT_TRUE(registry.register_zezuz(late));
    EXPECT_EQ(context(id_of(7)).zezuz_age_secs(), 0u);
    // Wire tier 1 maps to Low.
    EXPECT_EQ(context(id_of(7)).zezuz_risk_tier(), RiskTier::Low);
}

TEST_F(PolicyContextTest, ChildRiskTierIsTheRiskiestChildUnlessOneIsGiven) {
    // The riskiest child wins: Critical from kChild beats kChild2, which has no tier.
    EXPECT_EQ(context(kRoot).child_risk_tier(), RiskTier::Critical);  // children of tier 4 and of none
    EXPECT_EQ(context(kChild).child_risk_tier(), std::nullopt);       // no children
    // A given child tier replaces the derived one, even though the registry would answer Critical.
    EXPECT_EQ(context(kRoot, "team-a", RiskTier::Medium).child_risk_tier(), RiskTier::Medium);
    ASSERT_TRUE(registry.deregister(key(kChild), registry::kOrphanPromoteChildren));
    EXPECT_EQ(context(kRoot).child_risk_tier(), std::nullopt);  // the one left has no tier
}

TEST(RiskTierFromWire, MapsOneToFour) {
    const std::pair<std::int32_t, std::optional<RiskTier>> cases[] = {
        {0, std::nullopt},       {1, RiskTier::Low}, {2, RiskTier::Medium}, {3, RiskTier::High},
        {4, RiskTier::Critical}, {5, std::nullopt},  {-1, std::nullopt},
    };
    // Only 1 to 4 map to tiers; 0, negative and too-large values give none. The wire value is
    // streamed so a failing case names itself.
    for (const auto& [wire, tier] : cases) EXPECT_EQ(risk_tier_from_wire(wire), tier) << wire;
}

// One row of remaining-budget expectations; none in expected means the context gives no answer.
struct RemainingCase {
    const char* name;
    const char* monthly_limit;           // "" = none
    std::optional<BudgetState> team;     // the team's stored record
    std::optional<std::string> team_id;  // of the request
    std::optional<double> expected;
};

class TeamBudgetRemaining : public ::testing::TestWithParam<RemainingCase> {};

// The remaining budget is the monthly limit minus the month spend when the record tracks a month,
// and otherwise minus the day spend; either spend counts only if the record's date falls in the
// current period. With limit 100 and month spend 130 the result is -30, so it is not clamped at
// zero; a day spend of 12.5 with no month gives 87.5.
TEST_P(TeamBudgetRemaining, IsLimitMinusTheSpendOfTheCurrentPeriod) {
    const auto& c = GetParam();
    PersistedBudget state;
    // The record is stored under team-a with no organisation, which matches a request that has no
    // organisation.
    if (c.team) state.team_budgets.emplace(TeamKey{std::nullopt, "team-a"}, *c.team);
    TrackerRig rig(kNow, std::nullopt, opt_dec(c.monthly_limit), state);
    ZezuzRegistry registry;
    // The registry is empty because the budget answer reads only the tracker.
    const ProductionPolicyContext ctx(c.team_id, std::nullopt, registry, *rig.tracker, key(kRoot), kNowSecs);
    EXPECT_EQ(ctx.team_budget_remaining(), c.expected);
}

// record takes the day spend, the date and an optional month spend. A record dated in March with
// month spend 60 still counts in March and leaves 40. A missing limit, record or request team each
// give none.
INSTANTIATE_TEST_SUITE_P(
    Table, TeamBudgetRemaining,
    ::testing::Values(RemainingCase{"month_spend_over_limit", "100", record("5", kToday, "130"), "team-a", -30.0},
                      RemainingCase{"day_spend_without_month_tracking", "100", record("12.5", kToday), "team-a", 87.5},
                      // A record last charged in an earlier month holds nothing of this one.
                      RemainingCase{"earlier_month", "100", record("1", ymd(2025, 1, 2), "60"), "team-a", 100.0},
                      RemainingCase{"earlier_day_of_this_month", "100", record("1", ymd(2025, 3, 2), "60"), "team-a",
                                    40.0},
                      // Without month tracking the day spend stands in: yesterday's is none of today's.
                      RemainingCase{"earlier_day_without_month_tracking", "100", record("12.5", ymd(2025, 3, 13)),
                                    "team-a", 100.0},
                      RemainingCase{"no_monthly_limit", "", record("5", kToday, "130"), "team-a", std::nullopt},
                      RemainingCase{"team_without_record", "100", std::nullopt, "team-a", std::nullopt},
                      RemainingCase{"request_without_team", "100", record("5", kToday, "130"), std::nullopt,
                                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Two organisations each with a team "core": what one spends is its own team's, never the other's. The spend is
// charged as the engine charges an LLM call (the agent's team and organisation), and read as a condition reads it.
TEST(TeamBudgetRemaining, IsTheTeamsWithinItsOrganisation) {
    struct Charge {
        const char* org;  // "" = an agent without an organisation
        const char* amount;
    };
    struct Case {
        const char* name;
        std::vector<Charge> charges;
        // None means the team has no spend recorded in that organisation, so there is no remaining
        // amount to report.
        std::optional<double> acme, globex, without_org;  // remaining of team "core" of each
    };
    // Globex spending 100 leaves it 0, while acme, never charged, answers none; in the last case
    // the charge without an organisation stays apart from acme's, leaving 70 and 80.
    const Case cases[] = {
        {"one_org_spends_its_month", {{"globex", "100"}}, std::nullopt, 0.0, std::nullopt},
        {"both_spend", {{"globex", "99.5"}, {"acme", "10"}}, 90.0, 0.5, std::nullopt},
        {"team_without_org_apart", {{"", "30"}, {"acme", "20"}}, 80.0, std::nullopt, 70.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRig rig(kNow, std::nullopt, dec("100"));
        // Each charge comes from a new agent id, starting at 1.
        std::uint8_t next = 1;
        for (const auto& charge : c.charges) {
            // An empty organisation string becomes no organisation, like an agent registered
            // without one.
            const std::optional<std::string_view> org =
                *charge.org ? std::optional<std::string_view>(charge.org) : std::nullopt;
            // reserve_spend must accept every charge; none of them goes over its team's limit of
            // 100.
            ASSERT_TRUE(rig.tracker->reserve_spend(id_of(next++), {}, "core", org, dec(charge.amount)));
        }
        ZezuzRegistry registry;
        // Each read builds a fresh context for team core in the given organisation; the agent key
        // and the empty registry play no part in the budget answer.
        const auto remaining = [&](std::optional<std::string> org) {
            return ProductionPolicyContext("core", std::move(org), registry, *rig.tracker, key(kRoot), kNowSecs)
                .team_budget_remaining();
        };
        EXPECT_EQ(remaining("acme"), c.acme);
        EXPECT_EQ(remaining("globex"), c.globex);
        EXPECT_EQ(remaining(std::nullopt), c.without_org);
    }
}

}  // namespace
}  // namespace vl::gateway::budget
