/*
 * Builds the built-in price table from decimal text and prices a call as input tokens plus output
 * tokens at per-1,000-token rates. On overflow a cost saturates at the largest mantissa rather
 * than failing. Lookup is by (provider, model). An absent pair costs zero, and the fallback prices
 * are charged only through their own method.
 */
#include "gateway/src/budget/pricing.h"

#include <cstdlib>
#include <string_view>

namespace vl::gateway::budget {

namespace {

Decimal price(std::string_view text) {
    auto value = Decimal::parse(text);
    if (!value) std::abort();  // the built-in table is constant text
    return *value;
}

PricingEntry entry(std::string_view input, std::string_view output) { return {price(input), price(output)}; }

Decimal tokens(std::uint64_t count) {
    // A u64 always fits the 96-bit mantissa.
    return *Decimal::from_parts(count, 0, false);
}

/// price × count ÷ 1000. The largest product (0.075 × 2^64) is far inside the mantissa range, so
/// for the built-in prices the arithmetic is exact; dearer custom prices saturate rather than wrap.
Decimal per_1k(const Decimal& price_per_1k, std::uint64_t count) {
    // Built once on first use; C++ makes that initialisation thread-safe.
    static const Decimal kThousand = Decimal::from_int(1000);
    // For Gpt4o input, 0.005 × 2000 = 10.000, and ÷ 1000 gives 0.010.
    auto product = price_per_1k.checked_mul(tokens(count));
    if (!product) return *Decimal::from_parts(Decimal::kMaxMantissa, 0, false);
    return *product->checked_div(kThousand);
}

}  // namespace

Decimal PricingEntry::cost(std::uint64_t input_tokens, std::uint64_t output_tokens) const {
    const Decimal input = per_1k(input_per_1k, input_tokens);
    const Decimal output = per_1k(output_per_1k, output_tokens);
    // Each part may already be saturated, so the sum can overflow too and then saturates the same
    // way. For Sonnet, 1000 input and 2000 output tokens give 0.003 + 0.030 = 0.033.
    auto sum = input.checked_add(output);
    return sum ? *sum : *Decimal::from_parts(Decimal::kMaxMantissa, 0, false);
}

PricingTable PricingTable::default_table() {
    using core::Model;
    using core::Provider;
    PricingTable table;
    table.entries = {
        {{Provider::OpenAi, Model::Gpt4o}, entry("0.005", "0.015")},
        {{Provider::OpenAi, Model::Gpt4}, entry("0.03", "0.06")},
        {{Provider::OpenAi, Model::Gpt35}, entry("0.0005", "0.0015")},
        {{Provider::Anthropic, Model::Opus}, entry("0.015", "0.075")},
        {{Provider::Anthropic, Model::Sonnet}, entry("0.003", "0.015")},
        {{Provider::Anthropic, Model::Haiku}, entry("0.00025", "0.00125")},
        {{Provider::Cohere, Model::CommandRPlus}, entry("0.003", "0.015")},
        {{Provider::Cohere, Model::CommandR}, entry("0.0005", "0.0015")},
    };
    // The fallback uses the same prices as the Opus entry.
    table.fallback = entry("0.015", "0.075");
    return table;
}

Decimal PricingTable::cost_usd(core::Provider provider, core::Model model, std::uint64_t input_tokens,
                               std::uint64_t output_tokens) const {
    auto it = entries.find({provider, model});
    if (it == entries.end()) return Decimal::zero();
    return it->second.cost(input_tokens, output_tokens);
}

Decimal PricingTable::fallback_cost_usd(std::uint64_t input_tokens, std::uint64_t output_tokens) const {
    return fallback.cost(input_tokens, output_tokens);
}

}  // namespace vl::gateway::budget
