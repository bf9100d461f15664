/*
 * Feeds small YAML texts straight to the validator to pin down how they become documents. The
 * tests cover which values count as absent, which scalar forms and types each field takes, how the
 * bare and apiVersion/kind/spec envelope forms differ, where errors point, and which YAML
 * structures are refused. One test reads the raw body directly to see unknown keys before
 * validation.
 */
#include <gtest/gtest.h>

#include "gateway/src/policy/raw.h"
#include "policy_test_util.h"

namespace vl::gateway::policy {
namespace {

using testing::doc_of;
using testing::document_error;
using testing::errors_of;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// An empty or ~ value leaves the section absent, while {} makes it present with its defaults.
TEST(Reader, NullSectionIsAbsentAndEmptyMappingIsPresent) {
    EXPECT_FALSE(doc_of("budget:\n").budget.has_value());
    EXPECT_FALSE(doc_of("budget: ~\n").budget.has_value());
    EXPECT_TRUE(doc_of("budget: {}\n").budget.has_value());
}

// Text with no content, even just comments or blank lines, still yields a document: global scope,
// a 300 second approval timeout and no sections.
TEST(Reader, EmptyTextIsAGlobalDocumentWithDefaults) {
    for (std::string_view text : {"", "# only a comment\n", "\n\n"}) {
        const PolicyDocument doc = doc_of(text);
        EXPECT_EQ(doc.scope, PolicyScope::global());
        EXPECT_EQ(doc.approval_timeout_secs, 300u);
        EXPECT_TRUE(doc.tools.empty());
        EXPECT_FALSE(doc.network || doc.schedule || doc.budget || doc.data || doc.capabilities || doc.approval);
    }
}

// A tool entry that omits allow, whether null or a mapping, is denied. A numeric key such as 123
// becomes the string "123", and True counts as a boolean.
TEST(Reader, ToolEntriesDenyUnlessAllowed) {
    const PolicyDocument a = doc_of("tools: {read_file: }\n");
    ASSERT_EQ(a.tools.count("read_file"), 1u);
    EXPECT_FALSE(a.tools.at("read_file").allow);
    const PolicyDocument b = doc_of("tools: {read_file: {limit_per_hour: 10}}\n");
    EXPECT_FALSE(b.tools.at("read_file").allow);
    EXPECT_EQ(b.tools.at("read_file").limit_per_hour, 10u);
    EXPECT_TRUE(doc_of("tools: {read_file: {allow: true}}\n").tools.at("read_file").allow);
    EXPECT_TRUE(doc_of("tools: {123: {allow: True}}\n").tools.at("123").allow);
}

// In the bare form an explicit ~ entry is a reader error, while under spec the same entry is
// accepted and denied.
TEST(Reader, ExplicitNullToolEntryDependsOnForm) {
    EXPECT_TRUE(has(document_error("tools:\n  read_file: ~\n"), "expected struct RawToolPolicy"));
    const PolicyDocument doc = doc_of("apiVersion: v1\nkind: Policy\nspec:\n  tools:\n    read_file: ~\n");
    ASSERT_EQ(doc.tools.count("read_file"), 1u);
    EXPECT_FALSE(doc.tools.at("read_file").allow);
}

struct ScalarCase {
    std::string yaml;
    std::optional<std::uint32_t> timeout;  // nullopt: reader error
};

// The timeout is a u32. Plus-signed, 0x, 0o and 0b forms are read as numbers, 4294967295 is the
// largest accepted value and one more overflows. Quoted text, decimals, negatives, a leading-zero
// 010, sequences and a quoted binary form are all refused.
TEST(Reader, UnsignedForms) {
    const ScalarCase cases[] = {
        {"approval_timeout_secs: 30", 30},
        {"approval_timeout_secs: +30", 30},
        {"approval_timeout_secs: 0x1E", 30},
        {"approval_timeout_secs: 0o36", 30},
        {"approval_timeout_secs: 0b11110", 30},
        {"approval_timeout_secs: 4294967295", 4294967295u},
        {"approval_timeout_secs: 4294967296", std::nullopt},
        {"approval_timeout_secs: \"30\"", std::nullopt},
        {"approval_timeout_secs: 30.0", std::nullopt},
        {"approval_timeout_secs: -1", std::nullopt},
        {"approval_timeout_secs: 010", std::nullopt},
        {"approval_timeout_secs: [30]", std::nullopt},
        {"approval_timeout_secs: '0b11110'", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.timeout) {
            EXPECT_EQ(doc_of(c.yaml).approval_timeout_secs, *c.timeout) << c.yaml;
        } else {
            EXPECT_TRUE(has(document_error(c.yaml), "approval_timeout_secs"))
                << c.yaml << " → " << document_error(c.yaml);
        }
    }
    EXPECT_TRUE(has(document_error("approval_timeout_secs: 4294967296"), "invalid value"));
    EXPECT_TRUE(has(document_error("approval_timeout_secs: \"30\""), "invalid type: string \"30\", expected u32"));
}

// An integer is accepted where a float is expected, so 10 becomes 10.0. But yes and 1 are not
// booleans, and a quoted number is not a float.
TEST(Reader, ScalarKindsAreChecked) {
    EXPECT_EQ(doc_of("budget: {daily_limit_usd: 10}").budget->daily_limit_usd, 10.0);
    EXPECT_EQ(doc_of("budget: {daily_limit_usd: 1e3}").budget->daily_limit_usd, 1000.0);
    EXPECT_TRUE(has(document_error("budget: {daily_limit_usd: \"10\"}"), "expected f64"));
    EXPECT_TRUE(has(document_error("tools: {x: {allow: yes}}"), "expected a boolean"));
    EXPECT_TRUE(has(document_error("tools: {x: {allow: 1}}"), "expected a boolean"));
    EXPECT_TRUE(has(document_error("network: {allowlist: example.com}"), "expected a sequence"));
    EXPECT_TRUE(has(document_error("network: [a]"), "expected struct RawNetworkPolicy"));
    EXPECT_TRUE(has(document_error("tools: [a]"), "expected a map"));
    EXPECT_TRUE(has(document_error("version: [1]"), "expected a string"));
    EXPECT_TRUE(has(document_error("- a\n- b\n"), "expected struct RawPolicyDocument"));
    EXPECT_TRUE(has(document_error("budget:\n  [a]: 1\n"), "mapping keys must be scalars"));
}

TEST(Reader, ErrorsCarryPathAndPosition) {
    auto result = PolicyValidator::from_yaml("version: \"1\"\nbudget:\n  daily_limit_usd: \"10\"\n");
    const auto& errors = std::get<std::vector<ValidationError>>(result);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].path, "(document)");
    EXPECT_TRUE(errors[0].message.starts_with("YAML parse error: budget.daily_limit_usd: invalid type"))
        << errors[0].message;
    EXPECT_TRUE(has(errors[0].message, "line 3")) << errors[0].message;
    EXPECT_EQ(errors[0].line, 3u);
}

