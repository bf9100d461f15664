#pragma once
// The policy service: CheckAction, BatchCheck and OpControlStream.
//
// One check runs these stages in order, each awaited in the call's own task: caller identity (a failure is a
// deny with an impersonation audit entry and ends the check), conversion and the timed evaluation with the
// tenancy the registry holds, the agent's enforcement mode (observe turns non-allows into allows), for a decision
// that needs a human the check of an LLM call against every budget it would be charged to (one the reservation
// will refuse is denied before anyone is asked) and the approval wait, for an approved call the budget step of its
// evaluation again (a document's limit reached meanwhile denies it), anomaly detection with its block rewrite,
// the LLM-spend reservation, the response log lines, the decision audit entry, and once its line is written the
// response to an anomaly and the suspension of an agent over a suspending budget.
//
// A check whose decision is not written (its line could not be written, the writer has ended, the call went away
// or the gateway stopped first) leaves no trace: the rate-limit token its evaluation took is given back, its
// LLM-spend reservation released and what the anomaly detector filed of it taken back, and it neither suspends
// the agent nor responds to an anomaly. The agent's next call is decided as if it had not been made. A decision
// whose line is written keeps all of that, and its anomaly response and suspension (with the command to the agent)
// follow whether or not its caller is still there: also when the call went away while its line was queued and the
// line is then written.
//
// A BatchCheck holds at most limits::kMaxBatchItems requests (status 3 beyond, counted on the request's bytes before
// it is decoded), because its items are held until the last is decided. It is answered whole or leaves no trace.
// Every item passes or fails its identity check and is converted before any is decided (an item that cannot be
// converted refuses the batch with status 3). The items are then
// decided one after another, each with what the ones before it changed in place, and their decision lines go into
// the trail together, in one write, when the batch is answered: all of them, or none. A batch that ends otherwise
// (a line that cannot be written, the call going away, the gateway's stop, a refused approval) leaves no decision
// line and takes back what its items changed; the steps of approvals its items waited for stay in the trail.
//
// Audit entries go to the audit writer, which numbers and chains them as it appends, so this service keeps no
// sequence counter or last hash of its own and the audit file is one chain whoever produced its entries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/audit.h"
#include "gateway/src/anomaly/anomaly.h"
#include "gateway/src/approval/escalation.h"
#include "gateway/src/approval/routing_config.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/engine/engine.h"
#include "gateway/src/limits/quota.h"
#include "gateway/src/ops/publisher.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/service/convert.h"
#include "gateway/src/wire/dispatcher.h"
#include "gateway/src/wire/services.h"
#include "platform/broadcast.h"
#include "platform/cancellation.h"
#include "platform/oneshot.h"
#include "platform/uuid.h"
#include "runtime/approval_queue.h"

namespace vl::gateway::service {

namespace asio = boost::asio;

/// Capacity of the anomaly event broadcast.
inline constexpr std::size_t kAnomalyEventCapacity = 256;

/// The policy rule of identity failures.
inline constexpr std::string_view kIdentityRule = "a2a_identity_verification";
/// The status text (code 14, unavailable) of a decision whose audit line could not be written: it is not answered,
/// so that the agent does not act on a decision the trail does not hold.
inline constexpr std::string_view kAuditUnavailable = "audit trail cannot be written; the action was not decided";

/// The registered owner of a request's credential token, as the enrichment of its context found it.
struct TokenOwner {
    std::optional<registry::EnforcementMode> enforcement_mode;  ///< nullopt also when the owner's record is gone
};

/// The outcome of the evaluation stage.
struct Evaluation {
    engine::EvalResult result;
    std::uint64_t latency_us = 0;
    std::string policy_rule;
    CoreRequest core;                       ///< the converted request, enriched with the registry's tenancy
    std::optional<TokenOwner> token_owner;  ///< nullopt for an empty token or one nobody holds
};

/// One check on its way from its start to its written decision (policy_service.cpp).
class DecidedCheck;

/// The decisions whose LLM spend is reserved and not yet settled: kept once their lines are written, given back
/// when they are not. A call that goes away while its line is queued settles later, when the writer has settled the
/// line; the gateway's stop waits for none to be left before it saves the budget, so that budget.json holds exactly
/// the spend of the decisions in the trail. Only decisions that reserve spend count, once each.
class UnsettledSpend {
public:
    void add() { count_.fetch_add(1, std::memory_order_relaxed); }
    void settle() { count_.fetch_sub(1, std::memory_order_release); }
    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    /// Waits (blocking, off the runtime workers, which settle them) until none is left or `limit` has passed; true
    /// when none is left.
    bool wait_none(std::chrono::milliseconds limit) const;

private:
    std::atomic<std::size_t> count_{0};
};

class PolicyServiceImpl final : public wire::PolicyService, public std::enable_shared_from_this<PolicyServiceImpl> {
public:
    /// `totals` are the process-wide bounds that held approvals and OpControlStreams count against, with those of
    /// every other service.
    PolicyServiceImpl(std::shared_ptr<engine::PolicyEngine> engine, std::shared_ptr<registry::ZezuzRegistry> registry,
                      audit::AuditProducer audit, std::shared_ptr<runtime::ApprovalQueue> approvals,
                      const limits::Totals& totals = limits::Totals::create());

