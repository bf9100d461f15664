// Conditions on the agent, its team and its lineage, decided by the real engine over a real registry, with the
// agents registered and asking as the services register them and ask for them: the registry record keyed by org,
// team and DID, the request carrying the agent id hashed from the DID alone plus the registry key. Every row names
// one variable with an agent that makes the condition hold (approval requested) and one that does not (allowed),
// for one policy file and for a directory. Ancestors' budgets are charged and checked the same way.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace testing;

/// An agent as it registered: its tenant, DID, lineage and what it declared.
struct Agent {
    std::string org;
    std::string team;
    std::string did;
    std::int32_t risk_tier = 0;
    std::vector<std::string> tools;
    std::chrono::seconds registered_ago{0};
    const Agent* parent = nullptr;
    registry::ZezuzStatus status = registry::ZezuzStatus::active();

    registry::ZezuzKey key() const { return registry::proto_zezuz_id_to_key({org, team, did}); }
};

std::uint32_t depth_of(const Agent& agent) { return agent.parent ? depth_of(*agent.parent) + 1 : 0; }
registry::ZezuzKey root_of(const Agent& agent) { return agent.parent ? root_of(*agent.parent) : agent.key(); }

/// The record the registration service makes of `agent`.
registry::ZezuzRecord record_of(const Agent& agent, std::chrono::system_clock::time_point now) {
    registry::ZezuzRecord r;
    r.zezuz_id = agent.key();
    r.name = agent.did;
    if (!agent.team.empty()) r.team_id = agent.team;
    if (!agent.org.empty()) r.org_id = agent.org;
    if (agent.parent) {
        r.parent = agent.parent->key();
        r.parent_zezuz_id = agent.parent->did;
    }
    r.root_zezuz_id = root_of(agent);
    r.depth = depth_of(agent);
    r.risk_tier = agent.risk_tier;
    r.tool_names = agent.tools;
    r.registered_at = now - agent.registered_ago;
    r.last_seen_at = r.registered_at;
    r.status = agent.status;
    r.credential_token = "token-" + agent.org + "-" + agent.team + "-" + agent.did;
    return r;
}

/// The request the policy service builds for a registered agent: the agent id of its DID, its registry key, and
/// the registered team and org.
ZezuzContext asking(const Agent& agent) {
    ZezuzContext c;
    c.zezuz_id = registry::zezuz_id_of_did(agent.did);
    c.registry_key = agent.key();
    if (!agent.team.empty()) {
        c.team_id = agent.team;
        c.metadata["team_id"] = agent.team;
    }
    if (!agent.org.empty()) c.metadata["org_id"] = agent.org;
    c.governance_level = policy::GovernanceLevel::L0;
    return c;
}

// The world of the table. Org "o", team "t": root R (Critical, 2 h old) with child C (Low, declares search) with
// child G (Medium, declares write), and S, suspended. Org "o", team "u": L, without a tier, 10 min old, alone. Org "p",
// team "t": P1 and P2, where P1 shares R's DID text. Teams "trusted" and "untrusted" of org "o": a root each. Teams
// "spent" and "thrifty" of org "o": a root each, which have spent 60 and 10 USD this month. Team "spent" of org "p":
// a root that has spent nothing (its same-named team of "o" spends apart).
const Agent R{"o", "t", "did:key:zRoot", 4, {"spawn"}, std::chrono::hours(2)};
const Agent C{"o", "t", "did:key:zChild", 1, {"search"}, std::chrono::hours(1), &R};
const Agent G{"o", "t", "did:key:zGrandchild", 2, {"write"}, std::chrono::minutes(30), &C};
const Agent S{"o",
              "t",
              "did:key:zSuspended",
              1,
              {},
              std::chrono::hours(1),
              nullptr,
              registry::ZezuzStatus::suspended(registry::SuspendReason::manual())};
