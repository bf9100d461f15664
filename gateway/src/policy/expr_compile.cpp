// Parsing of approval conditions into OR-joined groups of AND-joined clauses.

#include <algorithm>

#include "gateway/src/policy/expr.h"

namespace vl::gateway::policy {

namespace {

// Looks at tokens only, so a text that tokenizes but then fails to parse can still count as
// referencing the context.
bool any_context_variable(const std::vector<Token>& tokens) {
    for (const Token& t : tokens) {
        if (const auto* var = std::get_if<ExprVariable>(&t); var && is_context_variable(var->kind)) return true;
    }
    return false;
}

/// The groups, or nullopt when the token list is empty or breaks the
/// `variable operator literal (AND|OR ...)` pattern.
std::optional<std::vector<std::vector<Clause>>> parse(std::vector<Token>& tokens) {
    // An empty token list makes compile leave the expression unreadable, so an empty condition
    // always asks for approval.
    if (tokens.empty()) return std::nullopt;
    std::vector<std::vector<Clause>> groups(1);
    std::size_t i = 0;
    while (true) {
        // Each clause needs three tokens starting at i; with the five tokens of "a == 1 AND b", i
        // reaches 4 and 4 + 2 >= 5, so the truncated clause makes the whole text unparseable.
        if (i + 2 >= tokens.size()) return std::nullopt;
        auto* var = std::get_if<ExprVariable>(&tokens[i]);
        const auto* op = std::get_if<CompareOp>(&tokens[i + 1]);
        auto* literal = std::get_if<ExprLiteral>(&tokens[i + 2]);
        if (var == nullptr || op == nullptr || literal == nullptr) return std::nullopt;
        // Moves the variable and literal out of the token list, which is why tokens is taken by
        // non-const reference; the list is not read again.
        groups.back().push_back(Clause{std::move(*var), *op, std::move(*literal)});
        if (i + 3 >= tokens.size()) break;
        const Token& joiner = tokens[i + 3];
        // OR opens a new group and AND keeps filling the current one, so "a AND b OR c" becomes
        // {[a, b], [c]} and AND binds tighter.
        if (std::holds_alternative<OrToken>(joiner)) {
            groups.emplace_back();
        } else if (!std::holds_alternative<AndToken>(joiner)) {
            return std::nullopt;
        }
        i += 4;
        if (i >= tokens.size()) break;
    }
    return groups;
}

/// The index of `tokens` in `paths`, appended when new.
std::uint32_t path_slot(std::vector<std::vector<std::string>>& paths, const std::vector<std::string>& tokens) {
    // A linear search over the unescaped tokens, so two clauses reading args.user.id share one
    // slot and one lookup.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == tokens) return static_cast<std::uint32_t>(i);
    }
    paths.push_back(tokens);
    return static_cast<std::uint32_t>(paths.size() - 1);
}

}  // namespace

// Gives every clause, in group order, one entry in path_slots_, so a clause's flat position
// (group_start + i in evaluate) indexes its slot. Clauses that read no payload get 0 as a
// placeholder, because the entries must stay aligned.
void CompiledExpression::plan_payload_paths() {
    const auto reads_payload = [](const Clause& c) {
        return c.variable.kind == ExprVariableKind::Args || c.variable.kind == ExprVariableKind::ToolResultPath;
    };
    bool any = false;
    for (const auto& group : groups_) any = any || std::any_of(group.begin(), group.end(), reads_payload);
    // path_slots_ then stays empty, and that is consistent, because only payload clauses ever
    // index it.
    if (!any) return;  // no clause will ask for a slot
    for (const auto& group : groups_) {
        for (const Clause& clause : group) {
            std::uint32_t slot = 0;
            if (clause.variable.kind == ExprVariableKind::Args) {
                slot = path_slot(args_paths_, clause.variable.pointer_tokens);
            } else if (clause.variable.kind == ExprVariableKind::ToolResultPath) {
                slot = path_slot(result_paths_, clause.variable.pointer_tokens);
            }
            path_slots_.push_back(slot);
        }
    }
}

CompiledExpression CompiledExpression::compile(std::string_view text) {
    // A default-built expression has unreadable_ true, so each early return below yields an
    // expression that always holds.
    CompiledExpression out;
    auto tokens = tokenize(text);
    if (!tokens) return out;
    // Set before parsing, so references_context() answers for any text that tokenizes, as its
    // header says.
    out.references_context_ = any_context_variable(*tokens);
    auto groups = parse(*tokens);
    if (!groups) return out;
    out.groups_ = std::move(*groups);
    out.unreadable_ = false;
    // Runs only after groups_ is filled, because the plan walks the parsed clauses.
    out.plan_payload_paths();
    return out;
}

bool evaluate_condition(std::string_view text, const core::GovernanceAction& action,
                        std::optional<GovernanceLevel> level, const PolicyContext* context) {
    // Tokenizes and parses on every call; a CompiledExpression kept by its caller avoids that
    // repeated cost.
    return CompiledExpression::compile(text).evaluate(action, level, context);
}

bool expr_references_context(std::string_view text) {
    const auto tokens = tokenize(text);
    // Only tokenizes; whether the text parses does not matter here.
    return tokens && any_context_variable(*tokens);
}

}  // namespace vl::gateway::policy
