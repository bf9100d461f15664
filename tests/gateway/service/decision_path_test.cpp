// The decision path end to end: generated C++ stubs against the real server on loopback TCP and a Unix socket,
// then the audit file read back and its whole chain verified.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "decision_gateway.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/storage/json_text.h"
#include "platform/log.h"
#include "tests/gateway/audit/audit_support.h"
#include "waiting_checks.h"

namespace vl::gateway::service::testing {
namespace {

namespace pb = ::velmora::policy::v1;
namespace apb = ::velmora::approval::v1;
using namespace std::chrono_literals;

constexpr const char* kPat = "ghp_1a2B3c4D5e6F7g8H9i0J1k2L3m4N5o6P7q8R";

class DecisionPath : public ::testing::TestWithParam<bool> {
protected:
    bool unix_socket() const { return GetParam(); }
    std::string suffix() const { return unix_socket() ? "-unix" : "-tcp"; }
    Agent agent(const std::string& name, const std::string& team = "core",
                std::optional<registry::EnforcementMode> mode = std::nullopt) {
        Agent a{"acme", team, "did:key:z" + name + suffix(), ""};
        a.token = gateway.register_agent(a.org, a.team, a.did, mode);
        return a;
    }
    std::unique_ptr<pb::PolicyService::Stub> policy() {
        return pb::PolicyService::NewStub(gateway.channel(unix_socket()));
    }
    std::unique_ptr<apb::ApprovalService::Stub> approvals() {
        return apb::ApprovalService::NewStub(gateway.channel(unix_socket()));
    }

