// Every document's budget limits are held by the LLM-spend reservation as the global document's are: a limit in an
// org:, team:, tool: or agent's own document refuses the charge that would start at or past it (an organisation's,
// the next agent's), says whether its own document suspends, and raises the alerts at 80 % and 95 %.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateway/src/budget/tracker.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace testing;

/// Where the limits are written: the file that holds them, beside a global document without a budget (or the global
/// document itself).
struct Place {
    const char* name;
    std::string scope;  // the document's scope line
};

const core::ZezuzId kAgent = zezuz(1);

std::vector<Place> places() {
    return {{"global", "global"},
            {"organisation", "org:acme"},
            {"team", "team:t"},
            {"the LLM tool", "tool:llm_call"},
            {"the agent's own", "zezuz:" + core::to_uuid_string(kAgent)}};
}

std::map<std::string, std::string> policy(const Place& place, const std::string& budget) {
    std::map<std::string, std::string> files;
    const std::string limits = "scope: " + place.scope + "\nbudget: {" + budget + "}\n";
    if (place.scope == "global") {
        files["g.yaml"] = limits;
    } else {
        files["g.yaml"] = "scope: global\n";
        files["l.yaml"] = limits;
    }
    return files;
}

struct Rig {
    TempDir dir;
    std::shared_ptr<platform::ManualClock> clock = manual_clock();
    std::shared_ptr<platform::Broadcast<budget::BudgetAlert>> alerts =
        platform::Broadcast<budget::BudgetAlert>::create(budget::kAlertChannelCapacity);
    std::shared_ptr<budget::BudgetTracker> tracker =
        std::make_shared<budget::BudgetTracker>(budget::PricingTable::default_table(), std::nullopt, std::nullopt,
                                                budget::PersistedBudget{}, alerts, clock);
    std::unique_ptr<PolicyEngine> engine;

    explicit Rig(const std::map<std::string, std::string>& files) {
        for (const auto& [name, text] : files) write_file(dir / name, text);
        engine = expect_engine(
            PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), tracker, quiet_options(clock)));
    }

    /// One LLM call's charge: none when accepted, else the refusal.
    std::optional<SpendRefusal> charge(const ZezuzContext& who, double usd) const {
        return engine->check_and_accrue_llm_spend(who, usd);
    }
};

using Outcomes = std::vector<std::optional<std::string>>;

// The charges of 0.007 USD each against a limit of 0.01 USD: the first two start below it and pass (the second
// ends over it by less than a call), the third starts over it and is refused, whatever document sets the limit, for
// the agent itself and for its organisation (three agents of one organisation).
TEST(DocumentBudgets, EveryDocumentsLimitRefusesTheChargeThatStartsAtIt) {
    struct Limit {
        const char* name;
        const char* budget;
        bool three_agents;  // the organisation's agents take turns; else one agent charges three times
        const char* refusal;
    };
    const Limit limits[] = {
        {"the agent's day", "daily_limit_usd: 0.01", false, "daily budget exceeded"},
        {"the agent's month", "monthly_limit_usd: 0.01", false, "monthly budget exceeded"},
        {"the organisation's day", "org_daily_limit_usd: 0.01", true, "daily budget exceeded"},
        {"the organisation's month", "org_monthly_limit_usd: 0.01", true, "monthly budget exceeded"},
    };
    for (const Place& place : places()) {
        for (const Limit& limit : limits) {
            // An agent's own document governs that agent alone: its organisation limits count its own charges only.
            if (limit.three_agents && place.scope.starts_with("zezuz:")) continue;
            SCOPED_TRACE(std::string(place.name) + " document, " + limit.name);
            for (const char* action : {"deny", "suspend"}) {
                SCOPED_TRACE(action);
                Rig rig(policy(place, std::string(limit.budget) + ", action_on_exceed: " + action));
                Outcomes outcomes;
                for (std::uint8_t n = 1; n <= 3; ++n) {
                    const auto who = context(limit.three_agents ? zezuz(n) : kAgent, "t", "acme");
                    const auto refused = rig.charge(who, 0.007);
                    outcomes.push_back(refused ? std::optional(refused->reason) : std::nullopt);
                    // The refusal suspends as the document that set the limit says.
                    if (refused) {
                        EXPECT_EQ(refused->suspend, std::string(action) == "suspend");
                    }
                }
                EXPECT_EQ(outcomes, (Outcomes{std::nullopt, std::nullopt, limit.refusal}));
                // What would be refused is refused before a human is asked, by the same checks.
                const auto next = context(limit.three_agents ? zezuz(4) : kAgent, "t", "acme");
                const auto asked = rig.engine->llm_spend_refusal(next, 0.007);
                ASSERT_TRUE(asked);
                EXPECT_EQ(asked->reason, limit.refusal);
                // Another organisation's agent is not held to it (an organisation's document governs its own).
                if (!place.scope.starts_with("global") && !place.scope.starts_with("tool:") &&
                    !place.scope.starts_with("zezuz:")) {
                    EXPECT_EQ(rig.charge(context(zezuz(9), "u", "globex"), 0.007), std::nullopt);
                }
            }
        }
    }
}

