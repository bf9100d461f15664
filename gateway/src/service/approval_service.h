#pragma once
// The approval service, for the people and tools that decide what agents asked for: ListPending and
// WatchApprovals show the approvals of the caller's own tenant (its organisation, and its team or none), and
// Decide approves or rejects one of them, then cancels its escalation timer and its escalation row.
//
// Tenant rule: an approval without a team (or without an organisation) is visible to callers of any team
// (organisation); one with a team (organisation) only to callers of that same team (organisation). An agent
// never decides its own request.

#include <memory>
#include <string_view>

#include "gateway/src/approval/db_escalation.h"
#include "gateway/src/approval/escalation.h"
#include "gateway/src/limits/quota.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/wire/dispatcher.h"
#include "gateway/src/wire/services.h"
#include "runtime/approval_queue.h"

namespace vl::gateway::service {

namespace approval_pb = ::velmora::approval::v1;

inline constexpr std::string_view kApprovalOtherTenant = "approval belongs to a different tenant";
inline constexpr std::string_view kSelfApproval = "approval cannot be decided by the requesting agent";
inline constexpr std::string_view kApprovalUnauthenticated =
    "missing verified caller; approvals require authentication";

class ApprovalServiceImpl final : public wire::ApprovalService {
public:
    /// `escalation_scheduler` (file-backed) and `db_escalation_scheduler` may be null: Decide then skips that
    /// cancellation. `totals.open_streams` is the process-wide bound WatchApprovals streams count against.
    ApprovalServiceImpl(std::shared_ptr<runtime::ApprovalQueue> queue,
                        std::shared_ptr<approval::EscalationScheduler> escalation_scheduler,
                        std::shared_ptr<approval::DbEscalationScheduler> db_escalation_scheduler,
                        const limits::Totals& totals = limits::Totals::create());

    /// The pending approvals the caller's tenant may see, in the queue's order. The policy service bounds what a
    /// team holds pending (limits::kMaxPendingApprovalsPerTeam, each at most limits::kMaxPendingApprovalBytes), so
    /// the answer stays under limits::kMaxListPendingAnswerBytes.
    wire::UnaryResult<approval_pb::ListPendingResponse> list_pending(
        wire::Request<approval_pb::ListPendingRequest> request) override;

    /// Status 7 for another tenant's approval or the caller's own request (checked before the request is
    /// validated), 3 for an unparsable id, a decision other than 1 or 2, a rejection without reason, or a
    /// reason longer than limits::kMaxTextBytes (the queue keeps it in its history). An
    /// unknown or already resolved approval is an answer with `success` false. The decision is recorded as made
    /// by the caller, whatever `decided_by` says.
    wire::UnaryResult<approval_pb::DecideResponse> decide(wire::Request<approval_pb::DecideRequest> request) override;

    /// Every approval request filed from now on that the caller's tenant may see, as it is filed. Status 8 for
    /// a caller that has limits::kMaxStreamsPerKind of them open already, or when the gateway holds
    /// limits::kMaxOpenStreams streams: behind approval_dispatcher, when the call starts (before its request is
    /// read); a call that reaches it without wire::Admitted takes its place here.
    wire::StreamResult<approval_pb::ApprovalUpdate> watch_approvals(
        wire::Request<approval_pb::WatchApprovalsRequest> request) override;

    /// Open WatchApprovals streams per caller, within the gateway's total.
    const std::shared_ptr<limits::Quota>& watch_streams() const { return watch_streams_; }

private:
    std::shared_ptr<runtime::ApprovalQueue> queue_;
    std::shared_ptr<approval::EscalationScheduler> escalation_scheduler_;
    std::shared_ptr<approval::DbEscalationScheduler> db_escalation_scheduler_;
    const std::shared_ptr<limits::Quota> watch_streams_;  // open WatchApprovals streams per caller
};

/// The approval service behind the strict credential-token interceptor, ready for the dispatch. A WatchApprovals
/// call takes its place among the open streams when it starts.
wire::InterceptedDispatcher approval_dispatcher(std::shared_ptr<ApprovalServiceImpl> service,
                                                std::shared_ptr<const registry::ZezuzRegistry> registry);

}  // namespace vl::gateway::service
