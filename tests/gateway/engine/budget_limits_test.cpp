// The engine's budgets: the tracker takes its limits and time zone from the documents in force at load and at
// every reload, a document's organisation limits bind the organisation's agents, a charge refused under a
// suspending document says so, and budget_refusal answers whether an agent is within every budget in force.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/src/budget/tracker.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace testing;

// Every literal passed here is valid decimal text, so the parse result is dereferenced without a
// check.
platform::Decimal dec(const char* text) { return *platform::Decimal::parse(text); }

// One clock is shared by the tracker and the engine, so advancing it moves both to a new day. load
// must be called before reload, since reload uses the engine that load builds.
struct BudgetRig {
    TempDir dir;
    std::shared_ptr<platform::ManualClock> clock = manual_clock();
    std::shared_ptr<budget::BudgetTracker> tracker = make_tracker(clock);
    std::unique_ptr<PolicyEngine> engine;

    /// Loads `files` (one file when it holds only "policy.yaml", else a directory).
    void load(const std::map<std::string, std::string>& files) {
        // Exactly one file named policy.yaml loads as a single file. Any other set loads the
        // directory as a cascade: {"g.yaml"} or {"policy.yaml", "t.yaml"} both count as a
        // directory.
        directory = !(files.size() == 1 && files.begin()->first == "policy.yaml");
        write(files);
        engine = expect_engine(directory ? PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), tracker,
                                                                                           quiet_options(clock))
                                         : PolicyEngine::load_from_file_with_budget(dir / "policy.yaml", tracker,
                                                                                    quiet_options(clock)));
    }
    // Reload keeps the mode chosen at load: the engine rereads the same file or the same
    // directory.
    bool reload(const std::map<std::string, std::string>& files) {
        // Old files are removed first, so documents from an earlier step do not remain in the
        // cascade.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(entry);
        write(files);
        return engine->reload();
    }
    void write(const std::map<std::string, std::string>& files) {
        for (const auto& [name, text] : files) write_file(dir / name, text);
    }
    /// Charges `usd` to the agent of `who` without any check.
    void spend(const ZezuzContext& who, const char* usd) {
        // The org is taken from the context's "org_id" metadata when present, so the charge also
        // counts toward that organisation's spending.
        const auto org = who.metadata.count("org_id") ? std::optional<std::string_view>(who.metadata.at("org_id"))
                                                       : std::nullopt;
        // The charge goes to the tracker directly, bypassing the engine's evaluation. Being a
        // fatal assertion in a helper, a refused charge ends only this call, though the test is
        // still marked failed.
        ASSERT_TRUE(tracker->reserve_spend(who.zezuz_id, {}, std::nullopt, org, dec(usd)).accepted());
    }

    bool directory = false;
};

// Any limit passed as nullopt stays unset, and the time zone defaults to UTC. This builds the
// value the tracker's limits() is compared against.
budget::BudgetLimits limits(std::optional<const char*> daily, std::optional<const char*> monthly,
                            std::optional<const char*> org_daily, bool track_months, const char* zone = "UTC") {
    budget::BudgetLimits out;
    if (daily) out.daily = dec(*daily);
    if (monthly) out.monthly = dec(*monthly);
    if (org_daily) out.scope.org_daily = dec(*org_daily);
    out.track_months = track_months;
    out.timezone = zone;
    return out;
}

TEST(BudgetLimitsInForce, TheTrackerFollowsTheGlobalDocumentAtLoadAndReload) {
    struct Step {
        const char* name;
        std::map<std::string, std::string> files;
        budget::BudgetLimits expected;
    };
    // The steps run in order on one rig, and each reload fully replaces the previous files.
    const std::vector<Step> steps = {
        {"loaded", {{"g.yaml", "scope: global\nbudget: {daily_limit_usd: 10, monthly_limit_usd: 100}\n"}},
         limits("10", "100", std::nullopt, true)},
        {"raised, with an organisation limit and a zone",
         {{"g.yaml", "scope: global\nbudget: {daily_limit_usd: 20, org_daily_limit_usd: 50, timezone: Asia/Tokyo}\n"}},
         limits("20", std::nullopt, "50", false, "Asia/Tokyo")},
        // A month limit in a team document: records count their month, the tracker has no month limit of its own.
        {"a team's month limit",
         {{"g.yaml", "scope: global\nbudget: {daily_limit_usd: 20}\n"},
          {"t.yaml", "scope: team:t\nbudget: {monthly_limit_usd: 5}\n"}},
         limits("20", std::nullopt, std::nullopt, true)},
        {"removed", {{"g.yaml", "scope: global\n"}}, limits(std::nullopt, std::nullopt, std::nullopt, false)},
        {"no global document", {{"t.yaml", "scope: team:t\nbudget: {daily_limit_usd: 1}\n"}},
         limits(std::nullopt, std::nullopt, std::nullopt, false)},
    };
    BudgetRig rig;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The step's name labels any failure inside this iteration.
        SCOPED_TRACE(steps[i].name);
        if (i == 0) {
            rig.load(steps[i].files);
        } else {
            // A failed reload ends the test, since the later steps would compare against stale
            // limits.
            ASSERT_TRUE(rig.reload(steps[i].files));
        }
        EXPECT_EQ(rig.tracker->limits(), steps[i].expected);
    }
}

