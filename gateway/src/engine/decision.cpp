/*
 * Converts the engine's internal decision into the result handed out, and folds a cascade of
 * policy documents into one decision. merge_decisions walks the documents in the order given and
 * returns at the first rule that denies. Otherwise it keeps the approval set by the last document
 * whose approval condition holds; with no such document it allows.
 */
#include "gateway/src/engine/decision.h"

#include "gateway/src/engine/rules.h"

namespace vl::gateway::engine::decision {

// Non-deny variants get a reference to a function-local static empty string, which never dangles;
// a Deny reason stays valid only as long as this PolicyResult.
const std::string& PolicyResult::deny_reason() const {
    static const std::string empty;
    if (const auto* d = std::get_if<Deny>(&value)) return d->reason;
    return empty;
}

PolicyResult into_policy_result(PolicyDecision decision) {
    // The decision is taken by value, so the reason can be moved out rather than copied.
    if (auto* d = std::get_if<PolicyDecision::Deny>(&decision.value)) return PolicyResult::deny(std::move(d->reason));
    if (auto* a = std::get_if<PolicyDecision::RequiresApproval>(&decision.value)) {
        return PolicyResult::requires_approval(a->timeout_secs);
    }
    return PolicyResult::allow();
}

std::string tool_approval_reason(std::string_view tool_name) {
    std::string out = "approval required for tool '";
    out.append(tool_name);
    out.push_back('\'');
    return out;
}

PolicyDecision merge_decisions(std::span<const policy::PolicyDocument* const> documents, const ZezuzContext& context,
                               const core::GovernanceAction& action, const policy::PolicyContext* policy_context) {
    // An empty cascade denies under Global scope rather than allowing.
    if (documents.empty()) return PolicyDecision::deny(std::string(kNoPolicyReason), policy::PolicyScope::global());
    const auto* tool_call = std::get_if<core::ToolCall>(&action);
    const bool is_message = std::holds_alternative<core::Message>(action);
    PolicyDecision merged = PolicyDecision::allow();

    for (const auto* doc : documents) {
        // Per document, the checks run as network, then tool deny, then capabilities. A deny in an
        // early document ends the merge, even if a later document would allow.
        if (!network_rule_passes(*doc, action)) return PolicyDecision::deny(std::string(kHostNotAllowed), doc->scope);
        const policy::ToolPolicy* entry = nullptr;
        if (tool_call != nullptr) {
            entry = matching_tool_entry(*doc, tool_call->tool_name);
            // entry is null when no tool entry matches the name; that document then neither denies
            // nor requires approval for the tool.
            if (entry != nullptr && !entry->allow) return PolicyDecision::deny(std::string(kToolDenied), doc->scope);
        }
        if (doc->capabilities) {
            if (auto reason = check_capabilities(*doc->capabilities, action)) {
                return PolicyDecision::deny(std::string(*reason), doc->scope);
            }
        }
        if (is_message) {
            // Only an entry named exactly "message" governs messages; "*" never does.
            if (auto it = doc->tools.find(std::string(policy::kMessageToolEntry));
                it != doc->tools.end() &&
                approval_condition_holds(it->second, action, context.governance_level, policy_context)) {
                // A later document overwrites merged. If both the global and a team document
                // require approval, the team document's reason and timeout are the ones kept.
                merged = PolicyDecision::requires_approval(std::string(kCrossTeamApprovalReason),
                                                           doc->approval_timeout_secs);
            }
        } else if (entry != nullptr &&
                   approval_condition_holds(*entry, action, context.governance_level, policy_context)) {
            merged = PolicyDecision::requires_approval(tool_approval_reason(tool_call->tool_name),
                                                       doc->approval_timeout_secs);
        }
    }
    return merged;
}

}  // namespace vl::gateway::engine::decision
