/*
 * Tests the scanning side of the expression language. `tokenize` accepts or refuses text and
 * yields a token count, and literals are classified: durations become seconds, `args` paths become
 * JSON pointers, and escaped strings and string lists are decoded. Three text scans are tabled:
 * whether an expression reads agent context, which out-of-range governance level it names, and
 * which unknown variable it uses, with a suggested name. These scans feed the validator messages
 * that the policy document tests compare word for word.
 */
#include <gtest/gtest.h>

#include "gateway/src/policy/expr.h"

namespace vl::gateway::policy {
namespace {

// A refused case and a zero-token case are distinct: the empty text tokenizes to 0 tokens.
struct TokenizeCase {
    std::string text;
    std::optional<std::size_t> tokens;  // nullopt: the tokenizer fails
};

class Tokenizer : public ::testing::TestWithParam<TokenizeCase> {};

// Whether tokenizing succeeded must match before the count is compared.
TEST_P(Tokenizer, AcceptsOrRefuses) {
    const auto& c = GetParam();
    const auto tokens = tokenize(c.text);
    ASSERT_EQ(tokens.has_value(), c.tokens.has_value()) << c.text;
    if (tokens) {
        EXPECT_EQ(tokens->size(), *c.tokens) << c.text;
    }
}

// A whole list literal is one token. A trailing comma or missing commas are accepted, but a
// leading comma, a number in the list and a missing `]` are refused. Non-breaking and em spaces
// count as whitespace. `-inf`, `NaN`, `.5` and `1h30m` are single literals. `5x`, `x5`, `true`,
// `=`, `!`, `+`, invalid UTF-8 and non-ASCII names are refused, and so is `x in []`, where `x`
// names no variable.
INSTANTIATE_TEST_SUITE_P(
    Table, Tokenizer,
    ::testing::Values(TokenizeCase{"", 0}, TokenizeCase{"tool==\"a\"", 3}, TokenizeCase{"tool\u00a0==\u2003\"a\"", 3},
                      TokenizeCase{"url>=5 AND url<=6", 7}, TokenizeCase{"x in []", std::nullopt},
                      TokenizeCase{"tool in []", 3}, TokenizeCase{"tool in [\"a\",]", 3},
                      TokenizeCase{"tool in [\"a\" \"b\"]", 3}, TokenizeCase{"tool in [,\"a\"]", std::nullopt},
                      TokenizeCase{"tool in [1]", std::nullopt}, TokenizeCase{"tool in [\"a\"", std::nullopt},
                      TokenizeCase{"args. == 1", std::nullopt}, TokenizeCase{"tool_result. == 1", std::nullopt},
                      TokenizeCase{"tool_result == 1", 3}, TokenizeCase{"tool ! \"a\"", std::nullopt},
                      TokenizeCase{"tool = \"a\"", std::nullopt}, TokenizeCase{"tool == \"a\\\"", std::nullopt},
                      TokenizeCase{"tool == true", std::nullopt}, TokenizeCase{"tool == -inf", 3},
                      TokenizeCase{"tool == NaN", 3}, TokenizeCase{"tool == .5", 3}, TokenizeCase{"tool == 1h30m", 3},
                      TokenizeCase{"tool == 5x", std::nullopt}, TokenizeCase{"tool == x5", std::nullopt},
                      TokenizeCase{"tool == \"a\" + 1", std::nullopt}, TokenizeCase{"t\xffool", std::nullopt},
                      TokenizeCase{"tööl == 1", std::nullopt}));

// Token indices: 0 `zezuz.age`, 1 `>`, 2 `1h30m` (3600 + 1800 = 5400 seconds), 3 AND, 4
// `args.user.id` (pointer "/user/id"), 5 `==`, 6 the string, whose escaped backslash decodes to a
// single one, 7 OR, 8 `method`, 9 `in`, 10 the list.
TEST(Tokenizer, ClassifiesLiterals) {
    const auto tokens = tokenize("zezuz.age > 1h30m AND args.user.id == \"a\\\\b\" OR method in [\"GET\"]");
    ASSERT_TRUE(tokens.has_value());
    ASSERT_EQ(tokens->size(), 11u);
    EXPECT_EQ(std::get<DurationLiteral>(std::get<ExprLiteral>((*tokens)[2])).secs, 5400u);
    const auto& var = std::get<ExprVariable>((*tokens)[4]);
    EXPECT_EQ(var.kind, ExprVariableKind::Args);
    EXPECT_EQ(var.pointer, "/user/id");
    EXPECT_EQ(std::get<std::string>(std::get<ExprLiteral>((*tokens)[6])), "a\\b");
    EXPECT_EQ(std::get<std::vector<std::string>>(std::get<ExprLiteral>((*tokens)[10])),
              std::vector<std::string>{"GET"});
}

struct ContextCase {
    std::string text;
    bool references;
};

// Text that does not tokenize reports no context use, even with `zezuz.depth` inside it. Text that
// tokenizes but does not parse still reports it. `source.team_id` reads the message, not the
// context.
TEST(ExprReferencesContext, Table) {
    const ContextCase cases[] = {
        {"zezuz.depth >= 3 OR team.active_agents > 10", true},
        {"tool == \"a\"", false},
        {"tool == \"a\" AND child.tool == \"b\"", true},
        {"(zezuz.depth > 1)", false},       // does not tokenize
        {"zezuz.depth zezuz.depth", true},  // tokenizes, does not parse
        {"source.team_id == \"a\"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expr_references_context(c.text), c.references) << c.text;
        EXPECT_EQ(CompiledExpression::compile(c.text).references_context(), c.references) << c.text;
    }
}

// The scan looks for L followed by digits anywhere, including inside quoted strings and words:
// "XL12" reports L12, and "L1-L5" skips the valid L1 and reports L5. "L00" is reported rather than
// read as L0. A lone L, "LIMIT" and "L2_0" report nothing.
TEST(LevelScan, Table) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"governance_level >= L4", "L4"},
        {"args.x == \"L9\"", "L9"},
        {"zezuz.risk_tier == Low", std::nullopt},
        {"tool == \"LIMIT\"", std::nullopt},
        {"governance_level == L2", std::nullopt},
        {"L", std::nullopt},
        {"XL12 == 1", "L12"},
        {"L1-L5", "L5"},
        {"L00", "L00"},
        {"L2_0", std::nullopt},
    };
    // A row with no expected run must produce no message at all.
    for (const auto& [text, run] : cases) {
        const auto found = validate_governance_levels(text);
        if (!run) {
            EXPECT_FALSE(found.has_value()) << text;
            continue;
        }
        ASSERT_TRUE(found.has_value()) << text;
        EXPECT_EQ(*found, "unknown governance level: " + *run + "; valid values: L0, L1, L2, L3");
    }
}