// The bare form turns a numeric version into its text, so 1.0 stays 1.0. Under spec, both version
// and tool keys must already be strings, unlike the 123 key accepted in the bare form.
TEST(Reader, VersionTextDependsOnForm) {
    EXPECT_EQ(doc_of("version: 2").version, "2");
    EXPECT_EQ(doc_of("version: 1.0").version, "1.0");
    EXPECT_EQ(doc_of("spec:\n  version: \"2\"\n").version, "2");
    EXPECT_TRUE(has(document_error("spec:\n  version: 2\n"), "expected a string"));
    EXPECT_TRUE(has(document_error("spec:\n  tools: {123: {allow: true}}\n"), "expected a string"));
}

// The envelope's apiVersion and kind take any value, and unknown keys in metadata or at the top
// level are skipped.
TEST(Reader, EnvelopeForms) {
    const PolicyDocument doc = doc_of(
        "apiVersion: example/beta\nkind: Anything\nmetadata:\n  name: base\n  owner: ignored\n"
        "extra: skipped\nspec:\n  scope: team:a\n  approval_timeout_secs: 60\n");
    EXPECT_EQ(doc.scope, PolicyScope::team("a"));
    EXPECT_EQ(doc.approval_timeout_secs, 60u);
    ASSERT_TRUE(doc.metadata.has_value());
    EXPECT_EQ(doc.metadata->name, "base");

    // A spec of the wrong kind is final: not retried as a bare document.
    EXPECT_TRUE(has(document_error("spec: [1, 2]\n"), "expected struct RawPolicyDocument"));
    // An unreadable envelope falls back to the bare reading, where its keys are unknown.
    const auto errors = errors_of("metadata: 5\nspec:\n  version: \"1\"\n");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].first, "metadata");
    EXPECT_EQ(errors[1].first, "spec");
}

