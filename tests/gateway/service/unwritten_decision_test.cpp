// A decision whose audit line cannot be written leaves no trace. With the audit file refusing lines (a file-size
// limit at its current size, as a full file system), an agent retries a check that its client is told failed with
// status 14: its budgets, its rate limit, its suspension and the anomaly detector's view of it stay as they were,
// and once the file takes lines again its next checks are decided as if the retries had never been made.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <thread>

#include "decision_gateway.h"
#include "gateway/src/budget/persistence.h"
#include "tests/gateway/audit/file_size_limit.h"

namespace vl::gateway::service::testing {
namespace {

namespace pb = ::velmora::policy::v1;
namespace apb = ::velmora::approval::v1;
using namespace std::chrono_literals;
using vl::testing::FileSizeLimit;

constexpr int kRetries = 20;

/// An LLM call of `agent` on gpt-4: 1,000 prompt tokens cost 0.03 USD.
pb::CheckActionRequest llm_call(const Agent& agent) {
    auto request = request_for(agent);
    request.mutable_context()->mutable_llm_call()->set_model("gpt-4");
    request.mutable_context()->mutable_llm_call()->set_prompt_tokens(1000);
    return request;
}

/// How the refused retries are sent.
enum class Way { CheckAction, BatchCheck };

/// One retry, answered with the status the whole call got (a batch holds the request twice).
grpc::Status send(pb::PolicyService::Stub& stub, const pb::CheckActionRequest& request, Way way) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    if (way == Way::CheckAction) {
        pb::CheckActionResponse response;
        return stub.CheckAction(&context, request, &response);
    }
    pb::BatchCheckRequest batch;
    *batch.add_requests() = request;
    *batch.add_requests() = request;
    pb::BatchCheckResponse response;
    return stub.BatchCheck(&context, batch, &response);
}

bool unwritten(const grpc::Status& status) {
    return status.error_code() == grpc::StatusCode::UNAVAILABLE && status.error_message() == kAuditUnavailable;
}

/// The check answered once the file takes lines again: after failures the writer pauses (up to a second) and the
/// checks meanwhile fail at once, which must leave no trace either.
Answer answered(pb::PolicyService::Stub& stub, const pb::CheckActionRequest& request) {
    for (int i = 0;; ++i) {
        Answer answer = check(stub, request);
        if (!unwritten(answer.status) || i == 500) return answer;
        std::this_thread::sleep_for(10ms);
    }
}

/// All that a check may change for one agent, comparable.
struct Trace {
    std::string budget_json;  ///< budget.json as the tracker would save it now
    bool suspended = false;
    std::size_t control_commands = 0;
    bool has_baseline = false;
    std::vector<std::uint64_t> action_times;
    std::map<std::uint64_t, std::uint32_t> tool_calls;
    std::uint32_t credential_findings = 0;

    bool operator==(const Trace&) const = default;
    friend void PrintTo(const Trace& t, std::ostream* out) {
        *out << "{budget " << t.budget_json << ", suspended " << t.suspended << ", control commands "
             << t.control_commands << ", baseline " << t.has_baseline << " with " << t.action_times.size()
             << " times, " << t.tool_calls.size() << " tool calls";
        for (const auto& [hash, count] : t.tool_calls) *out << " " << hash << "x" << count;
        *out << ", findings " << t.credential_findings << "}";
    }
};

class UnwrittenDecision {
public:
    explicit UnwrittenDecision(const DecisionGatewayOptions& options) : gateway(options) {
        agent = Agent{"acme", "core", "did:key:zretrier", ""};
        agent.token = gateway.register_agent(agent.org, agent.team, agent.did);
        key = registry::proto_zezuz_id_to_key({agent.org, agent.team, agent.did});
        core_id = core_zezuz_id(agent.did);
        auto opened = gateway.registry()->open_control_stream(key);
        EXPECT_TRUE(opened.has_value());
        if (opened) control.emplace(std::move(*opened));
        stub = pb::PolicyService::NewStub(gateway.channel(/*unix_socket=*/true));
    }