struct VariableCase {
    std::string text;
    std::optional<std::string> unknown;
    std::optional<std::string> suggestion;
};

// The suggestion is the nearest valid name, and on a tie the name earlier in the list wins. A word
// that is not a duration (`5parsecs`) is unknown with no suggestion. `true`, `false`, bare words
// inside a list, quoted text and numbers such as `inf` are not flagged, even where the tokenizer
// refuses them.
TEST(VariableScan, Table) {
    const VariableCase cases[] = {
        {"zezuz.dept > 1", "zezuz.dept", "zezuz.depth"},
        {"zezu.age > 1", "zezu.age", "zezuz.age"},
        {"pagent.risk_tier == High", "pagent.risk_tier", "parent.risk_tier"},
        {"toth == 1", "toth", "tool"},  // tie between tool and path: the earlier name wins
        {"xyz == 1", "xyz", std::nullopt},
        {"zezuz.age > 5m AND zezuz.age < 1h30m", std::nullopt, std::nullopt},
        {"zezuz.age > 5parsecs", "5parsecs", std::nullopt},
        {"tool == true AND path == false", std::nullopt, std::nullopt},
        {"args.x == 1 AND tool_result contains \"a\" OR tool_result.y == 2", std::nullopt, std::nullopt},
        {"tool == \"unknown words inside quotes\"", std::nullopt, std::nullopt},
        {"method in [foo, bar]", std::nullopt, std::nullopt},
        {"tool == -1.5e3 AND url != inf", std::nullopt, std::nullopt},
        {"args. == 1", "args.", std::nullopt},
        {"tööl == 1", "tööl", "tool"},
    };
    for (const auto& c : cases) {
        const auto found = find_unknown_variable(c.text);
        if (!c.unknown) {
            EXPECT_FALSE(found.has_value()) << c.text << " → " << found->to_string();
            continue;
        }
        ASSERT_TRUE(found.has_value()) << c.text;
        const auto& unknown = std::get<UnknownVariable>(found->value);
        EXPECT_EQ(unknown.name, *c.unknown) << c.text;
        EXPECT_EQ(unknown.suggestion, c.suggestion) << c.text;
        // Every unknown-variable result carries the full list of valid names, whatever it was
        // matched against.
        EXPECT_EQ(unknown.valid.size(), kNamedVariableCount);
    }
}

TEST(VariableScan, DisplayListsEveryVariable) {
    const auto found = find_unknown_variable("zezuz.dept > 1");
    ASSERT_TRUE(found.has_value());
    // The names appear in this fixed order, which is also the order that breaks suggestion ties.
    EXPECT_EQ(found->to_string(),
              "unknown variable \"zezuz.dept\"; valid variables: tool, path, url, method, command, governance_level, "
              "zezuz.depth, zezuz.risk_tier, team.active_agents, team.budget_remaining, child.tool, child.risk_tier, "
              "parent.risk_tier, source.team_id, target.team_id, target.channel_id, zezuz.age, "
              "team.parallel_agents, zezuz.parent_zezuz_id, zezuz.team_id, zezuz.children_count, zezuz.is_root, "
              "zezuz.is_leaf; did you mean \"zezuz.depth\"?");
}

}  // namespace
}  // namespace vl::gateway::policy
