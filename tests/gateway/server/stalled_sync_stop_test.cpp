// A stop whose audit trail cannot settle because the disk stalls the sync of the trail (a hung network file system,
// a thin volume out of room): budget.json still holds the spend of every decision allowed in the trail, whether the
// operator's second signal ends the process during the wait or the stop reaches its own end, which it does without
// waiting for the disk. Also what the stop's exit status says of the trail's last sync, and a stop whose budget file
// is on a disk that stalls. The faults are the preload library over fdatasync and fsync (sync_fault_preload.c); the
// binary, its store and its trail are real.

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/src/budget/persistence.h"
#include "gateway/src/budget/zezuz_hex.h"
#include "gateway/src/service/convert.h"
#include "tests/gateway/audit/audit_support.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/gateway/server/sync_fault.h"
#include "tests/support/temp_dir.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::server::testing {
namespace {

namespace pb = ::velmora::policy::v1;

constexpr const char* kPolicy = R"(version: "1"
scope: global
tools:
  search:
    allow: true
)";

constexpr const char* kDid = "did:example:spender";
constexpr int kCalls = 20;

/// An LLM call on gpt-4: 1,000 prompt tokens cost 0.03 USD.
pb::CheckActionRequest llm_call() {
    pb::CheckActionRequest request;
    request.mutable_zezuz_id()->set_org_id("org");
    request.mutable_zezuz_id()->set_team_id("team");
    request.mutable_zezuz_id()->set_zezuz_id(kDid);
    request.set_trace_id("trace");
    request.set_action_type(1);
    request.mutable_context()->mutable_llm_call()->set_model("gpt-4");
    request.mutable_context()->mutable_llm_call()->set_prompt_tokens(1000);
    return request;
}

/// kCalls LLM calls of the agent, each answered ALLOW.
void spend(pb::PolicyService::Stub& stub) {
    for (int i = 0; i < kCalls; ++i) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        pb::CheckActionResponse response;
        const auto status = stub.CheckAction(&ctx, llm_call(), &response);
        ASSERT_TRUE(status.ok()) << status.error_message();
        ASSERT_EQ(static_cast<int>(response.decision()), 1);
    }
}

/// Decisions allowed in the trail's files (the one at the path and any set aside).
int allowed_in_trail(const fs::path& dir) {
    int allowed = 0;
    for (const auto& file : fs::directory_iterator(dir)) {
        const std::string name = file.path().filename().string();
        if (name != "gateway-default.jsonl" && name.find(".aside-") == std::string::npos) continue;
        for (const auto& entry : vl::testing::entries_of(vl::testing::read_file(file.path()))) {
            const auto payload = nlohmann::json::parse(entry.payload, nullptr, false);
            if (payload.is_object() && payload.value("decision", -1) == 1) ++allowed;
        }
    }
    return allowed;
}

/// The agent's day's spend in budget.json, in USD; -1 without a record or a readable file.
double saved_spend(const fs::path& home) {
    const auto loaded = budget::load_from_disk(home / ".vl/budget.json");
    const auto* state = std::get_if<budget::PersistedBudget>(&loaded);
    if (!state) return -1;
    const std::string hex = budget::zezuz_id_to_hex(service::core_zezuz_id(kDid));
    for (const auto& entry : state->per_zezuz) {
        if (entry.zezuz_id_hex == hex) return entry.state.spent_usd.to_double();
    }
    return -1;
}

struct StallCase {
    const char* name;
    bool second_signal;  ///< sent once the stop has begun, while it waits for the trail
    int status;
};

