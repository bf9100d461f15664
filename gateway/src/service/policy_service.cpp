#include "gateway/src/service/policy_service.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/json_text.h"
#include "core/llm.h"
#include "core/time.h"
#include "gateway/src/budget/pricing.h"
#include "gateway/src/lifecycle/control_commands.h"
#include "gateway/src/limits/limits.h"
#include "gateway/src/service/stream_admission.h"
#include "gateway/src/wire/auth.h"
#include "gateway/src/wire/request_memory.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/memory.h"
#include "proto/wire_check.h"

namespace vl::gateway::service {

using log = platform::log::Module<"vl_gateway::service::policy_service">;

namespace {

/// The audit share of decisions whose caller failed the identity check.
constexpr std::uint64_t kUnverifiedCaller = ~std::uint64_t{0};

/// How long a decision waits on its own thread for its audit line before it parks (see record_decision). A write
/// group takes tens of microseconds here. A parked caller is resumed on the writer's thread after everyone the
/// writer released before it, or on a worker woken for it: at 64 callers that was most of an answer's time in the
/// process (median 330 µs, against 40 µs waiting here) and a third of its context switches
/// (vl_bench_decision_process).
constexpr std::chrono::microseconds kAwaitLineHere{100};

wire::Status audit_unavailable() { return wire::Status{wire::code::kUnavailable, std::string(kAuditUnavailable), {}, {}}; }

policy_pb::Decision as_decision(int code) { return static_cast<policy_pb::Decision>(code); }

policy_pb::CheckActionResponse deny_response(std::string reason, std::string rule, std::uint64_t latency_us) {
    policy_pb::CheckActionResponse response;
    response.set_decision(as_decision(decision_code::kDeny));
    response.set_reason(std::move(reason));
    response.set_rule_id(std::move(rule));
    response.set_latency_us(latency_us);
    return response;
}

// The texts of a check that its audit entries and its approval request keep; the credential token is compared,
// never kept, and the action itself is what the policy judges.
std::optional<wire::Status> check_request_sizes(const policy_pb::CheckActionRequest& request) {
    const auto& who = request.zezuz_id();
    if (auto status = limits::check_agent_id("zezuz_id", who.org_id(), who.team_id(), who.zezuz_id())) return status;
    const auto& caller = request.caller_zezuz_id();
    if (auto status = limits::check_agent_id("caller_zezuz_id", caller.org_id(), caller.team_id(), caller.zezuz_id())) {
        return status;
    }
    if (auto status = limits::check_length("trace_id", request.trace_id(), limits::kMaxIdBytes)) return status;
    return limits::check_length("span_id", request.span_id(), limits::kMaxIdBytes);
}

// A batch's lines are queued as one group in the audit share of one agent: a batch within the share never waits for
// the queue to empty, and what waits for the file stays within the queue's bound.
static_assert(limits::kMaxBatchItems <= audit::kAuditCallerShare);

/// Status 3 for a batch of more than limits::kMaxBatchItems requests.
std::optional<wire::Status> check_batch_size(std::size_t requests) {
    return limits::check_count("requests", requests, limits::kMaxBatchItems);
}

void log_suspended(const registry::ZezuzKey& agent) {
    log::info("zezuz suspended: budget limit exceeded", {{"zezuz_key", registry::id_debug_string(agent)}});
}

/// What an LLM call's prompt is charged (its tokens, 1000 when it names none, at its model's price), when the
/// request is an LLM call that costs something.
std::optional<double> llm_cost_usd(const policy_pb::CheckActionRequest& request, const budget::PricingTable& pricing) {
    if (!request.has_context() || !request.context().has_llm_call()) return std::nullopt;
    const auto& llm = request.context().llm_call();
    const std::uint64_t tokens = llm.prompt_tokens() > 0 ? static_cast<std::uint64_t>(llm.prompt_tokens()) : 1000;
    const auto model = core::infer_model_from_name(llm.model());
    const platform::Decimal cost =
        model ? pricing.cost_usd(model->first, model->second, tokens, 0) : pricing.fallback_cost_usd(tokens, 0);
    const double cost_usd = cost.to_double();
    if (!(cost_usd > 0.0)) return std::nullopt;
    return cost_usd;
}

std::uint64_t now_unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

/// What one check has changed before its decision is written: the rate-limit token its evaluation took, its
/// LLM-spend reservation and what the anomaly detector filed of it. A check that ends without its decision
/// written (the line failed, the writer has ended, the call went away or the gateway stops first) takes them
/// back when this is destroyed, so that a refused decision leaves no trace and the agent's retries are decided
/// as if they had not been made; keep() once the line is written. Nothing here is done on the way of a written
/// decision but filling a few fields. It outlives the action it was made for (a batch keeps it until its last item
/// is decided and written), so it holds nothing of the action: a rate token names its own tool.
class CheckEffects {
public:
    CheckEffects(const engine::PolicyEngine& engine, anomaly::AnomalyDetector* detector, engine::RateToken rate)
        : rate(std::move(rate)), engine_(engine), detector_(detector) {}
    ~CheckEffects() {
        if (kept_) return;
        if (rate.taken > 0) engine_.refund_rate_token(rate);
        if (spend) engine_.release_llm_spend(*spend);
        if (detector_) detector_->rollback(observed);
        settled();
    }
    CheckEffects(const CheckEffects&) = delete;
    CheckEffects& operator=(const CheckEffects&) = delete;

    void keep() {
        kept_ = true;
        settled();
    }

