#pragma once
// The `requires_approval_if` condition language: clauses of the form
// `<variable> <operator> <literal>`, joined by AND (binding tighter) and OR.
// There are no parentheses, no negation and no boolean literals.
//
// The language fails toward approval: an expression that cannot be tokenized
// or parsed evaluates to true. Expressions are compiled once, when their
// document loads (`CompiledExpression`); evaluation never reads the text again
// and gives the same answer as tokenizing and parsing on every call.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/action.h"
#include "gateway/src/policy/context.h"
#include "gateway/src/policy/error.h"

namespace vl::gateway::policy {

/// The 23 named variables in listing order, then the three payload forms.
enum class ExprVariableKind : std::uint8_t {
    Tool,
    Path,
    Url,
    Method,
    Command,
    GovernanceLevel,
    ZezuzDepth,
    ZezuzRiskTier,
    TeamActiveAgents,
    TeamBudgetRemaining,
    ChildTool,
    ChildRiskTier,
    ParentRiskTier,
    SourceTeamId,
    TargetTeamId,
    TargetChannelId,
    ZezuzAge,
    TeamParallelAgents,
    ZezuzParentZezuzId,
    ZezuzTeamId,
    ZezuzChildrenCount,
    ZezuzIsRoot,
    ZezuzIsLeaf,
    Args,            ///< `args.<path>`: a value inside a ToolCall's args_json
    ToolResultPath,  ///< `tool_result.<path>`: a value inside a ToolResult's result_json
    ToolResult,      ///< bare `tool_result`: the whole result_json text
};

inline constexpr std::size_t kNamedVariableCount = 23;

/// The named variables in the order they are shown to users ("valid variables").
const std::array<std::string_view, kNamedVariableCount>& named_variables();

/// True for the 14 variables answered by the PolicyContext.
bool is_context_variable(ExprVariableKind kind);

struct ExprVariable {
    ExprVariableKind kind = ExprVariableKind::Tool;
    /// For the two path forms: the JSON pointer ("/user/id" for `args.user.id`).
    std::string pointer;
    /// The pointer's reference tokens, "~1" and "~0" already unescaped.
    std::vector<std::string> pointer_tokens;
    bool operator==(const ExprVariable&) const = default;
};

enum class CompareOp : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, Contains, StartsWith, In, NotIn };

/// A duration literal ("5s", "30m", "1h", "7d", "1h30m"), in whole seconds
/// (fractions dropped: "1500ms" is 1). It compares with `zezuz.age`, the
/// agent's age in whole seconds: `zezuz.age > 1h` holds from 3601 s. No other
/// variable holds a time, and the validator refuses a duration beside any of
/// them (`find_misplaced_duration`).
struct DurationLiteral {
    std::uint64_t secs = 0;
    bool operator==(const DurationLiteral&) const = default;
};

/// text, number, level, tier, list of texts, duration.
using ExprLiteral =
    std::variant<std::string, double, GovernanceLevel, RiskTier, std::vector<std::string>, DurationLiteral>;

struct AndToken {
    bool operator==(const AndToken&) const = default;
};
struct OrToken {
    bool operator==(const OrToken&) const = default;
};
using Token = std::variant<ExprVariable, CompareOp, ExprLiteral, AndToken, OrToken>;

/// The tokens of an expression, or nullopt when it does not tokenize.
std::optional<std::vector<Token>> tokenize(std::string_view text);

struct Clause {
    ExprVariable variable;
    CompareOp op = CompareOp::Eq;
    ExprLiteral literal;
};

/// An expression tokenized and parsed once. Cheap to copy is not a goal: hold
/// it inside the document that owns the text.
class CompiledExpression {
public:
    /// Never fails: an unreadable text compiles to an expression that always
    /// holds (`unreadable()` is then true).
    static CompiledExpression compile(std::string_view text);

    /// True means approval is required. Clauses are evaluated lazily: a group
    /// stops at its first false clause, the expression at its first true group,
    /// so context operations run only for the clauses reached. A null context
    /// makes every clause on a context variable false.
    bool evaluate(const core::GovernanceAction& action, std::optional<GovernanceLevel> level,
                  const PolicyContext* context) const;

    /// True when the text tokenizes and names a context variable.
    bool references_context() const { return references_context_; }
    /// True when the text failed to tokenize or parse (always holds).
    bool unreadable() const { return unreadable_; }
    /// OR-joined groups of AND-joined clauses; an empty group holds.
    const std::vector<std::vector<Clause>>& groups() const { return groups_; }

private:
    void plan_payload_paths();

    std::vector<std::vector<Clause>> groups_;
    bool unreadable_ = true;
    bool references_context_ = false;
    /// The distinct paths the clauses read from each payload, so that one pass
    /// over the payload text answers all of them.
    std::vector<std::vector<std::string>> args_paths_;
    std::vector<std::vector<std::string>> result_paths_;
    /// For each clause, in group order: its index in its payload's path list
    /// (empty when no clause reads a payload).
    std::vector<std::uint32_t> path_slots_;
};

/// Tokenizes, parses and evaluates `text` in one go (same answer as compiling).
bool evaluate_condition(std::string_view text, const core::GovernanceAction& action,
                        std::optional<GovernanceLevel> level, const PolicyContext* context);

/// True when the expression tokenizes and one of its variables is a context variable.
bool expr_references_context(std::string_view text);

/// The validator's level scan: "unknown governance level: L4; valid values: L0, L1, L2, L3"
/// for the first run `L<digits>` that is not L0-L3, else nullopt. Quoted text is scanned too.
std::optional<std::string> validate_governance_levels(std::string_view text);

/// The validator's variable scan: the first word that is neither a keyword, a
/// number, a duration nor a variable, as an UnknownVariable error with the
/// closest known name (edit distance at most 2) as suggestion.
std::optional<PolicyParseError> find_unknown_variable(std::string_view text);

/// The validator's duration check: the first duration literal compared with a
/// variable other than `zezuz.age` (it would compare seconds with a count, an
/// amount, a flag or a text), as "duration '1h' compared with 'zezuz.depth': a
/// duration compares only with zezuz.age, the agent's age in seconds".
std::optional<std::string> find_misplaced_duration(std::string_view text);

/// The name of the `tools:` entry that judges messages; every other entry judges only tool calls.
inline constexpr std::string_view kMessageToolEntry = "message";

/// The validator's check of the condition of the `tools:` entry named `entry`: the first clause on a variable that
/// the actions the entry judges never carry, as "'command' is never set for a tool call: it is a process's command
/// line, and a tools entry judges tool calls; read the call's arguments as args.<name>". A tools entry judges tool
/// calls (the entry named kMessageToolEntry messages too), never a file operation, a network call, a process or a
/// tool's result: a clause on `path`, `url`, `method`, `command` or `tool_result` reads an empty text, as one on a
/// message's `source.team_id`, `target.team_id` or `target.channel_id` does outside the message entry. Such a
/// clause never holds (with `!=`, always), whatever its author meant by it. An unreadable expression is not
/// checked: it always asks for approval, as it always has.
std::optional<std::string> find_variable_never_set(const CompiledExpression& expression, std::string_view entry);

}  // namespace vl::gateway::policy