    /// Waits until one approval is pending and returns its id.
    std::string pending_approval_id() {
        auto stub = approvals();
        for (int i = 0; i < 3000; ++i) {
            grpc::ClientContext context;
            apb::ListPendingResponse pending;
            EXPECT_TRUE(stub->ListPending(&context, apb::ListPendingRequest(), &pending).ok());
            if (pending.approvals_size() > 0) return pending.approvals(0).request_id();
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no approval became pending";
        return {};
    }

    DecisionGateway gateway;
};

TEST_P(DecisionPath, AllowDenyRedactionAnomalyAndObserve) {
    auto stub = policy();
    const Agent core = agent("core");
    const Agent strict = agent("strict", "strict");
    const Agent observer = agent("observer", "core", registry::EnforcementMode::Observe);

    struct Case {
        std::string name;
        pb::CheckActionRequest request;
        int decision;
        std::string reason;
        std::string rule;
    };
    auto network = [&](const std::string& host) {
        auto r = request_for(core);
        auto* n = r.mutable_context()->mutable_network_call();
        n->set_host(host);
        n->set_port(443);
        n->set_protocol("https");
        return r;
    };
    auto file_delete = request_for(core);
    file_delete.mutable_context()->mutable_file_op()->set_operation("delete");
    file_delete.mutable_context()->mutable_file_op()->set_path("/etc/passwd");
    auto exec = request_for(core);
    exec.mutable_context()->mutable_process_exec()->set_command("ls");
    exec.mutable_context()->mutable_process_exec()->add_args("-l");
    const std::string blocked_reason =
        "anomaly detected (ChildProcessExecution): Unauthorized child process execution: ls -l \xE2\x80\x94 blocked by "
        "anomaly responder";

    const std::vector<Case> cases{
        {"allow", tool_call(core, "search"), 1, "", ""},
        {"allowed host", network("API.example.test"), 1, "", ""},
        {"tool denied", tool_call(core, "forbidden"), 2, "tool denied by policy", "tool denied by policy"},
        {"host denied", network("evil.test"), 2, "host not in network allowlist", "host not in network allowlist"},
        {"capability denied", file_delete, 2, "capability denied by policy", "capability denied by policy"},
        {"rate limit first", tool_call(core, "limited"), 1, "", ""},
        {"rate limit second", tool_call(core, "limited"), 2, "rate limit exceeded", "rate limit exceeded"},
        {"credential blocked", tool_call(strict, "search", std::string("{\"token\":\"") + kPat + "\"}"), 2,
         "credential detected", "credential detected"},
        {"anomaly block", exec, 2, blocked_reason, "anomaly_detection"},
        {"observe hides deny", tool_call(observer, "forbidden"), 1, "", ""},
    };
    for (const auto& c : cases) {
        const auto answer = check(*stub, c.request);
        ASSERT_TRUE(answer.status.ok()) << c.name << ": " << answer.status.error_message();
        EXPECT_EQ(answer.response.decision(), c.decision) << c.name;
        EXPECT_EQ(answer.response.reason(), c.reason) << c.name;
        EXPECT_EQ(answer.response.rule_id(), c.rule) << c.name;
        EXPECT_TRUE(answer.response.approval_id().empty()) << c.name;
    }

    const auto redacted = check(*stub, tool_call(core, "search", std::string("{\"token\":\"") + kPat + "\"}"));
    ASSERT_TRUE(redacted.status.ok());
    EXPECT_EQ(redacted.response.decision(), 4);
    EXPECT_EQ(redacted.response.reason(), "sensitive data detected");
    EXPECT_EQ(redacted.response.rule_id(), "data_pattern_scan");
    // One entry per finding: the token is a GitHub PAT (and looks random besides).
    ASSERT_GE(redacted.response.redaction().fields_size(), 1);
    bool pat = false;
    for (const auto& field : redacted.response.redaction().fields()) {
        EXPECT_EQ(field.replacement(), "[REDACTED]");
        pat = pat || field.path() == "GitHubPat";
    }
    EXPECT_TRUE(pat);
}

// Under credential_action: block, a card is refused wherever it stands among other numbers (an expiry and a CVV, a
// terminal id, a year, an order number, other cards), whatever network issued it, and numbers that are no card (a
// tracking number, a list of years or of process ids, an IBAN) pass. Under redaction, three cards followed by one
// expiry are three findings, and a card followed by its expiry and CVV is redacted.
TEST_P(DecisionPath, CardsBesideOtherNumbersAreRefusedAndOtherNumbersPass) {
    auto stub = policy();
    const Agent strict = agent("cards", "strict");
    struct Case {
        std::string text;
        int decision;
    };
    const std::vector<Case> cases{
        {"Card 4111 1111 1111 1111 0826 declined at checkout.", 2},
        {"Terminal 0042 4111 1111 1111 1111 approved 25.00.", 2},
        {"Paid in 2024 4111 1111 1111 1111 via phone.", 2},
        {"Order 7788 4111 1111 1111 1111 refunded.", 2},
        {"Order 5521 3782 822463 10005 refunded.", 2},
        {"Cards 4111 1111 1111 1111 5500 0000 0000 0004 5555 5555 5555 4444 0826 on file.", 2},
        {"Card 4111 1111 1111 1111 0826 123 entered by agent.", 2},
        {"MC 5555 5555 5555 4444 1227 737 J SMITH", 2},
        {"visa 4012 8888 8888 1881 0330 999 billing zip 94107", 2},
        {"cards 4111 1111 1111 1111 5555 5555 5555 4444 0826 123 exported", 2},
        {"Elo 6362970000457013, 5066991111111118", 2},
        {"Maestro 6771798021000008", 2},
        {"Maestro 6799990100000000019", 2},
        {"Dankort 5019717010103742", 2},
        {"UATP 135410014004955", 2},
        {"Verve 5060666666666666666", 2},
        {"Amex 3782 8224 6310 005, card=4111111111111111-1227", 2},
        {"USPS tracking 9400 0967 9290 8100 3390 75 delivered", 1},
        {"Forecast for 2023 2024 2025 2026 attached.", 1},
        {"pidof nginx: 5249 4839 4141 8704 9863 8804 7506 3467", 1},
        {"IBAN DK5000400440116243, FR76 3000 6000 0112 3456 7890 189", 1},
    };
    for (const auto& c : cases) {
        const auto answer = check(*stub, tool_call(strict, "search", nlohmann::json{{"note", c.text}}.dump()));
        ASSERT_TRUE(answer.status.ok()) << c.text << ": " << answer.status.error_message();
        EXPECT_EQ(answer.response.decision(), c.decision) << c.text;
        EXPECT_EQ(answer.response.reason(), c.decision == 2 ? "credential detected" : "") << c.text;
    }

    const Agent core = agent("cards-redacted");
    const auto redacted = check(*stub, tool_call(core, "search", nlohmann::json{{"note", cases[5].text}}.dump()));
    ASSERT_TRUE(redacted.status.ok());
    EXPECT_EQ(redacted.response.decision(), 4);
    int cards = 0;
    for (const auto& field : redacted.response.redaction().fields()) cards += field.path() == "CreditCardLuhn" ? 1 : 0;
    EXPECT_EQ(cards, 3);

    const Agent other = agent("cards-redacted-cvv");
    const auto with_cvv = check(*stub, tool_call(other, "search", nlohmann::json{{"note", cases[6].text}}.dump()));
    ASSERT_TRUE(with_cvv.status.ok());
    EXPECT_EQ(with_cvv.response.decision(), 4);
    ASSERT_EQ(with_cvv.response.redaction().fields_size(), 1);
    EXPECT_EQ(with_cvv.response.redaction().fields(0).path(), "CreditCardLuhn");
}

TEST_P(DecisionPath, IdentityFailuresAndConversionErrors) {
    auto stub = policy();
    const Agent core = agent("identity");
    struct Case {
        std::string name;
        pb::CheckActionRequest request;
        std::string reason;
    };
    auto mismatch = tool_call(core, "search");
    mismatch.set_credential_token("token-of-someone-else");
    auto missing = tool_call(core, "search");
    missing.clear_credential_token();
    Agent stranger{"acme", "core", "did:key:zStranger" + suffix(), core.token};
    const std::vector<Case> cases{
        {"mismatch", mismatch, "credential token mismatch"},
        {"missing", missing, "missing credential token"},
        {"stolen", tool_call(stranger, "search"), "credential token registered to a different agent"},
    };
    for (const auto& c : cases) {
        const auto answer = check(*stub, c.request);
        ASSERT_TRUE(answer.status.ok()) << c.name;
        EXPECT_EQ(answer.response.decision(), 2) << c.name;
        EXPECT_EQ(answer.response.reason(), c.reason) << c.name;
        EXPECT_EQ(answer.response.rule_id(), "a2a_identity_verification") << c.name;
        EXPECT_EQ(answer.response.latency_us(), 0u) << c.name;
    }
    // An unregistered agent with no token is judged by policy alone.
    Agent unknown{"acme", "core", "did:key:zUnknown" + suffix(), ""};
    EXPECT_EQ(check(*stub, tool_call(unknown, "search")).response.decision(), 1);

    auto no_agent = tool_call(core, "search");
    no_agent.clear_zezuz_id();
    auto answer = check(*stub, no_agent);
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(answer.status.error_message(), "missing zezuz_id");
    auto no_context = request_for(core);
    answer = check(*stub, no_context);
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(answer.status.error_message(), "missing action context");
}

TEST_P(DecisionPath, ApprovalDecidedBySecondClient) {
    const Agent core = agent("approver-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    for (const bool approve : {true, false}) {
        auto waiting = std::async(std::launch::async, [&] {
            auto stub = policy();
            return check(*stub, tool_call(core, "deploy", R"({"env":"prod"})"), 60s);
        });
        const std::string id = pending_approval_id();
        ASSERT_FALSE(id.empty());
        apb::DecideRequest decide;
        decide.set_request_id(id);
        decide.set_decision(approve ? apb::DECISION_TYPE_APPROVE : apb::DECISION_TYPE_REJECT);
        decide.set_decided_by("alice");
        decide.set_reason(approve ? "looks fine" : "not today");
        grpc::ClientContext context;
        apb::DecideResponse decided;
        ASSERT_TRUE(approvals()->Decide(&context, decide, &decided).ok());
        EXPECT_TRUE(decided.success());

        const auto answer = waiting.get();
        ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
        EXPECT_EQ(answer.response.decision(), approve ? 1 : 2);
        EXPECT_EQ(answer.response.reason(), approve ? "" : "not today");
        EXPECT_EQ(answer.response.rule_id(), "requires_approval");
        EXPECT_EQ(answer.response.approval_id(), id);
    }
}

TEST_P(DecisionPath, ApprovalTimesOut) {
    const Agent fast = agent("fast", "fast");
    auto stub = policy();
    const auto answer = check(*stub, tool_call(fast, "deploy", R"({"env":"prod"})"));
    ASSERT_TRUE(answer.status.ok());
    EXPECT_EQ(answer.response.decision(), 2);
    EXPECT_EQ(answer.response.reason(), "approval timed out");
    EXPECT_EQ(answer.response.rule_id(), "requires_approval");
    EXPECT_EQ(answer.response.approval_id().size(), 36u);
}

// A wait that ends without a decision, because its client cancels or because the gateway stops, withdraws its
// approval; once stopping, a wait that would start ends at once, alone or in a batch.
TEST_P(DecisionPath, WaitEndedWithoutADecisionLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool batch;          // the wait is the second check of a BatchCheck
        bool pending_first;  // the wait is pending when it is ended
        std::function<void(grpc::ClientContext&)> end;
        grpc::StatusCode code;
        std::string message;
    };
    const auto cancel = [](grpc::ClientContext& context) { context.TryCancel(); };
    const auto stop = [&](grpc::ClientContext&) { gateway.stop_waits(); };
    // In this order: the stop cannot be taken back.
    const std::vector<Case> cases{
        {"client_cancels_check", false, true, cancel, grpc::StatusCode::CANCELLED, "CANCELLED"},
        {"client_cancels_batch", true, true, cancel, grpc::StatusCode::CANCELLED, "CANCELLED"},
        {"gateway_stops_batch", true, true, stop, grpc::StatusCode::UNAVAILABLE, "the gateway is stopping"},
        {"check_starts_while_stopping", false, false, [](grpc::ClientContext&) {}, grpc::StatusCode::UNAVAILABLE,
         "the gateway is stopping"},
    };
    const Agent core = agent("ender");
    auto stub = policy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        grpc::ClientContext context;
        auto waiting = std::async(std::launch::async, [&] {
            const auto request = tool_call(core, "deploy", R"({"env":"prod"})");
            if (!c.batch) {
                pb::CheckActionResponse response;
                return stub->CheckAction(&context, request, &response);
            }
            pb::BatchCheckRequest requests;
            *requests.add_requests() = tool_call(core, "search");
            *requests.add_requests() = request;
            pb::BatchCheckResponse responses;
            return stub->BatchCheck(&context, requests, &responses);
        });
        if (c.pending_first) {
            ASSERT_FALSE(pending_approval_id().empty());
        }
        c.end(context);
        const grpc::Status status = waiting.get();
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.message);
        for (int i = 0; i < 500 && gateway.approvals()->pending_count() != 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(gateway.approvals()->pending_count(), 0u);
    }
}

// Decisions reaching held calls at the moment their clients cancel them, and then at the moment the gateway stops:
// each call is answered once, with its decision or with how it ended, and no approval stays pending. A held call
// races its wake-ups; under the sanitizers these rounds catch a wake-up that touches a wait another one has ended.
TEST_P(DecisionPath, DecisionsArrivingAsTheirCallsEndAnswerEachCallOnce) {
    constexpr std::size_t kCalls = 48;
    const Agent core = agent("together");
    auto stub = policy();
    for (const bool stop : {false, false, false, true}) {
        SCOPED_TRACE(stop ? "the gateway stops" : "clients cancel");
        WaitingChecks calls(*stub);
        for (std::size_t i = 0; i < kCalls; ++i) calls.start(tool_call(core, "deploy", R"({"env":"prod"})"));
        for (int i = 0; i < 3000 && gateway.approvals()->pending_count() < kCalls; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(gateway.approvals()->pending_count(), kCalls);
        std::vector<platform::Uuid> ids;
        for (const auto& view : gateway.approvals()->list_pending()) ids.push_back(view.id);

        std::atomic<bool> go{false};
        std::thread decider([&] {
            while (!go.load()) std::this_thread::yield();
            for (const auto& id : ids) {
                (void)gateway.approvals()->decide(id, runtime::ApprovalDecision::approved("alice"));
            }
        });
        std::thread ender([&] {
            while (!go.load()) std::this_thread::yield();
            if (stop) {
                gateway.stop_waits();
            } else {
                calls.cancel_all();
            }
        });
        go.store(true);
        decider.join();
        ender.join();

        const auto statuses = calls.wait_answered(kCalls);
        ASSERT_EQ(statuses.size(), kCalls);
        const grpc::StatusCode ended = stop ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::CANCELLED;
        for (const auto& status : statuses) {
            EXPECT_TRUE(status.ok() || status.error_code() == ended)
                << status.error_code() << " " << status.error_message();
        }
        for (int i = 0; i < 500 && gateway.approvals()->pending_count() != 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(gateway.approvals()->pending_count(), 0u);
    }
}

TEST_P(DecisionPath, BatchCheck) {
    auto stub = policy();
    const Agent core = agent("batch");
    auto impostor = tool_call(core, "search");
    impostor.set_credential_token("wrong");
    {
        pb::BatchCheckRequest batch;
        *batch.add_requests() = tool_call(core, "search");
        *batch.add_requests() = impostor;
        *batch.add_requests() = tool_call(core, "forbidden");
        grpc::ClientContext context;
        pb::BatchCheckResponse out;
        ASSERT_TRUE(stub->BatchCheck(&context, batch, &out).ok());
        ASSERT_EQ(out.responses_size(), 3);
        EXPECT_EQ(out.responses(0).decision(), 1);
        EXPECT_EQ(out.responses(1).decision(), 2);
        EXPECT_EQ(out.responses(1).rule_id(), "a2a_identity_verification");
        EXPECT_EQ(out.responses(2).reason(), "tool denied by policy");
    }
    {
        pb::BatchCheckRequest batch;
        *batch.add_requests() = tool_call(core, "search");
        *batch.add_requests() = tool_call(core, "search");
        auto broken = tool_call(core, "search");
        broken.clear_zezuz_id();
        *batch.add_requests() = broken;
        grpc::ClientContext context;
        pb::BatchCheckResponse out;
        const auto status = stub->BatchCheck(&context, batch, &out);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "missing zezuz_id");
    }
    {
        grpc::ClientContext context;
        pb::BatchCheckResponse out;
        ASSERT_TRUE(stub->BatchCheck(&context, pb::BatchCheckRequest(), &out).ok());
        EXPECT_EQ(out.responses_size(), 0);
    }
}

// Once the audit writer has ended, no decision is answered: its line cannot be written, so the agent must not act
// on it, whatever the decision would have been (allow, deny, an impostor's denial), alone or in a batch.
TEST_P(DecisionPath, NoDecisionIsAnsweredWhenTheAuditTrailCannotBeWritten) {
    auto stub = policy();
    const Agent core = agent("closed");
    {
        grpc::ClientContext context;
        pb::CheckActionResponse out;
        ASSERT_TRUE(stub->CheckAction(&context, tool_call(core, "search"), &out).ok());
    }
    gateway.close_audit();
    auto impostor = tool_call(core, "search");
    impostor.set_credential_token("wrong");
    const std::vector<std::pair<const char*, pb::CheckActionRequest>> cases{
        {"allow", tool_call(core, "search")}, {"deny", tool_call(core, "forbidden")}, {"impostor", impostor}};
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        grpc::ClientContext context;
        pb::CheckActionResponse out;
        const auto status = stub->CheckAction(&context, request, &out);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), kAuditUnavailable);
    }
    pb::BatchCheckRequest batch;
    for (const auto& [name, request] : cases) *batch.add_requests() = request;
    grpc::ClientContext context;
    pb::BatchCheckResponse out;
    const auto status = stub->BatchCheck(&context, batch, &out);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), kAuditUnavailable);
    EXPECT_EQ(out.responses_size(), 0);
}

