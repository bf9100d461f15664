// Targets: a compiled five-clause approval condition evaluates in <= 300 ns;
// validating a 200-line policy document takes <= 2 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "gateway/src/policy/expr.h"
#include "gateway/src/policy/validator.h"

namespace {

using namespace vl::gateway::policy;

// Five comparisons joined by AND and OR. Against the PATCH network call used below, the url prefix
// clause matches but PATCH is not in the method list.
constexpr std::string_view kFiveClauses =
    R"(tool == "shell" AND command contains "rm" OR url starts_with "https://prod." AND method in ["POST", "DELETE"] OR governance_level >= L3)";

void BM_CompiledFiveClauses(benchmark::State& state) {
    // The expression is compiled once outside the loop so only evaluate is timed;
    // BM_ParsePerCallFiveClauses measures the same text parsed on every call.
    const CompiledExpression expr = CompiledExpression::compile(kFiveClauses);
    const vl::core::GovernanceAction action = vl::core::NetworkCall{"https://prod.example.com/v1/items", "PATCH"};
    for (auto _ : state) {
        bool holds = expr.evaluate(action, GovernanceLevel::L1, nullptr);
        benchmark::DoNotOptimize(holds);
    }
}
BENCHMARK(BM_CompiledFiveClauses);

void BM_CompiledFiveClausesWithArgs(benchmark::State& state) {
    // The args.* clauses read fields of the ToolCall's JSON arguments. With amount 120, the
    // comparison args.amount > 500 does not hold.
    const CompiledExpression expr = CompiledExpression::compile(
        R"(tool == "shell" AND args.cmd contains "rm" OR tool == "refund" AND args.amount > 500 OR governance_level >= L3)");
    const vl::core::GovernanceAction action = vl::core::ToolCall{"refund", R"({"amount":120,"currency":"EUR"})"};
    for (auto _ : state) {
        bool holds = expr.evaluate(action, GovernanceLevel::L1, nullptr);
        benchmark::DoNotOptimize(holds);
    }
}
BENCHMARK(BM_CompiledFiveClausesWithArgs);

// Every clause reads a path inside args, including a nested object field and a path with a numeric
// segment into the items array.
constexpr std::string_view kFiveArgsClauses =
    R"(args.amount > 500 AND args.currency in ["USD", "EUR"] OR args.customer.tier == "gold" AND )"
    R"(args.items.1.sku starts_with "GIFT" OR args.note contains "urgent")";
// The payload mixes a nested object, arrays, and a string with escaped quotes and a newline, so
// the scan also has to walk escape sequences.
constexpr std::string_view kOrderArgs =
    R"({"amount":120.5,"currency":"EUR","customer":{"id":"c-1029","tier":"silver","tags":["vip","eu"]},)"
    R"("items":[{"sku":"BOOK-1","qty":2},{"sku":"GIFT-9","qty":1}],"note":"call \"Anna\" first\nurgent"})";

/// Five clauses, all on a nested payload of about 200 bytes: one pass answers
/// every path. Every byte of the payload is still checked (an invalid payload
/// makes every payload clause false), so this one grows with the payload size.
void BM_CompiledFiveArgsClauses200Bytes(benchmark::State& state) {
    const CompiledExpression expr = CompiledExpression::compile(kFiveArgsClauses);
    const vl::core::GovernanceAction action = vl::core::ToolCall{"refund", std::string(kOrderArgs)};
    for (auto _ : state) {
        bool holds = expr.evaluate(action, GovernanceLevel::L1, nullptr);
        benchmark::DoNotOptimize(holds);
    }
}
BENCHMARK(BM_CompiledFiveArgsClauses200Bytes);

