#pragma once
// List prices of LLM calls, per 1,000 tokens, in exact decimal US dollars.

#include <cstdint>
#include <unordered_map>

#include "core/llm.h"
#include "platform/decimal.h"

namespace vl::gateway::budget {

using platform::Decimal;

/// One price pair, USD per 1,000 tokens.
struct PricingEntry {
    Decimal input_per_1k;   ///< 1,000 input (prompt) tokens
    Decimal output_per_1k;  ///< 1,000 output (completion) tokens

    /// Exact cost of one call with these prices.
    Decimal cost(std::uint64_t input_tokens, std::uint64_t output_tokens) const;
};

struct ProviderModelHash {
    std::size_t operator()(const core::ProviderModel& key) const noexcept {
        return (static_cast<std::size_t>(key.first) << 8) | static_cast<std::size_t>(key.second);
    }
};

/// Read-only after construction; both cost operations may be called from any thread.
class PricingTable {
public:
    /// The built-in list prices of the known models, and the fallback for unknown model names
    /// (the prices of the dearest model).
    static PricingTable default_table();

    /// Cost of one call of a known model; exactly zero when the pair has no entry (the fallback
    /// is deliberately not applied here).
    Decimal cost_usd(core::Provider provider, core::Model model, std::uint64_t input_tokens,
                     std::uint64_t output_tokens) const;

    /// Cost of one call whose model name maps to no known model, at the fallback prices.
    Decimal fallback_cost_usd(std::uint64_t input_tokens, std::uint64_t output_tokens) const;

    std::unordered_map<core::ProviderModel, PricingEntry, ProviderModelHash> entries;
    PricingEntry fallback;
};

}  // namespace vl::gateway::budget
