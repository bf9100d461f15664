// Any bytes as an approval condition: tokenizer, parser, evaluator and the
// validator scans must answer without crashing, and the compiled form must
// agree with evaluating the text directly.
//
// Bytes after the first NUL are a JSON payload: it is evaluated as a tool
// call's arguments and as a tool result, and the single-pass reader must give
// the DOM's value for every payload path of the condition (or give up).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/src/policy/expr.h"
#include "gateway/src/policy/json_path.h"

namespace {

using namespace vl::gateway::policy;

const vl::core::GovernanceAction kActions[] = {
    vl::core::ToolCall{"shell", R"({"cmd":"rm -rf /","n":3,"a":[{"b":"x"}]})"},
    vl::core::ToolResult{"shell", R"({"status":"error","items":[1,2]})"},
    vl::core::FileOp{"/etc/passwd", vl::core::FileOpKind::Write},
    vl::core::NetworkCall{"https://example.com", "POST"},
    vl::core::ProcessExec{"sudo ls"},
    vl::core::Message{"a", "b", std::nullopt},
};

void check_agreement(const CompiledExpression& compiled, std::string_view text,
                     const vl::core::GovernanceAction& action) {
    const bool a = compiled.evaluate(action, GovernanceLevel::L2, nullptr);
    const bool b = evaluate_condition(text, action, GovernanceLevel::L2, nullptr);
    if (a != b) __builtin_trap();
}

bool same_leaf(const JsonLeaf& a, const JsonLeaf& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == JsonLeaf::Kind::Number)
        return std::bit_cast<std::uint64_t>(a.number) == std::bit_cast<std::uint64_t>(b.number);
    return a.kind != JsonLeaf::Kind::String || a.text == b.text;
}

/// The distinct payload paths of the condition (both payload forms alike).
std::vector<JsonPathTokens> payload_paths(const CompiledExpression& compiled) {
    std::vector<JsonPathTokens> out;
    for (const auto& group : compiled.groups()) {
        for (const Clause& clause : group) {
            const auto kind = clause.variable.kind;
            if (kind != ExprVariableKind::Args && kind != ExprVariableKind::ToolResultPath) continue;
            if (out.size() < JsonPathValues::kMaxPaths) out.push_back(clause.variable.pointer_tokens);
        }
    }
    return out;
}

void check_scan_matches_dom(const std::string& json, const std::vector<JsonPathTokens>& paths) {
    JsonPathValues values;
    if (!values.scan(json, paths)) return;
    const nlohmann::json dom = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (dom.is_discarded()) __builtin_trap();  // the scan accepted what the DOM refuses
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!same_leaf(values.leaf(i), json_leaf(find_json_path(dom, paths[i])))) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string payload;
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        payload.assign(text.substr(nul + 1));
        text = text.substr(0, nul);
    }
    const CompiledExpression compiled = CompiledExpression::compile(text);
    for (const auto& action : kActions) check_agreement(compiled, text, action);
    if (!payload.empty()) {
        check_agreement(compiled, text, vl::core::ToolCall{"shell", payload});
        check_agreement(compiled, text, vl::core::ToolResult{"shell", payload});
        check_scan_matches_dom(payload, payload_paths(compiled));
    }
    if (compiled.references_context() != expr_references_context(text)) __builtin_trap();
    (void)validate_governance_levels(text);
    (void)find_unknown_variable(text);
    return 0;
}