TEST_P(DecisionPath, BudgetExhaustedMidStreamSuspendsTheAgent) {
    const Agent spender = agent("spender");
    const auto key = registry::proto_zezuz_id_to_key({spender.org, spender.team, spender.did});
    auto control = gateway.registry()->open_control_stream(key);
    ASSERT_TRUE(control.has_value());
    auto stub = policy();
    auto llm = request_for(spender);
    llm.mutable_context()->mutable_llm_call()->set_model("gpt-4");
    llm.mutable_context()->mutable_llm_call()->set_prompt_tokens(1000);  // 0.03 USD a call, limit 0.06
    EXPECT_EQ(check(*stub, llm).response.decision(), 1);
    EXPECT_EQ(check(*stub, llm).response.decision(), 1);
    const auto over = check(*stub, llm);
    EXPECT_EQ(over.response.decision(), 2);
    EXPECT_EQ(over.response.reason(), "daily budget exceeded");

    const auto record = gateway.registry()->get(key);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->status.is_suspended());
    auto item = control->try_recv();
    ASSERT_TRUE(item);
    const auto* command = std::get_if<registry::EncodedControlCommand>(&*item);
    ASSERT_NE(command, nullptr);
    velmora::zezuz::v1::ControlCommand decoded;
    ASSERT_TRUE(decoded.ParseFromString(command->bytes));
    EXPECT_EQ(decoded.first().text(), "budget limit exceeded");
}

