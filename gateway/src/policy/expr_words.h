#pragma once
// Word-level helpers shared by the tokenizer and the validator scans of the
// approval condition language (internal to the policy library).

#include <optional>
#include <string_view>

#include "gateway/src/policy/context.h"
#include "gateway/src/policy/expr.h"

namespace vl::gateway::policy {

/// A word character: a Unicode letter or digit, '-', '.' or '_'.
bool is_word_char(char32_t cp);
/// Byte index just past the word that starts at `at`.
std::size_t word_end(std::string_view text, std::size_t at);

std::optional<GovernanceLevel> level_word(std::string_view word);
std::optional<RiskTier> tier_word(std::string_view word);

/// A duration literal ("30m", "1h", "7d", "1h30m"): a word that begins with an
/// ASCII digit and reads as a duration, in whole seconds (fractions dropped).
std::optional<DurationLiteral> duration_word(std::string_view word);

/// The token of one word, or nullopt when the word is not part of the language.
std::optional<Token> classify_word(std::string_view word);
/// `args.<path>`, `tool_result.<path>`, `tool_result` or one of the named variables.
bool is_known_variable_word(std::string_view word);

}  // namespace vl::gateway::policy