/// The alerts received so far, as (scope, threshold) pairs in the order sent.
std::vector<std::pair<budget::AlertScope, int>> received(platform::BroadcastReceiver<budget::BudgetAlert>& rx) {
    std::vector<std::pair<budget::AlertScope, int>> out;
    for (auto r = rx.try_recv(); r.status != platform::BroadcastRecv<budget::BudgetAlert>::Empty; r = rx.try_recv()) {
        if (r.is_value()) out.emplace_back(r.value.scope_kind, r.value.threshold);
    }
    return out;
}

// One agent going 37.5 %, 75 % and 112.5 % of a day limit of 0.008 USD set for each agent and for its organisation:
// the last charge passes both thresholds of both limits (it starts below them), and each is alerted once.
TEST(DocumentBudgets, EveryDocumentsLimitIsAlertedAt80And95) {
    using S = budget::AlertScope;
    for (const Place& place : places()) {
        SCOPED_TRACE(place.name);
        Rig rig(policy(place, "daily_limit_usd: 0.008, org_daily_limit_usd: 0.008"));
        auto rx = rig.alerts->subscribe();
        const auto who = context(kAgent, "t", "acme");
        EXPECT_EQ(rig.charge(who, 0.003), std::nullopt);
        EXPECT_EQ(rig.charge(who, 0.003), std::nullopt);
        EXPECT_TRUE(received(rx).empty());
        EXPECT_EQ(rig.charge(who, 0.003), std::nullopt);
        const auto alerts = received(rx);
        const std::multiset<std::pair<S, int>> got(alerts.begin(), alerts.end());
        EXPECT_EQ(got, (std::multiset<std::pair<S, int>>{{S::Org, 80}, {S::Org, 95}, {S::Zezuz, 80}, {S::Zezuz, 95}}));
        // Past the limit: refused, and nothing more to alert.
        EXPECT_TRUE(rig.charge(who, 0.003));
        EXPECT_TRUE(received(rx).empty());
    }
}

// Limits of several documents on one record: each different limit is alerted at its own thresholds, the same limit
// set twice only once.
TEST(DocumentBudgets, SeveralDocumentsLimitsAreAlertedEachOnce) {
    using S = budget::AlertScope;
    Rig rig({{"g.yaml", "scope: global\nbudget: {daily_limit_usd: 0.01}\n"},
             {"o.yaml", "scope: org:acme\nbudget: {daily_limit_usd: 0.01}\n"},
             {"t.yaml", "scope: team:t\nbudget: {daily_limit_usd: 0.02}\n"}});
    auto rx = rig.alerts->subscribe();
    const auto who = context(kAgent, "t", "acme");
    EXPECT_EQ(rig.charge(who, 0.0085), std::nullopt);  // 85 % of 0.01, 42.5 % of 0.02
    std::vector<std::pair<S, int>> expected{{S::Zezuz, 80}};
    EXPECT_EQ(received(rx), expected);
    EXPECT_EQ(rig.charge(who, 0.001), std::nullopt);  // 95 % of 0.01, 47.5 % of 0.02
    expected = {{S::Zezuz, 95}};
    EXPECT_EQ(received(rx), expected);
    // The limit of 0.01 is reached: the next charge is refused, whichever document says so first.
    EXPECT_EQ(rig.charge(who, 0.0005), std::nullopt);
    EXPECT_TRUE(rig.charge(who, 0.0005));
}

}  // namespace
}  // namespace vl::gateway::engine