TEST_P(DecisionPath, AuditTrailIsOneVerifiedChain) {
    auto stub = policy();
    const Agent core = agent("audited");
    const Agent fast = agent("audited-fast", "fast");
    EXPECT_EQ(check(*stub, tool_call(core, "search")).response.decision(), 1);
    EXPECT_EQ(check(*stub, tool_call(core, "forbidden")).response.decision(), 2);
    EXPECT_EQ(check(*stub, tool_call(core, "search", std::string("{\"t\":\"") + kPat + "\"}")).response.decision(), 4);
    auto impostor = tool_call(core, "search");
    impostor.set_credential_token("nope");
    EXPECT_EQ(check(*stub, impostor).response.decision(), 2);
    EXPECT_EQ(check(*stub, tool_call(fast, "deploy", R"({"env":"prod"})")).response.reason(), "approval timed out");
    const Agent observer = agent("audited-observer", "core", registry::EnforcementMode::Observe);
    auto a2a = tool_call(observer, "forbidden");
    a2a.mutable_caller_zezuz_id()->set_zezuz_id("did:key:zCaller");
    EXPECT_EQ(check(*stub, a2a).response.decision(), 1);

    gateway.shutdown();
    const auto verified = audit::verify_audit_file(gateway.audit_file());
    ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
        << std::get<audit::AuditChainBreak>(verified).to_string();
    EXPECT_EQ(std::get<audit::AuditChainSummary>(verified).entries, 7u);

    std::vector<std::string> types;
    for (const auto& line : vl::testing::file_lines(gateway.audit_file())) {
        auto parsed = core::parse_audit_json(line);
        ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(parsed));
        const auto& entry = std::get<core::AuditEntry>(parsed);
        types.emplace_back(core::to_string(entry.event_type));
        if (entry.event_type == core::AuditEventType::CredentialLeakBlocked) {
            ASSERT_GE(entry.credential_findings.size(), 1u);
            EXPECT_TRUE(entry.redacted_payload);
        }
        const auto payload = nlohmann::ordered_json::parse(entry.payload);
        std::vector<std::string> keys;
        for (const auto& [key, value] : payload.items()) keys.push_back(key);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << entry.payload;
        if (entry.event_type == core::AuditEventType::A2AImpersonationAttempted) {
            EXPECT_EQ(entry.payload, "{\"action_type\":1,\"claimed_org_id\":\"acme\",\"claimed_zezuz_id\":\"" +
                                         core.did +
                                         "\",\"credential_token_present\":true,\"decision\":2,\"policy_rule\":"
                                         "\"a2a_identity_verification\",\"reason\":\"credential token mismatch\"}");
            EXPECT_EQ(entry.org_id, std::optional<std::string>("acme"));
            EXPECT_FALSE(entry.team_id);
        }
        if (entry.event_type == core::AuditEventType::ApprovalRouted) {
            EXPECT_EQ(payload["team_id"], "fast");
            EXPECT_EQ(payload["approval_id"].get<std::string>().size(), 36u);
        }
        if (entry.event_type == core::AuditEventType::A2ACallIntercepted) {
            EXPECT_EQ(payload["dry_run"], true);
            EXPECT_EQ(payload["shadow_decision"], "deny");
            EXPECT_EQ(payload["shadow_reason"], "tool denied by policy");
            EXPECT_EQ(payload["caller_zezuz_id"], "did:key:zCaller");
            EXPECT_EQ(payload["callee_zezuz_id"], observer.did);
            EXPECT_EQ(payload["reason"], "");
            EXPECT_EQ(payload["trace_id"], "trace-1");
            EXPECT_EQ(payload["team_id"], "core");
            EXPECT_EQ(payload["org_id"], "acme");
        }
        if (entry.event_type == core::AuditEventType::ToolCallIntercepted) {
            EXPECT_TRUE(payload["caller_zezuz_id"].is_null());
            EXPECT_TRUE(payload["callee_zezuz_id"].is_null());
            EXPECT_FALSE(payload.contains("dry_run"));
            EXPECT_EQ(entry.zezuz_id, core_zezuz_id(core.did));
            EXPECT_EQ(entry.session_id, session_id_of("trace-1"));
            EXPECT_EQ(entry.team_id, std::optional<std::string>("core"));
        }
    }
    const std::vector<std::string> expected{"ToolCallIntercepted",       "PolicyViolation", "CredentialLeakBlocked",
                                            "A2AImpersonationAttempted", "ApprovalRouted",  "PolicyViolation",
                                            "A2ACallIntercepted"};
    EXPECT_EQ(types, expected);
}

