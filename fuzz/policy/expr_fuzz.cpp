// Any bytes as an approval condition: tokenizer, parser, evaluator and the
// validator scans must answer without crashing, and the compiled form must
// agree with evaluating the text directly.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/src/policy/expr.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const CompiledExpression compiled = CompiledExpression::compile(text);
    for (const auto& action : kActions) {
        const bool a = compiled.evaluate(action, GovernanceLevel::L2, nullptr);
        const bool b = evaluate_condition(text, action, GovernanceLevel::L2, nullptr);
        if (a != b) __builtin_trap();
    }
    if (compiled.references_context() != expr_references_context(text)) __builtin_trap();
    (void)validate_governance_levels(text);
    (void)find_unknown_variable(text);
    return 0;
}
