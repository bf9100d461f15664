// PolicyEngine::evaluate: the single-document path (one file, or no cascade
// document applies) and the cascade path, credential handling and the
// observe-mode rewrite.

#include <algorithm>

#include <boost/container/small_vector.hpp>
#include <re2/re2.h>

#include "gateway/src/budget/policy_context.h"
#include "gateway/src/budget/tracker.h"
#include "gateway/src/engine/engine.h"
#include "gateway/src/engine/rules.h"
#include "gateway/src/registry/store.h"
#include "platform/log.h"

namespace vl::gateway::engine {
namespace {

using log = platform::log::Module<"vl_gateway::engine::evaluate">;
using security::CredentialFinding;
using security::FindingSpan;
using security::FindingSpans;
using DocList = boost::container::small_vector<const PreparedDocument*, 8>;
using PlainDocs = boost::container::small_vector<const policy::PolicyDocument*, 8>;

const std::string* tool_name_of(const core::GovernanceAction& action) {
    if (const auto* call = std::get_if<core::ToolCall>(&action)) return &call->tool_name;
    if (const auto* result = std::get_if<core::ToolResult>(&action)) return &result->tool_name;
    return nullptr;
}

/// Appends a Custom finding for every non-overlapping, leftmost-first match.
void scan_patterns(std::string_view text, const std::vector<std::shared_ptr<const re2::RE2>>& patterns,
                   FindingSpans& out) {
    for (const auto& pattern : patterns) {
        if (!pattern || !pattern->ok()) continue;
        std::size_t at = 0;
        re2::StringPiece match;
        while (at <= text.size() && pattern->Match(re2::StringPiece(text.data(), text.size()), at, text.size(),
                                                   re2::RE2::UNANCHORED, &match, 1)) {
            const auto start = static_cast<std::size_t>(match.data() - text.data());
            const auto end = start + match.size();
            if (match.empty()) {
                // A zero-length match marks nothing; step past it.
                at = start + 1;
                continue;
            }
            out.push_back(FindingSpan{start, end, security::CredentialKind::Custom});
            at = end;
        }
    }
}

int strictness(policy::CredentialAction action) {
    switch (action) {
        case policy::CredentialAction::Block: return 3;
        case policy::CredentialAction::RedactOnly: return 2;
        case policy::CredentialAction::AlertAndRedact: return 1;
        case policy::CredentialAction::AlertOnly: return 0;
    }
    return 3;
}

EvalResult deny(std::string_view reason) {
    EvalResult r;
    r.result = PolicyResult::deny(std::string(reason));
    return r;
}

EvalResult requires_approval(std::uint32_t timeout_secs) {
    EvalResult r;
    r.result = PolicyResult::requires_approval(timeout_secs);
    return r;
}

void append_scope(DocList& out, const scope_index::ScopeIndex& index, const policy::PolicyScope& scope) {
    const auto& docs = index.documents(scope);
    out.insert(out.end(), docs.begin(), docs.end());
}

/// The documents that govern a call of the agent, broadest first: Global, its org's, its team's, its own, and those
/// of `tool` (a tool call's or result's) when given. Empty: the root document alone decides.
void append_documents(DocList& out, const scope_index::ScopeIndex& index, const Lineage& lineage,
                      const core::ZezuzId& zezuz, const std::string* tool) {
    append_scope(out, index, policy::PolicyScope::global());
    if (lineage.org_id) append_scope(out, index, policy::PolicyScope::org(*lineage.org_id));
    if (lineage.team_id) append_scope(out, index, policy::PolicyScope::team(*lineage.team_id));
    append_scope(out, index, policy::PolicyScope::zezuz(zezuz));
    if (tool) append_scope(out, index, policy::PolicyScope::tool(*tool));
}

/// The documents whose budgets the budget step of an evaluation of a call of `tool` checks: those of the cascade, else
/// the root document alone (as evaluate() takes the single-document path).
DocList budget_documents(const scope_index::ScopeIndex& index, const PreparedDocument& root, const Lineage& lineage,
                         const core::ZezuzId& zezuz, const std::string* tool) {
    DocList documents;
    append_documents(documents, index, lineage, zezuz, tool);
    if (documents.empty()) documents.push_back(&root);
    return documents;
}

std::optional<std::string> first_active_hours_denial(std::span<const PreparedDocument* const> documents,
                                                     std::chrono::system_clock::time_point now) {
    for (const auto* prepared : documents) {
        const auto& doc = prepared->doc();
        if (!doc.schedule || !doc.schedule->active_hours) continue;
        if (auto reason = active_hours_denial(*doc.schedule->active_hours, prepared->schedule_zone, now)) return reason;
    }
    return std::nullopt;
}

/// The capability rule over the merged sections (a single section needs no merge).
std::optional<std::string_view> merged_capability_denial(std::span<const policy::PolicyDocument* const> plain,
                                                         const core::GovernanceAction& action) {
    const core::CapabilitySet* only = nullptr;
    core::CapabilitySet merged;
    std::size_t sections = 0;
    for (const auto* doc : plain) {
        if (!doc->capabilities) continue;
        if (++sections == 1) {
            only = &*doc->capabilities;
            continue;
        }
        if (sections == 2) merged = core::merge_capabilities(core::CapabilitySet{}, *only);
        merged = core::merge_capabilities(merged, *doc->capabilities);
    }
    if (sections == 0) return std::nullopt;
    return check_capabilities(sections == 1 ? *only : merged, action);
}

/// The smallest `limit_per_hour` among the matching entries that set one: of the documents that govern many agents
/// (counted in the caller's team), and of the agent's own documents (counted in its own bucket).
struct ToolLimits {
    std::optional<std::uint32_t> shared;
    std::optional<std::uint32_t> own;
};
ToolLimits tool_limits(std::span<const policy::PolicyDocument* const> plain, std::string_view tool_name) {
    ToolLimits limits;
    for (const auto* doc : plain) {
        const auto* entry = matching_tool_entry(*doc, tool_name);
        if (!entry || !entry->limit_per_hour) continue;
        auto& limit = doc->scope.is<policy::PolicyScope::Zezuz>() ? limits.own : limits.shared;
        limit = limit ? std::min(*limit, *entry->limit_per_hour) : *entry->limit_per_hour;
    }
    return limits;
}

/// The payload scanned by the built-in scanner and every document's own patterns, then handled
/// under the strictest credential action the documents set (RedactOnly when none sets one).
PolicyEngine::CredentialOutcome scan_payload(const security::CredentialScanner& scanner, std::string_view payload,
                                             std::span<const policy::PolicyDocument* const> documents) {
    FindingSpans findings = scanner.scan_spans(payload);
    std::optional<policy::CredentialAction> strictest;
    for (const auto* doc : documents) {
        if (!doc->data) continue;
        scan_patterns(payload, doc->data->compiled_patterns, findings);
        if (!strictest || strictness(doc->data->credential_action) > strictness(*strictest)) {
            strictest = doc->data->credential_action;
        }
    }
    return PolicyEngine::apply_credential_scan(payload, std::move(findings),
                                               strictest.value_or(policy::CredentialAction::RedactOnly));
}

}  // namespace

ObservedResult transform_for_observe_mode(EvalResult result, EnforcementMode mode) {
    ObservedResult out;
    if (mode != EnforcementMode::Observe || result.result.is_allow()) {
        out.result = std::move(result);
        return out;
    }
    if (result.result.is_deny()) {
        out.shadow_decision = "deny";
        out.shadow_reason = result.result.deny_reason();
    } else {
        out.shadow_decision = "pending";
        out.shadow_reason = "";
    }
    out.result.findings = std::move(result.findings);
    out.result.omitted_findings = result.omitted_findings;
    out.result.result = PolicyResult::allow();
    out.result.redacted_payload.reset();
    out.result.suspend_on_exceed = false;
    return out;
}

namespace {

/// The first kMaxListedFindings of `findings` (in offset order) with their labels, and how many more there are.
PolicyEngine::ScanPass listed_findings(const FindingSpans& findings) {
    PolicyEngine::ScanPass pass;
    const std::size_t listed = std::min(findings.size(), kMaxListedFindings);
    pass.listed.reserve(listed);
    for (std::size_t i = 0; i < listed; ++i) {
        const FindingSpan& f = findings[i];
        pass.listed.push_back(CredentialFinding{f.kind, f.offset, std::string(security::redaction_label(f.kind)), f.end});
    }
    pass.omitted = findings.size() - listed;
    return pass;
}

}  // namespace

PolicyEngine::CredentialOutcome PolicyEngine::apply_credential_scan(std::string_view payload,
                                                                    FindingSpans findings,
                                                                    policy::CredentialAction action) {
    if (findings.empty()) return ScanPass{};
    // The scanner's findings come in offset order, and so do each pattern's of a document, appended after them: the
    // runs are merged in place (a stable sort would hold a copy of the list).
    const auto by_offset = [](const FindingSpan& a, const FindingSpan& b) { return a.offset < b.offset; };
    for (auto run = std::is_sorted_until(findings.begin(), findings.end(), by_offset); run != findings.end();) {
        const auto next = std::is_sorted_until(run, findings.end(), by_offset);
        std::inplace_merge(findings.begin(), run, next, by_offset);
        run = next;
    }
    if (action == policy::CredentialAction::Block) {
        ScanPass listed = listed_findings(findings);
        EvalResult r;
        r.findings = std::move(listed.listed);
        r.omitted_findings = listed.omitted;
        r.result = PolicyResult::deny(std::string(kCredentialDetected));
        return r;
    }
    const std::uint64_t count = findings.size();
    log::warn("DataLeakEvent emission pending VLMOR-31 EnrichedEvent::DataLeak variant", {{"finding_count", count}});
    if (action == policy::CredentialAction::AlertOnly) {
        log::warn("credential_action=alert_only: forwarding UNREDACTED payload (alert emission pending VLMOR-1545)",
                  {{"finding_count", count}});
        return listed_findings(findings);
    }
    if (action == policy::CredentialAction::AlertAndRedact) {
        log::warn("credential_action=alert_and_redact: alert emission pending VLMOR-1545", {{"finding_count", count}});
    }
    std::string redacted = security::redact_spans(payload, findings);
    ScanPass pass = listed_findings(findings);
    // Every finding is redacted; from here on only the listed ones are held.
    FindingSpans().swap(findings);
    pass.redacted = std::move(redacted);
    return pass;
}

std::unique_ptr<policy::PolicyContext> PolicyEngine::make_policy_context(const ZezuzContext& context) const {
    if (!registry_ || !tracker_) return nullptr;
    const auto now_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count());
    Lineage tenant = resolve_team_and_org(context);
    return std::make_unique<budget::ProductionPolicyContext>(std::move(tenant.team_id), std::move(tenant.org_id),
                                                             *registry_, *tracker_, context.registry_key, now_secs);
}