    // ---- Set-up, before the service is shared ------------------------------------------------------------
    void attach_anomaly(std::shared_ptr<anomaly::AnomalyDetector> detector,
                        std::shared_ptr<platform::Broadcast<anomaly::AnomalyEvent>> events);
    /// The op-control broadcast each OpControlStream subscribes to. Without one a stream ends at once.
    void attach_op_control(std::shared_ptr<ops::OpControlPublisher> publisher);
    /// The team escalation of approvals: the file-backed scheduler and the teams' routing file, each may be
    /// null (no scheduler: no escalation timers; no routing file: timers without escalation approvers).
    void attach_escalation(std::shared_ptr<approval::EscalationScheduler> scheduler,
                           std::shared_ptr<const approval::RoutingConfigStore> routing);

    /// A decision waiting for a human ends once `stop` is cancelled (one starting afterwards at once), answered with
    /// status 14 and wire::kStopping and its approval withdrawn as for a call that went away: such a wait would
    /// otherwise hold a stop for as long as its approval's time-out. Without one, waits end only by themselves.
    void attach_stop(platform::CancellationToken stop);

    /// The routing file at `path` (normally approval_routing.json in ~/.vl), or null when it cannot be read
    /// or parsed (logged at WARN); a missing file gives an empty store.
    static std::shared_ptr<const approval::RoutingConfigStore> load_routing_config(const std::filesystem::path& path);

    // ---- The wire methods ----------------------------------------------------------------------------------
    /// Status 3 for an agent id, trace or span id longer than limits::kMaxIdBytes (BatchCheck: in any of its
    /// requests, before any is checked; and for more than limits::kMaxBatchItems requests), besides the statuses
    /// of check_one.
    wire::UnaryResult<policy_pb::CheckActionResponse> check_action(
        wire::Request<policy_pb::CheckActionRequest> request) override;
    wire::UnaryResult<policy_pb::BatchCheckResponse> batch_check(
        wire::Request<policy_pb::BatchCheckRequest> request) override;
    /// The signals published for the calling agent or for every agent, from the subscription on. Needs the
    /// verified caller the lenient interceptor attaches, and it must be the agent the request names. Status 8 for
    /// an agent that has limits::kMaxStreamsPerKind of them open already, or when the gateway holds
    /// limits::kMaxOpenStreams streams: behind policy_dispatcher, for a call with a verified caller, when the call
    /// starts (before its request is read, so before the checks above); a call that reaches it without
    /// wire::Admitted takes its place here, after them.
    wire::StreamResult<policy_pb::OpControlSignal> op_control_stream(
        wire::Request<policy_pb::OpControlSubscribeRequest> request) override;

    // ---- Stages, shared by CheckAction and BatchCheck ------------------------------------------------------
    /// One whole CheckAction; a status only when the request cannot be converted, or when it would wait for a human
    /// and the calls waiting hold all the memory they may (below). It writes the request, response and non-allow
    /// lines at debug and warning level (a batch's items write none). `memory` is the room its call was counted at.
    asio::awaitable<wire::Result<policy_pb::CheckActionResponse>> check_one(
        const policy_pb::CheckActionRequest& request, wire::CallMemory memory = {}) const;

    /// Nullopt when the caller is who the request says, else the deny response (its impersonation audit entry is
    /// impersonation_entry()). `key` is the registry key of the agent the request names.
    std::optional<policy_pb::CheckActionResponse> verify_caller_identity(const policy_pb::CheckActionRequest& request,
                                                                         const registry::ZezuzKey& key) const;

