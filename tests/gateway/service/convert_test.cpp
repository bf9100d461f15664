/*
 * Tests request_to_core, which turns a CheckActionRequest into a CoreRequest, and
 * eval_result_to_response, which turns an engine result into a CheckActionResponse. base_request
 * fills every id and one tool call. convert_ok and convert_error unwrap the variant result for
 * either outcome. Each test changes one part of the request to pin down how ids are hashed, which
 * texts become metadata, how each action kind maps to a core action, and when findings turn an
 * answer into a redaction.
 */
#include "gateway/src/service/convert.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "security/scanner.h"

namespace vl::gateway::service {
namespace {

// Every text is non-empty, so each metadata key this conversion produces is present, and the tool
// call gives the request a valid action.
policy_pb::CheckActionRequest base_request() {
    policy_pb::CheckActionRequest request;
    auto* who = request.mutable_zezuz_id();
    who->set_org_id("org-1");
    who->set_team_id("team-1");
    who->set_zezuz_id("did:key:zAgent");
    request.set_credential_token("tok");
    request.set_trace_id("abc");
    request.set_span_id("span-9");
    request.set_action_type(7);
    request.mutable_context()->mutable_tool_call()->set_tool_name("search");
    return request;
}

CoreRequest convert_ok(const policy_pb::CheckActionRequest& request) {
    auto result = request_to_core(request);
    // The streamed message is only built when the check fails, so std::get of the error is reached
    // only when the result really holds one.
    EXPECT_TRUE(std::holds_alternative<CoreRequest>(result)) << std::get<ConvertError>(result).message();
    // On a failed conversion this std::get throws std::bad_variant_access, which ends the test
    // after the failure above.
    return std::get<CoreRequest>(std::move(result));
}

std::string convert_error(const policy_pb::CheckActionRequest& request) {
    auto result = request_to_core(request);
    // The "<converted>" marker makes an unexpected success show up as a text mismatch against the
    // expected error.
    if (!std::holds_alternative<ConvertError>(result)) return "<converted>";
    return std::get<ConvertError>(result).message();
}

TEST(RequestToCore, IdsAndMetadata) {
    const auto core = convert_ok(base_request());
    // The agent id is the SHA-256 of the DID text. std::equal compares only as many bytes as the
    // core id holds, starting at the digest's first byte.
    const auto digest = platform::sha256(std::string_view("did:key:zAgent"));
    EXPECT_TRUE(std::equal(core.context.zezuz_id.bytes.begin(), core.context.zezuz_id.bytes.end(), digest.begin()));
    const auto trace = platform::sha256(std::string_view("abc"));
    // The session id is the SHA-256 of the trace id.
    EXPECT_TRUE(std::equal(core.session_id.begin(), core.session_id.end(), trace.begin()));
    // org, team, span and token become metadata under their own names, but trace_id does not.
    const std::map<std::string, std::string> expected{
        {"credential_token", "tok"}, {"org_id", "org-1"}, {"span_id", "span-9"}, {"team_id", "team-1"}};
    EXPECT_EQ(core.context.metadata, expected);
    // The team travels only as metadata; the typed team_id and governance_level stay unset.
    EXPECT_FALSE(core.context.team_id);
    EXPECT_FALSE(core.context.governance_level);
}

TEST(RequestToCore, EmptyTextsMakeNoMetadataAndHashTheEmptyText) {
    policy_pb::CheckActionRequest request;
    // The agent id and tool call are present but empty, which is enough to convert.
    request.mutable_zezuz_id();
    request.mutable_context()->mutable_tool_call();
    const auto core = convert_ok(request);
    // Empty texts add no metadata keys at all, rather than keys with empty values.
    EXPECT_TRUE(core.context.metadata.empty());
    EXPECT_EQ(core.context.zezuz_id, core_zezuz_id(""));
    EXPECT_EQ(core.session_id, session_id_of(""));
}

// The core id depends only on the DID text. A request from another team shares it, and the two
// differ only in their metadata.
TEST(RequestToCore, SameAgentTextInOtherTenantsSharesTheCoreId) {
    auto a = base_request();
    auto b = base_request();
    b.mutable_zezuz_id()->set_team_id("team-2");
    const auto ca = convert_ok(a);
    const auto cb = convert_ok(b);
    EXPECT_EQ(ca.context.zezuz_id, cb.context.zezuz_id);
    EXPECT_NE(ca.context.metadata, cb.context.metadata);
}

TEST(RequestToCore, ErrorTexts) {
    policy_pb::CheckActionRequest no_agent = base_request();
    // A cleared agent id is refused before any check of the action.
    no_agent.clear_zezuz_id();
    EXPECT_EQ(convert_error(no_agent), "missing zezuz_id");

    auto no_context = base_request();
    no_context.clear_context();
    EXPECT_EQ(convert_error(no_context), "missing action context");

    auto empty_context = base_request();
    // A context present but holding no action is refused the same way as a missing one.
    empty_context.mutable_context()->Clear();
    EXPECT_EQ(convert_error(empty_context), "missing action context");

    // Operation names are matched case-sensitively, so "Read" is refused, and the rejected text is
    // echoed after the colon, empty included.
    for (const auto& [op, text] :
         std::vector<std::pair<std::string, std::string>>{{"Read", "unknown file operation: Read"},
                                                          {"", "unknown file operation: "},
                                                          {"move", "unknown file operation: move"}}) {
        auto request = base_request();
        request.mutable_context()->mutable_file_op()->set_operation(op);
        EXPECT_EQ(convert_error(request), text) << op;
    }
}

TEST(RequestToCore, Actions) {
    struct Case {
        std::string name;
        std::function<void(policy_pb::ActionContext&)> fill;
        core::GovernanceAction expected;
    };
    const std::vector<Case> cases{
        {"llm",
         [](auto& c) {
             // An LLM call becomes a ToolCall named llm_call. Its args are JSON with keys in
             // alphabetical order, and contains_pii is written as false even when unset.
             auto* llm = c.mutable_llm_call();
             llm->set_model("m");
             llm->set_prompt_tokens(10);
         },
         core::ToolCall{"llm_call", R"({"contains_pii":false,"model":"m","prompt_tokens":10})"}},
        {"llm escaped and negative",
         [](auto& c) {
             // The quote in the model name is escaped, and negative token counts keep their sign.
             auto* llm = c.mutable_llm_call();
             llm->set_model("a\"b");
             llm->set_prompt_tokens(-5);
             llm->set_contains_pii(true);
         },
         core::ToolCall{"llm_call", R"({"contains_pii":true,"model":"a\"b","prompt_tokens":-5})"}},
        {"tool",
         [](auto& c) {
             // Only the name and the args text survive; tool_source and target_url are dropped,
             // and args_json is passed through verbatim.
             auto* t = c.mutable_tool_call();
             t->set_tool_name("search");
             t->set_tool_source("mcp");
             t->set_args_json(R"({"q":1})");
             t->set_target_url("https://x");
         },
         core::ToolCall{"search", R"({"q":1})"}},
        {"tool invalid utf8",
         [](auto& c) {
             auto* t = c.mutable_tool_call();
             t->set_tool_name("t");
             // The seven bytes hold a lone invalid byte and a four-byte sequence cut after three.
             // Each becomes one three-byte replacement sequence, while the ASCII letters are kept.
             t->set_args_json(
                 std::string("a\xFF"
                             "b\xF0\x9F\x98"
                             "c",
                             7));
         },
         core::ToolCall{"t",
                        "a\xEF\xBF\xBD"
                        "b\xEF\xBF\xBD"
                        "c"}},
        {"tool result",
         [](auto& c) {
             // source_url is dropped; the result text is passed through as-is.
             auto* r = c.mutable_tool_result();
             r->set_tool_name("fetch");
             r->set_result_json("[1]");
             r->set_source_url("https://y");
         },
         core::ToolResult{"fetch", "[1]"}},
        {"file read", [](auto& c) { c.mutable_file_op()->set_operation("read"), c.mutable_file_op()->set_path("/a"); },
         core::FileOp{"/a", core::FileOpKind::Read}},
        {"file create", [](auto& c) { c.mutable_file_op()->set_operation("create"); },
         core::FileOp{"", core::FileOpKind::Write}},
        {"file write", [](auto& c) { c.mutable_file_op()->set_operation("write"); },
         core::FileOp{"", core::FileOpKind::Write}},
        {"file append", [](auto& c) { c.mutable_file_op()->set_operation("append"); },
         core::FileOp{"", core::FileOpKind::Append}},
        {"file delete", [](auto& c) { c.mutable_file_op()->set_operation("delete"); },
         core::FileOp{"", core::FileOpKind::Delete}},
        {"network",
         [](auto& c) {
             auto* n = c.mutable_network_call();
             n->set_host("api.example.test");
             n->set_port(443);
             n->set_protocol("https");
             n->set_in_allowlist(true);
         },
         core::NetworkCall{"https://api.example.test:443", "CONNECT"}},
        {"network empty protocol", [](auto& c) { c.mutable_network_call()->set_host("h"); },
         core::NetworkCall{"://h:0", "CONNECT"}},
        {"exec with args",
         [](auto& c) {
             // The command and its args are joined with single spaces; a command alone gets no
             // trailing space.
             auto* e = c.mutable_process_exec();
             e->set_command("ls");
             e->add_args("-l");
             e->add_args("/tmp");
         },
         core::ProcessExec{"ls -l /tmp"}},
        {"exec alone", [](auto& c) { c.mutable_process_exec()->set_command("ls"); }, core::ProcessExec{"ls"}},
    };
    // Clearing first leaves the case's fill as the only action, so base_request's tool call cannot
    // leak into a case.
    for (const auto& c : cases) {
        auto request = base_request();
        request.mutable_context()->Clear();
        c.fill(*request.mutable_context());
        EXPECT_EQ(convert_ok(request).action, c.expected) << c.name;
    }
}

// Builds a result with two findings, GitHubPat first and EmailAddress second. A redacted payload
// is set only when redacted is true, and that alone decides whether the findings become a
// redaction answer.
engine::EvalResult with_findings(engine::PolicyResult decision, bool redacted) {
    engine::EvalResult r;
    r.result = std::move(decision);
    r.findings.push_back({security::CredentialKind::GitHubPat, 3, "[REDACTED:GitHubPat]", 10});
    r.findings.push_back({security::CredentialKind::EmailAddress, 20, "[REDACTED:EmailAddress]", 30});
    if (redacted) r.redacted_payload = "x";
    return r;
}

TEST(EvalResultToResponse, Table) {
    {
        // A plain deny is code 2; the rule id passed in and the reason are echoed, with no
        // approval id.
        engine::EvalResult r;
        r.result = engine::PolicyResult::deny("tool denied by policy");
        const auto resp = eval_result_to_response(r, 17, "tool denied by policy");
        EXPECT_EQ(resp.decision(), 2);
        EXPECT_EQ(resp.reason(), "tool denied by policy");
        EXPECT_EQ(resp.rule_id(), "tool denied by policy");
        EXPECT_EQ(resp.latency_us(), 17u);
        EXPECT_FALSE(resp.has_redaction());
        EXPECT_TRUE(resp.approval_id().empty());
    }
    {  // a deny keeps its reason even with findings
        // A deny outranks findings: it stays 2 with no redaction, even when a redacted payload
        // exists.
        const auto resp = eval_result_to_response(with_findings(engine::PolicyResult::deny("no"), true), 1, "no");
        EXPECT_EQ(resp.decision(), 2);
        EXPECT_FALSE(resp.has_redaction());
    }
    // Allow and requires_approval both become code 4 when a redacted payload exists. The reason
    // and rule id are fixed, replacing the "requires_approval" passed in.
    for (auto decision : {engine::PolicyResult::allow(), engine::PolicyResult::requires_approval(30)}) {
        const auto resp = eval_result_to_response(with_findings(decision, true), 5, "requires_approval");
        EXPECT_EQ(resp.decision(), 4);
        EXPECT_EQ(resp.reason(), "sensitive data detected");
        EXPECT_EQ(resp.rule_id(), "data_pattern_scan");
        // Each finding becomes one field in order. Its path is the credential kind's name, and its
        // replacement is a plain "[REDACTED]" rather than the finding's own text.
        ASSERT_EQ(resp.redaction().fields_size(), 2);
        EXPECT_EQ(resp.redaction().fields(0).path(), "GitHubPat");
        EXPECT_EQ(resp.redaction().fields(0).replacement(), "[REDACTED]");
        EXPECT_EQ(resp.redaction().fields(1).path(), "EmailAddress");
        EXPECT_EQ(resp.latency_us(), 5u);
    }
    {  // findings without a redacted payload: plain allow
        // Findings without a redacted payload are ignored, giving a plain allow with code 1.
        const auto resp = eval_result_to_response(with_findings(engine::PolicyResult::allow(), false), 9, "");
        EXPECT_EQ(resp.decision(), 1);
        EXPECT_TRUE(resp.reason().empty());
        EXPECT_TRUE(resp.rule_id().empty());
        EXPECT_FALSE(resp.has_redaction());
        EXPECT_EQ(resp.latency_us(), 9u);
    }
}

TEST(EvalResultToResponseDeathTest, ApprovalWithoutRedactionIsACallerError) {
    engine::EvalResult r;
    r.result = engine::PolicyResult::requires_approval(10);
    // A requires_approval result with neither findings nor a redacted payload makes the conversion
    // abort with a message containing this text, instead of answering.
    EXPECT_DEATH(eval_result_to_response(r, 0, "requires_approval"), "without its approval outcome");
}

}  // namespace
}  // namespace vl::gateway::service