const Agent L{"o", "u", "did:key:zLone", 0, {}, std::chrono::minutes(10)};
const Agent P1{"p", "t", "did:key:zRoot", 1, {}, std::chrono::minutes(5)};
const Agent P2{"p", "t", "did:key:zOther", 1, {}, std::chrono::minutes(5)};
const Agent Trusted{"o", "trusted", "did:key:zTrusted", 4, {}, std::chrono::hours(1)};
const Agent Untrusted{"o", "untrusted", "did:key:zUntrusted", 4, {}, std::chrono::hours(1)};
const Agent Spent{"o", "spent", "did:key:zSpent", 1, {}, std::chrono::hours(1)};
const Agent Thrifty{"o", "thrifty", "did:key:zThrifty", 1, {}, std::chrono::hours(1)};
const Agent ElsewhereSpent{"p", "spent", "did:key:zElsewhere", 1, {}, std::chrono::hours(1)};

const std::vector<const Agent*> kWorld{&R,  &C,       &G,         &S,     &L,       &P1,
                                       &P2, &Trusted, &Untrusted, &Spent, &Thrifty, &ElsewhereSpent};

struct Row {
    std::string condition;
    const Agent* holds;
    const Agent* fails;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.condition; }

const std::vector<Row> kRows{
    {"zezuz.depth == 0", &R, &C},
    {"zezuz.depth >= 2", &G, &C},
    {"zezuz.risk_tier >= Low", &C, &L},  // L registered without a tier
    {"zezuz.risk_tier <= Low", &C, &R},
    {"zezuz.risk_tier >= High", &R, &C},
    {"zezuz.risk_tier >= High", &R, &P1},  // P1 shares R's DID text in another org
    {"zezuz.age > 3600", &R, &L},
    {"zezuz.age >= 0 AND zezuz.age < 3600", &L, &R},
    {"zezuz.age > 5400", &R, &C},
    {"zezuz.parent_zezuz_id == \"did:key:zRoot\"", &C, &G},
    {"zezuz.parent_zezuz_id in [\"did:key:zRoot\", \"did:key:zX\"]", &C, &R},
    {"zezuz.parent_zezuz_id not_in [\"did:key:zRoot\"]", &G, &C},
    {"zezuz.team_id == \"u\"", &L, &R},
    {"zezuz.team_id in [\"u\", \"v\"]", &L, &R},
    {"zezuz.team_id not_in [\"trusted\"]", &Untrusted, &Trusted},
    {"zezuz.children_count >= 1", &R, &G},
    {"zezuz.children_count == 0", &G, &C},
    {"zezuz.is_root == 1", &R, &C},
    {"zezuz.is_leaf == 1", &G, &R},
    {"parent.risk_tier >= High", &C, &G},
    {"parent.risk_tier == Low", &G, &C},
    {"child.tool == \"search\"", &R, &C},
    {"child.tool starts_with \"wr\"", &C, &R},
    {"child.risk_tier >= Medium", &C, &R},
    {"child.risk_tier == Low", &R, &C},
    // Active agents of o/t are R, C and G: the suspended S and the same-named team of org p do not count.
    {"team.active_agents == 3", &R, &P1},
    {"team.active_agents == 2", &P2, &G},
    {"team.parallel_agents >= 3", &C, &L},
    {"team.budget_remaining < 50", &Spent, &Thrifty},
    {"team.budget_remaining >= 90", &Thrifty, &Spent},
    // Team "spent" of org "p" has spent nothing: "o"'s spending is not its own.
    {"team.budget_remaining < 50", &Spent, &ElsewhereSpent},
    // The case of the issue: a root agent of team "untrusted" with risk tier 4.
    {"zezuz.depth == 0 AND zezuz.risk_tier >= Low AND zezuz.age >= 0 AND zezuz.team_id not_in [\"trusted\"]",
     &Untrusted, &Trusted},
};

enum class Layout { SingleFile, Directory };

std::string layout_name(Layout layout) { return layout == Layout::SingleFile ? "SingleFile" : "Directory"; }

/// One policy document whose tool "act" asks for approval when `condition` holds; its monthly limit of 100 USD
/// is what team.budget_remaining counts down from.
std::string policy_with(const std::string& condition) {
    return "version: \"1\"\nscope: global\nbudget:\n  monthly_limit_usd: 100\ntools:\n  act:\n    allow: true\n"
           "    requires_approval_if: '" +
           condition + "'\n";
}

