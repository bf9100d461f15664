// Whose calls a per-tool rate limit counts together: a team within its organisation, an agent without a team on
// its own, the agent alone for the limit of its own document, and every caller the registry does not know together.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway/src/engine/engine.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

struct Rig {
    TempDir dir;
    std::shared_ptr<platform::ManualClock> clock = manual_clock();
    std::unique_ptr<PolicyEngine> engine;

    /// A directory of a global document with `global` as its tools section, and a document of the special agent
    /// whose tools section is `own` (none when empty).
    Rig(const std::string& global, const std::string& own) {
        write_file(dir / "00-global.yaml", "scope: global\ntools:\n" + global);
        if (!own.empty()) {
            write_file(dir / "10-agent.yaml",
                       "scope: zezuz:" + core::to_uuid_string(special_agent()) + "\ntools:\n" + own);
        }
        engine = expect_engine(
            PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), make_tracker(clock), quiet_options(clock)));
    }

    /// The decisions of `calls` search calls of `agent`, as "A" (allow) and "D" (deny).
    std::string calls(const ZezuzContext& agent, int calls, RateToken* token = nullptr) {
        std::string out;
        for (int i = 0; i < calls; ++i) {
            out.push_back(engine->evaluate(agent, tool_call("search"), token).result.is_allow() ? 'A' : 'D');
        }
        return out;
    }
};

const std::string kTeamLimit3 = "  \"*\": {allow: true, limit_per_hour: 3}\n";
const std::string kOwnLimit1 = "  search: {allow: true, limit_per_hour: 1}\n";

// The limit of an agent's own document binds that agent; its calls still count in its team's.
TEST(RateScopeTest, AnAgentsOwnLimitNeverLowersATeamMates) {
    Rig rig(kTeamLimit3, kOwnLimit1);
    const auto special = context(special_agent(), "red", "acme");
    const auto mate = context(zezuz(2), "red", "acme");
    EXPECT_EQ(rig.calls(special, 2), "AD");
    // The special agent's refused call took nothing from the team: two of the team's three are left.
    EXPECT_EQ(rig.calls(mate, 3), "AAD");
}

// A call refused by one of its buckets takes nothing from the other.
TEST(RateScopeTest, ARefusalByTheTeamGivesTheOwnTokenBack) {
    Rig rig("  \"*\": {allow: true, limit_per_hour: 2}\n", kOwnLimit1);
    const auto special = context(special_agent(), "red", "acme");
    const auto mate = context(zezuz(2), "red", "acme");
    EXPECT_EQ(rig.calls(mate, 2), "AA");
    EXPECT_EQ(rig.calls(special, 1), "D");  // its own bucket had a token; the team's had none
    // Half an hour on, the team has one token again, and the special agent still its own whole one (half a token
    // refilled would not do).
    rig.clock->advance(1800s);
    EXPECT_EQ(rig.calls(special, 1), "A");
}

// An agent without a team is counted on its own: its own document's limit and the shared one meet in one bucket.
TEST(RateScopeTest, AnAgentWithoutATeamHasOneBucketUnderTheSmallerLimit) {
    Rig rig(kTeamLimit3, kOwnLimit1);
    EXPECT_EQ(rig.calls(context(special_agent(), std::nullopt, "acme"), 2), "AD");
    EXPECT_EQ(rig.calls(context(zezuz(2), std::nullopt, "acme"), 4), "AAAD");
}

// Who shares a bucket under a limit of one call an hour: the second caller of each pair is refused exactly when
// the two share it.
TEST(RateScopeTest, ScopesNeverMixOrganisations) {
    struct Case {
        std::string name;
        ZezuzContext first;
        ZezuzContext second;
        bool shared;
    };
    const std::vector<Case> cases{
        {"teamless agents of two organisations", context(zezuz(1), std::nullopt, "o1"),
         context(zezuz(2), std::nullopt, "o2"), false},
        {"one agent id without a team in two organisations", context(zezuz(3), std::nullopt, "o1"),
         context(zezuz(3), std::nullopt, "o2"), false},
        {"two agents of one organisation without a team", context(zezuz(4), std::nullopt, "o1"),
         context(zezuz(5), std::nullopt, "o1"), false},
        {"one team name in two organisations", context(zezuz(6), "red", "o1"), context(zezuz(7), "red", "o2"), false},
        {"a team without an organisation and one with", context(zezuz(8), "blue"), context(zezuz(9), "blue", "o1"),
         false},
        {"two agents of one team", context(zezuz(10), "green", "o1"), context(zezuz(11), "green", "o1"), true},
        {"callers the registry does not know", context(zezuz(12)), context(zezuz(13)), true},
    };
    Rig rig("  search: {allow: true, limit_per_hour: 1}\n", "");
    for (const auto& c : cases) {
        EXPECT_EQ(rig.calls(c.first, 1), "A") << c.name;
        EXPECT_EQ(rig.calls(c.second, 1), c.shared ? "D" : "A") << c.name;
        rig.clock->advance(1h);  // every bucket full again
    }
}

// A token given back for a call that was not answered returns to every bucket it was taken from.
TEST(RateScopeTest, ARefundReachesBothBuckets) {
    Rig rig("  \"*\": {allow: true, limit_per_hour: 1}\n", kOwnLimit1);
    const auto special = context(special_agent(), "red", "acme");
    const auto mate = context(zezuz(2), "red", "acme");
    RateToken token;
    ASSERT_EQ(rig.calls(special, 1, &token), "A");
    EXPECT_EQ(token.taken, 2u);
    rig.engine->refund_rate_token(token);
    EXPECT_EQ(rig.calls(special, 1), "A");  // both its own and the team's token were back
    RateToken refused;
    EXPECT_EQ(rig.calls(mate, 1, &refused), "D");
    EXPECT_EQ(refused.taken, 0u);
}

// Callers on many threads: the agent's own bucket is taken first and given back when the team's refuses, so exactly
// the team's limit is admitted, and the agent's own bucket never refuses a call the team would take (eight calls in
// flight at most, and ten of its thirty tokens to spare).
TEST(RateScopeTest, ConcurrentCallsAdmitExactlyTheLimit) {
    Rig rig("  \"*\": {allow: true, limit_per_hour: 20}\n", "  search: {allow: true, limit_per_hour: 30}\n");
    const auto special = context(special_agent(), "red", "acme");
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (rig.engine->evaluate(special, tool_call("search")).result.is_allow()) ++admitted;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), 20);
    EXPECT_EQ(rig.calls(context(zezuz(2), "red", "acme"), 1), "D");
}

}  // namespace
}  // namespace vl::gateway::engine
