// Tokenizer of the approval condition language, and the variable table.

#include "gateway/src/policy/duration.h"
#include "gateway/src/policy/expr.h"
#include "gateway/src/policy/expr_words.h"
#include "gateway/src/policy/number_text.h"
#include "gateway/src/policy/unicode_text.h"

namespace vl::gateway::policy {

namespace {

// Each name's index is its ExprVariableKind value: named_variable casts the index to the kind, and
// variable_text in the scan indexes back by kind, so reordering this table changes which kind a
// word produces.
constexpr std::array<std::string_view, kNamedVariableCount> kNamedVariables{
    "tool",
    "path",
    "url",
    "method",
    "command",
    "governance_level",
    "zezuz.depth",
    "zezuz.risk_tier",
    "team.active_agents",
    "team.budget_remaining",
    "child.tool",
    "child.risk_tier",
    "parent.risk_tier",
    "source.team_id",
    "target.team_id",
    "target.channel_id",
    "zezuz.age",
    "team.parallel_agents",
    "zezuz.parent_zezuz_id",
    "zezuz.team_id",
    "zezuz.children_count",
    "zezuz.is_root",
    "zezuz.is_leaf",
};

// A word equal to just a prefix, such as "args.", is no variable: both classify_word and
// is_known_variable_word require at least one character after it.
constexpr std::string_view kArgsPrefix = "args.";
constexpr std::string_view kToolResultPrefix = "tool_result.";

/// "~1" → "/", then "~0" → "~", as a JSON pointer reference token.
std::string unescape_pointer_token(std::string_view token) {
    // Two passes in this order, "~1" first and then "~0", so "~01" gives "~1" and not "/". The
    // reverse order would turn "~01" into "~1" and then into "/".
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
            out.push_back('/');
            ++i;
        } else {
            out.push_back(token[i]);
        }
    }
    std::string result;
    result.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
            result.push_back('~');
            ++i;
        } else {
            result.push_back(out[i]);
        }
    }
    return result;
}

// Builds both forms of one payload path. For "a.b~1c" the pointer is "/a/b~1c" and the tokens are
// ["a", "b/c"]. The pointer keeps the escapes; the tokens are unescaped.
ExprVariable payload_variable(ExprVariableKind kind, std::string_view path) {
    ExprVariable var;
    var.kind = kind;
    var.pointer.reserve(path.size() + 1);
    var.pointer.push_back('/');
    for (char c : path) var.pointer.push_back(c == '.' ? '/' : c);
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        // On the last segment dot is npos, so the length npos - start overshoots and substr clamps
        // it to the rest of the path. "a..b" yields an empty middle token.
        var.pointer_tokens.push_back(unescape_pointer_token(path.substr(start, dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return var;
}

// Walks text_ once through the byte offset pos_. Each reader starts at its opening character and
// leaves pos_ just past what it consumed.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    // Any piece that fails to read, or any character that starts no token (a stray comma or a
    // parenthesis, say), makes the whole result nullopt. No partial token list is ever returned.
    std::optional<std::vector<Token>> run() {
        std::vector<Token> tokens;
        while (pos_ < text_.size()) {
            const DecodedChar c = decode_utf8(text_, pos_);
            if (is_unicode_whitespace(c.cp)) {
                pos_ += c.length;
                continue;
            }
            std::optional<Token> token;
            if (c.cp == '"') {
                auto text = read_text_literal();
                if (!text) return std::nullopt;
                token = Token{ExprLiteral{std::move(*text)}};
            } else if (c.cp == '[') {
                token = read_list();
            } else if (c.cp == '=' || c.cp == '!' || c.cp == '<' || c.cp == '>') {
                token = read_operator(static_cast<char>(c.cp));
            } else if (is_word_char(c.cp)) {
                token = classify_word(read_word());
            }
            if (!token) return std::nullopt;
            tokens.push_back(std::move(*token));
        }
        return tokens;
    }

private:
    /// At an opening quote; consumes through the closing quote.
    std::optional<std::string> read_text_literal() {
        ++pos_;
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                if (pos_ + 1 >= text_.size()) return std::nullopt;
                const char next = text_[pos_ + 1];
                if (next == '"' || next == '\\') {
                    out.push_back(next);
                } else {
                    out.push_back(c);
                    out.push_back(next);
                }
                pos_ += 2;
                continue;
            }
            out.push_back(c);
            ++pos_;
        }
        return std::nullopt;
    }

    // Inside a list, commas count as separators just like white space.
    void skip_whitespace(bool commas_too) {
        while (pos_ < text_.size()) {
            const DecodedChar c = decode_utf8(text_, pos_);
            if (!is_unicode_whitespace(c.cp) && !(commas_too && c.cp == ',')) return;
            pos_ += c.length;
        }
    }

    // Items must be quoted texts. Commas are skipped only after an item, so "[,\"a\"]" fails,
    // while "[\"a\" \"b\",,]" and "[]" are accepted.
    std::optional<Token> read_list() {
        ++pos_;
        skip_whitespace(false);
        std::vector<std::string> items;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ']') {
                ++pos_;
                return Token{ExprLiteral{std::move(items)}};
            }
            if (c != '"') return std::nullopt;
            auto item = read_text_literal();
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
            skip_whitespace(true);
        }
        return std::nullopt;
    }

    // '=' and '!' need a following '=' or give nullopt. '<' and '>' take it optionally. The
    // default branch stands for '>' because run calls this only with those four characters.
    std::optional<Token> read_operator(char first) {
        ++pos_;
        const bool eq_follows = pos_ < text_.size() && text_[pos_] == '=';
        if (eq_follows) ++pos_;
        switch (first) {
            case '=': return eq_follows ? std::optional<Token>(CompareOp::Eq) : std::nullopt;
            case '!': return eq_follows ? std::optional<Token>(CompareOp::Ne) : std::nullopt;
            case '<': return Token{eq_follows ? CompareOp::Le : CompareOp::Lt};
            default: return Token{eq_follows ? CompareOp::Ge : CompareOp::Gt};
        }
    }

    // run calls this only when pos_ is at a word character, so the word is never empty.
    std::string_view read_word() {
        const std::size_t start = pos_;
        pos_ = word_end(text_, pos_);
        return text_.substr(start, pos_ - start);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<ExprVariableKind> named_variable(std::string_view word) {
    for (std::size_t i = 0; i < kNamedVariables.size(); ++i) {
        if (kNamedVariables[i] == word) return static_cast<ExprVariableKind>(i);
    }
    return std::nullopt;
}

}  // namespace

