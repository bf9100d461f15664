#include "gateway/src/service/convert.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/json_text.h"
#include "platform/crypto.h"
#include "platform/utf8.h"
#include "security/scanner.h"

namespace vl::gateway::service {

namespace {

template <class Out>
Out digest_prefix(std::string_view text) {
    const auto digest = platform::sha256(text);
    Out out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

void append_int(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// {"contains_pii":…,"model":…,"prompt_tokens":…}: the facts of an LLM call as the tool arguments the
// engine and the loop check read.
std::string llm_call_arguments(const policy_pb::LlmCallContext& llm) {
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
        case Case::kLlmCall:
            return core::GovernanceAction(
                core::ToolCall{std::string(core::kLlmCallToolName), llm_call_arguments(context.llm_call())});
        case Case::kToolCall: {
            const auto& call = context.tool_call();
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
            for (const auto& arg : exec.args()) {
                line.push_back(' ');
                line.append(arg);
            }
            return core::GovernanceAction(core::ProcessExec{std::move(line)});
        }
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

core::ZezuzId core_zezuz_id(std::string_view zezuz_text) {
    core::ZezuzId id;
    id.bytes = digest_prefix<std::array<std::uint8_t, 16>>(zezuz_text);
    return id;
}

core::SessionId session_id_of(std::string_view trace_id) { return digest_prefix<core::SessionId>(trace_id); }

std::variant<CoreRequest, ConvertError> request_to_core(const policy_pb::CheckActionRequest& request) {
    if (!request.has_zezuz_id()) return ConvertError::missing_zezuz_id();
    const auto& who = request.zezuz_id();

    CoreRequest core;
    core.context.zezuz_id = core_zezuz_id(who.zezuz_id());
    core.session_id = session_id_of(request.trace_id());
    auto& metadata = core.context.metadata;
    if (!who.org_id().empty()) metadata.emplace("org_id", who.org_id());
    if (!who.team_id().empty()) metadata.emplace("team_id", who.team_id());
    if (!request.credential_token().empty()) metadata.emplace("credential_token", request.credential_token());
    if (!request.span_id().empty()) metadata.emplace("span_id", request.span_id());

    if (!request.has_context()) return ConvertError::missing_action_context();
    auto action = action_to_core(request.context());
    if (auto* error = std::get_if<ConvertError>(&action)) return std::move(*error);
    core.action = std::move(std::get<core::GovernanceAction>(action));
    return core;
}

policy_pb::CheckActionResponse eval_result_to_response(const engine::EvalResult& result, std::uint64_t latency_us,
                                                       std::string_view policy_rule) {
    policy_pb::CheckActionResponse response;
    response.set_latency_us(latency_us);
    if (const auto* deny = std::get_if<engine::PolicyResult::Deny>(&result.result.value)) {
        response.set_decision(static_cast<policy_pb::Decision>(decision_code::kDeny));
        response.set_reason(deny->reason);
        response.set_rule_id(std::string(policy_rule));
        return response;
    }
    if (!result.findings.empty() && result.redacted_payload) {
        response.set_decision(static_cast<policy_pb::Decision>(decision_code::kRedacted));
        response.set_reason("sensitive data detected");
        response.set_rule_id("data_pattern_scan");
        auto* plan = response.mutable_redaction();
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
    response.set_decision(static_cast<policy_pb::Decision>(decision_code::kAllow));
    return response;
}

}  // namespace vl::gateway::service
