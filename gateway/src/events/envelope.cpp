/*
 * Builds the JSON envelopes for outgoing events. Each kind builder fills a kind object from its
 * source record and hands it, together with an EnvelopeStamp, to make_envelope. make_envelope
 * wraps the kind object under the given payload key, beside the event id, type, publication time
 * and source. The stamp defaults to EnvelopeStamp::now, so a caller passes its own only when it
 * needs a fixed id or time.
 */
#include "gateway/src/events/envelope.h"

#include "core/identity.h"

#include <cmath>
#include <string>
#include <utility>

namespace vl::gateway::events {

namespace {

// JSON has no NaN or infinity, so a non-finite amount is written as an explicit null.
nlohmann::json finite_or_null(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

std::string_view scope_text(budget::AlertScope scope) {
    switch (scope) {
        case budget::AlertScope::Zezuz: return "zezuz";
        case budget::AlertScope::Team: return "team";
        case budget::AlertScope::Org: return "org";
    }
    // Reached only for a value outside the three named enumerators, which is then reported as the
    // agent's own scope.
    return "zezuz";
}

}  // namespace

EnvelopeStamp EnvelopeStamp::now() {
    const auto at = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Id and time come from the same reading `at`. A reading before the epoch gives a negative
    // count, which is clamped to 0 instead of wrapping to a huge unsigned value.
    return EnvelopeStamp{platform::Uuid::v7(at), static_cast<std::uint64_t>(ms < 0 ? 0 : ms)};
}

nlohmann::json make_envelope(std::string_view event_type, std::string_view payload_key, nlohmann::json kind,
                             const EnvelopeStamp& stamp) {
    nlohmann::json payload = nlohmann::json::object();
    // The kind object becomes the payload's only member, for example {"budget_alert": {...}}.
    payload[std::string(payload_key)] = std::move(kind);
    nlohmann::json published = nlohmann::json::object();
    published["unix_ms"] = stamp.unix_ms;
    nlohmann::json envelope = nlohmann::json::object();
    envelope["event_id"] = stamp.event_id.to_string();
    envelope["event_type"] = std::string(event_type);
    envelope["published_at"] = std::move(published);
    envelope["source"] = std::string(kEventSource);
    envelope["payload"] = std::move(payload);
    return envelope;
}

nlohmann::json approval_to_envelope(const runtime::ApprovalRequest& request, const EnvelopeStamp& stamp) {
    nlohmann::json kind = nlohmann::json::object();
    kind["approval_id"] = request.id.to_string();
    kind["zezuz_id"] = request.zezuz_id;
    kind["action_summary"] = request.action;
    kind["condition_triggered"] = request.condition_triggered;
    kind["submitted_at"] = request.submitted_at;
    kind["timeout_secs"] = request.timeout_secs;
    return make_envelope(kApprovalRequested, "approval_request", std::move(kind), stamp);
}

nlohmann::json budget_alert_to_envelope(const budget::BudgetAlert& alert, const EnvelopeStamp& stamp) {
    nlohmann::json kind = nlohmann::json::object();
    kind["zezuz_id"] = core::to_uuid_string(alert.zezuz_id);
    kind["current_spend"] = finite_or_null(alert.spent_usd);
    kind["budget_limit"] = finite_or_null(alert.limit_usd);
    // Cast to an unsigned integer so the field is a JSON integer; a threshold of 80 is written as
    // 80.
    kind["percent_used"] = static_cast<std::uint64_t>(alert.threshold);
    // Whose limit: the agent's own, or its team's or organisation's (named by its id; a team also by its
    // organisation, since two organisations' teams may share an id), and which one.
    kind["scope"] = std::string(scope_text(alert.scope_kind));
    // When absent, scope_id and org_id are left out entirely, not written as null.
    if (alert.scope) kind["scope_id"] = *alert.scope;
    if (alert.org_id) kind["org_id"] = *alert.org_id;
    // Any period other than Monthly is written as "daily".
    kind["period"] = alert.period == budget::BudgetPeriod::Monthly ? "monthly" : "daily";
    return make_envelope(kBudgetThresholdHit, "budget_alert", std::move(kind), stamp);
}

nlohmann::json zezuz_status_changed_to_envelope(const registry::OrphanEffect& effect, std::string_view reason,
                                                const EnvelopeStamp& stamp) {
    nlohmann::json kind = nlohmann::json::object();
    kind["zezuz_id"] = effect.zezuz_id;
    kind["old_status"] = effect.previous_status;
    kind["new_status"] = effect.new_status;
    kind["reason"] = std::string(reason);
    return make_envelope(kZezuzStatusChanged, "zezuz_status_changed", std::move(kind), stamp);
}

}  // namespace vl::gateway::events
