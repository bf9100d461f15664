// The validator's two scans over approval condition text: governance-level
// words and unknown variables (with a "did you mean" suggestion).

#include <algorithm>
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

namespace {

/// Calls f(word) for every word outside quoted texts and lists, in text order, until f returns true.
template <class F>
void for_each_word(std::string_view text, F f) {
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
        if (f(text.substr(i, end - i))) return;
        i = end;
    }
}

}  // namespace

std::optional<PolicyParseError> find_unknown_variable(std::string_view text) {
    std::optional<PolicyParseError> found;
    for_each_word(text, [&](std::string_view word) {
        if (is_keyword(word) || parse_float_text(word) || duration_word(word) || is_known_variable_word(word)) {
            return false;
        }
        UnknownVariable err;
        err.name = std::string(word);
        for (auto name : named_variables()) err.valid.emplace_back(name);
        err.suggestion = suggest(word);
        found = PolicyParseError{std::move(err)};
        return true;
    });
    return found;
}

std::optional<std::string> find_misplaced_duration(std::string_view text) {
    // A clause is variable, operator, literal: a duration's variable is the last one before it. A duration
    // before any variable leaves the expression unparsed, which always asks for approval.
    std::string_view variable;
    std::optional<std::string> found;
    for_each_word(text, [&](std::string_view word) {
        if (is_known_variable_word(word)) {
            variable = word;
        } else if (!variable.empty() && variable != "zezuz.age" && duration_word(word)) {
            found = "duration '" + std::string(word) + "' compared with '" + std::string(variable) +
                    "': a duration compares only with zezuz.age, the agent's age in seconds";
            return true;
        }
        return false;
    });
    return found;
}

namespace {

/// The variable as a condition writes it.
std::string variable_text(const ExprVariable& variable) {
    if (variable.kind == ExprVariableKind::ToolResult) return "tool_result";
    if (variable.kind == ExprVariableKind::ToolResultPath) {
        // The pointer is the path with its dots written as slashes (a word holds no slash).
        std::string path = variable.pointer.substr(1);
        std::replace(path.begin(), path.end(), '/', '.');
        return "tool_result." + path;
    }
    return std::string(named_variables()[static_cast<std::size_t>(variable.kind)]);
}

}  // namespace

std::optional<std::string> find_variable_never_set(const CompiledExpression& expression, std::string_view entry) {
    if (expression.unreadable()) return std::nullopt;
    const bool messages = entry == kMessageToolEntry;
    const std::string judged =
        messages ? ", and a tools entry judges tool calls and messages" : ", and a tools entry judges tool calls";
    for (const auto& group : expression.groups()) {
        for (const Clause& clause : group) {
            std::string why;
            switch (clause.variable.kind) {
                case ExprVariableKind::Path: why = "it is a file operation's path" + judged; break;
                case ExprVariableKind::Url: why = "it is a network call's URL" + judged; break;
                case ExprVariableKind::Method: why = "it is a network call's method" + judged; break;
                case ExprVariableKind::Command: why = "it is a process's command line" + judged; break;
                case ExprVariableKind::ToolResult:
                case ExprVariableKind::ToolResultPath: why = "it is a tool's result" + judged; break;
                case ExprVariableKind::SourceTeamId:
                case ExprVariableKind::TargetTeamId:
                case ExprVariableKind::TargetChannelId:
                    if (messages) continue;
                    why = "it belongs to a message, and only the tools entry named 'message' judges messages";
                    break;
                default: continue;  // the tool, its arguments, the governance level and the agent's facts
            }
            return "'" + variable_text(clause.variable) + "' is never set for a tool call" +
                   (messages ? " or a message: " : ": ") + why + "; read the call's arguments as args.<name>";
        }
    }
    return std::nullopt;
}

}  // namespace vl::gateway::policy