const std::array<std::string_view, kNamedVariableCount>& named_variables() { return kNamedVariables; }

// True only for the Zezuz, Team, Child and Parent kinds. It is false for the tool, path, url,
// method, command, governance level, message ids, args and tool results.
bool is_context_variable(ExprVariableKind kind) {
    switch (kind) {
        case ExprVariableKind::ZezuzDepth:
        case ExprVariableKind::ZezuzRiskTier:
        case ExprVariableKind::TeamActiveAgents:
        case ExprVariableKind::TeamBudgetRemaining:
        case ExprVariableKind::ChildTool:
        case ExprVariableKind::ChildRiskTier:
        case ExprVariableKind::ParentRiskTier:
        case ExprVariableKind::ZezuzAge:
        case ExprVariableKind::TeamParallelAgents:
        case ExprVariableKind::ZezuzParentZezuzId:
        case ExprVariableKind::ZezuzTeamId:
        case ExprVariableKind::ZezuzChildrenCount:
        case ExprVariableKind::ZezuzIsRoot:
        case ExprVariableKind::ZezuzIsLeaf: return true;
        default: return false;
    }
}

// Order matters. Keywords, levels and tiers are tried before variables, and numbers before
// durations, so "30" becomes a number and only a word that fails as a number, such as "30m", falls
// to duration_word. A word matching nothing, such as "L5" or "args.", gives nullopt.
std::optional<Token> classify_word(std::string_view word) {
    if (word == "AND") return Token{AndToken{}};
    if (word == "OR") return Token{OrToken{}};
    if (word == "contains") return Token{CompareOp::Contains};
    if (word == "starts_with") return Token{CompareOp::StartsWith};
    if (word == "in") return Token{CompareOp::In};
    if (word == "not_in") return Token{CompareOp::NotIn};
    if (auto level = level_word(word)) return Token{ExprLiteral{*level}};
    if (auto tier = tier_word(word)) return Token{ExprLiteral{*tier}};
    if (auto kind = named_variable(word)) return Token{ExprVariable{*kind, {}, {}}};
    if (word == "tool_result") return Token{ExprVariable{ExprVariableKind::ToolResult, {}, {}}};
    if (word.starts_with(kArgsPrefix)) {
        if (word.size() == kArgsPrefix.size()) return std::nullopt;
        return Token{payload_variable(ExprVariableKind::Args, word.substr(kArgsPrefix.size()))};
    }
    if (word.starts_with(kToolResultPrefix)) {
        if (word.size() == kToolResultPrefix.size()) return std::nullopt;
        return Token{payload_variable(ExprVariableKind::ToolResultPath, word.substr(kToolResultPrefix.size()))};
    }
    if (auto number = parse_float_text(word)) return Token{ExprLiteral{*number}};
    if (auto duration = duration_word(word)) return Token{ExprLiteral{*duration}};
    return std::nullopt;
}

// The leading-digit check keeps words like "m" from ever reading as durations. Only the
// ParsedDuration alternative of parse_duration's result is accepted; any other alternative gives
// nullopt.
std::optional<DurationLiteral> duration_word(std::string_view word) {
    if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
    const auto duration = parse_duration(word);
    if (const auto* d = std::get_if<ParsedDuration>(&duration)) return DurationLiteral{d->secs};
    return std::nullopt;
}

// Mirrors the variable branches of classify_word without building a token. The two must accept the
// same words, or the scans and the tokenizer disagree on what is a variable.
bool is_known_variable_word(std::string_view word) {
    if (word == "tool_result") return true;
    if (word.starts_with(kArgsPrefix) && word.size() > kArgsPrefix.size()) return true;
    if (word.starts_with(kToolResultPrefix) && word.size() > kToolResultPrefix.size()) return true;
    return named_variable(word).has_value();
}

// A fresh Tokenizer is built per call, so no state is carried between texts.
std::optional<std::vector<Token>> tokenize(std::string_view text) { return Tokenizer(text).run(); }

}  // namespace vl::gateway::policy