    /// The conversion of a request: the core request, or status 3 with the conversion error's text.
    std::variant<CoreRequest, wire::Status> convert_request(const policy_pb::CheckActionRequest& request) const;
    /// The enrichment and timed evaluation of a converted request. A rate-limit token the evaluation takes is noted
    /// in `rate` when given.
    Evaluation evaluate_converted(const policy_pb::CheckActionRequest& request, CoreRequest core,
                                  engine::RateToken* rate = nullptr) const;

    /// Replaces the context's team, org and level with the registry's for the request's credential token; the
    /// token's owner, nullopt for an empty token or one nobody holds.
    std::optional<TokenOwner> enrich_context(const policy_pb::CheckActionRequest& request,
                                             engine::ZezuzContext& context) const;

    /// The mode registered for the token's owner as the evaluation found it, else for the agent the request names
    /// (registry key `key`); nullopt for neither.
    std::optional<registry::EnforcementMode> zezuz_enforcement_mode(const Evaluation& evaluation,
                                                                    const registry::ZezuzKey& key) const;

    /// For a decision that needs a human: files the approval request and waits for the decision, the request's
    /// time-out or the call's cancellation, whichever comes first. Nullopt when no approval is needed. `core` is
    /// the request as converted and `key` the registry key of the agent it names. Status 8, with nothing filed,
    /// when that agent already waits for limits::kMaxHeldApprovalsPerAgent approvals, when all callers together
    /// wait for limits::kMaxHeldApprovals, when it is not registered and the unregistered callers together wait for
    /// limits::kMaxHeldApprovalsUnregistered, or when its registered team (within its organisation; no team is one
    /// more team) has limits::kMaxPendingApprovalsPerTeam approvals pending. Before it waits, its call (`memory`)
    /// gives back what it was counted at beyond `kept`, what it holds while it waits and until it is answered, which
    /// it keeps as a held charge: status 8 instead, with nothing filed, when the calls waiting already hold all the
    /// memory they may (wire::RequestMemory::hold). Races its waits, so it runs on a strand (every call's operation
    /// runs on its call's strand).
    asio::awaitable<wire::Result<std::optional<policy_pb::CheckActionResponse>>> maybe_submit_approval(
        const policy_pb::CheckActionRequest& request, const CoreRequest& core, const registry::ZezuzKey& key,
        const engine::EvalResult& result, const std::string& policy_rule, std::uint64_t latency_us,
        wire::CallMemory memory, std::size_t kept) const;

    /// Feeds the detector and asks it about the action (what it filed is noted in `change` when given); an
    /// event is only returned: respond_to_anomaly() logs and broadcasts it once the decision is written.
    std::optional<anomaly::AnomalyEvent> detect_anomalies(const CoreRequest& core, const engine::EvalResult& result,
                                                          anomaly::ObservedCall* change = nullptr) const;
    /// Logs the anomaly's response line and broadcasts the event.
    void respond_to_anomaly(const anomaly::AnomalyEvent& event) const;
    /// Turns an allow into a deny when the anomaly calls for blocking.
    static policy_pb::CheckActionResponse apply_anomaly_block(policy_pb::CheckActionResponse response,
                                                              const std::optional<anomaly::AnomalyEvent>& event);
    /// Charges an LLM call's prompt against the budgets; a deny when a budget refuses it. An accepted charge is
    /// described in `reservation` when given, for its release should the decision not be written. `suspend`, when
    /// given, is set when the refusing budget's document suspends on exceeding it.
    policy_pb::CheckActionResponse reserve_llm_spend(const policy_pb::CheckActionRequest& request,
                                                     const CoreRequest& core, policy_pb::CheckActionResponse response,
                                                     std::optional<engine::LlmSpendReservation>* reservation = nullptr,
                                                     bool* suspend = nullptr) const;

    /// Suspends `agent` (the one a request acts for, refused by a suspending budget) once the decision's line is
    /// written, noting the refused `call` (which its heartbeat checks again before it resumes it), and tells its
    /// control stream unless that stream was told already in this suspension (ZezuzRegistry::control_sender_to_tell;
    /// a stream opened later is told when it opens). Nothing for an agent that is not registered.
    /// When the stream's queue is full, a task of its own on `executor` sends the command once there is room, and
    /// the receiver returned completes then: no cancellation of the call stops the command.
    std::optional<platform::OneshotReceiver<bool>> suspend_zezuz(const registry::ZezuzKey& agent,
                                                                 registry::RefusedCall call,
                                                                 const asio::any_io_executor& executor) const;

