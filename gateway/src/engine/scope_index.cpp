/*
 * Prepares each policy document once when it is loaded, then indexes it by scope. prepare_document
 * resolves the schedule zone, records whether any approval expression reads context, and converts
 * the budget limits to decimals. ScopeIndex gives each prepared document the next sequential id
 * and keeps it alive through a shared pointer. Each scope keeps raw pointers to its documents in
 * insertion order.
 */
#include "gateway/src/engine/scope_index.h"

#include <cmath>

#include "gateway/src/engine/rules.h"

namespace vl::gateway::engine {

std::optional<platform::Decimal> money_from_double(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    return platform::Decimal::from_double(value);
}

std::shared_ptr<const PreparedDocument> prepare_document(policy::PolicyDocument document) {
    auto prepared = std::make_shared<PreparedDocument>();
    if (document.schedule && document.schedule->active_hours) {
        // A name that is not an IANA zone leaves the zone null; active_hours_denial then denies
        // with the invalid-timezone reason.
        prepared->schedule_zone = resolve_iana_zone(document.schedule->active_hours->timezone);
    }
    for (const auto& [_, entry] : document.tools) {
        if (!entry.requires_approval_if || entry.requires_approval_if->empty()) continue;
        // Uses the compiled condition when there is one, and otherwise scans the raw expression. A
        // single matching entry sets the flag for the whole document.
        const bool refs = entry.approval_condition ? entry.approval_condition->references_context()
                                                   : policy::expr_references_context(*entry.requires_approval_if);
        if (refs) prepared->approval_refs_context = true;
    }
    if (const auto& budget = document.budget) {
        const auto money = [](const std::optional<double>& usd) {
            return usd ? money_from_double(*usd) : std::nullopt;
        };
        prepared->daily_limit = money(budget->daily_limit_usd);
        prepared->monthly_limit = money(budget->monthly_limit_usd);
        prepared->org_daily_limit = money(budget->org_daily_limit_usd);
        prepared->org_monthly_limit = money(budget->org_monthly_limit_usd);
    }
    // The document is moved in last, because every step above still reads it.
    prepared->document = std::make_shared<const policy::PolicyDocument>(std::move(document));
    return prepared;
}

namespace scope_index {

PolicyId ScopeIndex::insert(std::shared_ptr<const PreparedDocument> document) {
    const PolicyId id = next_id_++;
    auto& entry = by_scope_[document->doc().scope];
    entry.ids.push_back(id);
    // The raw pointer stays valid because docs_ owns the heap object and nothing is ever erased
    // from it.
    entry.documents.push_back(document.get());
    docs_.emplace(id, std::move(document));
    return id;
}

const std::vector<const PreparedDocument*>& ScopeIndex::documents(const policy::PolicyScope& scope) const {
    // This static empty vector lets a scope with no documents return a reference.
    static const std::vector<const PreparedDocument*> none;
    auto it = by_scope_.find(scope);
    return it == by_scope_.end() ? none : it->second.documents;
}

std::vector<PolicyId> ScopeIndex::ids(const policy::PolicyScope& scope) const {
    auto it = by_scope_.find(scope);
    return it == by_scope_.end() ? std::vector<PolicyId>{} : it->second.ids;
}

std::shared_ptr<const PreparedDocument> ScopeIndex::get(PolicyId id) const {
    auto it = docs_.find(id);
    return it == docs_.end() ? nullptr : it->second;
}

}  // namespace scope_index
}  // namespace vl::gateway::engine
