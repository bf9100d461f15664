#pragma once
// The audit ingestion service: agents report what they did, one batch at a time (ReportEvents) or as a
// stream of single events (StreamEvents). Each accepted event becomes one audit entry handed to the audit writer,
// which numbers and chains it with every other producer's entries. An event is never dropped: when the writer's
// queue is full, or the reporting agent already has its share of it queued, the call waits for room, so an agent
// that floods the trail slows itself and nobody else. A call is answered once its events' lines are in the audit
// file; an event the writer can no longer take (it is stopping), or whose line could not be written (a full file
// system), fails the call with status 14 instead of being acknowledged. An agent may only report events about itself: the registry key of each event's agent id must be
// the caller's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/audit.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/limits/quota.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/wire/dispatcher.h"
#include "gateway/src/wire/services.h"

namespace vl::gateway::service {

namespace asio = boost::asio;
namespace audit_pb = ::velmora::audit::v1;

inline constexpr std::string_view kReportUnauthenticated =
    "missing verified caller; audit reporting requires authentication";
inline constexpr std::string_view kStreamUnauthenticated =
    "missing verified caller; audit streaming requires authentication";
inline constexpr std::string_view kEventOfAnotherAgent = "audit event zezuz_id does not match the authenticated caller";
/// The status text of events the audit writer could not take or could not write (none of the call's events is
/// acknowledged then).
inline constexpr std::string_view kEventNotRecorded = "audit trail is not taking entries; the event was not recorded";

/// The audit entry of one reported event that names its agent, whose registry key is `key` (not yet numbered or
/// chained): the agent id is the SHA-256 prefix of the event's agent text, the session the SHA-256
/// prefix of a non-empty trace id (else zeros), the time `occurred_at` in nanoseconds (saturating; without it,
/// or with it at 0, the time of this call), the kind from the decision code, the payload the compact JSON of
/// the action (tool calls only), action type, event id and span ids, and the lineage the registry holds for the
/// event's agent (none when it is not registered).
core::AuditEntry reported_event_entry(const audit_pb::AuditEvent& event, const registry::ZezuzKey& key,
                                      const registry::ZezuzRegistry& registry);

class AuditServiceImpl final : public wire::AuditService {
public:
    /// `totals.open_streams` is the process-wide bound StreamEvents calls count against with every other stream.
    AuditServiceImpl(audit::AuditProducer audit, std::shared_ptr<registry::ZezuzRegistry> registry,
                     const limits::Totals& totals = limits::Totals::create());

    /// Hands one event's entry to the audit writer, waiting for room in the caller's share; its ticket, nullopt
    /// when the writer no longer takes entries. The event is the caller's: it names the agent whose registry
    /// key, the caller's, is `key`.
    asio::awaitable<std::optional<std::uint64_t>> ingest_event(const audit_pb::AuditEvent& event,
                                                               const registry::ZezuzKey& key) const;

    /// Every event is checked before any is ingested: one naming another agent (or none) refuses the whole
    /// batch with status 7, one whose event or span id is longer than limits::kMaxIdBytes, or whose tool name is
    /// longer than limits::kMaxNameBytes, with status 3. Answers once every event's line is in the audit file;
    /// status 14 when a write among them failed (the lines written may stay in the file; the call is not
    /// acknowledged).
    wire::UnaryResult<audit_pb::ReportEventsResponse> report_events(
        wire::Request<audit_pb::ReportEventsRequest> request) override;

    /// Events are checked and ingested one by one; one that fails a check of ReportEvents ends the call with
    /// that status and the events before it stay ingested. A failed receive ends it with status 13. Status 8 for
    /// a caller that has limits::kMaxStreamsPerKind of these streams open already, or when the gateway holds
    /// limits::kMaxOpenStreams streams. Answers once every ingested
    /// event's line is in the audit file; status 14 when a write failed while the stream was open.
    wire::UnaryResult<audit_pb::StreamEventsResponse> stream_events(
        wire::Request<wire::InboundStream<audit_pb::AuditEvent>> request) override;

    const std::shared_ptr<registry::ZezuzRegistry>& registry() const { return registry_; }

private:
    audit::AuditProducer audit_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    const std::shared_ptr<limits::Quota> streams_;  // open StreamEvents calls per caller
};

/// The audit service behind the strict credential-token interceptor, ready for the dispatch.
wire::InterceptedDispatcher audit_dispatcher(std::shared_ptr<AuditServiceImpl> service,
                                             std::shared_ptr<const registry::ZezuzRegistry> registry);

}  // namespace vl::gateway::service