/// The same payload with a repeated key: the single pass gives way to the DOM.
void BM_CompiledFiveArgsClauses200BytesDomFallback(benchmark::State& state) {
    const CompiledExpression expr = CompiledExpression::compile(kFiveArgsClauses);
    std::string args(kOrderArgs);
    // Position 1 is just after the opening brace, so the inserted text adds a second "amount" key
    // ahead of the original one.
    args.insert(1, R"("amount":1,)");
    const vl::core::GovernanceAction action = vl::core::ToolCall{"refund", std::move(args)};
    for (auto _ : state) {
        bool holds = expr.evaluate(action, GovernanceLevel::L1, nullptr);
        benchmark::DoNotOptimize(holds);
    }
}
BENCHMARK(BM_CompiledFiveArgsClauses200BytesDomFallback);

void BM_ParsePerCallFiveClauses(benchmark::State& state) {
    const vl::core::GovernanceAction action = vl::core::NetworkCall{"https://prod.example.com/v1/items", "PATCH"};
    for (auto _ : state) {
        // evaluate_condition takes the source text, so the expression is parsed again on every
        // call; the gap to BM_CompiledFiveClauses is what compiling saves.
        bool holds = evaluate_condition(kFiveClauses, action, GovernanceLevel::L1, nullptr);
        benchmark::DoNotOptimize(holds);
    }
}
BENCHMARK(BM_ParsePerCallFiveClauses);

/// About 200 lines: every section, 30 tool entries with conditions, patterns.
std::string two_hundred_line_document() {
    // The document is 191 lines: 4 header lines and 20 allowlist hosts, then 16 lines of schedule,
    // budget and data settings, 10 patterns, 1 tools line, 30 four-line tool entries, 4 capability
    // lines, 10 mcp_tool entries, and 6 closing lines.
    std::string doc = "version: \"1\"\nscope: team:platform\nnetwork:\n  allowlist:\n";
    for (int i = 0; i < 20; ++i) doc += "    - \"svc" + std::to_string(i) + ".internal.example.com\"\n";
    doc +=
        "schedule:\n  active_hours:\n    start: \"08:00\"\n    end: \"20:00\"\n    timezone: Europe/Berlin\n"
        "budget:\n  daily_limit_usd: 25\n  monthly_limit_usd: 400\n  org_daily_limit_usd: 1000\n"
        "  org_monthly_limit_usd: 20000\n  timezone: America/New_York\n  action_on_exceed: suspend\n  window: 1h\n"
        "data:\n  credential_action: block\n  sensitive_patterns:\n";
    for (int i = 0; i < 10; ++i) doc += "    - 'ACME" + std::to_string(i) + "-[0-9]{6,12}'\n";
    doc += "tools:\n";
    for (int i = 0; i < 30; ++i) {
        // Each tool entry is four lines, and its approval condition names that same tool.
        doc += "  tool_" + std::to_string(i) +
               ":\n    allow: true\n    limit_per_hour: 100\n"
               "    requires_approval_if: 'args.amount > 500 AND tool == \"tool_" +
               std::to_string(i) + "\" OR governance_level >= L3'\n";
    }
    doc += "capabilities:\n  allow:\n    - file_read\n    - network_outbound\n";
    for (int i = 0; i < 10; ++i) doc += "    - \"mcp_tool:tool_" + std::to_string(i) + "\"\n";
    doc +=
        "  deny:\n    - file_delete\napproval_timeout_secs: 600\napproval:\n  timeout_seconds: 300\n"
        "  escalation_role: oncall\n";
    return doc;
}

void BM_Validate200Lines(benchmark::State& state) {
    const std::string doc = two_hundred_line_document();
    // Every appended piece ends in a newline, so counting '\n' gives the line count, 191.
    state.counters["lines"] = static_cast<double>(std::count(doc.begin(), doc.end(), '\n'));
    for (auto _ : state) {
        auto result = PolicyValidator::from_yaml(doc);
        // from_yaml returns a variant. Any alternative other than PolicyDocument flags the run as
        // an error, but the loop keeps going.
        if (!std::holds_alternative<PolicyDocument>(result)) state.SkipWithError("document refused");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Validate200Lines)->Unit(benchmark::kMicrosecond);

}  // namespace
