/*
 * Names and classifies LLM models. Switch-based lookups give each provider and model its variant
 * name, and provider_of maps a model to its provider. infer_model_from_name lower-cases a
 * free-form name and scans a fixed, ordered rule table for the first substring hit.
 */
#include "core/llm.h"

#include <array>
#include <string>

#include "platform/ascii.h"

namespace vl::core {
namespace {

struct InferenceRule {
    // A rule holds up to three spellings of its model, and rules with fewer pad with empty
    // strings. The scan skips those, because an empty needle would be found in every text.
    std::array<std::string_view, 3> needles;  // empty entries are unused
    ProviderModel result;
};

// Order matters: the first rule with a matching needle decides, so "gpt-4o" is tested before
// "gpt-4", and every GPT test before the Anthropic and Cohere names.
constexpr std::array<InferenceRule, 8> kRules{{
    {{"gpt-4o", "gpt4o", ""}, {Provider::OpenAi, Model::Gpt4o}},
    {{"gpt-3.5", "gpt35", "gpt-35"}, {Provider::OpenAi, Model::Gpt35}},
    {{"gpt-4", "gpt4", ""}, {Provider::OpenAi, Model::Gpt4}},
    {{"opus", "", ""}, {Provider::Anthropic, Model::Opus}},
    {{"sonnet", "", ""}, {Provider::Anthropic, Model::Sonnet}},
    {{"haiku", "", ""}, {Provider::Anthropic, Model::Haiku}},
    {{"command-r-plus", "command-r+", ""}, {Provider::Cohere, Model::CommandRPlus}},
    {{"command-r", "", ""}, {Provider::Cohere, Model::CommandR}},
}};

}  // namespace

std::string_view to_string(Provider provider) {
    switch (provider) {
        case Provider::OpenAi: return "OpenAi";
        case Provider::Anthropic: return "Anthropic";
        case Provider::Cohere: return "Cohere";
    }
    // Reached only for a value outside the listed enumerators, since the switch returns for each
    // named one.
    return "Unknown";
}

std::string_view to_string(Model model) {
    switch (model) {
        case Model::Gpt4o: return "Gpt4o";
        case Model::Gpt4: return "Gpt4";
        case Model::Gpt35: return "Gpt35";
        case Model::Opus: return "Opus";
        case Model::Sonnet: return "Sonnet";
        case Model::Haiku: return "Haiku";
        case Model::CommandRPlus: return "CommandRPlus";
        case Model::CommandR: return "CommandR";
    }
    return "Unknown";
}

Provider provider_of(Model model) {
    switch (model) {
        case Model::Gpt4o:
        case Model::Gpt4:
        case Model::Gpt35: return Provider::OpenAi;
        case Model::Opus:
        case Model::Sonnet:
        case Model::Haiku: return Provider::Anthropic;
        case Model::CommandRPlus:
        case Model::CommandR: return Provider::Cohere;
    }
    // A fallback for values outside the enumerators, since every named model returns inside the
    // switch.
    return Provider::OpenAi;
}

std::optional<ProviderModel> infer_model_from_name(std::string_view name) {
    const std::string lower = platform::ascii_lower(name);
    for (const auto& rule : kRules) {
        for (std::string_view needle : rule.needles) {
            // The first hit wins across rules and needles alike: "Command-R+" lowers to
            // "command-r+", which matches the plus rule before the plain command-r rule is tried.
            if (!needle.empty() && lower.find(needle) != std::string::npos) return rule.result;
        }
    }
    return std::nullopt;
}

}  // namespace vl::core
