/*
 * Runs the condition language end to end. Each table row gives an expression, an action, an
 * optional governance level and an optional context setup, and one test body runs the row both
 * through a compiled expression and through the per-call `evaluate_condition`, which must agree
 * with each other and with the expected result. Small builders turn a tool name, JSON text, path,
 * URL, command or message endpoints into a `GovernanceAction`, which keeps the rows to one line.
 * The tables cover grammar and precedence, action fields, JSON payload lookups, governance levels
 * and message teams, and context variables. Two more tests check that context is only queried for
 * clauses that are reached, and that one compiled expression can be evaluated repeatedly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "gateway/src/policy/expr.h"
#include "test_context.h"

namespace vl::gateway::policy {
namespace {

using core::GovernanceAction;
using testing::FixedContext;

// Arguments default to an empty JSON object, so an `args.*` lookup on a plain call finds nothing.
GovernanceAction call(std::string tool, std::string args = "{}") {
    return core::ToolCall{std::move(tool), std::move(args)};
}
// Every tool result carries the tool name "t"; rows vary only the JSON body that `tool_result`
// reads.
GovernanceAction result(std::string json) { return core::ToolResult{"t", std::move(json)}; }
// Every file action is a read; the rows vary only the path that `path` compares.
GovernanceAction file(std::string path) { return core::FileOp{std::move(path), core::FileOpKind::Read}; }
// The method defaults to GET; the `method` rows pass their own.
GovernanceAction net(std::string url, std::string method = "GET") {
    return core::NetworkCall{std::move(url), std::move(method)};
}
GovernanceAction exec(std::string command) { return core::ProcessExec{std::move(command)}; }
// The third field is always empty here, which is why the `target.channel_id` row expects false.
GovernanceAction message(std::optional<std::string> source, std::optional<std::string> target) {
    return core::Message{std::move(source), std::move(target), std::nullopt};
}

using ContextSetup = std::function<void(FixedContext&)>;

// One table row. A null `context` means evaluation gets a null `PolicyContext` pointer. That
// differs from `kEmptyContext`, which passes a context that has nothing set.
struct EvalCase {
    std::string expr;
    GovernanceAction action;
    bool expected;
    ContextSetup context = nullptr;  // null: no context at all
    // With no level, any clause on `governance_level` has no value and the rows expect false.
    std::optional<GovernanceLevel> level = std::nullopt;
};

// Printing the expression lets a failing parameterized case name its row.
std::ostream& operator<<(std::ostream& os, const EvalCase& c) { return os << c.expr; }

// Identity wrapper: it turns a lambda into a `ContextSetup` so it can fill the `std::function`
// field of an aggregate inside `Values(...)`.
ContextSetup ctx(ContextSetup f) { return f; }
// Keep this apart from a null setup. `child.tool != "x"` holds with this empty context (no
// children), but it is false with no context at all.
const ContextSetup kEmptyContext = [](FixedContext&) {};

class Evaluation : public ::testing::TestWithParam<EvalCase> {};

// The compiled form and the per-call form must give the same answer, so changing one evaluator
// without the other fails here.
TEST_P(Evaluation, CompiledAndPerCallAgree) {
    const EvalCase& c = GetParam();
    FixedContext context;
    if (c.context) c.context(context);
    // The pointer is null only when the row supplies no setup; rows using `kEmptyContext` still
    // get a real object.
    const PolicyContext* ctx_ptr = c.context ? &context : nullptr;
    const CompiledExpression compiled = CompiledExpression::compile(c.expr);
    EXPECT_EQ(compiled.evaluate(c.action, c.level, ctx_ptr), c.expected);
    EXPECT_EQ(evaluate_condition(c.expr, c.action, c.level, ctx_ptr), c.expected);
}

// The two dangling-AND rows differ only by tool and expect different results. So a trailing AND is
// not a blanket "holds", while a trailing OR, a bare `true`, parentheses, `=`, a literal on the
// left and lowercase `and` all hold. In the precedence rows, `a OR b AND path == "c"` on call b is
// false: the call has no path, so the AND group fails and the lone `a` clause does not match.
INSTANTIATE_TEST_SUITE_P(
    Grammar, Evaluation,
    ::testing::Values(
        // Fails toward approval: anything that does not tokenize or parse holds.
        EvalCase{"", net("x"), true}, EvalCase{"   \t ", net("x"), true}, EvalCase{"path == \"a\" OR", net("x"), true},
        EvalCase{"tool == \"a\" AND", call("a"), true}, EvalCase{"tool == \"a\" AND", call("b"), false},
        EvalCase{"zezuz.is_root == true", call("a"), true}, EvalCase{"(tool == \"a\")", call("b"), true},
        EvalCase{"tool = \"a\"", call("b"), true}, EvalCase{"\"a\" == tool", call("b"), true},
        EvalCase{"tool == \"a\" and path == \"b\"", call("b"), true},
        EvalCase{"tool == \"a\" tool == \"a\"", call("b"), true},
        EvalCase{"tool == \"a\" AND OR tool == \"b\"", call("b"), true}, EvalCase{"tool ==", call("b"), true},
        EvalCase{"tool == \"unterminated", call("b"), true}, EvalCase{"tool in [\"a\", 1]", call("b"), true},
        // Precedence: AND binds tighter than OR.
        EvalCase{"tool == \"a\" OR tool == \"b\" AND path == \"c\"", call("b"), false},
        EvalCase{"tool == \"a\" OR tool == \"b\" AND path == \"c\"", call("a"), true},
        EvalCase{"tool == \"b\" AND path == \"c\" OR tool == \"a\"", call("a"), true},
        EvalCase{"tool == \"x\" AND tool == \"x\" AND tool == \"y\"", call("x"), false}));

// An ordering comparison with a number holds when the left side is not numeric text (`url > 5` on
// a text URL or on a file action), but `net("3")` is false. Equality with a number parses the text
// numerically, so "5.0" matches 5 and "1000" matches 1e3, while non-numeric text makes `==` false
// and `!=` true. A duration literal here compares as seconds, so `1m` equals 60. `contains` with a
// number never holds. A list written without commas still matches, and `in` with a bare string is
// false.
INSTANTIATE_TEST_SUITE_P(
    ActionFields, Evaluation,
    ::testing::Values(
        EvalCase{"tool == \"shell\" AND args.cmd contains \"rm\"", call("shell", R"({"cmd":"rm -rf /"})"), true},
        EvalCase{"tool == \"shell\" AND args.cmd contains \"rm\"", call("shell", R"({"cmd":"ls"})"), false},
        EvalCase{"tool == \"shell\" AND args.cmd contains \"rm\"", call("bash", R"({"cmd":"rm"})"), false},
        EvalCase{"tool == \"shell\" AND args.cmd contains \"rm\"", exec("rm"), false},
        EvalCase{"tool != L2", call("a"), true}, EvalCase{"tool == L2", call("a"), false},
        EvalCase{"tool != \"a\"", file("a"), true}, EvalCase{"command == 5", exec("5.0"), true},
        EvalCase{"command == 5", exec("abc"), false}, EvalCase{"command != 5", exec("abc"), true},
        EvalCase{"command == 1e3", exec("1000"), true}, EvalCase{"url > 5", net("https://example.com"), true},
        EvalCase{"url > 5", file("/tmp"), true}, EvalCase{"url > 5", net("7"), true},
        EvalCase{"url > 5", net("3"), false}, EvalCase{"command >= \"10\"", exec("9"), false},
        EvalCase{"command < \"abc\"", exec("1"), true}, EvalCase{"command < High", exec("1"), true},
        EvalCase{"command <= 1m", exec("60"), true}, EvalCase{"command <= 1m", exec("61"), false},
        EvalCase{"command starts_with \"rm\"", exec("rm -rf"), true},
        EvalCase{"command starts_with \"rm\"", exec("echo rm"), false}, EvalCase{"url contains \"\"", net(""), true},
        EvalCase{"command contains 5", exec("5"), false},
        EvalCase{"method in [\"GET\", \"HEAD\"]", net("u", "HEAD"), true},
        EvalCase{"method in [\"GET\" \"HEAD\",]", net("u", "HEAD"), true},
        EvalCase{"method not_in [\"GET\"]", net("u", "POST"), true},
        EvalCase{"method not_in [\"GET\"]", net("u", "GET"), false},
        EvalCase{"method in \"GET\"", net("u", "GET"), false}, EvalCase{"method in []", net("u", "GET"), false},
        EvalCase{"path == \"/etc/\\\"x\\\"\"", file("/etc/\"x\""), true},
        EvalCase{"path == \"a\\nb\"", file("a\\nb"), true}));

// Numeric equality accepts 0.10000000000000002 as 0.1 but not 0.1000001. A JSON string "11" is not
// coerced to a number, and a JSON `true` is not the text "true". Body text that does not parse as
// JSON makes both `==` and `!=` false. Array indices must be canonical, so `00` does not reach
// element 0. Bare `tool_result` reads the raw body text for `contains` and `starts_with`.
INSTANTIATE_TEST_SUITE_P(
    Payloads, Evaluation,
    ::testing::Values(EvalCase{"args.n == 0.1", call("t", R"({"n":0.1})"), true},
                      EvalCase{"args.n == 0.1", call("t", R"({"n":0.10000000000000002})"), true},
                      EvalCase{"args.n == 0.1", call("t", R"({"n":0.1000001})"), false},
                      EvalCase{"args.n != 0.1", call("t", R"({"n":0.2})"), true},
                      EvalCase{"args.n == \"0.1\"", call("t", R"({"n":0.1})"), false},
                      EvalCase{"args.n > 10", call("t", R"({"n":11})"), true},
                      EvalCase{"args.n > 10", call("t", R"({"n":"11"})"), false},
                      EvalCase{"args.n contains \"1\"", call("t", R"({"n":1})"), false},
                      EvalCase{"args.name in []", call("t", R"({"name":"x"})"), false},
                      EvalCase{"args.name not_in []", call("t", R"({"name":"x"})"), true},
                      EvalCase{"args.name not_in []", call("t", R"({})"), false},
                      EvalCase{"args.name not_in []", call("t", R"({"name":5})"), false},
                      EvalCase{"args.user.id == \"u1\"", call("t", R"({"user":{"id":"u1"}})"), true},
                      EvalCase{"args.flag == \"true\"", call("t", R"({"flag":true})"), false},
                      EvalCase{"args.a == 1", call("t", "not json"), false},
                      EvalCase{"args.a != 1", call("t", "not json"), false},
                      EvalCase{"args.a == 1", result(R"({"a":1})"), false},
                      EvalCase{"tool_result.items.0.name == \"a\"", result(R"({"items":[{"name":"a"}]})"), true},
                      EvalCase{"tool_result.items.00.name == \"a\"", result(R"({"items":[{"name":"a"}]})"), false},
                      EvalCase{"tool_result.items.1.name == \"a\"", result(R"({"items":[{"name":"a"}]})"), false},
                      EvalCase{"tool_result.status starts_with \"err\"", result(R"({"status":"error"})"), true},
                      EvalCase{"tool_result contains \"error\"", result(R"({"status":"error"})"), true},
                      EvalCase{"tool_result starts_with \"{\"", result(R"({"status":"error"})"), true},
                      EvalCase{"tool_result == \"x\"", result("x"), false},
                      EvalCase{"tool_result contains \"error\"", call("t", "error"), false}));

// Levels order from L1 up, and only level names compare with them: `contains` and the quoted "L1"
// are false. A missing target team makes even `!=` false, and an ordering comparison on team ids
// does not hold.
INSTANTIATE_TEST_SUITE_P(
    LevelsAndMessages, Evaluation,
    ::testing::Values(EvalCase{"governance_level >= L2", call("t"), true, nullptr, GovernanceLevel::L3},
                      EvalCase{"governance_level >= L2", call("t"), false, nullptr, GovernanceLevel::L1},
                      EvalCase{"governance_level >= L2", call("t"), false},
                      EvalCase{"governance_level == L1", call("t"), true, nullptr, GovernanceLevel::L1},
                      EvalCase{"governance_level contains L1", call("t"), false, nullptr, GovernanceLevel::L1},
                      EvalCase{"governance_level == \"L1\"", call("t"), false, nullptr, GovernanceLevel::L1},
                      EvalCase{"target.team_id != \"a\"", message("s", "b"), true},
                      EvalCase{"target.team_id != \"a\"", message("s", std::nullopt), false},
                      EvalCase{"target.team_id != \"a\"", call("t"), false},
                      EvalCase{"source.team_id in [\"x\", \"y\"]", message("y", "b"), true},
                      EvalCase{"source.team_id > \"a\"", message("y", "b"), false},
                      EvalCase{"target.channel_id == \"c\"", message("y", "b"), false}));

// `team.parallel_agents` reads the active agent count, and `zezuz.is_root` holds for depth 0. With
// no children, `zezuz.is_leaf` is false for `> 0` but matches "1". `child.tool` holds for `==` and
// `starts_with` when any child matches, holds for `!=` only when no child does, and never matches
// `in`. Risk tiers order Low < Medium < High < Critical and compare only with tier names.
INSTANTIATE_TEST_SUITE_P(
    ContextVariables, Evaluation,
    ::testing::Values(
        EvalCase{"zezuz.depth >= 3 OR team.active_agents > 10", call("t"), false},
        EvalCase{"zezuz.depth >= 3 OR team.active_agents > 10", call("t"), true,
                 ctx([](FixedContext& c) { c.depth = 3; })},
        EvalCase{"zezuz.depth >= 3 OR team.active_agents > 10", call("t"), true,
                 ctx([](FixedContext& c) { c.active_agents = 11; })},
        EvalCase{"zezuz.depth >= 3 OR team.active_agents > 10", call("t"), false, kEmptyContext},
        EvalCase{"team.parallel_agents == 4", call("t"), true, ctx([](FixedContext& c) { c.active_agents = 4; })},
        EvalCase{"zezuz.is_root == 1", call("t"), true, ctx([](FixedContext& c) { c.depth = 0; })},
        EvalCase{"zezuz.is_root == 1", call("t"), false, ctx([](FixedContext& c) { c.depth = 2; })},
        EvalCase{"zezuz.is_root == 1", call("t"), false},
        EvalCase{"zezuz.is_root != 1", call("t"), true, ctx([](FixedContext& c) { c.depth = 2; })},
        EvalCase{"zezuz.is_leaf > 0", call("t"), false, ctx([](FixedContext& c) { c.children_count = 0; })},
        EvalCase{"zezuz.is_leaf == \"1\"", call("t"), true, ctx([](FixedContext& c) { c.children_count = 0; })},
        EvalCase{"zezuz.age > 1h", call("t"), true, ctx([](FixedContext& c) { c.age_secs = 3601; })},
        EvalCase{"zezuz.age > 1h", call("t"), false, ctx([](FixedContext& c) { c.age_secs = 3600; })},
        EvalCase{"zezuz.age > 1500ms", call("t"), true, ctx([](FixedContext& c) { c.age_secs = 2; })},
        EvalCase{"zezuz.age > 1500ms", call("t"), false, ctx([](FixedContext& c) { c.age_secs = 1; })},
        EvalCase{"zezuz.age contains \"1\"", call("t"), false, ctx([](FixedContext& c) { c.age_secs = 1; })},
        EvalCase{"zezuz.children_count == \"2\"", call("t"), true, ctx([](FixedContext& c) { c.children_count = 2; })},
        EvalCase{"zezuz.children_count == L2", call("t"), false, ctx([](FixedContext& c) { c.children_count = 2; })},
        EvalCase{"team.budget_remaining < 10", call("t"), true,
                 ctx([](FixedContext& c) { c.budget_remaining = -30.0; })},
        EvalCase{"zezuz.team_id in [\"t0\", \"t1\"]", call("t"), true, ctx([](FixedContext& c) { c.team_id = "t1"; })},
        EvalCase{"zezuz.team_id in [\"t0\"]", call("t"), false, ctx([](FixedContext& c) { c.team_id = "t1"; })},
        EvalCase{"zezuz.team_id in [\"t1\"]", call("t"), false, kEmptyContext},
        EvalCase{"zezuz.team_id not_in [\"trusted\"]", call("t"), true,
                 ctx([](FixedContext& c) { c.team_id = "untrusted"; })},
        EvalCase{"zezuz.team_id not_in [\"trusted\"]", call("t"), false,
                 ctx([](FixedContext& c) { c.team_id = "trusted"; })},
        EvalCase{"zezuz.team_id not_in [\"trusted\"]", call("t"), false, kEmptyContext},
        EvalCase{"zezuz.team_id not_in []", call("t"), true, ctx([](FixedContext& c) { c.team_id = "t1"; })},
        EvalCase{"zezuz.team_id in \"t1\"", call("t"), false, ctx([](FixedContext& c) { c.team_id = "t1"; })},
        EvalCase{"zezuz.team_id == \"t1\"", call("t"), true, ctx([](FixedContext& c) { c.team_id = "t1"; })},
        EvalCase{"zezuz.parent_zezuz_id not_in [\"p\"]", call("t"), true,
                 ctx([](FixedContext& c) { c.parent_id = "q"; })},
        EvalCase{"zezuz.parent_zezuz_id not_in [\"p\"]", call("t"), false,
                 ctx([](FixedContext& c) { c.parent_id = "p"; })},
        EvalCase{"zezuz.parent_zezuz_id in [\"p\"]", call("t"), true, ctx([](FixedContext& c) { c.parent_id = "p"; })},
        EvalCase{"zezuz.parent_zezuz_id in [\"p\"]", call("t"), false, kEmptyContext},
        EvalCase{"zezuz.parent_zezuz_id starts_with \"q\"", call("t"), true,
                 ctx([](FixedContext& c) { c.parent_id = "q1"; })},
        EvalCase{"child.tool != \"x\"", call("t"), true, kEmptyContext},
        EvalCase{"child.tool != \"x\"", call("t"), false, ctx([](FixedContext& c) {
                     // "a" differs from "x", but the child "x" matches, so `!=` is false.
                     c.children_tools = {"a", "x"};
                 })},
        EvalCase{"child.tool != \"x\"", call("t"), false},
        EvalCase{"child.tool == \"x\"", call("t"), true, ctx([](FixedContext& c) {
                     // One matching child is enough for `==` to hold.
                     c.children_tools = {"a", "x"};
                 })},
        EvalCase{"child.tool starts_with \"sh\"", call("t"), true,
                 ctx([](FixedContext& c) { c.children_tools = {"shell"}; })},
        EvalCase{"child.tool in [\"x\"]", call("t"), false, ctx([](FixedContext& c) { c.children_tools = {"x"}; })},
        EvalCase{"zezuz.risk_tier >= High", call("t"), true,
                 ctx([](FixedContext& c) { c.risk_tier = RiskTier::Critical; })},
        EvalCase{"zezuz.risk_tier >= High", call("t"), false,
                 ctx([](FixedContext& c) { c.risk_tier = RiskTier::Medium; })},
        EvalCase{"parent.risk_tier == Low", call("t"), false, kEmptyContext},
        EvalCase{"child.risk_tier < Medium", call("t"), true,
                 ctx([](FixedContext& c) { c.child_tier = RiskTier::Low; })},
        EvalCase{"zezuz.risk_tier == 1", call("t"), false,
                 ctx([](FixedContext& c) { c.risk_tier = RiskTier::Medium; })}));

// `calls` counts context queries. A false first clause under AND and a true first clause under OR
// each short-circuit with zero queries. The third expression reaches its context clause and
// queries exactly once.
TEST(Evaluation, ContextIsAskedOnlyForReachedClauses) {
    FixedContext context;
    context.depth = 5;
    const auto first_false = CompiledExpression::compile("tool == \"x\" AND zezuz.depth > 0");
    EXPECT_FALSE(first_false.evaluate(call("y"), std::nullopt, &context));
    EXPECT_EQ(context.calls, 0);
    const auto first_true = CompiledExpression::compile("tool == \"y\" OR zezuz.depth > 0");
    EXPECT_TRUE(first_true.evaluate(call("y"), std::nullopt, &context));
    EXPECT_EQ(context.calls, 0);
    const auto reached = CompiledExpression::compile("tool == \"y\" AND zezuz.depth > 0");
    EXPECT_TRUE(reached.evaluate(call("y"), std::nullopt, &context));
    EXPECT_EQ(context.calls, 1);
}

// A compiled expression holds no per-call state: three rounds give the same answers. Each OR
// alternative becomes one group, so `A OR B` gives two.
TEST(Evaluation, CompiledExpressionIsReusable) {
    const auto expr = CompiledExpression::compile("args.cmd contains \"rm\" OR args.n > 3");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(expr.evaluate(call("t", R"({"cmd":"rm"})"), std::nullopt, nullptr));
        EXPECT_TRUE(expr.evaluate(call("t", R"({"n":4})"), std::nullopt, nullptr));
        EXPECT_FALSE(expr.evaluate(call("t", R"({"n":2})"), std::nullopt, nullptr));
    }
    EXPECT_FALSE(expr.unreadable());
    ASSERT_EQ(expr.groups().size(), 2u);
}

}  // namespace
}  // namespace vl::gateway::policy
