#pragma once
// The escalation audit task: every escalation of the file-backed scheduler whose approval is still pending becomes
// an ApprovalEscalated audit entry and a routing record on the approval queue. Its entries go to the audit writer
// like every other producer's, so they take their place in the one chain of the audit file.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/audit.h"
#include "gateway/src/approval/escalation.h"
#include "gateway/src/audit/writer.h"
#include "platform/broadcast.h"
#include "platform/cancellation.h"
#include "runtime/approval_queue.h"

namespace vl::gateway::server {

/// The compact payload of an escalation entry: approval_id, escalation_approvers, from_role, team_id, to_role.
std::string escalation_payload(const approval::EscalationEvent& event);

/// The unchained ApprovalEscalated entry of an event, stamped `timestamp_ns`.
core::AuditEntry escalation_entry(const approval::EscalationEvent& event, std::uint64_t timestamp_ns);

/// Consumes `events` until the broadcast closes or `stop` is cancelled: for each event whose approval the queue
/// still holds pending, records "escalated:<approvers>" on the queue and hands its entry to `audit` without
/// waiting; an event for an approval that has ended writes nothing and logs "escalation fired but approval
/// already resolved — no event emitted" at debug level. A lag is logged as "escalation audit subscriber lagged"
/// with `skipped`. Waits for an event and the stop at once, so it must run on a strand (spawn_escalation_audit_task
/// makes one).
boost::asio::awaitable<void> run_escalation_audit(platform::BroadcastReceiver<approval::EscalationEvent> events,
                                                  std::shared_ptr<runtime::ApprovalQueue> queue,
                                                  audit::AuditProducer audit, platform::CancellationToken stop);

/// Subscribes to the scheduler's events and spawns run_escalation_audit on a strand of `executor`; without a
/// scheduler, nothing starts.
void spawn_escalation_audit_task(const boost::asio::any_io_executor& executor,
                                 const std::shared_ptr<approval::EscalationScheduler>& scheduler,
                                 std::shared_ptr<runtime::ApprovalQueue> queue, audit::AuditProducer audit,
                                 platform::CancellationToken stop);

}  // namespace vl::gateway::server
