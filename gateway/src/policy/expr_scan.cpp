// The validator's two scans over approval condition text: governance-level
// words and unknown variables (with a "did you mean" suggestion).

#include <array>

#include "gateway/src/policy/expr.h"
#include "gateway/src/policy/expr_words.h"
#include "gateway/src/policy/number_text.h"
#include "gateway/src/policy/unicode_text.h"
#include "platform/levenshtein.h"

namespace vl::gateway::policy {

namespace {

constexpr std::array<std::string_view, 16> kKeywords{
    "AND", "OR", "true", "false", "contains", "starts_with", "in",   "not_in",
    "L0",  "L1", "L2",   "L3",    "Low",      "Medium",      "High", "Critical",
};

constexpr std::size_t kMaxSuggestionDistance = 2;

bool is_keyword(std::string_view word) {
    for (auto k : kKeywords) {
        if (k == word) return true;
    }
    return false;
}

bool is_level_run_char(char32_t cp) { return cp == '_' || is_unicode_alnum(cp); }

/// The word with every non-ASCII character replaced by one byte that no
/// variable name contains, so a byte-wise edit distance against the (ASCII)
/// names counts characters.
std::string one_byte_per_char(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size();) {
        const DecodedChar c = decode_utf8(word, i);
        out.push_back(c.cp < 0x80 ? static_cast<char>(c.cp) : '\x80');
        i += c.length;
    }
    return out;
}

std::optional<std::string> suggest(std::string_view word) {
    const std::string chars = one_byte_per_char(word);
    std::optional<std::string_view> best;
    std::size_t best_distance = kMaxSuggestionDistance + 1;
    for (std::string_view name : named_variables()) {
        const std::size_t gap = chars.size() > name.size() ? chars.size() - name.size() : name.size() - chars.size();
        if (gap > kMaxSuggestionDistance) continue;  // the distance is at least the length gap
        const std::size_t d = platform::levenshtein(chars, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    if (!best) return std::nullopt;
    return std::string(*best);
}

}  // namespace

std::optional<std::string> validate_governance_levels(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != 'L') {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        bool all_digits = true;
        while (end < text.size()) {
            const DecodedChar c = decode_utf8(text, end);
            if (!is_level_run_char(c.cp)) break;
            if (c.cp < '0' || c.cp > '9') all_digits = false;
            end += c.length;
        }
        const std::string_view run = text.substr(i, end - i);
        if (run.size() > 1 && all_digits && !level_word(run)) {
            return "unknown governance level: " + std::string(run) + "; valid values: L0, L1, L2, L3";
        }
        i = end;
    }
    return std::nullopt;
}

std::optional<PolicyParseError> find_unknown_variable(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const DecodedChar c = decode_utf8(text, i);
        if (c.cp == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            i = i < text.size() ? i + 1 : text.size();
            continue;
        }
        if (c.cp == '[') {
            const std::size_t close = text.find(']', i);
            i = close == std::string_view::npos ? text.size() : close + 1;
            continue;
        }
        if (!is_word_char(c.cp)) {
            i += c.length;  // white space, operators and any other character
            continue;
        }
        const std::size_t end = word_end(text, i);
        const std::string_view word = text.substr(i, end - i);
        i = end;
        if (is_keyword(word) || parse_float_text(word) || is_known_variable_word(word)) continue;
        UnknownVariable err;
        err.name = std::string(word);
        for (auto name : named_variables()) err.valid.emplace_back(name);
        err.suggestion = suggest(word);
        return PolicyParseError{std::move(err)};
    }
    return std::nullopt;
}

}  // namespace vl::gateway::policy