// Another connection holds the store's write lock while 8 callers make 200 decisions: every answer arrives while
// the lock is still held (the lock is released only afterwards, so this checks order, not time), each answered
// call has its line in a verified chain, and once the lock goes every line's row is stored.
TEST_P(DecisionPath, AnswersNeverWaitForALockedStore) {
    const Agent core = agent("locked-store");
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open_v2(gateway.store_file().c_str(), &lock, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> answered;
    std::mutex mutex;
    {
        std::vector<std::jthread> callers;
        for (int t = 0; t < 8; ++t) {
            callers.emplace_back([&, t] {
                auto stub = policy();
                for (int i = 0; i < 25; ++i) {
                    auto request = tool_call(core, "search");
                    request.set_trace_id("locked-" + std::to_string(t) + "-" + std::to_string(i));
                    const Answer answer = check(*stub, request);
                    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
                    std::lock_guard guard(mutex);
                    answered.push_back(request.trace_id());
                }
            });
        }
    }
    ASSERT_EQ(answered.size(), 200u);
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    // The rows the store could not take meanwhile follow from their lines (a bounded wait, not a timing check).
    const std::size_t lines = vl::testing::file_lines(gateway.audit_file()).size();
    for (int i = 0; i < 1200 && gateway.stored_audit_rows() < lines; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    gateway.shutdown();
    const auto verified = audit::verify_audit_file(gateway.audit_file());
    ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
        << std::get<audit::AuditChainBreak>(verified).to_string();
    std::set<std::string> traces;
    for (const auto& line : vl::testing::file_lines(gateway.audit_file())) {
        auto parsed = core::parse_audit_json(line);
        ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(parsed));
        const std::string& text = std::get<core::AuditEntry>(parsed).payload;
        // The service writes payloads in the form the store keeps, so the storage stage stores them unparsed.
        EXPECT_TRUE(storage::is_compact_json(text, 128)) << text;
        const auto payload = nlohmann::json::parse(text);
        if (payload.contains("trace_id")) traces.insert(payload["trace_id"].get<std::string>());
    }
    for (const auto& trace : answered) EXPECT_TRUE(traces.contains(trace)) << trace;
    EXPECT_EQ(gateway.stored_audit_rows(), std::get<audit::AuditChainSummary>(verified).entries);
}

INSTANTIATE_TEST_SUITE_P(Transports, DecisionPath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

}  // namespace
}  // namespace vl::gateway::service::testing