TEST(StalledSyncStop, BudgetHoldsTheSpendOfTheAllowedDecisionsInTheTrail) {
    const std::vector<StallCase> cases{
        {"a second signal during the wait", true, 128 + SIGTERM},
        {"the stop's own end", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vl::testing::TempDir home;
        const fs::path policy = home.write("policy.yaml", kPolicy);
        const fs::path control = home.path() / "sync-control";
        set_syncs(control, "pass");
        GatewayProcess gateway(home.path(), {"--policy", policy.string(), "--listen", "127.0.0.1:0"},
                               sync_fault_env({{"VL_TEST_SYNC_CONTROL", control.string()}}));
        const auto address = gateway.wait_listening();
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        auto stub = pb::PolicyService::NewStub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));
        // The syncs stall from now on; the decisions do not wait for them.
        set_syncs(control, "s");
        ASSERT_NO_FATAL_FAILURE(spend(*stub));

        gateway.signal(SIGTERM);
        if (c.second_signal) {
            for (int i = 0; i < 1200 && gateway.out().find("received SIGTERM") == std::string::npos; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            gateway.signal(SIGTERM);
        }
        // However long the disk stalls, the stop ends (within its 30 s: the bound here only keeps a stop that never
        // ends from holding the test).
        bool ended = false;
        for (int i = 0; i < 2400 && !(ended = gateway.exited()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(ended) << "the stop waits for the stalled sync";
        set_syncs(control, "pass");
        EXPECT_EQ(gateway.wait(), c.status) << gateway.out() << gateway.err();
        const std::string out = gateway.out();
        if (!c.second_signal) {
            EXPECT_NE(out.find("audit writer still busy at the stop's end"), std::string::npos) << out;
        }

        const int allowed = allowed_in_trail(home.path() / ".local/share/vl/audit");
        EXPECT_EQ(allowed, kCalls);
        EXPECT_NEAR(saved_spend(home.path()), 0.03 * allowed, 1e-9) << out;
    }
}

struct LastSyncCase {
    const char* name;
    const char* syncs;  ///< what the trail's syncs do from the stop on (sync_fault_preload.c)
    int status;
};

// The stop's exit status says whether the trail's last sync succeeded: a service manager (or an operator) that sees
// status 0 may take every line written as on disk.
TEST(StopStatus, SaysWhetherTheTrailsLastSyncSucceeded) {
    const std::vector<LastSyncCase> cases{
        {"the last sync succeeds", "pass", 0},
        {"the last sync fails", "f", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vl::testing::TempDir home;
        const fs::path policy = home.write("policy.yaml", kPolicy);
        const fs::path control = home.path() / "sync-control";
        set_syncs(control, "pass");
        GatewayProcess gateway(home.path(), {"--policy", policy.string(), "--listen", "127.0.0.1:0"},
                               sync_fault_env({{"VL_TEST_SYNC_CONTROL", control.string()}}));
        const auto address = gateway.wait_listening();
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        auto stub = pb::PolicyService::NewStub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));
        ASSERT_NO_FATAL_FAILURE(spend(*stub));
        set_syncs(control, c.syncs);
        gateway.signal(SIGTERM);
        EXPECT_EQ(gateway.wait(), c.status) << gateway.out() << gateway.err();
        const std::string out = gateway.out();
        EXPECT_EQ(out.find("audit writer final flush failed") != std::string::npos, c.status != 0) << out;
        EXPECT_EQ(allowed_in_trail(home.path() / ".local/share/vl/audit"), kCalls);
    }
}

// budget.json on a disk that stalls its sync (the trail's syncs are fine): every save on the stop's path is bounded
// by the stop's 30 s, so one SIGTERM ends the process (status 1: the state could not be saved, and the last save
// stands) however long the disk stalls.
TEST(StopStatus, EndsWhenTheBudgetFilesDiskStalls) {
    const vl::testing::TempDir home;
    const fs::path policy = home.write("policy.yaml", kPolicy);
    const fs::path control = home.path() / "budget-sync-control";
    set_syncs(control, "pass");
    GatewayProcess gateway(home.path(), {"--policy", policy.string(), "--listen", "127.0.0.1:0"},
                           sync_fault_env({{"VL_TEST_BUDGET_SYNC_CONTROL", control.string()}}));
    const auto address = gateway.wait_listening();
    ASSERT_TRUE(address) << gateway.out() << gateway.err();
    auto stub = pb::PolicyService::NewStub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));
    ASSERT_NO_FATAL_FAILURE(spend(*stub));
    set_syncs(control, "s");
    gateway.signal(SIGTERM);
    // The bound here only keeps a stop that never ends from holding the test; the disk stalls for longer.
    bool ended = false;
    for (int i = 0; i < 2400 && !(ended = gateway.exited()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended) << "the stop waits for the stalled budget file";
    set_syncs(control, "pass");
    EXPECT_EQ(gateway.wait(), 1) << gateway.out() << gateway.err();
    const std::string out = gateway.out();
    EXPECT_NE(out.find("budget state not saved on shutdown"), std::string::npos) << out;
    // The trail is whole: the stop did not wait for the budget before it let the writer finish.
    EXPECT_EQ(allowed_in_trail(home.path() / ".local/share/vl/audit"), kCalls);
}

}  // namespace
}  // namespace vl::gateway::server::testing