EvalResult PolicyEngine::evaluate(const ZezuzContext& context, const core::GovernanceAction& action,
                                  RateToken* token) const {
    // One state for the whole evaluation: documents, index and generation always match.
    const State& state = thread_state();
    Lineage lineage = request_lineage(context);
    DocList docs;
    append_documents(docs, state.index, lineage, context.zezuz_id, tool_name_of(action));
    if (docs.empty()) return evaluate_single(state, context, action, token);
    return evaluate_cascade(state, docs, std::move(lineage), context, action, token);
}

std::optional<SpendRefusal> PolicyEngine::documents_budget_refusal(std::span<const PreparedDocument* const> documents,
                                                                   const ZezuzContext& context) const {
    for (const auto* prepared : documents) {
        const auto& budget = prepared->doc().budget;
        if (!budget) continue;
        if (auto reason = check_budget_limits(*prepared, context)) {
            return SpendRefusal{std::move(*reason), budget->action_on_exceed == policy::ExceedAction::Suspend};
        }
    }
    return std::nullopt;
}

std::optional<std::string> PolicyEngine::budget_refusal(const ZezuzContext& context,
                                                        std::span<const registry::RefusedCall> refused) const {
    const auto state = load_state();
    const Lineage lineage = request_lineage(context);
    // The budget step of an evaluation of a call of `tool`, on the documents that evaluation would take.
    const auto documents_refusal = [&](const std::string* tool) {
        return documents_budget_refusal(budget_documents(state->index, *state->root, lineage, context.zezuz_id, tool),
                                        context);
    };
    if (refused.empty()) {
        if (auto refusal = documents_refusal(nullptr)) return std::move(refusal->reason);
        if (auto refusal = reservation_refusal(*state, context, nullptr, budget::AmountRule::Charge)) {
            return std::move(refusal->reason);
        }
        return std::nullopt;
    }
    for (const registry::RefusedCall& call : refused) {
        if (auto refusal = documents_refusal(call.tool ? &*call.tool : nullptr)) return std::move(refusal->reason);
        if (!call.llm_cost_usd) continue;
        if (auto refusal = llm_refusal(*state, context, *call.llm_cost_usd, budget::AmountRule::Resume)) {
            return std::move(refusal->reason);
        }
    }
    return std::nullopt;
}

