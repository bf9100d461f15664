/*
 * Translates between the policy and approval protobuf messages and the engine's and approval
 * queue's core types. Inbound, request_to_core checks that an agent id is present, derives the
 * core agent id and session id from texts, copies the non-empty tenant and trace fields into
 * metadata, and maps the single set action case to a GovernanceAction through action_to_core;
 * decide_request_to_core does the same for a human's decision. Outbound, the response and proto
 * builders make fresh wire messages from results. Conversion failures come back as ConvertError or
 * DecideConvertError values inside a variant.
 */
#include "gateway/src/service/convert.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/json_text.h"
#include "gateway/src/registry/convert.h"
#include "platform/crypto.h"
#include "platform/utf8.h"
#include "security/scanner.h"

namespace vl::gateway::service {

namespace {

// Copies the leading out.size() bytes of the SHA-256 digest into a value-initialised Out, so Out
// must be no longer than the digest.
template <class Out>
Out digest_prefix(std::string_view text) {
    const auto digest = platform::sha256(text);
    Out out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

void append_int(std::string& out, std::int64_t value) {
    // 24 bytes hold any int64 in decimal (at most 20 characters with the sign), so to_chars always
    // has room and res.ptr marks the end of the digits.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// {"contains_pii":…,"model":…,"prompt_tokens":…}: the facts of an LLM call as the tool arguments the
// engine and the loop check read.
std::string llm_call_arguments(const policy_pb::LlmCallContext& llm) {
    // Keys are written in sorted order with no spaces; e.g. model "m1", 12 prompt tokens and no
    // PII give {"contains_pii":false,"model":"m1","prompt_tokens":12}. Only the model text needs
    // escaping, done by core::append_json_string.
    std::string out;
    out.reserve(64 + llm.model().size());
    out.append("{\"contains_pii\":");
    out.append(llm.contains_pii() ? "true" : "false");
    out.append(",\"model\":");
    core::append_json_string(out, llm.model());
    out.append(",\"prompt_tokens\":");
    append_int(out, llm.prompt_tokens());
    out.push_back('}');
    return out;
}

std::variant<core::GovernanceAction, ConvertError> action_to_core(const policy_pb::ActionContext& context) {
    using Case = policy_pb::ActionContext::ActionCase;
    switch (context.action_case()) {
        // An LLM call becomes a tool call under the name core::kLlmCallToolName, its arguments the
        // JSON built by llm_call_arguments.
        case Case::kLlmCall:
            return core::GovernanceAction(
                core::ToolCall{std::string(core::kLlmCallToolName), llm_call_arguments(context.llm_call())});
        case Case::kToolCall: {
            const auto& call = context.tool_call();
            // Argument and result bytes go through platform::to_utf8_lossy before the core sees
            // them; tool names are copied as sent.
            return core::GovernanceAction(core::ToolCall{call.tool_name(), platform::to_utf8_lossy(call.args_json())});
        }
        case Case::kToolResult: {
            const auto& result = context.tool_result();
            return core::GovernanceAction(
                core::ToolResult{result.tool_name(), platform::to_utf8_lossy(result.result_json())});
        }
        case Case::kFileOp: {
            const auto& file = context.file_op();
            const std::string& op = file.operation();
            core::FileOpKind kind;
            // Operation texts are matched exactly and case-sensitively: "create" counts as a
            // write, and anything else, the empty text included, is rejected with the text kept
            // for the error message.
            if (op == "read") {
                kind = core::FileOpKind::Read;
            } else if (op == "write" || op == "create") {
                kind = core::FileOpKind::Write;
            } else if (op == "append") {
                kind = core::FileOpKind::Append;
            } else if (op == "delete") {
                kind = core::FileOpKind::Delete;
            } else {
                return ConvertError::unknown_file_operation(op);
            }
            return core::GovernanceAction(core::FileOp{file.path(), kind});
        }
        case Case::kNetworkCall: {
            const auto& net = context.network_call();
            std::string url;
            url.reserve(net.protocol().size() + net.host().size() + 16);
            url.append(net.protocol()).append("://").append(net.host()).push_back(':');
            append_int(url, net.port());
            return core::GovernanceAction(core::NetworkCall{std::move(url), "CONNECT"});
        }
        case Case::kProcessExec: {
            const auto& exec = context.process_exec();
            std::string line = exec.command();
            // The command line is the command followed by each argument after a single space, e.g.
            // "ls" with "-l" and "/tmp" gives "ls -l /tmp"; no quoting is added.
            for (const auto& arg : exec.args()) {
                line.push_back(' ');
                line.append(arg);
            }
            return core::GovernanceAction(core::ProcessExec{std::move(line)});
        }
        // No action set, like any case value the switch does not list, falls out to the
        // missing-context error below.
        case Case::ACTION_NOT_SET: break;
    }
    return ConvertError::missing_action_context();
}

}  // namespace

std::string ConvertError::message() const {
    switch (kind) {
        case Kind::MissingZezuzId: return "missing zezuz_id";
        case Kind::MissingActionContext: return "missing action context";
        case Kind::UnknownFileOperation: return "unknown file operation: " + operation;
    }
    return "missing zezuz_id";
}

core::ZezuzId core_zezuz_id(std::string_view zezuz_text) { return registry::zezuz_id_of_did(zezuz_text); }

// The empty trace id is hashed like any other text, so every request without one shares a single
// session id.
core::SessionId session_id_of(std::string_view trace_id) { return digest_prefix<core::SessionId>(trace_id); }

registry::ZezuzKey registry_key_of(const velmora::common::v1::ZezuzId& id) {
    // The org, team and agent texts are carried across unchanged into the registry's own wire-id
    // conversion.
    return registry::proto_zezuz_id_to_key(registry::WireZezuzId{id.org_id(), id.team_id(), id.zezuz_id()});
}

std::variant<CoreRequest, ConvertError> request_to_core(const policy_pb::CheckActionRequest& request) {
    // The agent id is checked before the action context, so a request missing both reports missing
    // zezuz_id.
    if (!request.has_zezuz_id()) return ConvertError::missing_zezuz_id();
    const auto& who = request.zezuz_id();

    CoreRequest core;
    core.context.zezuz_id = core_zezuz_id(who.zezuz_id());
    core.session_id = session_id_of(request.trace_id());
    auto& metadata = core.context.metadata;
    // Empty wire texts stand for absent values: only a non-empty org, team, credential token or
    // span id is put into metadata, under these keys.
    if (!who.org_id().empty()) metadata.emplace("org_id", who.org_id());
    if (!who.team_id().empty()) metadata.emplace("team_id", who.team_id());
    if (!request.credential_token().empty()) metadata.emplace("credential_token", request.credential_token());
    if (!request.span_id().empty()) metadata.emplace("span_id", request.span_id());

    // An error here discards the partly filled CoreRequest, metadata included.
    if (!request.has_context()) return ConvertError::missing_action_context();
    auto action = action_to_core(request.context());
    // An action error is passed through unchanged, keeping for example the unknown file operation
    // text.
    if (auto* error = std::get_if<ConvertError>(&action)) return std::move(*error);
    core.action = std::move(std::get<core::GovernanceAction>(action));
    return core;
}

policy_pb::CheckActionResponse eval_result_to_response(const engine::EvalResult& result, std::uint64_t latency_us,
                                                       std::string_view policy_rule) {
    policy_pb::CheckActionResponse response;
    response.set_latency_us(latency_us);
    // A deny outranks everything else: its reason is sent with policy_rule as the rule id, and no
    // findings are listed.
    if (const auto* deny = std::get_if<engine::PolicyResult::Deny>(&result.result.value)) {
        response.set_decision(static_cast<policy_pb::Decision>(decision_code::kDeny));
        response.set_reason(deny->reason);
        response.set_rule_id(std::string(policy_rule));
        return response;
    }
    // Redaction needs both findings and a redacted payload; findings without a payload fall
    // through to the approval check and then to an allow.
    if (!result.findings.empty() && result.redacted_payload) {
        response.set_decision(static_cast<policy_pb::Decision>(decision_code::kRedacted));
        response.set_reason("sensitive data detected");
        response.set_rule_id("data_pattern_scan");
        auto* plan = response.mutable_redaction();
        // One redaction entry per finding, its path the finding kind's name and its replacement
        // the fixed marker, so two findings of one kind give two identical entries.
        for (const auto& finding : result.findings) {
            auto* entry = plan->add_fields();
            entry->set_path(std::string(security::to_string(finding.kind)));
            entry->set_replacement(std::string(kRedactedReplacement));
        }
        return response;
    }
    if (result.result.is_approval()) {
        // The approval stage answers these; getting one here means a caller skipped it.
        std::fputs("requires-approval result converted without its approval outcome\n", stderr);
        std::abort();
    }
    // An allow carries only the decision and latency, with no reason or rule id.
    response.set_decision(static_cast<policy_pb::Decision>(decision_code::kAllow));
    return response;
}

policy_pb::CheckActionResponse approval_decision_to_response(const runtime::ApprovalDecision& decision,
                                                             const platform::Uuid& approval_id,
                                                             std::uint64_t latency_us, std::string_view policy_rule) {
    policy_pb::CheckActionResponse response;
    response.set_approval_id(approval_id.to_string());
    response.set_rule_id(std::string(policy_rule));
    response.set_latency_us(latency_us);
    // Starts as a deny with an empty reason, which is what a decision in none of the three states
    // below yields.
    bool allow = false;
    std::string reason;
    if (decision.approved_if()) {
        allow = true;
    } else if (const auto* rejected = decision.rejected_if()) {
        reason = rejected->reason;
    } else if (const auto* timed_out = decision.timed_out_if()) {
        // A timeout resolves by its configured outcome: Approve allows, DenyWithReason uses its
        // own reason, and a plain Deny uses kApprovalTimedOut.
        switch (timed_out->on_timeout.kind) {
            case runtime::TimeoutOutcome::Kind::Approve: allow = true; break;
            case runtime::TimeoutOutcome::Kind::DenyWithReason: reason = timed_out->on_timeout.reason; break;
            case runtime::TimeoutOutcome::Kind::Deny: reason = std::string(kApprovalTimedOut); break;
        }
    }
    // An approval's note is not copied: an allowed answer has an empty reason.
    response.set_decision(static_cast<policy_pb::Decision>(allow ? decision_code::kAllow : decision_code::kDeny));
    response.set_reason(std::move(reason));
    return response;
}

approval_pb::PendingApproval pending_to_proto(const runtime::PendingApprovalView& pending) {
    approval_pb::PendingApproval out;
    out.set_request_id(pending.id.to_string());
    out.set_zezuz_id(pending.zezuz_id);
    out.set_action(pending.action);
    out.set_condition_triggered(pending.condition_triggered);
    out.set_submitted_at(pending.submitted_at);
    out.set_timeout_secs(pending.timeout_secs);
    // An absent team is sent as the empty text.
    out.set_team_id(pending.team_id.value_or(std::string()));
    // Routing status precedence: the view's own status, else "routed:" plus the team (team "t1"
    // gives "routed:t1"), else "no_team_id".
    if (pending.status) {
        out.set_routing_status(*pending.status);
    } else if (pending.team_id) {
        out.set_routing_status("routed:" + *pending.team_id);
    } else {
        out.set_routing_status("no_team_id");
    }
    return out;
}

approval_pb::ApprovalUpdate approval_event_to_proto(const runtime::ApprovalRequest& request) {
    approval_pb::ApprovalUpdate out;
    // Unlike pending_to_proto, no team id or routing status is set.
    out.set_request_id(request.id.to_string());
    out.set_zezuz_id(request.zezuz_id);
    out.set_action(request.action);
    out.set_condition_triggered(request.condition_triggered);
    out.set_submitted_at(request.submitted_at);
    out.set_timeout_secs(request.timeout_secs);
    return out;
}

std::string DecideConvertError::message() const {
    switch (kind) {
        case Kind::InvalidRequestId: return "invalid request_id UUID: " + parse_error;
        case Kind::UnspecifiedDecision: return "decision type is unspecified";
        case Kind::MissingRejectionReason: return "rejection reason is required";
    }
    return "decision type is unspecified";
}

std::variant<std::pair<platform::Uuid, runtime::ApprovalDecision>, DecideConvertError> decide_request_to_core(
    const approval_pb::DecideRequest& request) {
    std::string parse_error;
    // The UUID is parsed first, so a bad id is reported even when the decision is also invalid;
    // the parser's reason is kept for message().
    const auto parsed = core::parse_uuid(request.request_id(), &parse_error);
    if (!parsed) return DecideConvertError{DecideConvertError::Kind::InvalidRequestId, std::move(parse_error)};
    const platform::Uuid& id = *parsed;
    // Read as an int: 1 approves, 2 rejects, and every other value, 0 included, is
    // UnspecifiedDecision.
    switch (static_cast<int>(request.decision())) {
        case 1: {
            std::optional<std::string> note;
            // An empty reason on an approval means no note rather than an empty note.
            if (!request.reason().empty()) note = request.reason();
            return std::make_pair(id, runtime::ApprovalDecision::approved(request.decided_by(), std::move(note)));
        }
        case 2:
            // A rejection must carry a reason; an empty one is refused rather than recorded.
            if (request.reason().empty()) {
                return DecideConvertError{DecideConvertError::Kind::MissingRejectionReason, {}};
            }
            return std::make_pair(id, runtime::ApprovalDecision::rejected(request.decided_by(), request.reason()));
        default: return DecideConvertError{DecideConvertError::Kind::UnspecifiedDecision, {}};
    }
}

}  // namespace vl::gateway::service
