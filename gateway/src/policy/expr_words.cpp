/*
 * Character and word tests shared by the condition tokenizer and validator scans. Words are runs
 * of decoded UTF-8 characters, and level and tier words match exact, case-sensitive spellings
 * only.
 */
#include "gateway/src/policy/expr_words.h"

#include "gateway/src/policy/unicode_text.h"

namespace vl::gateway::policy {

bool is_word_char(char32_t cp) { return cp == '-' || cp == '.' || cp == '_' || is_unicode_alnum(cp); }

// Returns at unchanged when no word starts there. It advances by each decoded character's length,
// so the result lies on a character boundary.
std::size_t word_end(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const DecodedChar c = decode_utf8(text, at);
        if (!is_word_char(c.cp)) break;
        at += c.length;
    }
    return at;
}

std::optional<GovernanceLevel> level_word(std::string_view word) {
    if (word == "L0") return GovernanceLevel::L0;
    if (word == "L1") return GovernanceLevel::L1;
    if (word == "L2") return GovernanceLevel::L2;
    if (word == "L3") return GovernanceLevel::L3;
    return std::nullopt;
}

std::optional<RiskTier> tier_word(std::string_view word) {
    if (word == "Low") return RiskTier::Low;
    if (word == "Medium") return RiskTier::Medium;
    if (word == "High") return RiskTier::High;
    if (word == "Critical") return RiskTier::Critical;
    return std::nullopt;
}

}  // namespace vl::gateway::policy