// A scope splits at its first colon, so tool:mcp:search has the id mcp:search. Matching is
// case-sensitive, and column 8 is where Global starts, after the seven characters "scope: ".
TEST(Reader, ScopeIsParsed) {
    EXPECT_EQ(doc_of("scope: tool:mcp:search").scope, PolicyScope::tool("mcp:search"));
    EXPECT_EQ(doc_of("scope: global").scope, PolicyScope::global());
    EXPECT_EQ(document_error("scope: Global"),
              "YAML parse error: scope: invalid policy scope \"Global\": expected `global` or `<kind>:<id>` at line 1, "
              "column 8");
    EXPECT_TRUE(has(document_error("scope: \"team:\""),
                    "invalid policy scope \"team:\": identifier after ':' must not be empty"));
}

// Reads the raw body without validation. An unknown key keeps its 1-based line and column, and a
// << merge key is not merged but kept as an unknown key holding its mapping.
TEST(Reader, UnknownKeysAreCollectedWithTheirLocation) {
    auto parsed = raw::read_body("network:\n  allowlist: [a]\n  <<: {x: 1}\nfoo: 1\n");
    ASSERT_TRUE(std::holds_alternative<raw::RawPolicyDocument>(parsed));
    const auto& doc = std::get<raw::RawPolicyDocument>(parsed);
    ASSERT_EQ(doc.unknown_keys.count("foo"), 1u);
    EXPECT_EQ(doc.unknown_keys.at("foo").where.line, 4);
    EXPECT_EQ(doc.unknown_keys.at("foo").where.column, 1);
    ASSERT_TRUE(doc.network.has_value());
    ASSERT_EQ(doc.network->unknown_keys.count("<<"), 1u);
    EXPECT_TRUE(doc.network->unknown_keys.at("<<").value.as_mapping() != nullptr);
}

// Duplicate keys, a second document, an unclosed flow mapping and a NUL inside a quoted scalar are
// all refused. The explicit length of 14 keeps the NUL, which a plain literal would stop at.
TEST(Reader, RefusedYamlStructures) {
    EXPECT_TRUE(has(document_error("budget:\n  daily_limit_usd: 1\n  daily_limit_usd: 2\n"), "daily_limit_usd"));
    EXPECT_TRUE(has(document_error("a: 1\n---\nb: 2\n"), "more than one document"));
    EXPECT_TRUE(has(document_error("tools: {a: {allow: true}\n"), "YAML parse error"));
    EXPECT_TRUE(has(document_error(std::string("version: \"a\0b\"", 14)), "YAML parse error"));
}

// An alias to a list yields that list's entries. The chain built below has ten levels, each
// listing the previous one nine times, so full expansion would give 9^10, about 3.5 billion
// strings, and must be refused.
TEST(Reader, AliasesAreFollowedButExpansionIsBounded) {
    const PolicyDocument doc =
        doc_of("network:\n  allowlist: &hosts [a.example, b.example]\ndata:\n  sensitive_patterns: *hosts\n");
    ASSERT_TRUE(doc.data.has_value());
    EXPECT_EQ(doc.data->sensitive_patterns.size(), 2u);

    std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
    char prev = 'a';
    for (char name = 'b'; name <= 'j'; ++name, ++prev) {
        laughs += std::string(1, name) + ": &" + name + " [";
        for (int i = 0; i < 9; ++i) laughs += std::string(i ? "," : "") + "*" + prev;
        laughs += "]\n";
    }
    const std::string error = document_error(laughs);
    EXPECT_TRUE(has(error, "alias expansion")) << error;
}

}  // namespace
}  // namespace vl::gateway::policy