PolicyEngine::SpendChain PolicyEngine::spend_chain(const State& state, const ZezuzContext& context) const {
    SpendChain chain;
    chain.lineage = resolve_team_and_org(context);
    chain.ancestors = ancestor_ids(context);
    // The documents an evaluation of the agent's LLM call takes, as its budget step takes them (the root document
    // alone in single-file mode, whose limits are the tracker's own).
    static const std::string kLlmCall(core::kLlmCallToolName);
    for (const PreparedDocument* document :
         budget_documents(state.index, *state.root, request_lineage(context), context.zezuz_id, &kLlmCall)) {
        if (document == state.root.get()) continue;
        if (document->daily_limit || document->monthly_limit || document->org_daily_limit ||
            document->org_monthly_limit) {
            chain.documents.push_back(document);
        }
    }
    return chain;
}

std::optional<SpendRefusal> PolicyEngine::budget_step_refusal(const ZezuzContext& context,
                                                              const core::GovernanceAction& action) const {
    const State& state = thread_state();
    const Lineage lineage = request_lineage(context);
    return documents_budget_refusal(
        budget_documents(state.index, *state.root, lineage, context.zezuz_id, tool_name_of(action)), context);
}

registry::RefusedCall PolicyEngine::refused_call(const core::GovernanceAction& action,
                                                 std::optional<double> llm_cost_usd) const {
    registry::RefusedCall call;
    if (llm_cost_usd && *llm_cost_usd > 0.0) call.llm_cost_usd = llm_cost_usd;
    if (const auto* tool = tool_name_of(action)) {
        const auto state = load_state();
        const auto& documents = state->index.documents(policy::PolicyScope::tool(*tool));
        if (std::any_of(documents.begin(), documents.end(),
                        [](const PreparedDocument* document) { return document->doc().budget.has_value(); })) {
            call.tool = *tool;
        }
    }
    return call;
}

