// A decision whose audit line cannot be written leaves no trace. With the audit file refusing lines (a file-size
// limit at its current size, as a full file system, or syncs that keep failing, as a disk whose write-back fails),
// an agent retries a check that its client is told failed with status 14: its budgets, its rate limit, its
// suspension and the anomaly detector's view of it stay as they were, and once the file takes lines again its next
// checks are decided as if the retries had never been made.
//
// A batch is answered whole or leaves no trace: however it ends unanswered (an item that cannot be converted, lines
// that cannot be written, the client's deadline or the gateway's stop while a later item waits for a human), what
// its items changed is taken back and the trail holds none of its decisions. A decision whose line is written keeps
// all its consequences, whether or not its caller is still there when the line is written or right after.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "core/time.h"
#include "decision_gateway.h"
#include "held_calls.h"
#include "gateway/src/budget/persistence.h"
#include "tests/gateway/audit/audit_support.h"
#include "tests/gateway/audit/file_size_limit.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"
#include "gateway/src/audit/verify.h"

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

/// Spends the agent's day without a decision, so that nothing has suspended it yet.
void spend_the_day(UnwrittenDecision& t) {
    const auto reserved = t.gateway.tracker()->reserve_spend(t.core_id, {}, std::string_view("core"),
                                                             std::string_view("acme"), *platform::Decimal::parse("0.06"));
    EXPECT_TRUE(reserved.accepted());
}

/// Over its spent day, the agent's next search is denied, suspends it and sends it one command.
void expect_search_suspends(UnwrittenDecision& t) {
    ASSERT_FALSE(t.trace().suspended);
    expect_decision(answered(*t.stub, tool_call(t.agent, "search")), 2, "daily budget exceeded");
    const Trace after = t.trace();
    EXPECT_TRUE(after.suspended);
    EXPECT_EQ(after.control_commands, 1u);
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
        spend_the_day,
        [](UnwrittenDecision& t) { return tool_call(t.agent, "search"); },
        expect_search_suspends});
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

/// How the trail refuses lines.
enum class Fault { FullFileSystem, FailingSyncs };

TEST(UnwrittenDecision, RetriesWhileTheTrailFailsLeaveNoTrace) {
    for (const Fault fault : {Fault::FullFileSystem, Fault::FailingSyncs}) {
        for (const Row& row : rows()) {
            for (const Way way : {Way::CheckAction, Way::BatchCheck}) {
                SCOPED_TRACE(row.name + (way == Way::CheckAction ? " (CheckAction)" : " (BatchCheck)") +
                             (fault == Fault::FullFileSystem ? ", a full file system" : ", failing syncs"));
                auto failing = std::make_shared<std::atomic<bool>>(false);
                DecisionGatewayOptions options;
                options.budget_limit = row.budget_limit;
                options.sync_fault = [failing](audit::AuditSyncBy by) -> std::error_code {
                    if (by != audit::AuditSyncBy::Stopping && failing->load()) {
                        return std::make_error_code(std::errc::io_error);
                    }
                    return {};
                };
                UnwrittenDecision t(options);
                row.before(t);
                const pb::CheckActionRequest request = row.retried(t);
                std::optional<FileSizeLimit> full;
                if (fault == Fault::FullFileSystem) {
                    full.emplace(std::filesystem::file_size(t.gateway.audit_file()));
                } else {
                    // Another agent's checks meet the failures first: the lines of the first failed sync and of the
                    // next are given up with their files, and then the trail refuses lines.
                    Agent other{"acme", "core", "did:key:zbystander", ""};
                    other.token = t.gateway.register_agent(other.org, other.team, other.did);
                    failing->store(true);
                    bool refused = false;
                    for (int i = 0; i < 2000 && !refused; ++i) {
                        refused = unwritten(t.decide(tool_call(other, "search")).status);
                    }
                    ASSERT_TRUE(refused) << "the trail takes lines while every sync fails";
                    (void)t.loop_events();  // the bystander's repeats are its own
                }
                const Trace before = t.trace();
                for (int i = 0; i < kRetries; ++i) {
                    const auto status = send(*t.stub, request, way);
                    EXPECT_TRUE(unwritten(status)) << i << ": " << status.error_message();
                }
                EXPECT_EQ(t.trace(), before);
                if (full) full->lift();
                failing->store(false);
                row.after(t);
            }
        }
    }
}

