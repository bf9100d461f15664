// Every rule of the shipped example policy (examples/policy.yaml, read where it is shipped) through the real services
// over gRPC: for each, a call that meets it and one that does not, answered as the example's comments say. The
// engine's and the budget's clock is a manual one, so that hours, days and months are the test's to choose.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "services_gateway.h"

#include "velmora/approval/v1/approval.grpc.pb.h"
#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::service::testing {
namespace {

namespace apb = ::velmora::approval::v1;
namespace ppb = ::velmora::policy::v1;
using namespace std::chrono_literals;

constexpr int kAllow = ppb::DECISION_ALLOW;
constexpr int kDeny = ppb::DECISION_DENY;
constexpr int kRedact = ppb::DECISION_REDACT;

std::string example_policy() {
    std::ifstream in(VL_EXAMPLE_POLICY, std::ios::binary);
    EXPECT_TRUE(in.good()) << VL_EXAMPLE_POLICY;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// 2026-03-10 at `hour`:`minute` UTC.
std::chrono::system_clock::time_point march_10(int hour, int minute = 0) {
    return std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + std::chrono::hours(hour) +
           std::chrono::minutes(minute);
}

ppb::CheckActionRequest network_call(const Agent& agent, const std::string& host) {
    auto request = request_for(agent);
    auto* call = request.mutable_context()->mutable_network_call();
    call->set_protocol("https");
    call->set_host(host);
    call->set_port(443);
    return request;
}

ppb::CheckActionRequest file_op(const Agent& agent, const std::string& operation, const std::string& path) {
    auto request = request_for(agent);
    auto* op = request.mutable_context()->mutable_file_op();
    op->set_operation(operation);
    op->set_path(path);
    return request;
}

ppb::CheckActionRequest process(const Agent& agent, const std::string& command) {
    auto request = request_for(agent);
    request.mutable_context()->mutable_process_exec()->set_command(command);
    return request;
}

/// An LLM call of `tokens` prompt tokens to gpt-4: 0.03 USD per 1,000.
ppb::CheckActionRequest llm_call(const Agent& agent, std::int32_t tokens) {
    auto request = request_for(agent);
    auto* call = request.mutable_context()->mutable_llm_call();
    call->set_model("gpt-4");
    call->set_prompt_tokens(tokens);
    return request;
}

ppb::CheckActionRequest shell(const Agent& agent, const std::string& cmd) {
    return tool_call(agent, "shell", R"({"cmd":")" + cmd + R"("})");
}

/// The example policy served as one policy file, an agent and its team-mate who approves.
class ExamplePolicy : public ::testing::Test {
protected:
    ExamplePolicy() : clock_(std::make_shared<platform::ManualClock>(march_10(10))), gateway_(options(clock_)) {
        stub_ = ppb::PolicyService::NewStub(gateway_.channel());
        const TestAgent worker = gateway_.agent("example-org", "example-team", "did:key:z6MkExampleWorker");
        approver_ = gateway_.agent("example-org", "example-team", "did:key:z6MkExampleApprover");
        agent_ = Agent{worker.org, worker.team, worker.did, worker.token};
    }

    static ServicesGatewayOptions options(const std::shared_ptr<platform::ManualClock>& clock) {
        ServicesGatewayOptions out;
        out.policy = example_policy();
        out.single_file = true;
        out.engine_clock = clock;
        out.budget_clock = clock;
        return out;
    }

    ppb::CheckActionResponse decide(const ppb::CheckActionRequest& request) {
        const Answer answer = check(*stub_, request);
        EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
        return answer.response;
    }

    std::shared_ptr<platform::ManualClock> clock_;
    ServicesGateway gateway_;
    std::unique_ptr<ppb::PolicyService::Stub> stub_;
    Agent agent_;
    TestAgent approver_;
};

struct Call {
    std::string what;
    std::function<ppb::CheckActionRequest(const Agent&)> request;
    int decision;
    std::string reason;  ///< of a denial
};

TEST_F(ExamplePolicy, EachRuleDecidesTheCallsThatMeetItAndNoOthers) {
    const Call calls[] = {
        // network.allowlist: the two API hosts and every sub-domain of githubusercontent.com.
        {"api.openai.com", [](const Agent& a) { return network_call(a, "api.openai.com"); }, kAllow, ""},
        {"api.anthropic.com", [](const Agent& a) { return network_call(a, "api.anthropic.com"); }, kAllow, ""},
        {"raw.githubusercontent.com", [](const Agent& a) { return network_call(a, "raw.githubusercontent.com"); },
         kAllow, ""},
        {"githubusercontent.com itself", [](const Agent& a) { return network_call(a, "githubusercontent.com"); }, kDeny,
         "host not in network allowlist"},
        {"another host", [](const Agent& a) { return network_call(a, "evil.example.com"); }, kDeny,
         "host not in network allowlist"},
        // data: the ACME pattern is redacted (redact_only), a payload without it passes.
        {"ACME number", [](const Agent& a) { return tool_call(a, "read_file", R"({"path":"ACME-12345678.txt"})"); },
         kRedact, ""},
        {"no ACME number", [](const Agent& a) { return tool_call(a, "read_file", R"({"path":"ACME-1234.txt"})"); },
         kAllow, ""},
        // tools: the listed ones are allowed; "*" (and the capability allow list) denies the others.
        {"read_file", [](const Agent& a) { return tool_call(a, "read_file", R"({"path":"README.md"})"); }, kAllow, ""},
        {"web_search", [](const Agent& a) { return tool_call(a, "web_search", R"({"q":"velmora"})"); }, kAllow, ""},
        {"llm_call", [](const Agent& a) { return llm_call(a, 1000); }, kAllow, ""},
        {"shell without rm -rf or sudo", [](const Agent& a) { return shell(a, "ls -la"); }, kAllow, ""},
        {"shell naming sudo later", [](const Agent& a) { return shell(a, "echo sudo"); }, kAllow, ""},
        {"an unlisted tool", [](const Agent& a) { return tool_call(a, "delete_everything", "{}"); }, kDeny,
         "capability not in allow list"},
        // capabilities: file reads and writes, processes allowed; deletes denied.
        {"file read", [](const Agent& a) { return file_op(a, "read", "/srv/data/report.csv"); }, kAllow, ""},
        {"file write", [](const Agent& a) { return file_op(a, "write", "/srv/data/report.csv"); }, kAllow, ""},
        {"file delete", [](const Agent& a) { return file_op(a, "delete", "/srv/data/report.csv"); }, kDeny,
         "capability denied by policy"},
        {"process", [](const Agent& a) { return process(a, "make test"); }, kAllow, ""},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        const auto response = decide(call.request(agent_));
        EXPECT_EQ(response.decision(), call.decision) << response.reason();
        if (call.decision == kDeny) {
            EXPECT_EQ(response.reason(), call.reason);
        }
        if (call.decision == kRedact) {
            EXPECT_EQ(response.redaction().fields_size(), 1);
        }
    }
}

TEST_F(ExamplePolicy, ShellWaitsForAHumanOnRmRfOrSudo) {
    auto approvals = apb::ApprovalService::NewStub(gateway_.channel());
    for (const std::string cmd : {"sudo rm -rf /", "rm -rf build", "sudo ls"}) {
        SCOPED_TRACE(cmd);
        auto held = std::async(std::launch::async, [&] { return check(*stub_, shell(agent_, cmd)); });
        // Held: the approval waits in the queue, with the example's time-out.
        apb::ListPendingResponse pending;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (pending.approvals_size() == 0 && std::chrono::steady_clock::now() < until) {
            grpc::ClientContext context;
            authenticate(context, approver_);
            set_deadline(context);
            ASSERT_TRUE(approvals->ListPending(&context, apb::ListPendingRequest(), &pending).ok());
            if (pending.approvals_size() == 0) std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(pending.approvals_size(), 1);
        EXPECT_EQ(pending.approvals(0).timeout_secs(), 300u);
        EXPECT_NE(pending.approvals(0).action().find(cmd), std::string::npos) << pending.approvals(0).action();
        apb::DecideResponse decided;
        ASSERT_TRUE(approve_as(*approvals, approver_, pending.approvals(0).request_id(), decided).ok());
        ASSERT_TRUE(decided.success()) << decided.message();
        const Answer answer = held.get();
        ASSERT_TRUE(answer.status.ok());
        EXPECT_EQ(answer.response.decision(), kAllow);
        EXPECT_EQ(answer.response.approval_id(), pending.approvals(0).request_id());
    }
}

TEST_F(ExamplePolicy, ActiveHoursRunFromSevenToTwentyTwoUtc) {
    const struct {
        int hour, minute, decision;
    } times[] = {{6, 59, kDeny}, {7, 0, kAllow}, {21, 59, kAllow}, {22, 0, kDeny}, {23, 30, kDeny}};
    for (const auto& t : times) {
        SCOPED_TRACE(std::to_string(t.hour) + ":" + std::to_string(t.minute));
        clock_->set_now(march_10(t.hour, t.minute));
        const auto response = decide(tool_call(agent_, "read_file", R"({"path":"README.md"})"));
        EXPECT_EQ(response.decision(), t.decision);
        if (t.decision == kDeny) {
            EXPECT_EQ(response.reason(), "outside active hours");
        }
    }
}

TEST_F(ExamplePolicy, WebSearchAndShellAreLimitedPerHour) {
    const struct {
        const char* tool;
        const char* args;
        int limit;
    } limited[] = {{"web_search", R"({"q":"x"})", 120}, {"shell", R"({"cmd":"ls"})", 30}};
    for (const auto& tool : limited) {
        SCOPED_TRACE(tool.tool);
        for (int n = 1; n <= tool.limit; ++n) {
            const auto response = decide(tool_call(agent_, tool.tool, tool.args));
            ASSERT_EQ(response.decision(), kAllow) << "call " << n << ": " << response.reason();
        }
        const auto over = decide(tool_call(agent_, tool.tool, tool.args));
        EXPECT_EQ(over.decision(), kDeny);
        EXPECT_EQ(over.reason(), "rate limit exceeded");
    }
    // Unlimited tools go on.
    EXPECT_EQ(decide(tool_call(agent_, "read_file", R"({"path":"README.md"})")).decision(), kAllow);
}

TEST_F(ExamplePolicy, LlmSpendIsLimitedPerDayAndMonthAndDeniedWhenOver) {
    // 600,000 prompt tokens of gpt-4 cost 18 USD. An agent's spend is refused once it has reached a limit: the day's
    // limit of 20 lets two such calls through (36), then nothing more that day.
    EXPECT_EQ(decide(llm_call(agent_, 600000)).decision(), kAllow);
    EXPECT_EQ(decide(llm_call(agent_, 600000)).decision(), kAllow);
    auto over = decide(llm_call(agent_, 10000));
    EXPECT_EQ(over.decision(), kDeny);
    EXPECT_EQ(over.reason(), "daily budget exceeded");
    // `deny`: the agent's calls are denied while it is over the limit (its next day's are not, below).
    over = decide(tool_call(agent_, "read_file", R"({"path":"README.md"})"));
    EXPECT_EQ(over.decision(), kDeny);
    EXPECT_EQ(over.reason(), "daily budget exceeded");

    // The month's limit is 300: seven more days of 36 (288 in all), then one more call reaches it.
    for (int day = 1; day <= 7; ++day) {
        clock_->advance(24h);
        ASSERT_EQ(decide(llm_call(agent_, 600000)).decision(), kAllow) << "day " << day;
        ASSERT_EQ(decide(llm_call(agent_, 600000)).decision(), kAllow) << "day " << day;
    }
    clock_->advance(24h);
    EXPECT_EQ(decide(llm_call(agent_, 600000)).decision(), kAllow);  // 306 of 300, 18 of the day's 20
    over = decide(llm_call(agent_, 10000));
    EXPECT_EQ(over.decision(), kDeny);
    EXPECT_EQ(over.reason(), "monthly budget exceeded");
    // A new month counts afresh.
    clock_->set_now(std::chrono::sys_days{std::chrono::year{2026} / 4 / 1} + 10h);
    EXPECT_EQ(decide(llm_call(agent_, 600000)).decision(), kAllow);
}

}  // namespace
}  // namespace vl::gateway::service::testing
