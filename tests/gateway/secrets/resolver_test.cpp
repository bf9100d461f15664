// Placeholder resolution over JSON arguments.

#include "gateway/src/secrets/resolver.h"

#include <gtest/gtest.h>

namespace vl::gateway::secrets {
namespace {

using nlohmann::json;

InMemorySecretsStore store_with(std::initializer_list<std::pair<std::string, std::string>> secrets) {
    InMemorySecretsStore store;
    for (const auto& [name, value] : secrets) EXPECT_TRUE(store.register_secret({name, value}));
    return store;
}

struct ResolveCase {
    const char* name;
    std::string input;
    std::string output;  // empty when an error is expected
    std::vector<std::string> names;
    std::optional<ResolveError> error = std::nullopt;
};

class ResolvePlaceholdersTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePlaceholdersTest, ResolvesOrNamesTheUnknownPlaceholder) {
    const auto& c = GetParam();
    auto store = store_with({{"TOKEN", "t0k"}, {"A1_B", "ab"}, {"NESTED", "${TOKEN}"}, {"EMPTY", ""}});
    const json input = json::parse(c.input);
    const json before = input;
    auto result = resolve_placeholders(input, store);
    EXPECT_EQ(input, before) << "the input is not changed";
    if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *c.error);
        return;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->value, json::parse(c.output));
    EXPECT_EQ(result->secret_names, c.names);
}

ResolveError unknown(std::string name) { return {ResolveError::Kind::UnknownPlaceholder, std::move(name)}; }

INSTANTIATE_TEST_SUITE_P(
    Values, ResolvePlaceholdersTest,
    ::testing::Values(
        ResolveCase{"no_placeholders", R"({"a":[1,2.5,true,null,"x"]})", R"({"a":[1,2.5,true,null,"x"]})", {}},
        ResolveCase{"whole_string", R"("${TOKEN}")", R"("t0k")", {"TOKEN"}},
        ResolveCase{"same_twice", R"("${TOKEN}:${TOKEN}")", R"("t0k:t0k")", {"TOKEN", "TOKEN"}},
        ResolveCase{"digits_and_underscore", R"("x${A1_B}y")", R"("xaby")", {"A1_B"}},
        ResolveCase{"empty_value", R"("[${EMPTY}]")", R"("[]")", {"EMPTY"}},
        ResolveCase{"value_not_expanded", R"("${NESTED}")", R"("${TOKEN}")", {"NESTED"}},
        ResolveCase{"lookalikes_untouched",
                    R"(["${token}", "$TOKEN", "${1A}", "${}", "${TOKEN", "$ {TOKEN}", "${TO-KEN}"])",
                    R"(["${token}", "$TOKEN", "${1A}", "${}", "${TOKEN", "$ {TOKEN}", "${TO-KEN}"])",
                    {}},
        ResolveCase{"dollar_before_placeholder", R"("$${TOKEN}")", R"("$t0k")", {"TOKEN"}},
        ResolveCase{"broken_then_good", R"("${A${TOKEN}}")", R"("${At0k}")", {"TOKEN"}},
        ResolveCase{"keys_never_resolved", R"({"${TOKEN}":"${TOKEN}"})", R"({"${TOKEN}":"t0k"})", {"TOKEN"}},
        ResolveCase{"walk_order",
                    R"({"b":"${A1_B}","a":["${TOKEN}",{"z":"${EMPTY}"}]})",
                    R"({"b":"ab","a":["t0k",{"z":""}]})",
                    {"TOKEN", "EMPTY", "A1_B"}},
        ResolveCase{"unknown", R"({"x":"${MISSING}"})", "", {}, unknown("MISSING")},
        ResolveCase{"first_unknown_in_key_order", R"({"b":"${X}","a":"${Y}"})", "", {}, unknown("Y")},
        ResolveCase{"known_then_unknown_in_one_string", R"("${TOKEN}${NOPE}")", "", {}, unknown("NOPE")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolvePlaceholdersTest, EmptyStoreRefusesAnyPlaceholder) {
    InMemorySecretsStore store;
    auto result = resolve_placeholders(json::parse(R"(["a", "${ANY}"])"), store);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Unknown placeholder: ${ANY}");
}

TEST(ResolvePlaceholdersTest, ResolvesThroughATenantView) {
    InMemorySecretsStore inner;
    TenantScopedStore mine(*tenant_scope("org", "team"), inner);
    TenantScopedStore theirs(*tenant_scope("org", "other"), inner);
    ASSERT_TRUE(theirs.register_secret({"DB_PASSWORD", "theirs"}));
    auto refused = resolve_placeholders(json("${DB_PASSWORD}"), mine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "DB_PASSWORD");
    ASSERT_TRUE(mine.register_secret({"DB_PASSWORD", "mine"}));
    EXPECT_EQ(resolve_placeholders(json("${DB_PASSWORD}"), mine)->value, json("mine"));
}

TEST(ResolvePlaceholdersTest, DeepNestingIsRefusedNotWalked) {
    InMemorySecretsStore store;
    const std::string deep = std::string(kMaxResolveDepth + 1, '[') + std::string(kMaxResolveDepth + 1, ']');
    auto result = resolve_placeholders(json::parse(deep), store);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ResolveError::Kind::TooDeep);
    const std::string fits = std::string(kMaxResolveDepth, '[') + std::string(kMaxResolveDepth, ']');
    EXPECT_TRUE(resolve_placeholders(json::parse(fits), store));
}

}  // namespace
}  // namespace vl::gateway::secrets