// The limits of an organisation's document are held by the reservation as the global document's are: retries whose
// line cannot be written leave the agent's, its team's, its organisation's and the gateway's spend as they were,
// and the call that fits once the file takes lines again is the last one the limits let through.
TEST(UnwrittenDecision, RetriesUnderAnOrganisationDocumentsLimitsLeaveNoTrace) {
    for (const Way way : {Way::CheckAction, Way::BatchCheck}) {
        SCOPED_TRACE(way == Way::CheckAction ? "CheckAction" : "BatchCheck");
        DecisionGatewayOptions options;
        options.budget_limit = false;
        options.documents = {{"10-org-acme.yaml",
                              "version: \"1\"\nscope: org:acme\nbudget:\n  daily_limit_usd: 0.06\n"
                              "  org_daily_limit_usd: 0.06\n"}};
        UnwrittenDecision t(options);
        expect_decision(t.decide(llm_call(t.agent)), 1);
        const Trace before = t.trace();
        {
            FileSizeLimit full(std::filesystem::file_size(t.gateway.audit_file()));
            for (int i = 0; i < kRetries; ++i) {
                const auto status = send(*t.stub, llm_call(t.agent), way);
                EXPECT_TRUE(unwritten(status)) << i << ": " << status.error_message();
            }
            EXPECT_EQ(t.trace(), before);
            full.lift();
        }
        // 0.03 of 0.06 spent before the retries: one more call fits, the next does not.
        expect_decision(answered(*t.stub, llm_call(t.agent)), 1);
        const auto org = t.gateway.tracker()->org_state("acme");
        ASSERT_TRUE(org);
        EXPECT_EQ(org->spent_usd, *platform::Decimal::parse("0.06"));
        expect_decision(t.decide(llm_call(t.agent)), 2, "daily budget exceeded");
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

// ---- Batches ---------------------------------------------------------------------------------------------------

constexpr const char* kBatchTrace = "batch-trace";

/// The decision lines of the trail that a batch's items wrote: only decision entries carry the trace id as text.
std::size_t batch_lines(const UnwrittenDecision& t) {
    const std::string text = vl::testing::read_file(t.gateway.audit_file());
    const std::string_view needle = kBatchTrace;
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

/// What a batch's first item changes: the state before, the item, and the checks after it.
struct Effect {
    std::string name;
    bool budget_limit = true;
    std::function<void(UnwrittenDecision&)> before;
    std::function<pb::CheckActionRequest(UnwrittenDecision&)> item;
    /// The checks after a batch that was not answered: decided as if it never came.
    std::function<void(UnwrittenDecision&)> as_if_never;
    /// The checks after a batch that was answered: what its item did stays.
    std::function<void(UnwrittenDecision&)> kept;
};

std::vector<Effect> effects() {
    const auto spent = [](UnwrittenDecision& t) {
        const auto state = t.gateway.tracker()->zezuz_state(t.core_id);
        return state ? *platform::Decimal::parse(state->spent_usd.to_string()) : *platform::Decimal::parse("0");
    };
    const auto search = [](UnwrittenDecision& t) { return tool_call(t.agent, "search", R"({"q":1})"); };
    std::vector<Effect> out;
    out.push_back(Effect{
        "LLM spend", true,
        [](UnwrittenDecision& t) { expect_decision(t.decide(llm_call(t.agent)), 1); },
        [](UnwrittenDecision& t) { return llm_call(t.agent); },
        [spent](UnwrittenDecision& t) {
            // 0.03 of 0.06 spent: one more call fits, the next does not.
            expect_decision(answered(*t.stub, llm_call(t.agent)), 1);
            EXPECT_EQ(spent(t), *platform::Decimal::parse("0.06"));
            expect_decision(t.decide(llm_call(t.agent)), 2, "daily budget exceeded");
        },
        [spent](UnwrittenDecision& t) {
            EXPECT_EQ(spent(t), *platform::Decimal::parse("0.06"));
            expect_decision(t.decide(llm_call(t.agent)), 2, "daily budget exceeded");
        }});
    out.push_back(Effect{
        "rate limit", true, [](UnwrittenDecision&) {},
        [](UnwrittenDecision& t) { return tool_call(t.agent, "limited"); },
        [](UnwrittenDecision& t) {
            // One call an hour, still unused.
            expect_decision(answered(*t.stub, tool_call(t.agent, "limited")), 1);
            expect_decision(t.decide(tool_call(t.agent, "limited")), 2, "rate limit exceeded");
        },
        [](UnwrittenDecision& t) {
            expect_decision(t.decide(tool_call(t.agent, "limited")), 2, "rate limit exceeded");
        }});
    out.push_back(Effect{
        "anomaly guard", false,
        [search](UnwrittenDecision& t) {
            // 48 of the 50 repeats that make a loop runaway.
            for (int i = 0; i < 48; ++i) expect_decision(t.decide(search(t)), 1);
            (void)t.loop_events();
        },
        search,
        [search](UnwrittenDecision& t) {
            expect_decision(answered(*t.stub, search(t)), 1);
            EXPECT_EQ(t.loop_events(), 0u) << "the 49th call";
            expect_decision(t.decide(search(t)), 1);
            EXPECT_EQ(t.loop_events(), 1u) << "the 50th call";
        },
        [search](UnwrittenDecision& t) {
            EXPECT_EQ(t.loop_events(), 0u) << "the 49th call, in the batch";
            expect_decision(t.decide(search(t)), 1);
            EXPECT_EQ(t.loop_events(), 1u) << "the 50th call";
        }});
    out.push_back(Effect{
        "suspending budget", true,
        spend_the_day,
        [](UnwrittenDecision& t) { return tool_call(t.agent, "search"); },
        expect_search_suspends,
        [](UnwrittenDecision& t) {
            const Trace after = t.trace();
            EXPECT_TRUE(after.suspended);
            EXPECT_EQ(after.control_commands, 1u);
        }});
    return out;
}

/// How a batch of [the effect's item, a second item] ends.
enum class End { Unconvertible, LinesFail, ClientDeadline, GatewayStops, Answered };

std::string to_string(End end) {
    switch (end) {
        case End::Unconvertible: return "an item that cannot be converted";
        case End::LinesFail: return "its lines cannot be written";
        case End::ClientDeadline: return "the client's deadline during the second item's approval wait";
        case End::GatewayStops: return "the gateway's stop during the second item's approval wait";
        case End::Answered: return "answered";
    }
    return "";
}

/// Sends the batch [first, the second item of `end`] and ends it as `end` says; the status it was answered with.
grpc::Status send_batch(UnwrittenDecision& t, const Agent& other, pb::CheckActionRequest first, End end,
                        pb::BatchCheckResponse& responses) {
    pb::CheckActionRequest second;
    switch (end) {
        case End::Unconvertible: second = request_for(t.agent); break;  // no action context
        case End::LinesFail:
        case End::Answered: second = tool_call(other, "search"); break;
        case End::ClientDeadline:
        case End::GatewayStops: second = tool_call(other, "deploy", R"({"env":"prod"})"); break;
    }
    pb::BatchCheckRequest batch;
    for (auto* item : {&first, &second}) {
        item->set_trace_id(kBatchTrace);
        *batch.add_requests() = *item;
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + (end == End::ClientDeadline ? 2s : 60s));
    std::optional<FileSizeLimit> full;
    if (end == End::LinesFail) {
        // Room for one line of the batch, not for both.
        const std::string text = vl::testing::read_file(t.gateway.audit_file());
        const auto before_last = text.rfind('\n', text.size() - 2);
        const auto last_line = before_last == std::string::npos ? text.size() : text.size() - before_last - 1;
        full.emplace(text.size() + last_line * 3 / 2);
    }
    auto answer = std::async(std::launch::async, [&] { return t.stub->BatchCheck(&context, batch, &responses); });
    if (end == End::GatewayStops) {
        EXPECT_TRUE(eventually([&] { return t.gateway.approvals()->pending_count() == 1; }));
        t.gateway.stop_waits();
    }
    return answer.get();
}

// A batch of two items, whose first changes what the next checks of its agent are decided with (LLM spend, a rate
// limit, the anomaly detector's view, a suspending budget), ended in each way a batch can end unanswered: the state
// after it equals the state before, the trail holds no decision line of it, and the next checks are decided as if
// it never came; answered, its first item's effect stays.
TEST(UnwrittenDecision, ABatchIsAnsweredWholeOrLeavesNoTrace) {
    for (const Effect& effect : effects()) {
        for (const End end : {End::Unconvertible, End::LinesFail, End::ClientDeadline, End::GatewayStops,
                              End::Answered}) {
            SCOPED_TRACE(effect.name + ", " + to_string(end));
            DecisionGatewayOptions options;
            options.budget_limit = effect.budget_limit;
            UnwrittenDecision t(options);
            Agent other{"acme", "core", "did:key:zother", ""};
            other.token = t.gateway.register_agent(other.org, other.team, other.did);
            expect_decision(t.decide(tool_call(other, "search")), 1);  // a line in the trail to measure by
            effect.before(t);
            const Trace before = t.trace();

            pb::BatchCheckResponse responses;
            const grpc::Status status = send_batch(t, other, effect.item(t), end, responses);
            switch (end) {
                case End::Unconvertible:
                    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
                    EXPECT_EQ(status.error_message(), "missing action context");
                    break;
                case End::LinesFail: EXPECT_TRUE(unwritten(status)) << status.error_message(); break;
                case End::ClientDeadline:
                    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
                    break;
                case End::GatewayStops:
                    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
                    EXPECT_EQ(status.error_message(), wire::kStopping);
                    break;
                case End::Answered:
                    ASSERT_TRUE(status.ok()) << status.error_message();
                    ASSERT_EQ(responses.responses_size(), 2);
                    EXPECT_EQ(responses.responses(1).decision(), 1);
                    break;
            }
            if (end == End::Answered) {
                EXPECT_EQ(batch_lines(t), 2u);
                effect.kept(t);
                continue;
            }
            EXPECT_EQ(responses.responses_size(), 0);
            if (end == End::ClientDeadline) {
                // The client's deadline passes on the client first; the gateway ends the wait when it learns of it.
                EXPECT_TRUE(eventually([&] { return t.trace() == before; }));
            }
            EXPECT_EQ(t.trace(), before);
            EXPECT_EQ(batch_lines(t), 0u);
            effect.as_if_never(t);
        }
    }
}

// Within a batch each item is decided with what the items before it changed in place: a rate limit the first item
// uses refuses the second, a budget the next two use up refuses the last.
TEST(UnwrittenDecision, ABatchsItemsAreDecidedWithTheEarlierItemsEffectsInPlace) {
    UnwrittenDecision t(DecisionGatewayOptions{});
    pb::BatchCheckRequest batch;
    for (int i = 0; i < 2; ++i) *batch.add_requests() = tool_call(t.agent, "limited");  // one an hour
    for (int i = 0; i < 3; ++i) *batch.add_requests() = llm_call(t.agent);  // 0.03 each, 0.06 a day
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    pb::BatchCheckResponse responses;
    ASSERT_TRUE(t.stub->BatchCheck(&context, batch, &responses).ok());
    ASSERT_EQ(responses.responses_size(), 5);
    const std::vector<std::pair<int, std::string>> expected{
        {1, ""}, {2, "rate limit exceeded"}, {1, ""}, {1, ""}, {2, "daily budget exceeded"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(responses.responses(i).decision(), expected[static_cast<std::size_t>(i)].first) << i;
        EXPECT_EQ(responses.responses(i).reason(), expected[static_cast<std::size_t>(i)].second) << i;
    }
}

// A crash while a batch's lines are being written can leave its first lines whole and part of the next: a kill can
// stop the write part way, and a power loss keeps what reached the disk. Start-up goes on from the last whole line as
// from any head (the part line is set aside): those lines stay in the trail although the batch was never answered,
// and the chain goes on after them. The line format has nothing that would tell a batch's lines apart.
TEST(UnwrittenDecision, ATrailCutInsideABatchsLinesGoesOnFromItsLastWholeLine) {
    constexpr int kItems = 4;
    std::string text;  // the trail once the batch is answered
    std::size_t before = 0;  // its lines before the batch's
    {
        UnwrittenDecision t(DecisionGatewayOptions{});
        expect_decision(t.decide(tool_call(t.agent, "search")), 1);
        pb::BatchCheckRequest batch;
        for (int i = 0; i < kItems; ++i) {
            auto item = tool_call(t.agent, "search");
            item.set_trace_id("cut-" + std::to_string(i));
            *batch.add_requests() = item;
        }
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        pb::BatchCheckResponse responses;
        ASSERT_TRUE(t.stub->BatchCheck(&context, batch, &responses).ok());
        t.gateway.shutdown();
        text = vl::testing::read_file(t.gateway.audit_file());
        before = vl::testing::file_lines(t.gateway.audit_file()).size() - kItems;
    }
    // Where each line of the trail ends (after its line feed).
    std::vector<std::size_t> ends;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ends.push_back(at + 1);
    ASSERT_EQ(ends.size(), before + kItems);
    const auto entry_at = [&](std::size_t line) {
        const std::size_t from = line == 0 ? 0 : ends[line - 1];
        return std::get<core::AuditEntry>(core::parse_audit_json(std::string_view(text).substr(from, ends[line] - from)));
    };
    struct Cut {
        std::string name;
        int whole;       // the batch's lines left whole
        bool part_line;  // and part of the next
    };
    for (const Cut& cut : {Cut{"inside its first line", 0, true}, Cut{"inside its third line", 2, true},
                           Cut{"right after its third line", 3, false}}) {
        SCOPED_TRACE(cut.name);
        const std::size_t last_whole = before + static_cast<std::size_t>(cut.whole) - 1;
        const std::size_t length = ends[last_whole] + (cut.part_line ? 40 : 0);
        vl::testing::TempDir dir;
        const auto path = dir.path() / "gateway-default.jsonl";
        std::ofstream(path, std::ios::binary) << text.substr(0, length);

        vl::testing::SyncRunner runner;
        auto started = runner.run(audit::spawn_audit_writer(nullptr, runner.blocking(), {.dir = dir.path()}));
        ASSERT_TRUE(std::holds_alternative<audit::AuditWriterHandle>(started));
        auto handle = std::get<audit::AuditWriterHandle>(std::move(started));
        const core::AuditEntry head = entry_at(last_whole);
        EXPECT_EQ(handle.resumed.next_seq, head.seq + 1);
        EXPECT_EQ(handle.resumed.last_hash, head.entry_hash);
        // The batch's whole lines stay; the part line went aside.
        EXPECT_EQ(vl::testing::read_file(path), text.substr(0, ends[last_whole]));
        std::size_t aside = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            aside += entry.path().filename().string().find(".torn-") != std::string::npos;
        }
        EXPECT_EQ(aside, cut.part_line ? 1u : 0u);

        // The chain goes on after them.
        auto ticket = handle.producer.submit_tracked(vl::testing::unchained_entry());
        ASSERT_TRUE(ticket);
        EXPECT_TRUE(runner.run(handle.producer.written(*ticket)));
        auto stopped = handle.stopped;
        { auto gone = std::move(handle.producer); }
        stopped.wait();
        const auto verified = audit::verify_audit_file(path);
        ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
            << std::get<audit::AuditChainBreak>(verified).to_string();
        EXPECT_EQ(std::get<audit::AuditChainSummary>(verified).entries, last_whole + 2);
    }
}

// ---- A written decision keeps its consequences -----------------------------------------------------------------

/// An agent 49 repeats into a loop runaway whose day is spent: its next repeat is denied ("daily budget exceeded"),
/// suspends it and raises the loop-runaway anomaly.
pb::CheckActionRequest suspending_repeat(UnwrittenDecision& t) {
    const auto repeat = tool_call(t.agent, "search", R"({"q":1})");
    for (int i = 0; i < 49; ++i) {
        expect_decision(t.decide(repeat), 1);
        (void)t.trace();  // takes what the agent's control stream was sent, so that it never fills
    }
    (void)t.loop_events();
    spend_the_day(t);
    return repeat;
}

// A decision whose call goes away while its line is queued behind a write that takes long: once the line is written
// the decision keeps what it changed, its anomaly is responded to and the agent it suspends is suspended and told;
// when the line is not written after all, nothing of it stays.
TEST(UnwrittenDecision, ACallGoneWhileItsLineIsQueuedKeepsWhatTheLineSays) {
    for (const bool line_fails : {false, true}) {
        SCOPED_TRACE(line_fails ? "the line is then refused" : "the line is then written");
        HeldWriter writer;
        DecisionGatewayOptions options;
        options.after_round = writer.hook();
        UnwrittenDecision t(options);
        // The gateway's stop waits for its writer: never while it is held, whatever ends the test.
        const struct Release {
            HeldWriter& writer;
            ~Release() { writer.release(); }
        } release{writer};
        const auto repeat = suspending_repeat(t);
        const Trace before = t.trace();

        writer.hold(t.gateway.audit_producer());
        CancellableCheck call(t.gateway, repeat);
        // Its line is queued once the detector has filed it: both happen in one stretch of the call's strand, which
        // the cancellation then waits for.
        ASSERT_TRUE(eventually([&] { return t.trace().action_times.size() > before.action_times.size(); }));
        EXPECT_TRUE(call.cancel());
        std::optional<FileSizeLimit> full;
        if (line_fails) full.emplace(std::filesystem::file_size(t.gateway.audit_file()));
        writer.release();

        if (line_fails) {
            // The line is refused once the writer goes on (then the file takes lines again: the limit holds for this
            // process's output too), and what the decision changed is taken back.
            const auto counters = t.gateway.audit_producer().counters();
            EXPECT_TRUE(eventually([&] { return counters->write_failed > 0; }));
            full.reset();
            EXPECT_TRUE(eventually([&] { return t.trace() == before; }));
            EXPECT_EQ(t.trace(), before);
            EXPECT_EQ(t.loop_events(), 0u);
            continue;
        }
        EXPECT_TRUE(eventually([&] { return t.trace().control_commands == before.control_commands + 1; }));
        const Trace after = t.trace();
        EXPECT_TRUE(after.suspended);
        EXPECT_EQ(after.control_commands, before.control_commands + 1);
        EXPECT_GT(after.action_times.size(), before.action_times.size());
        EXPECT_EQ(t.loop_events(), 1u);
    }
}

// A decision whose line is written and whose call goes away while the command to the suspended agent waits for room
// in the agent's full control queue: the command is sent once the agent reads, and the anomaly was responded to.
TEST(UnwrittenDecision, ACallGoneRightAfterItsLineIsWrittenKeepsItsConsequences) {
    UnwrittenDecision t(DecisionGatewayOptions{});
    const auto repeat = suspending_repeat(t);
    auto sender = t.gateway.registry()->control_sender(t.key);
    ASSERT_TRUE(sender);
    int filled = 0;
    while (!sender->try_send(registry::ControlItem(registry::ControlStatus{}))) ++filled;
    ASSERT_EQ(filled, static_cast<int>(registry::kControlChannelCapacity));

    CancellableCheck call(t.gateway, repeat);
    // Suspended once the line is written, and the command then waits: both in one stretch of the call's strand.
    ASSERT_TRUE(eventually([&] {
        const auto record = t.gateway.registry()->get(t.key);
        return record && record->status.is_suspended();
    }));
    EXPECT_TRUE(call.cancel());
    EXPECT_EQ(t.loop_events(), 1u);

    std::size_t commands = 0;
    std::size_t read = 0;
    EXPECT_TRUE(eventually([&] {
        while (auto item = t.control->try_recv()) {
            ++read;
            commands += std::holds_alternative<registry::EncodedControlCommand>(*item);
        }
        return commands == 1;
    }));
    EXPECT_EQ(read, registry::kControlChannelCapacity + 1);
}

}  // namespace
}  // namespace vl::gateway::service::testing