std::string_view scanned_text(const core::GovernanceAction& action) {
    struct Visitor {
        std::string_view operator()(const core::ToolCall& a) const { return a.args_json; }
        std::string_view operator()(const core::ToolResult& a) const { return a.result_json; }
        std::string_view operator()(const core::FileOp& a) const { return a.path; }
        std::string_view operator()(const core::NetworkCall& a) const { return a.url; }
        std::string_view operator()(const core::ProcessExec& a) const { return a.command; }
        std::string_view operator()(const core::Message&) const { return {}; }
    };
    return std::visit(Visitor{}, action);
}

bool PolicyEngine::take_rate_tokens(const ZezuzContext& context, const std::string& tool,
                                    std::optional<std::uint32_t> shared, std::optional<std::uint32_t> own,
                                    RateToken* token) const {
    std::string shared_scope = shared ? rate_limit_scope(context) : std::string();
    std::string own_scope;
    if (own) {
        own_scope = own_rate_scope(context);
        if (shared && own_scope == shared_scope) {
            // An agent without a team is counted in its own bucket anyway: one bucket, the smaller limit.
            shared = std::min(*shared, *own);
            own.reset();
        }
    }
    // The agent's own bucket first: refusing there touches nothing its team-mates count on.
    if (own && !rate_buckets_.check(own_scope, tool, *own)) return false;
    if (shared && !rate_buckets_.check(shared_scope, tool, *shared)) {
        if (own) rate_buckets_.refund(own_scope, tool);
        return false;
    }
    if (token) {
        token->taken = 0;  // the tokens of this one evaluation
        token->tool = tool;
        if (own) token->scopes[token->taken++] = std::move(own_scope);
        if (shared) token->scopes[token->taken++] = std::move(shared_scope);
    }
    return true;
}

