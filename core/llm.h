#pragma once
// LLM providers and models, and the inference of a model from its name.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vl::core {

enum class Provider : std::uint8_t { OpenAi = 0, Anthropic = 1, Cohere = 2 };

enum class Model : std::uint8_t {
    Gpt4o = 0,
    Gpt4 = 1,
    Gpt35 = 2,
    Opus = 3,
    Sonnet = 4,
    Haiku = 5,
    CommandRPlus = 6,
    CommandR = 7,
};

/// (provider, model): the key of the pricing table.
using ProviderModel = std::pair<Provider, Model>;

/// Variant names ("OpenAi", "Gpt35", ...).
std::string_view to_string(Provider provider);
std::string_view to_string(Model model);

/// The provider a model belongs to.
Provider provider_of(Model model);

/// Infers the provider and model from a model name by case-insensitive (ASCII) substring tests,
/// the GPT tests first ("gpt-4o-mini" → Gpt4o, "gpt-3.5-turbo" → Gpt35, "gpt-4-turbo" → Gpt4),
/// then opus, sonnet, haiku, command-r-plus/command-r+, command-r. nullopt when none matches.
std::optional<ProviderModel> infer_model_from_name(std::string_view name);

}  // namespace vl::core
