// The budget is saved last at a stop. A decision whose call goes away at the stop's deadline while its line is still
// queued settles once the writer has settled the line: when the line is then written the decision keeps its spend,
// when it fails the spend is given back. budget.json is written after that, so it holds exactly the spend of the
// decisions in the trail, never a charge for a line that failed. And what the stop says of the trail's last sync.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "gateway/src/budget/persistence.h"
#include "gateway/src/budget/zezuz_hex.h"
#include "gateway/src/server/budget_setup.h"
#include "tests/gateway/audit/audit_support.h"
#include "tests/gateway/audit/file_size_limit.h"
#include "tests/gateway/service/decision_gateway.h"
#include "tests/gateway/service/held_calls.h"

namespace vl::gateway::server::testing {
namespace {

namespace pb = ::velmora::policy::v1;
using namespace service::testing;
using namespace std::chrono_literals;
using vl::testing::FileSizeLimit;

/// An LLM call of `agent` on gpt-4: 1,000 prompt tokens cost 0.03 USD.
pb::CheckActionRequest llm_call(const Agent& agent) {
    auto request = request_for(agent);
    request.mutable_context()->mutable_llm_call()->set_model("gpt-4");
    request.mutable_context()->mutable_llm_call()->set_prompt_tokens(1000);
    return request;
}

/// The agent's day's spend in `state`, in USD; -1 without a record.
double spent(const budget::PersistedBudget& state, const core::ZezuzId& agent) {
    const std::string hex = budget::zezuz_id_to_hex(agent);
    for (const auto& entry : state.per_zezuz) {
        if (entry.zezuz_id_hex == hex) return entry.state.spent_usd.to_double();
    }
    return -1;
}

TEST(FinalBudgetSave, AStopSavesTheSpendOfTheDecisionsInTheTrailOnly) {
    for (const bool line_fails : {true, false}) {
        SCOPED_TRACE(line_fails ? "the queued line then fails" : "the queued line is then written");
        HeldWriter writer;
        DecisionGatewayOptions options;
        options.budget_limit = false;
        options.after_round = writer.hook();
        DecisionGateway gateway(options);
        // The stop waits for its writer: never while it is held, whatever ends the test.
        const struct Release {
            HeldWriter& writer;
            ~Release() { writer.release(); }
        } release{writer};
        Agent agent{"acme", "core", "did:key:zspender", ""};
        agent.token = gateway.register_agent(agent.org, agent.team, agent.did);
        const core::ZezuzId id = service::core_zezuz_id(agent.did);
        const auto in_memory = [&] {
            const auto state = gateway.tracker()->zezuz_state(id);
            return state ? state->spent_usd.to_double() : -1.0;
        };
        auto stub = pb::PolicyService::NewStub(gateway.channel(/*unix_socket=*/true));
        // A written decision, and a few more lines, so that the file is longer than budget.json will be.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(check(*stub, tool_call(agent, "search")).status.ok());
        ASSERT_TRUE(check(*stub, llm_call(agent)).status.ok());
        ASSERT_DOUBLE_EQ(in_memory(), 0.03);

        // Another LLM call whose line waits behind a held write; its call goes away, as at the stop's deadline.
        writer.hold(gateway.audit_producer());
        const std::size_t lines = vl::testing::file_lines(gateway.audit_file()).size();  // the holder's own included
        CancellableCheck call(gateway, llm_call(agent));
        ASSERT_TRUE(eventually([&] { return in_memory() == 0.06; }));
        EXPECT_TRUE(call.cancel());

        // The stop: nothing is served any more; the trail, then the budget.
        std::optional<FileSizeLimit> full;
        if (line_fails) full.emplace(std::filesystem::file_size(gateway.audit_file()));
        const auto budget_file = gateway.audit_file().parent_path().parent_path() / "budget.json";
        auto served = gateway.stop_serving();
        const auto counters = served.audit.producer.counters();
        auto stopping = std::async(std::launch::async, [&] {
            close_trail_then_save_budget(std::move(served.audit), served.unsettled,
                                         BudgetSetup{gateway.tracker(), budget_file, true});
        });
        writer.release();
        stopping.get();
        full.reset();

        EXPECT_EQ(counters->write_failed, line_fails ? 1u : 0u);
        const auto saved = budget::load_from_disk(budget_file);
        ASSERT_TRUE(std::holds_alternative<budget::PersistedBudget>(saved));
        const double expected = line_fails ? 0.03 : 0.06;
        EXPECT_DOUBLE_EQ(spent(std::get<budget::PersistedBudget>(saved), id), expected);
        EXPECT_DOUBLE_EQ(in_memory(), expected);
        EXPECT_EQ(vl::testing::file_lines(gateway.audit_file()).size(), lines + (line_fails ? 0 : 1));
    }
}

/// What the trail's syncs do in a case of TheStopSaysHowTheTrailsLastSyncEnded.
struct SyncsAtStop {
    std::atomic<bool> stall{false};         ///< every sync waits while set
    std::atomic<bool> fail_at_stop{false};  ///< the writer's last sync, at the stop, fails
};

struct StopCase {
    const char* name;
    bool stall;
    bool fail_at_stop;
    StopEnd end;
};

// The stop says how the trail's last sync ended: Settled when it succeeded, Unsynced when it failed, Unfinished when
// the disk stalls the syncs past the stop's end (the rows waiting for them are left to the next start, and the budget
// is saved without waiting for the writer). Decisions are answered while the syncs stall: an answer follows the
// write, not the sync. The writer ends once the disk answers again.
TEST(FinalBudgetSave, TheStopSaysHowTheTrailsLastSyncEnded) {
    const StopCase cases[] = {
        {"every sync succeeds", false, false, StopEnd::Settled},
        {"the last sync fails", false, true, StopEnd::Unsynced},
        {"the syncs stall past the stop's end", true, false, StopEnd::Unfinished},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto syncs = std::make_shared<SyncsAtStop>();
        DecisionGatewayOptions options;
        options.budget_limit = false;
        options.sync_fault = [syncs](audit::AuditSyncBy by) -> std::error_code {
            // Bounded, so that a stop that never lets the disk go cannot hold the test for ever.
            for (int i = 0; i < 12000 && syncs->stall; ++i) std::this_thread::sleep_for(5ms);
            if (by == audit::AuditSyncBy::Stopping && syncs->fail_at_stop) {
                return std::make_error_code(std::errc::io_error);
            }
            return {};
        };
        DecisionGateway gateway(options);
        Agent agent{"acme", "core", "did:key:zstopper", ""};
        agent.token = gateway.register_agent(agent.org, agent.team, agent.did);
        const core::ZezuzId id = service::core_zezuz_id(agent.did);
        auto stub = pb::PolicyService::NewStub(gateway.channel(/*unix_socket=*/true));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(check(*stub, llm_call(agent)).status.ok());
        syncs->stall = c.stall;
        syncs->fail_at_stop = c.fail_at_stop;
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(check(*stub, llm_call(agent)).status.ok());

        const auto budget_file = gateway.audit_file().parent_path().parent_path() / "budget.json";
        auto served = gateway.stop_serving();
        auto stopped = served.audit.stopped;
        std::optional<std::chrono::steady_clock::time_point> until;
        if (c.stall) until = std::chrono::steady_clock::now() + 2s;
        const StopEnd end = close_trail_then_save_budget(std::move(served.audit), served.unsettled,
                                                         BudgetSetup{gateway.tracker(), budget_file, true}, until);
        EXPECT_EQ(end, c.end);
        syncs->stall = false;
        stopped.wait();

        const auto saved = budget::load_from_disk(budget_file);
        ASSERT_TRUE(std::holds_alternative<budget::PersistedBudget>(saved));
        EXPECT_DOUBLE_EQ(spent(std::get<budget::PersistedBudget>(saved), id), 0.15);
        EXPECT_EQ(vl::testing::entries_of(vl::testing::read_file(gateway.audit_file())).size(), 5u);
    }
}

}  // namespace
}  // namespace vl::gateway::server::testing