void PolicyEngine::refund_rate_token(const RateToken& token) const {
    for (std::size_t i = 0; i < token.taken; ++i) rate_buckets_.refund(token.scopes[i], token.tool);
}

EvalResult PolicyEngine::evaluate_single(const State& state, const ZezuzContext& context,
                                         const core::GovernanceAction& action, RateToken* token) const {
    const PreparedDocument& prepared = *state.root;
    const policy::PolicyDocument& doc = prepared.doc();
    const PreparedDocument* const only_prepared[] = {&prepared};
    const policy::PolicyDocument* const only[] = {&doc};

    if (auto reason = first_active_hours_denial(only_prepared, clock_->now())) return deny(*reason);
    if (!network_rule_passes(doc, action)) return deny(kHostNotAllowed);
    if (auto reason = merged_capability_denial(only, action)) return deny(*reason);
    std::optional<EvalResult> held = single_tools_step(prepared, context, action, token);
    if (held && !held->result.is_approval()) return std::move(*held);

    // An action that waits for a human is scanned and its budget checked first, as on the cascade path: a blocked
    // credential or an exhausted budget is refused at once, and the approver sees what would pass.
    auto handled = scan_payload(scanner_, scanned_text(action), only);
    if (auto* denied = std::get_if<EvalResult>(&handled)) return std::move(*denied);
    auto& pass = std::get<ScanPass>(handled);

    EvalResult out;
    out.findings = std::move(pass.listed);
    out.omitted_findings = pass.omitted;
    out.redacted_payload = std::move(pass.redacted);
    if (auto refusal = documents_budget_refusal(only_prepared, context)) {
        out.result = PolicyResult::deny(std::move(refusal->reason));
        out.suspend_on_exceed = refusal->suspend;
        return out;
    }
    if (held) out.result = std::move(held->result);
    return out;
}