    /// Counts the spend reserved in `spend` among the unsettled until it is kept or given back.
    void count_spend(const std::shared_ptr<UnsettledSpend>& unsettled) {
        if (!spend || unsettled_) return;
        unsettled_ = unsettled;
        unsettled_->add();
    }

    engine::RateToken rate;
    std::optional<engine::LlmSpendReservation> spend;
    anomaly::ObservedCall observed;

private:
    void settled() {
        if (unsettled_) unsettled_->settle();
        unsettled_.reset();
    }

    const engine::PolicyEngine& engine_;
    anomaly::AnomalyDetector* detector_;
    std::shared_ptr<UnsettledSpend> unsettled_;  // while the reserved spend is counted there
    bool kept_ = false;
};

}  // namespace

// ---- Construction -------------------------------------------------------------------------------------------

PolicyServiceImpl::PolicyServiceImpl(std::shared_ptr<engine::PolicyEngine> engine,
                                     std::shared_ptr<registry::ZezuzRegistry> registry, audit::AuditProducer audit,
                                     std::shared_ptr<runtime::ApprovalQueue> approvals, const limits::Totals& totals)
    : engine_(std::move(engine)),
      registry_(std::move(registry)),
      audit_(std::move(audit)),
      approvals_(std::move(approvals)),
      held_approvals_(limits::Quota::create(limits::kMaxHeldApprovalsPerAgent, "approvals held for this agent",
                                            totals.held_approvals)),
      unregistered_approvals_(
          limits::Quota::create(limits::kMaxHeldApprovalsUnregistered, "approvals held for unregistered agents")),
      team_approvals_(limits::Quota::create(limits::kMaxPendingApprovalsPerTeam, "approvals pending for this team")),
      op_control_streams_(limits::Quota::create(limits::kMaxStreamsPerKind,
                                                "open OpControlStream streams for this agent", totals.open_streams)) {}

void PolicyServiceImpl::attach_anomaly(std::shared_ptr<anomaly::AnomalyDetector> detector,
                                       std::shared_ptr<platform::Broadcast<anomaly::AnomalyEvent>> events) {
    detector_ = std::move(detector);
    anomaly_events_ = std::move(events);
}

bool UnsettledSpend::wait_none(std::chrono::milliseconds limit) const {
    // Once per stop, after the writer has ended: the last settle a moment away, so a short poll does.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count() != 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- A decided check ---------------------------------------------------------------------------------------

/// One check from its start to the settling of its line: the agent its request names, the request as converted and
/// evaluated, the response, the decision entry, what the check has changed (CheckEffects) and what its written line
/// causes (the response to an anomaly, the suspension of an agent over a suspending budget). Once the line is
/// settled, settle_written() keeps what it changed and carries out what it causes; a check whose line is not written
/// is destroyed instead, which takes back what it changed.
class DecidedCheck {
public:
    /// A caller that is not who its request says: decided at once, a deny with an impersonation entry.
    DecidedCheck(policy_pb::CheckActionResponse denied, core::AuditEntry impersonation)
        : audit_caller(kUnverifiedCaller), decided(true), response(std::move(denied)), entry(std::move(impersonation)) {}
    /// A check that goes on to its evaluation; `key` is the registry key of the agent the request names.
    DecidedCheck(const registry::ZezuzKey& key, CoreRequest core) : key(key), audit_caller(audit::caller_key(key.bytes())) {
        evaluation.core = std::move(core);
    }
    DecidedCheck(const DecidedCheck&) = delete;
    DecidedCheck& operator=(const DecidedCheck&) = delete;

    registry::ZezuzKey key{};
    /// Whose share of the audit queue its entry takes: an impostor's is nobody's, so that its attempts do not use
    /// up the share of the agent it names.
    std::uint64_t audit_caller = 0;
    bool decided = false;  ///< the response and the entry are final
    bool observe = false;  ///< decided in observe mode, which suspends nobody
    Evaluation evaluation;                           ///< until it is decided (see drop_inputs)
    std::optional<engine::ObservedResult> observed;  ///< likewise
    std::optional<CheckEffects> effects;
    policy_pb::CheckActionResponse response;
    core::AuditEntry entry;                      ///< until it is handed to the writer
    std::optional<anomaly::AnomalyEvent> event;  ///< responded to once the line is written
    std::optional<registry::ZezuzKey> suspend;        ///< the agent suspended once the line is written
    registry::RefusedCall refused;                    ///< the call that suspends it, as its heartbeat checks it again

    /// Lets go of what the decision was made from (the request as converted, the evaluation's result with its
    /// findings and redacted copy): a decided item of a batch waits for the last one with no more than its answer,
    /// its line and what it changed.
    void drop_inputs() {
        evaluation = Evaluation{};
        observed.reset();
    }
};

namespace {

/// The BatchCheck row of the table of what each method costs: what an item still to be decided will take.
const wire::MethodMemory& batch_memory() {
    static const wire::MethodMemory& row = *wire::method_memory("/velmora.policy.v1.PolicyService/BatchCheck");
    return row;
}

/// What one check keeps until its call is answered, once its evaluation is done, as the allocator hands it out: the
/// text it judged as converted (until the check is decided), the redacted copy (in its result, then in its entry) and
/// its audit line's escaped form of it, and what every decision holds besides (its check, entry, answer, and the
/// findings it lists) as the bound on requests in progress counts it.
std::size_t kept_by(const DecidedCheck& check) {
    std::size_t bytes = wire::kDecisionBytes;
    if (const std::string_view text = engine::scanned_text(check.evaluation.core.action); !text.empty()) {
        bytes += platform::allocation_size(text.size() + 1);
    }
    const std::optional<std::string>& redacted =
        check.observed ? check.observed->result.redacted_payload : check.entry.redacted_payload;
    if (redacted) {
        bytes += platform::allocation_size(redacted->capacity() + 1) +
                 platform::allocation_size(core::json_text_size(*redacted));
    }
    const std::size_t listed =
        check.observed ? check.observed->result.findings.size() : check.entry.credential_findings.size();
    return bytes + wire::kListedFindingBytes * listed;
}
static_assert(wire::kMaxListedFindings == engine::kMaxListedFindings);

/// Destroys a call's checks last first, so that what several checks of one agent filed is taken back in the
/// reverse order it was filed in (the anomaly detector takes calls back as a stack).
struct LastFirst {
    std::vector<std::unique_ptr<DecidedCheck>>& checks;
    ~LastFirst() {
        while (!checks.empty()) checks.pop_back();
    }
};

}  // namespace

// ---- The methods --------------------------------------------------------------------------------------------

wire::UnaryResult<policy_pb::CheckActionResponse> PolicyServiceImpl::check_action(
    wire::Request<policy_pb::CheckActionRequest> request) {
    // The request's metadata and extensions play no part: identity is judged from the message alone.
    const policy_pb::CheckActionRequest message = std::move(request.message);
    if (auto too_long = check_request_sizes(message)) co_return std::move(*too_long);
    auto check = check_one(message, request.memory);
    auto outcome = co_await std::move(check);
    if (!outcome.has_value()) co_return std::move(outcome).error();
    co_return wire::Response<policy_pb::CheckActionResponse>(std::move(outcome.value()));
}

wire::UnaryResult<policy_pb::BatchCheckResponse> PolicyServiceImpl::batch_check(
    wire::Request<policy_pb::BatchCheckRequest> request) {
    policy_pb::BatchCheckRequest batch = std::move(request.message);
    // The batch and every item are within the bounds, every item passes or fails its identity check and is converted
    // before any is decided: a refused batch leaves nothing behind.
    if (auto too_many = check_batch_size(static_cast<std::size_t>(batch.requests_size()))) {
        co_return std::move(*too_many);
    }
    for (const auto& item : batch.requests()) {
        if (auto too_long = check_request_sizes(item)) co_return std::move(*too_long);
    }
    std::vector<std::unique_ptr<DecidedCheck>> checks;
    const LastFirst release{checks};
    checks.reserve(static_cast<std::size_t>(batch.requests_size()));
    for (const auto& item : batch.requests()) {
        auto started = start_check(item);
        if (auto* status = std::get_if<wire::Status>(&started)) co_return std::move(*status);
        checks.push_back(std::move(std::get<std::unique_ptr<DecidedCheck>>(started)));
    }

    // One after another, each with what the ones before it changed in place (a budget one item used counts for the
    // next): an item waiting for a human holds back the rest of its batch. Whatever ends the batch before it is
    // answered (a refused approval, the gateway's stop, the call going away) takes back what its items changed.
    for (int i = 0; i < batch.requests_size(); ++i) {
        const policy_pb::CheckActionRequest& item = batch.requests(i);
        DecidedCheck& check = *checks[static_cast<std::size_t>(i)];
        std::optional<policy_pb::CheckActionResponse> approved;
        if (needs_approval(item, check)) {
            // While it waits the batch keeps itself as decoded, what its checks keep, and room for the items still to
            // be decided to do what they will.
            std::size_t kept = platform::allocation_size(batch.SpaceUsedLong()) + wire::kWaitBytes;
            for (const auto& each : checks) kept += kept_by(*each);
            for (int later = i + 1; later < batch.requests_size(); ++later) {
                kept += batch_memory().multiple * batch.requests(later).ByteSizeLong();
            }
            auto approval = maybe_submit_approval(item, check.evaluation.core, check.key, check.observed->result,
                                                  check.evaluation.policy_rule, check.evaluation.latency_us,
                                                  request.memory, kept);
            auto outcome = co_await std::move(approval);
            if (!outcome.has_value()) co_return std::move(outcome).error();
            approved = std::move(outcome.value());
        }
        finish_decision(item, check, std::move(approved), /*log_lines=*/false);
        check.drop_inputs();
    }
    {
        // Decided: from here on the batch holds only its answers, its lines and what its items changed.
        policy_pb::BatchCheckRequest decided;
        decided.Swap(&batch);
    }

    policy_pb::BatchCheckResponse answer;
    if (checks.empty()) co_return wire::Response<policy_pb::BatchCheckResponse>(std::move(answer));
    // The items' lines go into the trail together, in one write, when the batch is answered: all of them, or none
    // (and then nothing the items did stays).
    const auto executor = co_await asio::this_coro::executor;
    std::vector<core::AuditEntry> entries;
    entries.reserve(checks.size());
    for (auto& check : checks) entries.push_back(std::move(check->entry));
    // The share of the first item that names its own caller (an impostor's is nobody's).
    const auto named = std::find_if(checks.begin(), checks.end(),
                                    [](const auto& check) { return check->audit_caller != kUnverifiedCaller; });
    const std::uint64_t caller = named == checks.end() ? kUnverifiedCaller : (*named)->audit_caller;
    std::optional<audit::GroupTickets> tickets;
    auto recording = record_decisions(std::move(entries), caller, &tickets);
    std::optional<wire::Status> unrecorded;
    try {
        unrecorded = co_await std::move(recording);
    } catch (const boost::system::system_error&) {
        // The call went away while its lines were queued: they are still written unless the file refuses them.
        if (tickets) settle_when_written(std::move(checks), *tickets, executor);
        throw;
    }
    if (unrecorded) co_return std::move(*unrecorded);

    answer.mutable_responses()->Reserve(static_cast<int>(checks.size()));
    std::vector<platform::OneshotReceiver<bool>> commands;
    for (auto& check : checks) {
        if (auto sending = settle_written(*check, executor)) commands.push_back(std::move(*sending));
        *answer.add_responses() = std::move(check->response);
    }
    for (auto& sending : commands) {
        auto sent = sending.wait();
        (void)co_await std::move(sent);
    }
    co_return wire::Response<policy_pb::BatchCheckResponse>(std::move(answer));
}

asio::awaitable<wire::Result<policy_pb::CheckActionResponse>> PolicyServiceImpl::check_one(
    const policy_pb::CheckActionRequest& request, wire::CallMemory memory) const {
    if (log::enabled(log::Level::debug)) {
        if (request.has_zezuz_id()) {
            log::debug("check_action request", {{"zezuz_id", request.zezuz_id().zezuz_id()},
                                                {"action_type", request.action_type()},
                                                {"trace_id", request.trace_id()}});
        } else {
            log::debug("check_action request",
                       {{"action_type", request.action_type()}, {"trace_id", request.trace_id()}});
        }
    }

    auto started = start_check(request);
    if (auto* status = std::get_if<wire::Status>(&started)) co_return std::move(*status);
    std::unique_ptr<DecidedCheck> held = std::move(std::get<std::unique_ptr<DecidedCheck>>(started));
    DecidedCheck& check = *held;

    std::optional<policy_pb::CheckActionResponse> approved;
    if (needs_approval(request, check)) {  // no coroutine frame for the decisions that need no wait
        // While it waits the call keeps its request as decoded, what its check keeps, and the wait's own state.
        const std::size_t kept = platform::allocation_size(request.SpaceUsedLong()) + kept_by(check) + wire::kWaitBytes;
        auto approval = maybe_submit_approval(request, check.evaluation.core, check.key, check.observed->result,
                                              check.evaluation.policy_rule, check.evaluation.latency_us, std::move(memory),
                                              kept);
        auto outcome = co_await std::move(approval);
        if (!outcome.has_value()) co_return std::move(outcome).error();
        approved = std::move(outcome.value());
    }
    finish_decision(request, check, std::move(approved), /*log_lines=*/true);

    // The decision's line. Once it is written the decision keeps what it changed and its consequences follow,
    // whether or not its caller is still there; a decision that is not written has changed nothing.
    const auto executor = co_await asio::this_coro::executor;
    std::optional<std::uint64_t> ticket;
    auto recording = record_decision(std::move(check.entry), check.audit_caller, &ticket);
    std::optional<wire::Status> unrecorded;
    try {
        unrecorded = co_await std::move(recording);
    } catch (const boost::system::system_error&) {
        // The call went away while its line was queued: the line is still written unless the file refuses it.
        if (ticket) {
            std::vector<std::unique_ptr<DecidedCheck>> gone;
            gone.push_back(std::move(held));
            settle_when_written(std::move(gone), audit::GroupTickets{*ticket, *ticket}, executor);
        }
        throw;
    }
    if (unrecorded) co_return std::move(*unrecorded);
    auto sending = settle_written(check, executor);
    policy_pb::CheckActionResponse response = std::move(check.response);
    if (sending) {
        // The answer follows the command to the agent, as it does when the command finds room at once.
        auto sent = sending->wait();
        (void)co_await std::move(sent);
    }
    co_return std::move(response);
}

std::variant<std::unique_ptr<DecidedCheck>, wire::Status> PolicyServiceImpl::start_check(
    const policy_pb::CheckActionRequest& request) const {
    // 1. Identity. A request that names no agent has no identity to check; its conversion fails below.
    registry::ZezuzKey key;
    if (request.has_zezuz_id()) {
        key = registry_key_of(request.zezuz_id());
        if (auto denied = verify_caller_identity(request, key)) {
            auto entry = impersonation_entry(request, *denied);
            return std::make_unique<DecidedCheck>(std::move(*denied), std::move(entry));
        }
    }
    // 2. Conversion.
    auto converted = convert_request(request);
    if (auto* status = std::get_if<wire::Status>(&converted)) return std::move(*status);
    return std::make_unique<DecidedCheck>(key, std::move(std::get<CoreRequest>(converted)));
}

bool PolicyServiceImpl::needs_approval(const policy_pb::CheckActionRequest& request, DecidedCheck& check) const {
    if (check.decided) return false;
    // 3. The timed evaluation. From here on what the check changes is taken back unless its line is written.
    engine::RateToken rate;
    check.evaluation = evaluate_converted(request, std::move(check.evaluation.core), &rate);
    check.effects.emplace(*engine_, detector_.get(), std::move(rate));

    // 4. Enforcement mode: observe turns every non-allow into an allow with a shadow decision.
    const auto mode = zezuz_enforcement_mode(check.evaluation, check.key);
    const auto engine_mode = mode == registry::EnforcementMode::Observe ? engine::EnforcementMode::Observe
                                                                        : engine::EnforcementMode::Enforce;
    check.observe = engine_mode == engine::EnforcementMode::Observe;
    check.observed.emplace(engine::transform_for_observe_mode(std::move(check.evaluation.result), engine_mode));
    if (!check.observed->result.result.is_approval()) return false;
    // 5. Before a human is asked, an LLM call is checked against every budget its answer would be charged to (its
    // ancestors', its team's and organisation's): one the reservation will refuse is denied now, as it would be
    // after the approval, and nothing is held.
    if (const auto cost = llm_cost_usd(request, engine_->pricing_table())) {
        if (auto refusal = engine_->llm_spend_refusal(check.evaluation.core.context, *cost)) {
            engine::EvalResult& result = check.observed->result;
            check.evaluation.policy_rule = refusal->reason;
            result.result = engine::PolicyResult::deny(std::move(refusal->reason));
            result.suspend_on_exceed = refusal->suspend;
            return false;
        }
    }
    // 6. A decision that needs a human waits for one (maybe_submit_approval) before it is finished.
    return true;
}

void PolicyServiceImpl::finish_decision(const policy_pb::CheckActionRequest& request, DecidedCheck& check,
                                        std::optional<policy_pb::CheckActionResponse> approved,
                                        bool log_lines) const {
    if (check.decided) return;
    check.decided = true;
    engine::ObservedResult& observed = *check.observed;
    const Evaluation& evaluation = check.evaluation;
    policy_pb::CheckActionResponse response =
        approved ? std::move(*approved)
                 : eval_result_to_response(observed.result, evaluation.latency_us, evaluation.policy_rule);

    // An approved call is held to its documents' budgets again, by the very budget step that an ordinary call's
    // evaluation runs (others' spend may have reached a limit while it waited); its charge is the reservation below.
    bool spend_suspends = false;  // the document of the budget that refused it suspends
    if (approved && response.decision() != decision_code::kDeny) {
        engine::ZezuzContext context = evaluation.core.context;
        enrich_context(request, context);  // the registered team and org as they are now
        if (auto refusal = engine_->budget_step_refusal(context, evaluation.core.action)) {
            spend_suspends = refusal->suspend;
            std::string rule = refusal->reason;
            response = deny_response(std::move(refusal->reason), std::move(rule), response.latency_us());
        }
    }

    // 7. Anomaly guard, then the LLM-spend reservation.
    check.event = detect_anomalies(evaluation.core, observed.result, &check.effects->observed);
    response = apply_anomaly_block(std::move(response), check.event);
    response = reserve_llm_spend(request, evaluation.core, std::move(response), &check.effects->spend, &spend_suspends);
    check.effects->count_spend(unsettled_spend_);

    if (log_lines) {
        log::debug("check_action response",
                   {{"decision", static_cast<int>(response.decision())}, {"latency_us", response.latency_us()}});
        if (response.decision() != decision_code::kAllow) {
            log::warn("non-allow decision", {{"decision", static_cast<int>(response.decision())},
                                             {"reason", response.reason()},
                                             {"policy_rule", response.rule_id()}});
        }
    }

    // 8. The decision entry (which takes the findings and the redacted payload), and whom a written line suspends.
    check.entry = decision_entry(request, evaluation.core, check.key, response, observed);
    // Observe mode suspends nobody (transform_for_observe_mode clears the evaluation's mark).
    if (observed.result.suspend_on_exceed || (spend_suspends && !check.observe)) {
        check.suspend = acting_agent(request, check.key);
        check.refused = engine_->refused_call(evaluation.core.action, llm_cost_usd(request, engine_->pricing_table()));
    }
    check.response = std::move(response);
}

std::optional<platform::OneshotReceiver<bool>> PolicyServiceImpl::settle_written(
    DecidedCheck& check, const asio::any_io_executor& executor) const {
    if (check.effects) check.effects->keep();
    if (check.event) respond_to_anomaly(*check.event);
    if (!check.suspend) return std::nullopt;
    return suspend_zezuz(*check.suspend, std::move(check.refused), executor);
}

void PolicyServiceImpl::settle_when_written(std::vector<std::unique_ptr<DecidedCheck>> checks,
                                            audit::GroupTickets tickets, const asio::any_io_executor& executor) const {
    // A task of its own, which nothing cancels: it holds the checks (and what they changed) until the writer has
    // settled their lines, then keeps it and carries out what the lines cause, or takes it back.
    auto settle = [](std::shared_ptr<const PolicyServiceImpl> self, std::vector<std::unique_ptr<DecidedCheck>> checks,
                     audit::GroupTickets tickets) -> asio::awaitable<void> {
        const LastFirst release{checks};
        auto written = self->audit_.written(tickets.last, tickets.first);
        if (!co_await std::move(written)) co_return;
        const auto executor = co_await asio::this_coro::executor;
        for (auto& check : checks) (void)self->settle_written(*check, executor);
    };
    auto task = settle(shared_from_this(), std::move(checks), tickets);
    asio::co_spawn(executor, std::move(task), asio::detached);
}

asio::awaitable<std::optional<wire::Status>> PolicyServiceImpl::record_decision(
    core::AuditEntry entry, std::uint64_t caller, std::optional<std::uint64_t>* queued) const {
    std::optional<std::uint64_t> ticket = audit_.try_submit(entry, caller);
    if (!ticket) {
        auto waiting = audit_.submit_waiting(std::move(entry), caller);
        ticket = co_await std::move(waiting);
        if (!ticket) {
            log::error("audit channel closed — AuditWriter task has exited");
            co_return audit_unavailable();
        }
    }
    if (queued) *queued = ticket;
    // When another caller is writing the line, wait for it here, on this thread, a little longer than a write
    // group takes, so that this answer goes out from here as soon as its line is in the file.
    audit::LineState state = audit_.await_written_here(*ticket, kAwaitLineHere);
    if (state == audit::LineState::Pending) {
        auto written = audit_.written(*ticket);
        state = co_await std::move(written) ? audit::LineState::Written : audit::LineState::Failed;
    }
    if (state == audit::LineState::Written) co_return std::nullopt;
    co_return audit_unavailable();  // the writer logs the failed write, rate-limited
}

asio::awaitable<std::optional<wire::Status>> PolicyServiceImpl::record_decisions(
    std::vector<core::AuditEntry> entries, std::uint64_t caller, std::optional<audit::GroupTickets>* queued) const {
    auto submitting = audit_.submit_group(std::move(entries), caller);
    const std::optional<audit::GroupTickets> tickets = co_await std::move(submitting);
    if (!tickets) {
        log::error("audit channel closed — AuditWriter task has exited");
        co_return audit_unavailable();
    }
    if (queued) *queued = tickets;
    auto written = audit_.written(tickets->last, tickets->first);
    if (co_await std::move(written)) co_return std::nullopt;
    co_return audit_unavailable();
}

// ---- Identity -----------------------------------------------------------------------------------------------

std::optional<policy_pb::CheckActionResponse> PolicyServiceImpl::verify_caller_identity(
    const policy_pb::CheckActionRequest& request, const registry::ZezuzKey& key) const {
    const std::string& token = request.credential_token();

    bool registered = false;
    bool token_matches = false;
    registry_->read_record(key, [&](const registry::ZezuzRecord& record) {
        registered = true;
        // Equal lengths are compared over every byte; the content never shortens the comparison.
        token_matches = !token.empty() && platform::constant_time_equal(token, record.credential_token);
    });

    std::string_view reason;
    if (!registered) {
        if (token.empty() || !registry_->find_by_credential_token(token)) return std::nullopt;
        reason = "credential token registered to a different agent";
    } else if (token.empty()) {
        reason = "missing credential token";
    } else if (!token_matches) {
        reason = "credential token mismatch";
    } else {
        return std::nullopt;
    }
    return deny_response(std::string(reason), std::string(kIdentityRule), 0);
}

core::AuditEntry PolicyServiceImpl::impersonation_entry(const policy_pb::CheckActionRequest& request,
                                                        const policy_pb::CheckActionResponse& response) const {
    const std::uint64_t timestamp_ns = core::now_unix_nanos();
    const auto& who = request.zezuz_id();
    std::string payload = core::JsonObject()
                              .integer("action_type", request.action_type())
                              .text("claimed_org_id", who.org_id())
                              .text("claimed_zezuz_id", who.zezuz_id())
                              .boolean("credential_token_present", !request.credential_token().empty())
                              .integer("decision", decision_code::kDeny)
                              .text("policy_rule", kIdentityRule)
                              .text("reason", response.reason())
                              .finish();
    core::AuditLineage lineage;
    if (!who.org_id().empty()) lineage.org_id = who.org_id();
    return core::AuditEntry::unchained(timestamp_ns, core::AuditEventType::A2AImpersonationAttempted,
                                       core_zezuz_id(who.zezuz_id()), session_id_of(request.trace_id()),
                                       std::move(payload), std::move(lineage));
}

// ---- Evaluation ---------------------------------------------------------------------------------------------

std::variant<CoreRequest, wire::Status> PolicyServiceImpl::convert_request(
    const policy_pb::CheckActionRequest& request) const {
    auto converted = request_to_core(request);
    if (auto* error = std::get_if<ConvertError>(&converted)) {
        std::string text = error->message();
        // Any client can send such requests as fast as it likes: one line a second stands for them all.
        constexpr std::string_view kConvertFailed = "failed to convert CheckActionRequest";
        platform::log::limited().error(log::target, kConvertFailed, kConvertFailed, {{"error", text}});
        return wire::Status{wire::code::kInvalidArgument, std::move(text), {}, {}};
    }
    return std::move(std::get<CoreRequest>(converted));
}

Evaluation PolicyServiceImpl::evaluate_converted(const policy_pb::CheckActionRequest& request, CoreRequest core,
                                                 engine::RateToken* rate) const {
    Evaluation evaluation;
    evaluation.core = std::move(core);
    evaluation.token_owner = enrich_context(request, evaluation.core.context);

    const auto started = std::chrono::steady_clock::now();
    evaluation.result = engine_->evaluate(evaluation.core.context, evaluation.core.action, rate);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    evaluation.latency_us = micros < 0 ? 0 : static_cast<std::uint64_t>(micros);

    const auto& decision = evaluation.result.result;
    if (decision.is_deny()) {
        evaluation.policy_rule = decision.deny_reason();
    } else if (decision.is_approval()) {
        evaluation.policy_rule = "requires_approval";
    }
    return evaluation;
}

std::optional<TokenOwner> PolicyServiceImpl::enrich_context(const policy_pb::CheckActionRequest& request,
                                                            engine::ZezuzContext& context) const {
    std::optional<TokenOwner> owner;
    bool found = false;
    if (const std::string& token = request.credential_token(); !token.empty()) {
        if (const auto id = registry_->find_by_credential_token(token)) {
            owner.emplace();
            found = registry_->read_record(*id, [&](const registry::ZezuzRecord& record) {
                context.registry_key = *id;
                owner->enforcement_mode = record.enforcement_mode;
                context.governance_level =
                    static_cast<policy::GovernanceLevel>(std::min<std::uint8_t>(record.level, 3));
                if (record.org_id) {
                    context.metadata.insert_or_assign("org_id", *record.org_id);
                } else {
                    context.metadata.erase("org_id");
                }
                context.team_id = record.team_id;
                if (record.team_id) {
                    context.metadata.insert_or_assign("team_id", *record.team_id);
                } else {
                    context.metadata.erase("team_id");
                }
            });
        }
    }
    if (!found) {
        context.registry_key.reset();
        context.team_id.reset();
        context.metadata.erase("org_id");
        context.metadata.erase("team_id");
    }
    return owner;
}

registry::ZezuzKey PolicyServiceImpl::acting_agent(const policy_pb::CheckActionRequest& request,
                                                   const registry::ZezuzKey& key) const {
    if (const std::string& token = request.credential_token(); !token.empty()) {
        if (auto owner = registry_->find_by_credential_token(token)) return *owner;
    }
    return key;
}

std::optional<registry::EnforcementMode> PolicyServiceImpl::zezuz_enforcement_mode(
    const Evaluation& evaluation, const registry::ZezuzKey& key) const {
    // The evaluation's own lookup of the token's owner stands: nothing was awaited since.
    if (evaluation.token_owner) return evaluation.token_owner->enforcement_mode;
    std::optional<registry::EnforcementMode> mode;
    registry_->read_record(key, [&](const registry::ZezuzRecord& record) { mode = record.enforcement_mode; });
    return mode;
}

// ---- Anomaly guard and LLM spend ----------------------------------------------------------------------------

std::optional<anomaly::AnomalyEvent> PolicyServiceImpl::detect_anomalies(const CoreRequest& core,
                                                                         const engine::EvalResult& result,
                                                                         anomaly::ObservedCall* change) const {
    if (!detector_) return std::nullopt;
    // The converted request is the one the evaluation used: conversion is a pure function of the message, so
    // converting again would give the same agent and action.
    const core::ZezuzId& agent = core.context.zezuz_id;
    const auto findings = static_cast<std::uint32_t>(std::min<std::uint64_t>(result.finding_count(), UINT32_MAX));
    // Only a network call's check reads the allow-list; the copy is not made for other actions.
    const auto allowlist = std::holds_alternative<core::NetworkCall>(core.action) ? engine_->network_allowlist()
                                                                                  : std::vector<std::string>{};
    return detector_->observe(agent, core.action, findings, allowlist, now_unix_millis(), change);
}

void PolicyServiceImpl::respond_to_anomaly(const anomaly::AnomalyEvent& event) const {
    anomaly::AnomalyResponder::respond(event);
    if (anomaly_events_) anomaly_events_->send(event);
}

policy_pb::CheckActionResponse PolicyServiceImpl::apply_anomaly_block(
    policy_pb::CheckActionResponse response, const std::optional<anomaly::AnomalyEvent>& event) {
    if (!event || event->response != anomaly::AnomalyAction::Block || response.decision() != decision_code::kAllow) {
        return response;
    }
    std::string reason = "anomaly detected (" + std::string(anomaly::to_string(event->anomaly_type)) +
                         "): " + event->description + " \xE2\x80\x94 blocked by anomaly responder";
    constexpr std::string_view kEnforcing = "enforcing anomaly block: rewriting Allow \xE2\x86\x92 Deny";
    platform::log::limited().warn(log::target, anomaly::log_key(kEnforcing, *event), kEnforcing,
                                  {{"anomaly_type", anomaly::to_string(event->anomaly_type)},
                                   {"response", anomaly::to_string(event->response)},
                                   {"reason", reason}});
    return deny_response(std::move(reason), "anomaly_detection", response.latency_us());
}

policy_pb::CheckActionResponse PolicyServiceImpl::reserve_llm_spend(
    const policy_pb::CheckActionRequest& request, const CoreRequest& core, policy_pb::CheckActionResponse response,
    std::optional<engine::LlmSpendReservation>* reservation, bool* suspend) const {
    if (response.decision() == decision_code::kDeny) return response;
    const auto cost_usd = llm_cost_usd(request, engine_->pricing_table());
    if (!cost_usd) return response;

    // Charged to the registered team and org as they are now (an approval wait may have passed).
    engine::ZezuzContext context = core.context;
    enrich_context(request, context);
    auto refusal = engine_->check_and_accrue_llm_spend(context, *cost_usd, reservation);
    if (!refusal) return response;
    log::warn("LLM call denied: atomic budget reservation exceeded limit", {{"reason", refusal->reason}});
    if (suspend) *suspend = refusal->suspend;
    std::string rule = refusal->reason;
    return deny_response(std::move(refusal->reason), std::move(rule), response.latency_us());
}

// ---- Suspension and the decision entry ----------------------------------------------------------------------

std::optional<platform::OneshotReceiver<bool>> PolicyServiceImpl::suspend_zezuz(
    const registry::ZezuzKey& agent, registry::RefusedCall call, const asio::any_io_executor& executor) const {
    auto suspended = registry_->suspend_zezuz(agent, registry::SuspendReason::budget_exceeded(), std::move(call));
    if (!suspended) {
        log::warn("failed to suspend agent on budget exceeded", {{"error", suspended.error().to_string()}});
        return std::nullopt;
    }
    // Each control stream is told once while the suspension lasts: the one open now unless it was told already (the
    // agent's later refused calls tell it nothing new), and one opened later when it opens.
    const bool new_suspension = *suspended;
    auto sender = registry_->control_sender_to_tell(agent);
    if (!sender) {
        if (new_suspension) log_suspended(agent);
        return std::nullopt;
    }
    auto refused = sender->try_send(lifecycle::budget_suspension_command());
    // Sent, or a stream whose reader is gone swallows it.
    if (!refused || sender->is_closed()) {
        if (new_suspension) log_suspended(agent);
        return std::nullopt;
    }
    // The agent's queue is full: a task of its own waits for room, which no cancellation of the call stops.
    auto [done, sent] = platform::make_oneshot<bool>();
    auto send = [](registry::ControlSender sender, registry::ControlItem item, platform::OneshotSender<bool> done,
                   registry::ZezuzKey agent, bool new_suspension) -> asio::awaitable<void> {
        auto sending = sender.send(std::move(item));
        (void)co_await std::move(sending);
        if (new_suspension) log_suspended(agent);
        done.send(true);
    };
    auto task = send(std::move(*sender), std::move(*refused), std::move(done), agent, new_suspension);
    asio::co_spawn(executor, std::move(task), asio::detached);
    return std::move(sent);
}

core::AuditEntry PolicyServiceImpl::decision_entry(const policy_pb::CheckActionRequest& request,
                                                   const CoreRequest& core, const registry::ZezuzKey& key,
                                                   const policy_pb::CheckActionResponse& response,
                                                   engine::ObservedResult& observed) const {
    const std::string& callee = request.zezuz_id().zezuz_id();
    const bool names_caller = request.has_caller_zezuz_id() && !request.caller_zezuz_id().zezuz_id().empty() &&
                              request.caller_zezuz_id().zezuz_id() != callee;
    const int decision = response.decision();
    core::AuditEventType type;
    if (names_caller && decision == decision_code::kAllow) {
        type = core::AuditEventType::A2ACallIntercepted;
    } else if (decision == decision_code::kAllow) {
        type = core::AuditEventType::ToolCallIntercepted;
    } else if (decision == decision_code::kPendingApproval) {
        type = core::AuditEventType::ApprovalRequested;
    } else if (decision == decision_code::kRedacted) {
        type = core::AuditEventType::CredentialLeakBlocked;
    } else {
        type = core::AuditEventType::PolicyViolation;
    }

    const std::uint64_t timestamp_ns = core::now_unix_nanos();
    auto lineage = registry_->lineage(key);
    if (!lineage) lineage.emplace();
    const auto hex_id = [](const std::optional<core::ZezuzId>& id) -> std::optional<std::string> {
        if (!id) return std::nullopt;
        return core::to_hex32(*id);
    };
    const auto optional_view = [](const std::string& text) -> std::optional<std::string> {
        if (text.empty()) return std::nullopt;
        return text;
    };

    core::JsonObject payload;
    payload.integer("action_type", request.action_type());
    if (names_caller) {
        payload.text("callee_zezuz_id", callee).text("caller_zezuz_id", request.caller_zezuz_id().zezuz_id());
    } else {
        payload.null("callee_zezuz_id").null("caller_zezuz_id");
    }
    auto& result = observed.result;
    // The entry lists the findings the evaluation listed; how many more it found (each redacted all the same) is
    // said here, in the payload the entry's hash covers, and only when some were left out, so that other lines read
    // as they always have.
    if (result.omitted_findings > 0) payload.unsigned_integer("credential_findings_omitted", result.omitted_findings);
    payload.integer("decision", decision).optional_text("delegation_reason", lineage->delegation_reason);
    if (lineage->depth) {
        payload.unsigned_integer("depth", *lineage->depth);
    } else {
        payload.null("depth");
    }
    const bool shadow = observed.shadow_decision.has_value();
    if (shadow) payload.boolean("dry_run", true);
    payload.unsigned_integer("latency_us", response.latency_us())
        .optional_text("org_id", lineage->org_id)
        .optional_text("parent_zezuz_id", hex_id(lineage->parent_zezuz_id))
        .text("policy_rule", response.rule_id())
        .text("reason", response.reason())
        .optional_text("root_zezuz_id", hex_id(lineage->root_zezuz_id));
    if (shadow) {
        payload.text("shadow_decision", *observed.shadow_decision)
            .text("shadow_reason", observed.shadow_reason.value_or(std::string()));
    }
    payload.optional_text("span_id", optional_view(request.span_id()))
        .optional_text("spawned_by_tool", lineage->spawned_by_tool)
        .optional_text("team_id", lineage->team_id)
        .optional_text("trace_id", optional_view(request.trace_id()));

    // Taken, not copied: the redacted payload can be several times the request's size, and the entry is all that
    // needs it from here on.
    core::AuditRedaction redaction;
    if (!result.findings.empty()) {
        redaction.credential_findings = std::move(result.findings);
        redaction.redacted_payload = std::move(result.redacted_payload);
        result.findings.clear();
        result.redacted_payload.reset();
    }
    return core::AuditEntry::unchained(timestamp_ns, type, core.context.zezuz_id, core.session_id, payload.finish(),
                                       std::move(*lineage), std::move(redaction));
}

// ---- Registration with the dispatch -------------------------------------------------------------------------

wire::InterceptedDispatcher policy_dispatcher(std::shared_ptr<PolicyServiceImpl> service) {
    auto registry = service->registry();
    auto admission = caller_stream_admission(service->op_control_streams());
    wire::ServiceDispatcher dispatcher = wire::make_dispatcher(std::shared_ptr<wire::PolicyService>(std::move(service)));
    dispatcher.admit("OpControlStream", std::move(admission));
    // A batch over the bound is refused from its bytes: its items are counted, never built.
    dispatcher.check_raw("BatchCheck", [](std::span<const std::uint8_t> bytes) {
        return check_batch_size(proto::count_field(bytes, policy_pb::BatchCheckRequest::kRequestsFieldNumber));
    });
    return wire::InterceptedDispatcher{std::move(dispatcher), wire::lenient_auth_interceptor(std::move(registry))};
}

}  // namespace vl::gateway::service
