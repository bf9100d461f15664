#pragma once
// The approval queue's audit entries handed to the audit writer. The gateway's start-up installs
// none (the queue then writes no entries of its own); install one with ApprovalQueue::set_audit_sender.

#include "gateway/src/audit/writer.h"
#include "runtime/approval_queue.h"

namespace vl::gateway::approval {

class WriterApprovalAuditSender final : public runtime::ApprovalAuditSender {
public:
    explicit WriterApprovalAuditSender(audit::AuditProducer producer) : producer_(std::move(producer)) {}
    /// Approval steps are never dropped: on a full queue the entry waits for room in the steps' own share, and a
    /// step whose write fails is held and written once the file takes lines again.
    void submit(core::AuditEntry entry, std::string_view) override { (void)producer_.submit_parked(std::move(entry)); }

private:
    audit::AuditProducer producer_;
};

}  // namespace vl::gateway::approval
