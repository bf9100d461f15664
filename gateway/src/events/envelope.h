#pragma once
// The event envelopes the gateway sends out: one JSON object per event with a time-ordered id, the event
// type, the publication time, the source and one payload member named after the kind. Objects are
// nlohmann::json values, whose members are kept, and written, in ascending byte order of their keys.

#include "gateway/src/budget/tracker.h"
#include "gateway/src/registry/orphan.h"
#include "platform/uuid.h"
#include "runtime/approval_queue.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vl::gateway::events {

/// The id and the publication time of one envelope.
struct EnvelopeStamp {
    platform::Uuid event_id;    ///< version 7
    std::uint64_t unix_ms = 0;  ///< UTC milliseconds since the Unix epoch

    /// A new version-7 id and the current time, both from one clock reading.
    static EnvelopeStamp now();
};

inline constexpr std::string_view kEventSource = "vl-gateway";
inline constexpr std::string_view kApprovalRequested = "approval.requested";
inline constexpr std::string_view kBudgetThresholdHit = "budget.threshold_hit";
inline constexpr std::string_view kZezuzStatusChanged = "zezuz.status_changed";

/// "approval.requested" with payload "approval_request": the request's id, agent, action, condition,
/// submission time (Unix seconds) and time-out.
nlohmann::json approval_to_envelope(const runtime::ApprovalRequest& request,
                                    const EnvelopeStamp& stamp = EnvelopeStamp::now());

/// "budget.threshold_hit" with payload "budget_alert": the agent id as a hyphenated UUID, the spend and the
/// limit in USD (null when not finite), the threshold as "percent_used", whose limit it is as "scope" ("zezuz"
/// for the agent's own, "team" or "org") with the team or org id as "scope_id" (and a team's organisation as
/// "org_id" when it has one), and "period" ("daily" for the day or window limit, "monthly").
nlohmann::json budget_alert_to_envelope(const budget::BudgetAlert& alert,
                                        const EnvelopeStamp& stamp = EnvelopeStamp::now());

/// "zezuz.status_changed" with payload "zezuz_status_changed": the effect's agent id, previous and new
/// status texts, and `reason`.
nlohmann::json zezuz_status_changed_to_envelope(const registry::OrphanEffect& effect, std::string_view reason,
                                                const EnvelopeStamp& stamp = EnvelopeStamp::now());

/// The outer object around a kind object (for the builders above and those of other event sources).
nlohmann::json make_envelope(std::string_view event_type, std::string_view payload_key, nlohmann::json kind,
                             const EnvelopeStamp& stamp);

}  // namespace vl::gateway::events