class AgentContext : public ::testing::TestWithParam<std::tuple<Layout, Row>> {
protected:
    void SetUp() override {
        const auto& [layout, row] = GetParam();
        clock_ = manual_clock();
        tracker_ = std::make_shared<budget::BudgetTracker>(
            budget::PricingTable::default_table(), std::nullopt, platform::Decimal::parse("100"),
            budget::PersistedBudget{}, platform::Broadcast<budget::BudgetAlert>::create(64), clock_);
        fs::path path = dir_ / "policy.yaml";
        if (layout == Layout::Directory) {
            fs::create_directories(dir_ / "policies");
            path = dir_ / "policies";
            write_file(path / "00-global.yaml", policy_with(row.condition));
        } else {
            write_file(path, policy_with(row.condition));
        }
        engine_ = expect_engine(PolicyEngine::load(path, tracker_, quiet_options(clock_)));
        ASSERT_TRUE(engine_);
        registry_ = std::make_shared<registry::ZezuzRegistry>();
        for (const Agent* agent : kWorld) {
            auto registered = registry_->register_zezuz(record_of(*agent, clock_->now()));
            ASSERT_TRUE(registered.has_value()) << agent->did << ": " << registered.error().to_string();
        }
        engine_->set_registry(registry_);
        ASSERT_FALSE(engine_->check_and_accrue_llm_spend(asking(Spent), 60.0));
        ASSERT_FALSE(engine_->check_and_accrue_llm_spend(asking(Thrifty), 10.0));
    }

    EvalResult act(const Agent& agent) { return engine_->evaluate(asking(agent), tool_call("act")); }

    TempDir dir_;
    std::shared_ptr<platform::ManualClock> clock_;
    std::shared_ptr<budget::BudgetTracker> tracker_;
    std::unique_ptr<PolicyEngine> engine_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
};

TEST_P(AgentContext, ApprovalExactlyWhenTheConditionHolds) {
    const Row& row = std::get<1>(GetParam());
    EXPECT_TRUE(act(*row.holds).result.is_approval())
        << row.holds->org << "/" << row.holds->team << "/" << row.holds->did;
    EXPECT_TRUE(act(*row.fails).result.is_allow()) << row.fails->org << "/" << row.fails->team << "/" << row.fails->did;
    // Asked again, each gets the same answer: nothing about the agent is remembered across calls.
    EXPECT_TRUE(act(*row.holds).result.is_approval());
    EXPECT_TRUE(act(*row.fails).result.is_allow());
}

TEST_P(AgentContext, AnUnregisteredAgentHasNoRecordToMeet) {
    const Row& row = std::get<1>(GetParam());
    // The same DID text under a tenant nobody registered: the request finds no record, so every condition on the
    // record, the lineage and the children is unmet (the team variables still see the team the request names).
    if (row.condition.find("team.") != std::string::npos) GTEST_SKIP() << "reads the team, not the record";
    ZezuzContext stranger = asking(*row.holds);
    stranger.registry_key.reset();
    stranger.team_id.reset();
    stranger.metadata.clear();
    EXPECT_TRUE(engine_->evaluate(stranger, tool_call("act")).result.is_allow());
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<Layout, Row>>& info) {
    return layout_name(std::get<0>(info.param)) + "_" + std::to_string(info.index % kRows.size());
}

INSTANTIATE_TEST_SUITE_P(Variables, AgentContext,
                         ::testing::Combine(::testing::Values(Layout::SingleFile, Layout::Directory),
                                            ::testing::ValuesIn(kRows)),
                         row_name);

// ---- Ancestors' budgets ---------------------------------------------------------------------------------------