    /// The decision audit entry of a finished check. `core` is the request as converted and `key` the registry key
    /// of the agent it names. The entry takes the findings and the redacted payload out of `observed`; when the
    /// evaluation left findings out of its list, the payload says how many ("credential_findings_omitted").
    core::AuditEntry decision_entry(const policy_pb::CheckActionRequest& request, const CoreRequest& core,
                                    const registry::ZezuzKey& key, const policy_pb::CheckActionResponse& response,
                                    engine::ObservedResult& observed) const;

    /// Hands a decision's audit entry to the writer and completes once its line is in the audit file: the answer
    /// waits for it, so a process killed after answering has the entry. The entry is not dropped for want of room:
    /// when the writer's queue is full, or the caller has its share queued, it waits for room. Nothing, when
    /// the line is in the file; else the status to answer with instead of the decision (kAuditUnavailable: the
    /// write failed, or the writer has ended).
    /// It takes the share of `caller` (audit::caller_key). The entry's ticket is set in `queued` (when
    /// given) as soon as the writer has taken the entry.
    asio::awaitable<std::optional<wire::Status>> record_decision(core::AuditEntry entry, std::uint64_t caller,
                                                                 std::optional<std::uint64_t>* queued = nullptr) const;
    /// record_decision() of several entries that are written together or not at all (a batch's decisions), in the
    /// share of `caller`; their tickets are set in `queued` (when given) as soon as the writer has taken them.
    asio::awaitable<std::optional<wire::Status>> record_decisions(
        std::vector<core::AuditEntry> entries, std::uint64_t caller,
        std::optional<audit::GroupTickets>* queued = nullptr) const;

    /// The agent a request acts for: the owner of its credential token, else the agent its id names, whose
    /// registry key is `key`.
    registry::ZezuzKey acting_agent(const policy_pb::CheckActionRequest& request, const registry::ZezuzKey& key) const;

    /// The decisions of this service whose spend is not settled yet (held by the gateway's stop).
    std::shared_ptr<const UnsettledSpend> unsettled_spend() const { return unsettled_spend_; }

    const std::shared_ptr<engine::PolicyEngine>& engine() const { return engine_; }
    const std::shared_ptr<registry::ZezuzRegistry>& registry() const { return registry_; }
    /// Open OpControlStreams per agent, within the gateway's total.
    const std::shared_ptr<limits::Quota>& op_control_streams() const { return op_control_streams_; }

    /// What an approver is asked (the approval request's `action`): "action_type=N", the kind of action and what it
    /// names, e.g. `action_type=1 tool_call tool="shell" args={"cmd":"[REDACTED:AwsAccessKey]"}` or
    /// `action_type=3 file_op write path=/etc/hosts`. The scanned text is shown as the policy lets it pass, and
    /// redacted wherever the scan found something; control characters are escaped; at most
    /// limits::kMaxApprovalActionBytes bytes, a longer text cut and ended with "…".
    static std::string approval_action_text(std::int32_t action_type, const core::GovernanceAction& action,
                                            const engine::EvalResult& result);
    /// The approval request of a check (its action text, team and escalation settings as given).
    static runtime::ApprovalRequest build_approval_request(const policy_pb::CheckActionRequest& request,
                                                           std::string action, std::uint64_t timeout_secs,
                                                           std::optional<std::string> team_id,
                                                           const platform::Uuid& approval_id,
                                                           std::optional<std::uint64_t> escalation_timeout_secs,
                                                           std::optional<std::string> escalation_role);

