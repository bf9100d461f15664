/*
 * Checks that PolicyScope::from_str turns each accepted text into its expected scope and refuses
 * every other text with an InvalidScope error whose display text is pinned exactly or by prefix.
 * Two further tests confirm that equality and std::hash agree across scope kinds and pin how an
 * UnknownVariable error renders with and without a suggestion.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "gateway/src/policy/scope.h"

namespace vl::gateway::policy {
namespace {

struct ScopeCase {
    std::string text;
    std::optional<PolicyScope> expected;  // nullopt: refused
    std::string error;                    // display text when refused (prefix match when ends with '*')
};

// Builds the id that every accepted zezuz row expects, so the hyphenated, upper-case, bare, braced
// and urn:uuid spellings must all decode to these same 16 bytes.
core::ZezuzId sample_id() {
    core::ZezuzId id;
    const std::uint8_t bytes[16] = {0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4,
                                    0xa7, 0x16, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00};
    std::copy(std::begin(bytes), std::end(bytes), id.bytes.begin());
    return id;
}

class ScopeForms : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(ScopeForms, ParsesOrRefusesWithExactText) {
    const ScopeCase& c = GetParam();
    auto result = PolicyScope::from_str(c.text);
    if (c.expected) {
        ASSERT_TRUE(std::holds_alternative<PolicyScope>(result)) << std::get<PolicyParseError>(result).to_string();
        EXPECT_EQ(std::get<PolicyScope>(result), *c.expected);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<PolicyParseError>(result));
    const auto& err = std::get<PolicyParseError>(result);
    // Every refusal must be the InvalidScope alternative and carry the input unchanged; escaping
    // happens only in the displayed text.
    ASSERT_TRUE(std::holds_alternative<InvalidScope>(err.value));
    EXPECT_EQ(std::get<InvalidScope>(err.value).input, c.text);
    // A trailing '*' makes this a prefix match, used by the zezuz:not-a-uuid row, whose message
    // ends with text from the UUID parser.
    if (!c.error.empty() && c.error.back() == '*') {
        EXPECT_TRUE(err.to_string().starts_with(c.error.substr(0, c.error.size() - 1))) << err.to_string();
    } else {
        EXPECT_EQ(err.to_string(), c.error);
    }
}

// The identifier is kept as written, so 'org: acme' yields ' acme'. Kinds match case-sensitively.
// An empty identifier is reported before the kind is checked, so 'global:' and 'nonsense:' share
// one message, while 'global:x' is an unknown kind. Quotes, backslashes and newlines are escaped
// in the message.
INSTANTIATE_TEST_SUITE_P(
    Table, ScopeForms,
    ::testing::Values(
        ScopeCase{"global", PolicyScope::global(), ""}, ScopeCase{"org:acme", PolicyScope::org("acme"), ""},
        ScopeCase{"org: acme", PolicyScope::org(" acme"), ""},
        ScopeCase{"team:payments", PolicyScope::team("payments"), ""},
        ScopeCase{"tool:mcp:search", PolicyScope::tool("mcp:search"), ""},
        ScopeCase{"zezuz:550e8400-e29b-41d4-a716-446655440000", PolicyScope::zezuz(sample_id()), ""},
        ScopeCase{"zezuz:550E8400-E29B-41D4-A716-446655440000", PolicyScope::zezuz(sample_id()), ""},
        ScopeCase{"zezuz:550e8400e29b41d4a716446655440000", PolicyScope::zezuz(sample_id()), ""},
        ScopeCase{"zezuz:{550e8400-e29b-41d4-a716-446655440000}", PolicyScope::zezuz(sample_id()), ""},
        ScopeCase{"zezuz:urn:uuid:550e8400-e29b-41d4-a716-446655440000", PolicyScope::zezuz(sample_id()), ""},
        ScopeCase{"team:", std::nullopt, "invalid policy scope \"team:\": identifier after ':' must not be empty"},
        ScopeCase{"global:", std::nullopt, "invalid policy scope \"global:\": identifier after ':' must not be empty"},
        ScopeCase{"nonsense:", std::nullopt,
                  "invalid policy scope \"nonsense:\": identifier after ':' must not be empty"},
        ScopeCase{"global:x", std::nullopt, "invalid policy scope \"global:x\": unknown scope kind \"global\""},
        ScopeCase{"tenant:x", std::nullopt, "invalid policy scope \"tenant:x\": unknown scope kind \"tenant\""},
        ScopeCase{"Team:a", std::nullopt, "invalid policy scope \"Team:a\": unknown scope kind \"Team\""},
        ScopeCase{":x", std::nullopt, "invalid policy scope \":x\": unknown scope kind \"\""},
        ScopeCase{"Global", std::nullopt, "invalid policy scope \"Global\": expected `global` or `<kind>:<id>`"},
        ScopeCase{" global", std::nullopt, "invalid policy scope \" global\": expected `global` or `<kind>:<id>`"},
        ScopeCase{"", std::nullopt, "invalid policy scope \"\": expected `global` or `<kind>:<id>`"},
        ScopeCase{"a\"b\\c\n", std::nullopt,
                  "invalid policy scope \"a\\\"b\\\\c\\n\": expected `global` or `<kind>:<id>`"},
        ScopeCase{"zezuz:not-a-uuid", std::nullopt,
                  "invalid policy scope \"zezuz:not-a-uuid\": zezuz id is not a valid UUID: *"}));

TEST(PolicyScope, EqualityAndHashAgree) {
    std::unordered_set<PolicyScope> set;
    set.insert(PolicyScope::team("a"));
    set.insert(PolicyScope::team("a"));
    set.insert(PolicyScope::org("a"));
    set.insert(PolicyScope::tool("a"));
    set.insert(PolicyScope::global());
    set.insert(PolicyScope::zezuz(sample_id()));
    // The two equal team scopes collapse into one, while team, org and tool scopes with the same
    // identifier stay apart, leaving 5 of the 6 inserts.
    EXPECT_EQ(set.size(), 5u);
    EXPECT_NE(PolicyScope::team("a"), PolicyScope::org("a"));
    EXPECT_EQ(std::hash<PolicyScope>{}(PolicyScope::team("x")), std::hash<PolicyScope>{}(PolicyScope::team("x")));
}

TEST(PolicyParseError, UnknownVariableDisplay) {
    // The fields are the unknown name, the valid names joined with ', ', and an optional
    // suggestion that adds the 'did you mean' clause only when present.
    PolicyParseError with{UnknownVariable{"zezuz.dept", {"tool", "path"}, "zezuz.depth"}};
    EXPECT_EQ(with.to_string(),
              "unknown variable \"zezuz.dept\"; valid variables: tool, path; did you mean \"zezuz.depth\"?");
    PolicyParseError without{UnknownVariable{"xyz", {"tool", "path"}, std::nullopt}};
    EXPECT_EQ(without.to_string(), "unknown variable \"xyz\"; valid variables: tool, path");
}

}  // namespace
}  // namespace vl::gateway::policy