class AncestorBudgets : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        clock_ = manual_clock();
        tracker_ = std::make_shared<budget::BudgetTracker>(
            budget::PricingTable::default_table(), platform::Decimal::parse("0.01"), std::nullopt,
            budget::PersistedBudget{}, platform::Broadcast<budget::BudgetAlert>::create(64), clock_);
        const std::string policy =
            "version: \"1\"\nscope: global\nbudget:\n  daily_limit_usd: 0.01\ntools:\n  act:\n    allow: true\n";
        fs::path path = dir_ / "policy.yaml";
        if (GetParam() == Layout::Directory) {
            path = dir_ / "policies";
            fs::create_directories(path);
            write_file(path / "00-global.yaml", policy);
        } else {
            write_file(path, policy);
        }
        engine_ = expect_engine(PolicyEngine::load(path, tracker_, quiet_options(clock_)));
        ASSERT_TRUE(engine_);
        registry_ = std::make_shared<registry::ZezuzRegistry>();
        for (const Agent* agent : kWorld) ASSERT_TRUE(registry_->register_zezuz(record_of(*agent, clock_->now())));
        engine_->set_registry(registry_);
    }

    EvalResult act(const Agent& agent) { return engine_->evaluate(asking(agent), tool_call("act")); }
    std::optional<std::string> spend(const Agent& agent, double usd) {
        auto refused = engine_->check_and_accrue_llm_spend(asking(agent), usd);
        if (!refused) return std::nullopt;
        return refused->reason;
    }

    TempDir dir_;
    std::shared_ptr<platform::ManualClock> clock_;
    std::shared_ptr<budget::BudgetTracker> tracker_;
    std::unique_ptr<PolicyEngine> engine_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
};

TEST_P(AncestorBudgets, AGrandchildUsingUpTheDailyLimitBlocksItsAncestors) {
    ASSERT_FALSE(spend(G, 0.01));
    // Charged to G, its parent C and its grandparent R, each under the agent id of its own DID.
    for (const Agent* agent : {&G, &C, &R}) {
        const auto id = registry::zezuz_id_of_did(agent->did);
        EXPECT_TRUE(tracker_->check_daily(id, *platform::Decimal::parse("0.01"))) << agent->did;
        EXPECT_EQ(act(*agent).result, PolicyResult::deny(std::string(kDailyBudgetExceeded))) << agent->did;
        EXPECT_EQ(spend(*agent, 0.001), std::string(kDailyBudgetExceeded)) << agent->did;
    }
    // Agents outside the lineage keep their own budgets.
    for (const Agent* agent : {&S, &L, &P2}) {
        EXPECT_TRUE(act(*agent).result.is_allow()) << agent->did;
        EXPECT_FALSE(spend(*agent, 0.001)) << agent->did;
    }
}

TEST_P(AncestorBudgets, AChildIsRefusedWhatWouldTakeAnAncestorOverItsLimit) {
    ASSERT_FALSE(spend(R, 0.008));
    // 0.003 more would take R to 0.011: refused for C and G, whose own budgets are untouched.
    EXPECT_EQ(spend(C, 0.003), std::string(kDailyBudgetExceeded));
    EXPECT_EQ(spend(G, 0.003), std::string(kDailyBudgetExceeded));
    EXPECT_FALSE(spend(G, 0.002));  // exactly up to R's limit
    EXPECT_EQ(act(R).result, PolicyResult::deny(std::string(kDailyBudgetExceeded)));
    EXPECT_EQ(act(C).result, PolicyResult::allow());  // C holds 0.002 of its own 0.01
}

TEST_P(AncestorBudgets, AnAncestorThatIsGoneIsStillCharged) {
    // C leaves; G (suspended as an orphan) still names C as its parent and C's DID: C's budget is charged, and the
    // walk ends there (R is no longer reachable through G's lineage).
    ASSERT_TRUE(registry_->deregister(C.key(), registry::kOrphanSuspendSubtree));
    ASSERT_FALSE(spend(G, 0.01));
    EXPECT_TRUE(tracker_->check_daily(registry::zezuz_id_of_did(C.did), *platform::Decimal::parse("0.01")));
    EXPECT_FALSE(tracker_->check_daily(registry::zezuz_id_of_did(R.did), *platform::Decimal::parse("0.01")));
}

INSTANTIATE_TEST_SUITE_P(Layouts, AncestorBudgets, ::testing::Values(Layout::SingleFile, Layout::Directory),
                         [](const auto& info) { return layout_name(info.param); });

}  // namespace
}  // namespace vl::gateway::engine