    Trace trace() {
        Trace t;
        t.budget_json = budget::budget_to_json(gateway.tracker()->snapshot());
        const auto record = gateway.registry()->get(key);
        t.suspended = record && record->status.is_suspended();
        while (control && control->try_recv()) ++commands_;
        t.control_commands = commands_;
        if (const auto baseline = gateway.detector()->baseline(core_id)) {
            t.has_baseline = true;
            for (std::size_t i = 0; i < baseline->timestamps.size(); ++i) {
                t.action_times.push_back(baseline->timestamps[i]);
            }
            for (const auto& [hash, count] : baseline->tool_call_counts.counts()) t.tool_calls[hash] = count;
            t.credential_findings = baseline->credential_findings;
        }
        return t;
    }

    /// The loop-runaway events broadcast since the last call.
    std::size_t loop_events() {
        std::size_t n = 0;
        for (auto r = gateway.anomaly_events().try_recv(); r.status != r.Empty && r.status != r.Closed;
             r = gateway.anomaly_events().try_recv()) {
            n += r.is_value() && r.value.anomaly_type == anomaly::AnomalyType::LoopRunaway;
        }
        return n;
    }

    Answer decide(const pb::CheckActionRequest& request) { return check(*stub, request); }

    DecisionGateway gateway;
    Agent agent;
    registry::ZezuzKey key{};
    core::ZezuzId core_id{};
    std::optional<registry::ControlReceiver> control;
    std::unique_ptr<pb::PolicyService::Stub> stub;

private:
    std::size_t commands_ = 0;
};

struct Row {
    std::string name;
    bool budget_limit = true;
    /// Written checks (or state) before the trail fails.
    std::function<void(UnwrittenDecision&)> before;
    /// The check retried while the trail fails.
    std::function<pb::CheckActionRequest(UnwrittenDecision&)> retried;
    /// The checks once the trail takes lines again, as if no retry had been made.
    std::function<void(UnwrittenDecision&)> after;
};

void expect_decision(const Answer& answer, int decision, const std::string& reason = "") {
    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(answer.response.decision(), decision);
    EXPECT_EQ(answer.response.reason(), reason);
}

std::vector<Row> rows() {
    const auto spent = [](UnwrittenDecision& t) {
        const auto state = t.gateway.tracker()->zezuz_state(t.core_id);
        return state ? state->spent_usd.to_string() : std::string("none");
    };
    std::vector<Row> out;
    out.push_back(Row{
        "LLM spend without a cap", false,
        [](UnwrittenDecision& t) { expect_decision(t.decide(llm_call(t.agent)), 1); },
        [](UnwrittenDecision& t) { return llm_call(t.agent); },
        [spent](UnwrittenDecision& t) {
            expect_decision(answered(*t.stub, llm_call(t.agent)), 1);
            EXPECT_EQ(*platform::Decimal::parse(spent(t)), *platform::Decimal::parse("0.06"));
        }});
    out.push_back(Row{
        "LLM spend with a cap", true,
        [](UnwrittenDecision& t) { expect_decision(t.decide(llm_call(t.agent)), 1); },
        [](UnwrittenDecision& t) { return llm_call(t.agent); },
        [spent](UnwrittenDecision& t) {
            // 0.03 of 0.06 spent before the retries: one more call fits, the next does not.
            expect_decision(answered(*t.stub, llm_call(t.agent)), 1);
            EXPECT_EQ(*platform::Decimal::parse(spent(t)), *platform::Decimal::parse("0.06"));
            expect_decision(t.decide(llm_call(t.agent)), 2, "daily budget exceeded");
        }});
    out.push_back(Row{
        "suspend on exceed", true,
        [](UnwrittenDecision& t) {
            // The agent's day is spent without a decision, so nothing has suspended it yet.
            const auto reserved = t.gateway.tracker()->reserve_spend(t.core_id, {}, std::string_view("core"),
                                                                     std::string_view("acme"),
                                                                     *platform::Decimal::parse("0.06"));
            EXPECT_TRUE(reserved.accepted());
        },
        [](UnwrittenDecision& t) { return tool_call(t.agent, "search"); },
        [](UnwrittenDecision& t) {
            ASSERT_FALSE(t.trace().suspended);
            expect_decision(answered(*t.stub, tool_call(t.agent, "search")), 2, "daily budget exceeded");
            const Trace after = t.trace();
            EXPECT_TRUE(after.suspended);
            EXPECT_EQ(after.control_commands, 1u);
        }});
    out.push_back(Row{
        "per-tool rate limit", true, [](UnwrittenDecision&) {},
        [](UnwrittenDecision& t) { return tool_call(t.agent, "limited"); },
        [](UnwrittenDecision& t) {
            // One call an hour: the retries used none of it.
            expect_decision(answered(*t.stub, tool_call(t.agent, "limited")), 1);
            expect_decision(t.decide(tool_call(t.agent, "limited")), 2, "rate limit exceeded");
        }});
    out.push_back(Row{
        "anomaly guard", false,
        [](UnwrittenDecision& t) {
            // 48 of the 50 repeats that make a loop runaway.
            for (int i = 0; i < 48; ++i) expect_decision(t.decide(tool_call(t.agent, "search", R"({"q":1})")), 1);
            (void)t.loop_events();
        },
        [](UnwrittenDecision& t) { return tool_call(t.agent, "search", R"({"q":1})"); },
        [](UnwrittenDecision& t) {
            EXPECT_EQ(t.loop_events(), 0u) << "a refused retry raised an anomaly";
            expect_decision(answered(*t.stub, tool_call(t.agent, "search", R"({"q":1})")), 1);
            EXPECT_EQ(t.loop_events(), 0u) << "the 49th call";
            expect_decision(t.decide(tool_call(t.agent, "search", R"({"q":1})")), 1);
            EXPECT_EQ(t.loop_events(), 1u) << "the 50th call";
        }});
    return out;
}

TEST(UnwrittenDecision, RetriesWhileTheTrailFailsLeaveNoTrace) {
    for (const Row& row : rows()) {
        for (const Way way : {Way::CheckAction, Way::BatchCheck}) {
            SCOPED_TRACE(row.name + (way == Way::CheckAction ? " (CheckAction)" : " (BatchCheck)"));
            DecisionGatewayOptions options;
            options.budget_limit = row.budget_limit;
            UnwrittenDecision t(options);
            row.before(t);
            const pb::CheckActionRequest request = row.retried(t);
            const Trace before = t.trace();
            {
                FileSizeLimit full(std::filesystem::file_size(t.gateway.audit_file()));
                for (int i = 0; i < kRetries; ++i) {
                    const auto status = send(*t.stub, request, way);
                    EXPECT_TRUE(unwritten(status)) << i << ": " << status.error_message();
                }
                EXPECT_EQ(t.trace(), before);
                full.lift();
            }
            row.after(t);
        }
    }
}

// A check that needs a human holds its rate-limit token while it waits. When its decision cannot be written once
// approved, or the wait ends with the gateway's stop, the token comes back.
TEST(UnwrittenDecision, ApprovalWaitsThatEndUnwrittenGiveTheirTokenBack) {
    UnwrittenDecision t(DecisionGatewayOptions{});
    const auto prod = tool_call(t.agent, "gated", R"({"env":"prod"})");
    const auto dev = tool_call(t.agent, "gated", R"({"env":"dev"})");
    auto approvals = apb::ApprovalService::NewStub(t.gateway.channel(/*unix_socket=*/true));
    {
        FileSizeLimit full(std::filesystem::file_size(t.gateway.audit_file()));
        auto waiting = std::async(std::launch::async, [&] { return t.decide(prod); });
        std::string id;
        for (int i = 0; i < 3000 && id.empty(); ++i) {
            grpc::ClientContext context;
            apb::ListPendingResponse pending;
            EXPECT_TRUE(approvals->ListPending(&context, apb::ListPendingRequest(), &pending).ok());
            if (pending.approvals_size() > 0) id = pending.approvals(0).request_id();
            if (id.empty()) std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(id.empty());
        apb::DecideRequest decide;
        decide.set_request_id(id);
        decide.set_decision(apb::DECISION_TYPE_APPROVE);
        decide.set_decided_by("alice");
        grpc::ClientContext context;
        apb::DecideResponse decided;
        ASSERT_TRUE(approvals->Decide(&context, decide, &decided).ok());
        EXPECT_TRUE(decided.success());
        const Answer answer = waiting.get();
        EXPECT_TRUE(unwritten(answer.status)) << answer.status.error_message();
        full.lift();
    }
    t.gateway.stop_waits();
    const Answer stopped = t.decide(prod);
    EXPECT_EQ(stopped.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(stopped.status.error_message(), wire::kStopping);

    // One call an hour, still unused.
    expect_decision(answered(*t.stub, dev), 1);
    expect_decision(t.decide(dev), 2, "rate limit exceeded");
}

}  // namespace
}  // namespace vl::gateway::service::testing
