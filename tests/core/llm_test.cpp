/*
 * Tests infer_model_from_name, which maps a free-form model name to a provider and model through
 * substring tests that ignore letter case and are tried in a fixed order. It also pins the integer
 * value, provider and printed name of each Model enumerator and of the Provider enumerators.
 */
#include "core/llm.h"

#include <gtest/gtest.h>

namespace vl::core {
namespace {

// Order decides overlapping names: "GPT-4o-mini" must match the 4o test before the plain gpt-4
// one, and "opus-but-gpt-4" gives Gpt4 because the gpt tests run before opus. Both
// "command-r-plus" and "Command-R+" must be caught before "command-r". Names that match no test,
// such as "gpt-5", "llama-3-70b" or empty text, give nullopt.
TEST(InferModel, FirstMatchingSubstringTestDecides) {
    const struct {
        const char* name;
        std::optional<ProviderModel> expected;
    } cases[] = {
        {"GPT-4o-mini", ProviderModel{Provider::OpenAi, Model::Gpt4o}},
        {"gpt4o", ProviderModel{Provider::OpenAi, Model::Gpt4o}},
        {"gpt-4-turbo", ProviderModel{Provider::OpenAi, Model::Gpt4}},
        {"GPT4", ProviderModel{Provider::OpenAi, Model::Gpt4}},
        {"gpt-3.5-turbo", ProviderModel{Provider::OpenAi, Model::Gpt35}},
        {"azure-gpt-35-turbo", ProviderModel{Provider::OpenAi, Model::Gpt35}},
        {"gpt35", ProviderModel{Provider::OpenAi, Model::Gpt35}},
        {"opus-but-gpt-4", ProviderModel{Provider::OpenAi, Model::Gpt4}},
        {"claude-3-opus-20240229", ProviderModel{Provider::Anthropic, Model::Opus}},
        {"Claude-3.5-Sonnet", ProviderModel{Provider::Anthropic, Model::Sonnet}},
        {"claude-3-haiku", ProviderModel{Provider::Anthropic, Model::Haiku}},
        {"command-r-plus", ProviderModel{Provider::Cohere, Model::CommandRPlus}},
        {"Command-R+", ProviderModel{Provider::Cohere, Model::CommandRPlus}},
        {"command-r", ProviderModel{Provider::Cohere, Model::CommandR}},
        {"llama-3-70b", std::nullopt},
        {"", std::nullopt},
        {"gpt-5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(infer_model_from_name(c.name), c.expected) << c.name;
    }
}

// Model values 0 to 7 and Provider values 0 to 2 are fixed here, so reordering or inserting
// enumerators fails this test. Three models map to each of the first two providers and two to the
// third.
TEST(InferModel, EnumerationValuesAndProviders) {
    const struct {
        Model model;
        int value;
        Provider provider;
        const char* name;
    } cases[] = {
        {Model::Gpt4o, 0, Provider::OpenAi, "Gpt4o"},
        {Model::Gpt4, 1, Provider::OpenAi, "Gpt4"},
        {Model::Gpt35, 2, Provider::OpenAi, "Gpt35"},
        {Model::Opus, 3, Provider::Anthropic, "Opus"},
        {Model::Sonnet, 4, Provider::Anthropic, "Sonnet"},
        {Model::Haiku, 5, Provider::Anthropic, "Haiku"},
        {Model::CommandRPlus, 6, Provider::Cohere, "CommandRPlus"},
        {Model::CommandR, 7, Provider::Cohere, "CommandR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.model), c.value);
        EXPECT_EQ(provider_of(c.model), c.provider);
        EXPECT_EQ(to_string(c.model), c.name);
    }
    // Provider values are checked on their own, outside the Model table, along with the printed
    // name of one provider.
    EXPECT_EQ(static_cast<int>(Provider::OpenAi), 0);
    EXPECT_EQ(static_cast<int>(Provider::Anthropic), 1);
    EXPECT_EQ(static_cast<int>(Provider::Cohere), 2);
    EXPECT_EQ(to_string(Provider::Anthropic), "Anthropic");
}

}  // namespace
}  // namespace vl::core