    /// Arms the escalation timer of a team's approval: after `escalation_timeout_secs` (else `timeout_secs`), to
    /// the policy's escalation role, else the team's escalation approvers from the routing file. Nothing without
    /// a team or a scheduler; a failure is logged and the approval goes on.
    asio::awaitable<void> register_legacy_escalation(platform::Uuid approval_id, std::optional<std::string> team_id,
                                                     std::uint64_t timeout_secs,
                                                     std::optional<std::uint64_t> escalation_timeout_secs,
                                                     std::optional<std::string> escalation_role) const;

private:
    // The steps of one check (check_one, and each item of batch_check), on a DecidedCheck.
    /// Identity, then conversion: nothing is decided yet, but an impostor's deny (with its impersonation entry). A
    /// status 3 when the request cannot be converted.
    std::variant<std::unique_ptr<DecidedCheck>, wire::Status> start_check(
        const policy_pb::CheckActionRequest& request) const;
    /// The timed evaluation and the agent's enforcement mode; true when the decision waits for a human first
    /// (maybe_submit_approval), after an LLM call's check against the budgets it would be charged to (one that
    /// will be refused is denied instead). From here on what the check changes is held by it.
    bool needs_approval(const policy_pb::CheckActionRequest& request, DecidedCheck& check) const;
    /// The rest of the decision: the anomaly guard, the LLM-spend reservation, the response lines (`log_lines`),
    /// the decision entry and whom a written line suspends.
    void finish_decision(const policy_pb::CheckActionRequest& request, DecidedCheck& check,
                         std::optional<policy_pb::CheckActionResponse> approved, bool log_lines) const;
    /// The check's line is written: it keeps what it changed, responds to its anomaly and suspends (see
    /// suspend_zezuz, whose receiver it returns).
    std::optional<platform::OneshotReceiver<bool>> settle_written(DecidedCheck& check,
                                                                  const asio::any_io_executor& executor) const;
    /// For a call gone while the lines of `checks` were queued: a task on `executor` that nothing cancels waits for
    /// the writer to settle them, then settle_written() or, if they failed, takes back what the checks changed.
    void settle_when_written(std::vector<std::unique_ptr<DecidedCheck>> checks, audit::GroupTickets tickets,
                             const asio::any_io_executor& executor) const;

    /// Closes the approval of a call that went away (rejected by "system", "call cancelled"), so that no pending
    /// entry, time-out timer or escalation timer outlives the call.
    void withdraw_approval(const platform::Uuid& approval_id, bool escalation_armed,
                           const asio::any_io_executor& executor) const;
    /// Cancels the escalation timer of an approval that has ended, without waiting for the file's save.
    void end_escalation(const platform::Uuid& approval_id, const asio::any_io_executor& executor) const;
    void emit_approval_routed_audit(const policy_pb::CheckActionRequest& request, const CoreRequest& core,
                                    const platform::Uuid& approval_id, const std::string& team_id) const;
    core::AuditEntry impersonation_entry(const policy_pb::CheckActionRequest& request,
                                         const policy_pb::CheckActionResponse& response) const;

    std::shared_ptr<engine::PolicyEngine> engine_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    audit::AuditProducer audit_;
    std::shared_ptr<runtime::ApprovalQueue> approvals_;
    std::shared_ptr<anomaly::AnomalyDetector> detector_;
    std::shared_ptr<platform::Broadcast<anomaly::AnomalyEvent>> anomaly_events_;
    std::shared_ptr<ops::OpControlPublisher> op_control_;
    std::shared_ptr<approval::EscalationScheduler> escalation_scheduler_;
    std::shared_ptr<const approval::RoutingConfigStore> routing_config_;
    platform::CancellationToken stop_;  // cancelled by the gateway's stop (attach_stop); else never
    const std::shared_ptr<UnsettledSpend> unsettled_spend_ = std::make_shared<UnsettledSpend>();
    // Approvals waited for per agent (within the total of all callers), by all unregistered callers together (under
    // one holder, the nil id: they name themselves freely, so only a bound over all of them bounds them) and per
    // team (so that one ListPending answer holds them all); open OpControlStreams per agent.
    const std::shared_ptr<limits::Quota> held_approvals_;
    const std::shared_ptr<limits::Quota> unregistered_approvals_;
    const std::shared_ptr<limits::Quota> team_approvals_;
    const std::shared_ptr<limits::Quota> op_control_streams_;
};

/// The policy service behind the lenient credential-token interceptor, ready for the dispatch. An OpControlStream
/// call with a verified caller takes its place among the open streams when it starts; a BatchCheck of more than
/// limits::kMaxBatchItems requests is refused from its bytes, before it is decoded.
wire::InterceptedDispatcher policy_dispatcher(std::shared_ptr<PolicyServiceImpl> service);

}  // namespace vl::gateway::service