TEST(BudgetLimitsInForce, ASingleFileGivesItsLimitsWhateverItsScope) {
    BudgetRig rig;
    // A single file's limits reach the tracker even though its scope is a team. The reload then
    // goes back to no limits and UTC.
    rig.load({{"policy.yaml", "scope: team:t\nbudget: {daily_limit_usd: 3, timezone: Pacific/Kiritimati}\n"}});
    EXPECT_EQ(rig.tracker->limits(), limits("3", std::nullopt, std::nullopt, false, "Pacific/Kiritimati"));
    ASSERT_TRUE(rig.reload({{"policy.yaml", "version: \"1\"\n"}}));
    EXPECT_EQ(rig.tracker->limits(), limits(std::nullopt, std::nullopt, std::nullopt, false));
}

TEST(BudgetLimitsInForce, AnOrganisationLimitDeniesEveryAgentOfThatOrganisation) {
    BudgetRig rig;
    rig.load({{"g.yaml", "scope: global\n"}, {"o.yaml", "scope: org:acme\nbudget: {org_daily_limit_usd: 1}\n"}});
    // Agents a and b share the organisation "acme", and other belongs to a different one.
    const auto a = context(zezuz(1), std::nullopt, "acme");
    const auto b = context(zezuz(2), std::nullopt, "acme");
    const auto other = context(zezuz(3), std::nullopt, "globex");
    const core::GovernanceAction read = core::FileOp{"/a", core::FileOpKind::Read};
    rig.spend(a, "0.6");
    // Spending of 0.6 is still under the organisation's limit of 1, so b is allowed.
    EXPECT_TRUE(rig.engine->evaluate(b, read).result.is_allow());
    rig.spend(b, "0.4");
    // 0.6 + 0.4 brings the organisation exactly to its limit of 1, and reaching the limit is
    // enough to deny both agents.
    EXPECT_EQ(rig.engine->evaluate(a, read).result, PolicyResult::deny("daily budget exceeded"));
    EXPECT_EQ(rig.engine->evaluate(b, read).result, PolicyResult::deny("daily budget exceeded"));
    // Another organisation's spending of 5 is counted apart, so that agent stays allowed.
    rig.spend(other, "5");
    EXPECT_TRUE(rig.engine->evaluate(other, read).result.is_allow());
}

TEST(BudgetLimitsInForce, ARefusedChargeSaysWhetherItsDocumentSuspends) {
    for (const char* action : {"suspend", "deny"}) {
        SCOPED_TRACE(action);
        BudgetRig rig;
        rig.load({{"policy.yaml",
                   std::string("budget: {daily_limit_usd: 0.05, action_on_exceed: ") + action + "}\n"}});
        const auto who = context(zezuz(1));
        // 0.06 is accepted although it passes the 0.05 limit: the check looks at what was already
        // spent, which was zero.
        EXPECT_EQ(rig.engine->check_and_accrue_llm_spend(who, 0.06), std::nullopt);
        const auto refused = rig.engine->check_and_accrue_llm_spend(who, 0.01);
        ASSERT_TRUE(refused);
        // The refusal carries a flag that is true only when the document's action_on_exceed is
        // suspend.
        EXPECT_EQ(*refused, (SpendRefusal{"daily budget exceeded", std::string(action) == "suspend"}));
    }
}

TEST(BudgetLimitsInForce, TheSuspendMarkComesOnlyWithAnExceededSuspendingBudget) {
    BudgetRig rig;
    rig.load({{"g.yaml", "scope: global\nbudget: {daily_limit_usd: 10}\n"},
              {"t.yaml", "scope: team:t\nbudget: {daily_limit_usd: 5, action_on_exceed: suspend}\n"}});
    const auto who = context(zezuz(1), "t");
    const core::GovernanceAction read = core::FileOp{"/a", core::FileOpKind::Read};
    const auto allowed = rig.engine->evaluate(who, read);
    EXPECT_TRUE(allowed.result.is_allow());
    EXPECT_FALSE(allowed.suspend_on_exceed);
    rig.spend(who, "6");
    const auto denied = rig.engine->evaluate(who, read);
    EXPECT_EQ(denied.result, PolicyResult::deny("daily budget exceeded"));
    // Spending of 6 passes the team's 5 but not the global 10, so the deny comes from the
    // suspending document and the flag is set.
    EXPECT_TRUE(denied.suspend_on_exceed);
}

