// Evaluation of compiled approval conditions against one action.

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "core/json_dom.h"
#include "gateway/src/policy/expr.h"
#include "gateway/src/policy/json_path.h"
#include "gateway/src/policy/number_text.h"

namespace vl::gateway::policy {

namespace {

using core::GovernanceAction;

/// The paths an expression reads from the payloads, and which one each clause uses.
struct PayloadPlan {
    // Views into the CompiledExpression's own vectors, valid while the expression lives, which
    // covers one evaluate call.
    std::span<const JsonPathTokens> args_paths;
    std::span<const JsonPathTokens> result_paths;
    std::span<const std::uint32_t> slots;  ///< per clause, in group order
};

/// Per-evaluation state. The payload text is read at most once, and only when
/// a reached clause needs it: one scan answers every path of the expression;
/// when the scan is unsure, the text is parsed into a DOM once instead.
/// (An action carries one payload at most, so one state serves both forms.)
struct EvalState {
    // Holds references only: the action and the plan must outlive the state, and evaluate keeps
    // both on its stack.
    EvalState(const GovernanceAction& a, std::optional<GovernanceLevel> l, const PolicyContext* c, const PayloadPlan& p)
        : action(a), level(l), context(c), plan(p) {}

    const GovernanceAction& action;
    std::optional<GovernanceLevel> level;
    const PolicyContext* context;
    const PayloadPlan& plan;
    // Both built on first use: most expressions never read a payload.
    std::optional<JsonPathValues> scanned;  // set when the scan answered
    std::optional<nlohmann::json> dom;      // set when it did not; discarded when the text is not JSON