std::optional<EvalResult> PolicyEngine::single_tools_step(const PreparedDocument& prepared, const ZezuzContext& context,
                                                          const core::GovernanceAction& action,
                                                          RateToken* token) const {
    const policy::PolicyDocument& doc = prepared.doc();
    if (doc.tools.empty()) return std::nullopt;
    if (const auto* call = std::get_if<core::ToolCall>(&action)) {
        const auto* entry = matching_tool_entry(doc, call->tool_name);
        if (entry == nullptr) return std::nullopt;
        if (!entry->allow) return deny(kToolDenied);
        if (entry->limit_per_hour &&
            !take_rate_tokens(context, call->tool_name, entry->limit_per_hour, std::nullopt, token)) {
            return deny(kRateLimitExceeded);
        }
        if (!entry->requires_approval_if || entry->requires_approval_if->empty()) return std::nullopt;
        const auto policy_context = make_policy_context(context);
        if (approval_condition_holds(*entry, action, context.governance_level, policy_context.get())) {
            return requires_approval(doc.approval_timeout_secs);
        }
    } else if (std::holds_alternative<core::Message>(action)) {
        // Only the entry named exactly "message"; its allow and limit are not consulted.
        auto it = doc.tools.find(std::string(policy::kMessageToolEntry));
        if (it == doc.tools.end()) return std::nullopt;
        const auto policy_context = make_policy_context(context);
        if (approval_condition_holds(it->second, action, context.governance_level, policy_context.get())) {
            return requires_approval(doc.approval_timeout_secs);
        }
    }
    return std::nullopt;
}

EvalResult PolicyEngine::evaluate_cascade(const State& state, std::span<const PreparedDocument* const> documents,
                                          Lineage lineage, const ZezuzContext& context,
                                          const core::GovernanceAction& action, RateToken* token) const {
    if (auto reason = first_active_hours_denial(documents, clock_->now())) return deny(*reason);

    PlainDocs plain;
    bool reads_context = false;
    for (const auto* prepared : documents) {
        plain.push_back(&prepared->doc());
        reads_context = reads_context || prepared->approval_refs_context;
    }
    PolicyDecision rule_decision =
        cascade_rule_decision(state, plain, reads_context, std::move(lineage), context, action);
    if (auto* denied = std::get_if<PolicyDecision::Deny>(&rule_decision.value)) return deny(denied->reason);

    if (auto reason = merged_capability_denial(plain, action)) return deny(*reason);
    if (const auto* call = std::get_if<core::ToolCall>(&action)) {
        const auto limits = tool_limits(plain, call->tool_name);
        if ((limits.shared || limits.own) &&
            !take_rate_tokens(context, call->tool_name, limits.shared, limits.own, token)) {
            return deny(kRateLimitExceeded);
        }
    }

    auto handled = scan_payload(scanner_, scanned_text(action), plain);
    if (auto* denied = std::get_if<EvalResult>(&handled)) return std::move(*denied);
    auto& pass = std::get<ScanPass>(handled);

    EvalResult out;
    out.findings = std::move(pass.listed);
    out.omitted_findings = pass.omitted;
    out.redacted_payload = std::move(pass.redacted);

    // Budgets, broadest document first; the first exceeded one decides.
    if (auto refusal = documents_budget_refusal(documents, context)) {
        out.result = PolicyResult::deny(std::move(refusal->reason));
        out.suspend_on_exceed = refusal->suspend;
        return out;
    }

    // No budget was exceeded: nothing to suspend for, whatever the documents would do if one were.
    out.result = decision::into_policy_result(std::move(rule_decision));
    return out;
}

PolicyDecision PolicyEngine::cascade_rule_decision(const State& state,
                                                   std::span<const policy::PolicyDocument* const> plain,
                                                   bool reads_context, Lineage lineage, const ZezuzContext& context,
                                                   const core::GovernanceAction& action) const {
    // A decision that depends on live context facts is never cached.
    if (reads_context) return decision::merge_decisions(plain, context, action, make_policy_context(context).get());
    // The generation comes from the same state as the documents: a decision made on
    // old documents can only ever be stored under the old generation. The org and team are
    // those that chose the documents, so one tenant's decision never answers another's.
    const auto key = cache::CacheKey::make(context.zezuz_id, std::move(lineage.org_id), std::move(lineage.team_id),
                                           context.governance_level, state.generation, action);
    if (auto cached = cache_.get(key)) return std::move(*cached);
    // Built only on a miss: a cached decision needs no context.
    auto merged = decision::merge_decisions(plain, context, action, make_policy_context(context).get());
    cache_.insert(key, merged);
    return merged;
}

}  // namespace vl::gateway::engine