TEST(BudgetLimitsInForce, BudgetRefusalNamesAnyBudgetInForceTheAgentHasReached) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* spent;  // by the agent (of org acme, team t) today
        std::optional<std::string> refusal;
    };
    // The agent belongs to team t and organisation acme. "another team's limit" applies only to
    // team u, so no refusal is expected there.
    const std::vector<Case> cases = {
        {"within every budget",
         {{"g.yaml", "scope: global\nbudget: {daily_limit_usd: 1}\n"}},
         "0.5",
         std::nullopt},
        {"the global document's limit", {{"g.yaml", "scope: global\nbudget: {daily_limit_usd: 1}\n"}}, "1",
         "daily budget exceeded"},
        {"a team document's limit",
         {{"g.yaml", "scope: global\n"}, {"t.yaml", "scope: team:t\nbudget: {daily_limit_usd: 0.5}\n"}},
         "0.5",
         "daily budget exceeded"},
        {"another team's limit", {{"g.yaml", "scope: global\n"}, {"u.yaml", "scope: team:u\nbudget: {daily_limit_usd: 0.5}\n"}},
         "0.5", std::nullopt},
        {"the organisation's limit",
         {{"g.yaml", "scope: global\nbudget: {org_monthly_limit_usd: 0.5}\n"}},
         "0.5",
         "monthly budget exceeded"},
        {"a single file's limit", {{"policy.yaml", "budget: {daily_limit_usd: 0.25}\n"}}, "0.5",
         "daily budget exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BudgetRig rig;
        rig.load(c.files);
        const auto who = context(zezuz(1), "t", "acme");
        rig.spend(who, c.spent);
        EXPECT_EQ(rig.engine->budget_refusal(who), c.refusal);
        // The next day every daily limit has room again.
        if (c.refusal == std::optional<std::string>("daily budget exceeded")) {
            rig.clock->advance(24h);
            EXPECT_EQ(rig.engine->budget_refusal(who), std::nullopt);
        }
    }
}

// What the heartbeat asks before it resumes an agent suspended for its budget: would the call that suspended it be
// refused for budget now? The answer is the refusal's own: the evaluation's budget step on the same documents (the
// call's tool's included) and the reservation of the same amount.
TEST(BudgetLimitsInForce, BudgetRefusalOfARefusedCallIsTheRefusalItself) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* spent;                  // by the agent (of org acme, team t) today
        std::optional<std::string> tool;    // the call as noted
        std::optional<std::string> refusal;
    };
    const std::string global = "scope: global\n";
    // The tool is recorded only when a document scoped to that tool carries a budget. A budget on
    // another tool's document, or a tool document without one, leaves the tool unset.
    const std::vector<Case> cases = {
        {"the LLM tool's own document",
         {{"g.yaml", global}, {"l.yaml", "scope: tool:llm_call\nbudget: {daily_limit_usd: 0.05}\n"}},
         "0.05", "llm_call", "daily budget exceeded"},
        {"another tool's document",
         {{"g.yaml", global}, {"s.yaml", "scope: tool:shell\nbudget: {daily_limit_usd: 0.05}\n"}},
         "0.05", std::nullopt, std::nullopt},
        {"a tool document without a budget",
         {{"g.yaml", "scope: global\nbudget: {daily_limit_usd: 1}\n"}, {"l.yaml", "scope: tool:llm_call\n"}},
         "0.5", std::nullopt, std::nullopt},
        {"the global document's limit", {{"g.yaml", "scope: global\nbudget: {daily_limit_usd: 1}\n"}}, "1",
         std::nullopt, "daily budget exceeded"},
        // The agent's own limit is checked without the amount: below it, any charge passes.
        {"just below the agent's own limit", {{"policy.yaml", "budget: {daily_limit_usd: 1}\n"}}, "0.99",
         std::nullopt, std::nullopt},
        {"the organisation's limit", {{"g.yaml", "scope: global\nbudget: {org_daily_limit_usd: 0.5}\n"}}, "0.5",
         std::nullopt, "daily budget exceeded"},
    };
    const core::GovernanceAction llm = core::ToolCall{"llm_call", R"({"model":"gpt-4","prompt_tokens":1000})"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BudgetRig rig;
        rig.load(c.files);
        const auto who = context(zezuz(1), "t", "acme");
        rig.spend(who, c.spent);
        // refused_call records the call's tool, if any, and its cost of 0.03 for budget_refusal to
        // consider later.
        const registry::RefusedCall call = rig.engine->refused_call(llm, 0.03);
        EXPECT_EQ(call.tool, c.tool);
        EXPECT_EQ(call.llm_cost_usd, 0.03);
        const std::vector<registry::RefusedCall> noted{call};
        EXPECT_EQ(rig.engine->budget_refusal(who, noted), c.refusal);
        // The call itself: refused by the evaluation, or else by its reservation, for the same reason.
        const auto evaluated = rig.engine->evaluate(who, llm);
        std::optional<std::string> refused;
        if (evaluated.result.is_deny()) {
            refused = evaluated.result.deny_reason();
        } else if (auto reservation = rig.engine->check_and_accrue_llm_spend(who, 0.03)) {
            refused = reservation->reason;
        }
        EXPECT_EQ(refused, c.refusal);
    }
}

}  // namespace
}  // namespace vl::gateway::engine