    /// The leaf that clause `index`'s path names in `text`.
    JsonLeaf payload_leaf(std::size_t index, const std::string& text, std::span<const JsonPathTokens> paths) {
        // The first call reads the payload. It tries one streaming scan over every path of this
        // payload form, and when the scan cannot answer it parses a DOM. Later calls reuse
        // whichever result was stored, so the text is read at most once per evaluation whatever
        // the number of payload clauses.
        const std::uint32_t slot = plan.slots[index];
        if (!scanned && !dom && !scanned.emplace().scan(text, paths)) {
            // Clearing the failed scan makes the checks below use the DOM, and the dom set next
            // stops this block from running again.
            scanned.reset();
            // A lookup never looks inside a value deeper than its path, so nothing deeper is built.
            std::size_t deepest = 0;
            for (const JsonPathTokens& path : paths) deepest = std::max(deepest, path.size());
            // The depth limit is the longest path: for args.user.id and args.mode the paths have 2
            // and 1 tokens, so nothing deeper than 2 levels is built.
            dom.emplace(core::parse_json_within_depth(text, deepest).value);
        }
        if (scanned) return scanned->leaf(slot);
        // A text that is not JSON gives a discarded DOM; every path clause then sees an empty
        // leaf, which json_value_clause treats as not holding.
        if (dom->is_discarded()) return {};
        return json_leaf(find_json_path(*dom, paths[slot]));
    }
};

// These are the six operators compare_ordered handles; == and != count as ordered here, so numbers
// and enums accept them.
bool is_ordered(CompareOp op) {
    return op == CompareOp::Eq || op == CompareOp::Ne || op == CompareOp::Gt || op == CompareOp::Ge ||
           op == CompareOp::Lt || op == CompareOp::Le;
}

template <class T>
bool compare_ordered(CompareOp op, const T& a, const T& b) {
    // Text and list operators fall to the default and never hold.
    switch (op) {
        case CompareOp::Eq: return a == b;
        case CompareOp::Ne: return a != b;
        case CompareOp::Gt: return a > b;
        case CompareOp::Ge: return a >= b;
        case CompareOp::Lt: return a < b;
        case CompareOp::Le: return a <= b;
        default: return false;
    }
}

bool list_has(const std::vector<std::string>& items, std::string_view value) {
    for (const auto& item : items) {
        if (item == value) return true;
    }
    return false;
}

/// The literal as a number: a number, a text that reads as one, or a duration in seconds.
std::optional<double> literal_number(const ExprLiteral& literal) {
    // A text literal that reads as a number counts: "42" gives 42. A duration gives its seconds,
    // so 1h gives 3600. Levels, tiers and lists give nullopt.
    if (const auto* d = std::get_if<double>(&literal)) return *d;
    if (const auto* s = std::get_if<std::string>(&literal)) return parse_float_text(*s);
    if (const auto* dur = std::get_if<DurationLiteral>(&literal)) return static_cast<double>(dur->secs);
    return std::nullopt;
}

/// Text operators shared by texts and JSON strings: ==, !=, contains, starts_with, in, not_in.
bool text_clause(std::string_view value, CompareOp op, const ExprLiteral& literal) {
    // ==, !=, contains and starts_with need a text literal, while in and not_in need a list; with
    // the wrong literal kind every operator is false, != and not_in included.
    const auto* text = std::get_if<std::string>(&literal);
    const auto* list = std::get_if<std::vector<std::string>>(&literal);
    switch (op) {
        case CompareOp::Eq: return text && value == *text;
        case CompareOp::Ne: return text && value != *text;
        case CompareOp::Contains: return text && value.find(*text) != std::string_view::npos;
        case CompareOp::StartsWith: return text && value.starts_with(*text);
        case CompareOp::In: return list && list_has(*list, value);
        case CompareOp::NotIn: return list && !list_has(*list, value);
        default: return false;
    }
}

bool action_field_equals(std::string_view field, const ExprLiteral& literal) {
    // A numeric literal compares numerically, so a field "8080" or "8080.0" equals 8080; a level,
    // tier, list or duration literal never equals anything.
    if (const auto* text = std::get_if<std::string>(&literal)) return field == *text;
    if (const auto* number = std::get_if<double>(&literal)) {
        const auto parsed = parse_float_text(field);
        return parsed && *parsed == *number;
    }
    return false;
}

/// tool, path, url, method, command: the empty text for other action kinds.
bool action_field_clause(std::string_view field, CompareOp op, const ExprLiteral& literal) {
    switch (op) {
        case CompareOp::Eq: return action_field_equals(field, literal);
        // != is the plain negation of ==, so it holds for any literal kind that == rejects, and
        // for the empty field of another action kind.
        case CompareOp::Ne: return !action_field_equals(field, literal);
        case CompareOp::Gt:
        case CompareOp::Ge:
        case CompareOp::Lt:
        case CompareOp::Le: {
            // Anything that cannot be compared as numbers holds: fail toward approval.
            const auto lhs = parse_float_text(field);
            if (!lhs) return true;
            const auto rhs = literal_number(literal);
            if (!rhs) return true;
            return compare_ordered(op, *lhs, *rhs);
        }
        // contains, starts_with, in and not_in go through the shared text rules.
        default: return text_clause(field, op, literal);
    }
}

bool number_clause(std::optional<double> value, CompareOp op, const ExprLiteral& literal) {
    // A value the context does not know, or a text operator, makes the clause false. With
    // zezuz.age at 3601, zezuz.age > 1h compares 3601 > 3600 and holds.
    if (!value || !is_ordered(op)) return false;
    const auto rhs = literal_number(literal);
    return rhs && compare_ordered(op, *value, *rhs);
}

bool flag_clause(std::optional<bool> flag, CompareOp op, const ExprLiteral& literal) {
    // The flag becomes 1 or 0, so its literal must read as a number (zezuz.is_root == 1 or ==
    // "1"); only == and != are accepted.
    if (!flag || (op != CompareOp::Eq && op != CompareOp::Ne)) return false;
    return number_clause(*flag ? 1.0 : 0.0, op, literal);
}

bool optional_text_clause(const std::optional<std::string>& value, CompareOp op, const ExprLiteral& literal) {
    return value && text_clause(*value, op, literal);
}

template <class Enum>
bool enum_clause(std::optional<Enum> value, CompareOp op, const ExprLiteral& literal) {
    const auto* rhs = std::get_if<Enum>(&literal);
    if (!value || rhs == nullptr) return false;
    // Compares the enumerators' integer values, so ordered operators follow those values; the
    // clause is false when the value is unknown or the literal is of another kind.
    return compare_ordered(op, static_cast<int>(*value), static_cast<int>(*rhs));
}

bool child_tool_clause(const std::vector<std::string>& tools, CompareOp op, const ExprLiteral& literal) {
    const auto* text = std::get_if<std::string>(&literal);
    if (text == nullptr) return false;
    switch (op) {
        // == means some child tool equals the text and != means none does, so with no child tools
        // == is false and != holds.
        case CompareOp::Eq: return list_has(tools, *text);
        case CompareOp::Ne: return !list_has(tools, *text);
        case CompareOp::Contains:
            for (const auto& t : tools) {
                if (t.find(*text) != std::string::npos) return true;
            }
            return false;
        case CompareOp::StartsWith:
            for (const auto& t : tools) {
                if (t.starts_with(*text)) return true;
            }
            return false;
        default: return false;
    }
}

/// Missing values and JSON true, false, null, objects and arrays never hold.
bool json_value_clause(const JsonLeaf& value, CompareOp op, const ExprLiteral& literal) {
    if (value.kind == JsonLeaf::Kind::Number) {
        // A JSON number matches only a numeric literal: the text literal "5" never equals JSON 5.
        const auto* rhs = std::get_if<double>(&literal);
        if (rhs == nullptr) return false;
        const double lhs = value.number;
        // The tolerance is absolute machine epsilon (about 2.2e-16), so beyond magnitudes near 1
        // this is in effect exact equality.
        const bool equal = std::fabs(lhs - *rhs) < std::numeric_limits<double>::epsilon();
        switch (op) {
            case CompareOp::Eq: return equal;
            case CompareOp::Ne: return !equal;
            case CompareOp::Gt:
            case CompareOp::Ge:
            case CompareOp::Lt:
            case CompareOp::Le: return compare_ordered(op, lhs, *rhs);
            default: return false;
        }
    }
    if (value.kind == JsonLeaf::Kind::String) {
        // JSON strings refuse >, >=, < and <=; == and != pass on to the text rules.
        if (is_ordered(op) && op != CompareOp::Eq && op != CompareOp::Ne) return false;
        return text_clause(value.text, op, literal);
    }
    return false;
}

/// `index`: the clause's flat position in the expression.
bool payload_clause(EvalState& state, std::size_t index, const Clause& clause) {
    const std::string* text = nullptr;
    std::span<const JsonPathTokens> paths;
    // args reads only a ToolCall's arguments and tool_result.<path> only a ToolResult's result;
    // for any other action text stays null and the clause is false.
    if (clause.variable.kind == ExprVariableKind::Args) {
        if (const auto* call = std::get_if<core::ToolCall>(&state.action)) text = &call->args_json;
        paths = state.plan.args_paths;
    } else if (const auto* result = std::get_if<core::ToolResult>(&state.action)) {
        text = &result->result_json;
        paths = state.plan.result_paths;
    }
    if (text == nullptr) return false;
    // index is the clause's flat position, which the plan maps to its path slot.
    return json_value_clause(state.payload_leaf(index, *text, paths), clause.op, clause.literal);
}

bool raw_result_clause(const GovernanceAction& action, CompareOp op, const ExprLiteral& literal) {
    const auto* result = std::get_if<core::ToolResult>(&action);
    const auto* text = std::get_if<std::string>(&literal);
    if (result == nullptr || text == nullptr) return false;
    // The bare variable matches against the raw JSON text, so contains "error" also matches a key
    // or part of a longer word; every other operator is false.
    if (op == CompareOp::Contains) return result->result_json.find(*text) != std::string::npos;
    if (op == CompareOp::StartsWith) return result->result_json.starts_with(*text);
    return false;
}

// The returned view points into the action. When the action kind does not carry the field it is
// empty, so == "x" is false and != "x" holds.
std::string_view action_text_field(const GovernanceAction& action, ExprVariableKind kind) {
    switch (kind) {
        case ExprVariableKind::Tool:
            if (const auto* a = std::get_if<core::ToolCall>(&action)) return a->tool_name;
            break;
        case ExprVariableKind::Path:
            if (const auto* a = std::get_if<core::FileOp>(&action)) return a->path;
            break;
        case ExprVariableKind::Url:
            if (const auto* a = std::get_if<core::NetworkCall>(&action)) return a->url;
            break;
        case ExprVariableKind::Method:
            if (const auto* a = std::get_if<core::NetworkCall>(&action)) return a->method;
            break;
        case ExprVariableKind::Command:
            if (const auto* a = std::get_if<core::ProcessExec>(&action)) return a->command;
            break;
        default: break;
    }
    return {};
}

// Returns null for non-messages, which makes the clause false. Any kind other than the two team
// ids maps to the channel id; it is called only for the three message variables.
const std::optional<std::string>* message_field(const GovernanceAction& action, ExprVariableKind kind) {
    const auto* message = std::get_if<core::Message>(&action);
    if (message == nullptr) return nullptr;
    if (kind == ExprVariableKind::SourceTeamId) return &message->source_team_id;
    if (kind == ExprVariableKind::TargetTeamId) return &message->target_team_id;
    return &message->target_channel_id;
}

template <class T>
std::optional<double> as_double(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

bool context_clause(const PolicyContext& ctx, const Clause& clause) {
    const CompareOp op = clause.op;
    const ExprLiteral& lit = clause.literal;
    switch (clause.variable.kind) {
        case ExprVariableKind::ZezuzDepth: return number_clause(as_double(ctx.zezuz_depth()), op, lit);
        case ExprVariableKind::TeamActiveAgents:
        // team.parallel_agents is answered by the same active-agent count.
        case ExprVariableKind::TeamParallelAgents: return number_clause(as_double(ctx.team_active_agents()), op, lit);
        case ExprVariableKind::TeamBudgetRemaining: return number_clause(ctx.team_budget_remaining(), op, lit);
        case ExprVariableKind::ZezuzAge: return number_clause(as_double(ctx.zezuz_age_secs()), op, lit);
        case ExprVariableKind::ZezuzChildrenCount: return number_clause(as_double(ctx.zezuz_children_count()), op, lit);
        case ExprVariableKind::ZezuzIsRoot: {
            const auto depth = ctx.zezuz_depth();
            // Root means a known depth of 0 and leaf a known child count of 0; when the context
            // cannot answer, the flag is unknown and the clause is false.
            return flag_clause(depth ? std::optional<bool>(*depth == 0) : std::nullopt, op, lit);
        }
        case ExprVariableKind::ZezuzIsLeaf: {
            const auto children = ctx.zezuz_children_count();
            return flag_clause(children ? std::optional<bool>(*children == 0) : std::nullopt, op, lit);
        }
        case ExprVariableKind::ZezuzRiskTier: return enum_clause(ctx.zezuz_risk_tier(), op, lit);
        case ExprVariableKind::ParentRiskTier: return enum_clause(ctx.parent_risk_tier(), op, lit);
        case ExprVariableKind::ChildRiskTier: return enum_clause(ctx.child_risk_tier(), op, lit);
        case ExprVariableKind::ChildTool: return child_tool_clause(ctx.child_tools(), op, lit);
        case ExprVariableKind::ZezuzParentZezuzId: return optional_text_clause(ctx.zezuz_parent_id(), op, lit);
        case ExprVariableKind::ZezuzTeamId: return optional_text_clause(ctx.zezuz_team_id(), op, lit);
        default: return false;
    }
}

// Clauses on the action itself need no context. The default covers the context variables, which
// are false when no context is given.
bool clause_holds(EvalState& state, std::size_t index, const Clause& clause) {
    const ExprVariableKind kind = clause.variable.kind;
    switch (kind) {
        case ExprVariableKind::Tool:
        case ExprVariableKind::Path:
        case ExprVariableKind::Url:
        case ExprVariableKind::Method:
        case ExprVariableKind::Command:
            return action_field_clause(action_text_field(state.action, kind), clause.op, clause.literal);
        case ExprVariableKind::GovernanceLevel: return enum_clause(state.level, clause.op, clause.literal);
        case ExprVariableKind::SourceTeamId:
        case ExprVariableKind::TargetTeamId:
        case ExprVariableKind::TargetChannelId: {
            const auto* field = message_field(state.action, kind);
            return field != nullptr && optional_text_clause(*field, clause.op, clause.literal);
        }
        case ExprVariableKind::Args:
        case ExprVariableKind::ToolResultPath: return payload_clause(state, index, clause);
        case ExprVariableKind::ToolResult: return raw_result_clause(state.action, clause.op, clause.literal);
        default: return state.context != nullptr && context_clause(*state.context, clause);
    }
}

}  // namespace

bool CompiledExpression::evaluate(const GovernanceAction& action, std::optional<GovernanceLevel> level,
                                  const PolicyContext* context) const {
    // An unreadable text asks for approval whatever the action.
    if (unreadable_) return true;
    const PayloadPlan plan{args_paths_, result_paths_, path_slots_};
    EvalState state(action, level, context, plan);
    // group_start advances by group size in the same order plan_payload_paths used, so group_start
    // + i finds each clause's slot.
    std::size_t group_start = 0;
    for (const auto& group : groups_) {
        // A group starts as holding, so an empty group holds and makes the whole expression true.
        bool holds = true;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (!clause_holds(state, group_start + i, group[i])) {
                holds = false;
                break;
            }
        }
        // The first group that holds ends evaluation; later groups and their context calls never
        // run.
        if (holds) return true;
        group_start += group.size();
    }
    return false;
}

}  // namespace vl::gateway::policy
