/*
 * Checks the default pricing table against exact decimal costs for each provider and model,
 * comparing decimals so that no rounding can hide a difference. Input and output tokens are priced
 * separately and summed: 1000 GPT-4o input tokens cost 0.005, and 1000 of each cost 0.02. cost_usd
 * charges nothing for a provider and model pair the table lacks, while fallback_cost_usd charges
 * the dearest prices, which are Opus's.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "gateway/src/budget/pricing.h"
#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using core::Model;
using core::Provider;
using testing::dec;

struct CostCase {
    const char* name;
    Provider provider;
    Model model;
    std::uint64_t input;
    std::uint64_t output;
    const char* expected;
};

class PricingCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(PricingCost, IsExact) {
    const auto& c = GetParam();
    const PricingTable table = PricingTable::default_table();
    // On failure, the computed cost is printed as its decimal text.
    EXPECT_EQ(table.cost_usd(c.provider, c.model, c.input, c.output), dec(c.expected))
        << table.cost_usd(c.provider, c.model, c.input, c.output).to_string();
}

// Both counts at this maximum cost 18446744073709551615 times 0.00009 (Opus input plus output per
// token), which is 1660206966633859.64535, and the decimal holds that exactly.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Table, PricingCost,
    ::testing::Values(CostCase{"gpt4o_input_only", Provider::OpenAi, Model::Gpt4o, 1000, 0, "0.005"},
                      CostCase{"gpt4o_both", Provider::OpenAi, Model::Gpt4o, 1000, 1000, "0.02"},
                      CostCase{"gpt4", Provider::OpenAi, Model::Gpt4, 2000, 500, "0.09"},
                      CostCase{"gpt35", Provider::OpenAi, Model::Gpt35, 1, 1, "0.000002"},
                      CostCase{"opus_odd_count", Provider::Anthropic, Model::Opus, 1234, 0, "0.01851"},
                      CostCase{"sonnet", Provider::Anthropic, Model::Sonnet, 1000, 1000, "0.018"},
                      CostCase{"haiku_both", Provider::Anthropic, Model::Haiku, 1000, 1000, "0.0015"},
                      CostCase{"command_r_plus", Provider::Cohere, Model::CommandRPlus, 3000, 0, "0.009"},
                      CostCase{"command_r", Provider::Cohere, Model::CommandR, 0, 2000, "0.003"},
                      CostCase{"zero_tokens", Provider::Anthropic, Model::Opus, 0, 0, "0"},
                      CostCase{"pair_without_entry_is_free", Provider::Cohere, Model::Opus, 1000, 1000, "0"},
                      CostCase{"largest_counts_do_not_overflow", Provider::Anthropic, Model::Opus, kMax, kMax,
                               "1660206966633859.64535"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PricingTable, EveryEntryCostsZeroForNoTokens) {
    const PricingTable table = PricingTable::default_table();
    // The default table has 8 entries, so adding a model changes this count.
    ASSERT_EQ(table.entries.size(), 8u);
    for (const auto& [key, entry] : table.entries) {
        EXPECT_TRUE(table.cost_usd(key.first, key.second, 0, 0).is_zero());
    }
    EXPECT_TRUE(table.fallback_cost_usd(0, 0).is_zero());
}

TEST(PricingTable, FallbackUsesTheDearestPrices) {
    const PricingTable table = PricingTable::default_table();
    EXPECT_EQ(table.fallback_cost_usd(1000, 0), dec("0.015"));
    // The fallback input price equals Opus's: 1000 input tokens cost 0.015 either way, while 1000
    // output tokens cost 0.075.
    EXPECT_EQ(table.fallback_cost_usd(1000, 0), table.cost_usd(Provider::Anthropic, Model::Opus, 1000, 0));
    EXPECT_EQ(table.fallback_cost_usd(0, 1000), dec("0.075"));
}

}  // namespace
}  // namespace vl::gateway::budget
