#include "gateway/src/service/policy_service.h"

#include <algorithm>
#include <chrono>

#include "core/json_text.h"
#include "core/llm.h"
#include "core/time.h"
#include "gateway/src/budget/pricing.h"
#include "gateway/src/limits/limits.h"
#include "gateway/src/service/stream_admission.h"
#include "gateway/src/wire/auth.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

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
/// decision but filling a few fields.
class CheckEffects {
public:
    CheckEffects(const engine::PolicyEngine& engine, anomaly::AnomalyDetector* detector,
                 const core::GovernanceAction& action, engine::RateToken rate)
        : rate(std::move(rate)), engine_(engine), detector_(detector), action_(action) {}
    ~CheckEffects() {
        if (kept_) return;
        engine_.refund_rate_token(rate, action_);
        if (spend) engine_.release_llm_spend(*spend);
        if (detector_) detector_->rollback(observed);
    }
    CheckEffects(const CheckEffects&) = delete;
    CheckEffects& operator=(const CheckEffects&) = delete;

    void keep() { kept_ = true; }

    engine::RateToken rate;
    std::optional<engine::LlmSpendReservation> spend;
    anomaly::ObservedCall observed;

private:
    const engine::PolicyEngine& engine_;
    anomaly::AnomalyDetector* detector_;
    const core::GovernanceAction& action_;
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

// ---- The methods --------------------------------------------------------------------------------------------

wire::UnaryResult<policy_pb::CheckActionResponse> PolicyServiceImpl::check_action(
    wire::Request<policy_pb::CheckActionRequest> request) {
    // The request's metadata and extensions play no part: identity is judged from the message alone.
    const policy_pb::CheckActionRequest message = std::move(request.message);
    if (auto too_long = check_request_sizes(message)) co_return std::move(*too_long);
    auto check = check_one(message, /*log_lines=*/true);
    auto outcome = co_await std::move(check);
    if (!outcome.has_value()) co_return std::move(outcome).error();
    co_return wire::Response<policy_pb::CheckActionResponse>(std::move(outcome.value()));
}

wire::UnaryResult<policy_pb::BatchCheckResponse> PolicyServiceImpl::batch_check(
    wire::Request<policy_pb::BatchCheckRequest> request) {
    const policy_pb::BatchCheckRequest batch = std::move(request.message);
    // Every item is within the bounds before any is checked: a refused batch leaves no entry behind.
    for (const auto& item : batch.requests()) {
        if (auto too_long = check_request_sizes(item)) co_return std::move(*too_long);
    }
    policy_pb::BatchCheckResponse answer;
    answer.mutable_responses()->Reserve(batch.requests_size());
    // One after another: an item waiting for a human holds back the rest of its batch.
    for (const auto& item : batch.requests()) {
        auto check = check_one(item, /*log_lines=*/false);
        auto outcome = co_await std::move(check);
        if (!outcome.has_value()) co_return std::move(outcome).error();
        *answer.add_responses() = std::move(outcome.value());
    }
    co_return wire::Response<policy_pb::BatchCheckResponse>(std::move(answer));
}

asio::awaitable<wire::Result<policy_pb::CheckActionResponse>> PolicyServiceImpl::check_one(
    const policy_pb::CheckActionRequest& request, bool log_lines) const {
    if (log_lines && log::enabled(log::Level::debug)) {
        if (request.has_zezuz_id()) {
            log::debug("check_action request", {{"zezuz_id", request.zezuz_id().zezuz_id()},
                                                {"action_type", request.action_type()},
                                                {"trace_id", request.trace_id()}});
        } else {
            log::debug("check_action request",
                       {{"action_type", request.action_type()}, {"trace_id", request.trace_id()}});
        }
    }

    // 1. Identity. A request that names no agent has no identity to check; its conversion fails below, so past
    // that point `key` is the registry key of the agent the request names.
    registry::ZezuzKey key;
    if (request.has_zezuz_id()) {
        key = registry_key_of(request.zezuz_id());
        if (auto denied = verify_caller_identity(request, key)) {
            // Filed under no agent's share: the caller is not who it claims, and its attempts must not use up the
            // share of the agent it names.
            auto recording = record_decision(impersonation_entry(request, *denied), kUnverifiedCaller);
            if (auto unrecorded = co_await std::move(recording)) co_return std::move(*unrecorded);
            co_return std::move(*denied);
        }
    }

    // 2. Conversion and evaluation. From here on what the check changes is taken back unless its decision is
    // written (CheckEffects).
    engine::RateToken rate;
    auto evaluated = evaluate_request(request, &rate);
    if (auto* status = std::get_if<wire::Status>(&evaluated)) co_return std::move(*status);
    Evaluation& evaluation = std::get<Evaluation>(evaluated);
    CheckEffects effects(*engine_, detector_.get(), evaluation.core.action, std::move(rate));

    // 3. Enforcement mode: observe turns every non-allow into an allow with a shadow decision.
    const auto mode = zezuz_enforcement_mode(evaluation, key);
    const auto engine_mode = mode == registry::EnforcementMode::Observe ? engine::EnforcementMode::Observe
                                                                        : engine::EnforcementMode::Enforce;
    const engine::ObservedResult observed =
        engine::transform_for_observe_mode(std::move(evaluation.result), engine_mode);

    // 4. A decision that needs a human waits for one.
    std::optional<policy_pb::CheckActionResponse> approved;
    if (observed.result.result.is_approval()) {  // no coroutine frame for the decisions that need no wait
        auto approval = maybe_submit_approval(request, evaluation.core, key, observed.result, evaluation.policy_rule,
                                              evaluation.latency_us);
        auto outcome = co_await std::move(approval);
        if (!outcome.has_value()) co_return std::move(outcome).error();
        approved = std::move(outcome.value());
    }
    policy_pb::CheckActionResponse response =
        approved ? std::move(*approved)
                 : eval_result_to_response(observed.result, evaluation.latency_us, evaluation.policy_rule);

    // 5. Anomaly guard, then the LLM-spend reservation.
    const auto event = detect_anomalies(evaluation.core, observed.result, &effects.observed);
    response = apply_anomaly_block(std::move(response), event);
    response = reserve_llm_spend(request, evaluation.core, std::move(response), &effects.spend);

    if (log_lines) {
        log::debug("check_action response",
                   {{"decision", static_cast<int>(response.decision())}, {"latency_us", response.latency_us()}});
        if (response.decision() != decision_code::kAllow) {
            log::warn("non-allow decision", {{"decision", static_cast<int>(response.decision())},
                                             {"reason", response.reason()},
                                             {"policy_rule", response.rule_id()}});
        }
    }

    // 6. The decision entry; once it is written, the response to an anomaly and the suspension of an agent over a
    // suspending budget. A decision that is not written has changed nothing (CheckEffects).
    std::optional<std::uint64_t> ticket;
    auto recording = record_decision(decision_entry(request, evaluation.core, key, response, observed),
                                     audit::caller_key(key.bytes()), &ticket);
    std::optional<wire::Status> unrecorded;
    try {
        unrecorded = co_await std::move(recording);
    } catch (const boost::system::system_error&) {
        // The call went away while its line was queued: the writer still writes the line unless the file refuses
        // it, and a decision in the trail keeps what it did.
        if (ticket && audit_.line_state(*ticket) != audit::LineState::Failed) effects.keep();
        throw;
    }
    if (unrecorded) co_return std::move(*unrecorded);
    effects.keep();
    if (event) respond_to_anomaly(*event);
    if (observed.result.suspend_on_exceed) {
        auto suspend = maybe_suspend_zezuz(request, key);
        co_await std::move(suspend);
    }
    co_return std::move(response);
}

asio::awaitable<std::optional<wire::Status>> PolicyServiceImpl::record_decision(core::AuditEntry entry,
                                                                                const registry::ZezuzKey& key) const {
    auto recording = record_decision(std::move(entry), audit::caller_key(key.bytes()));
    co_return co_await std::move(recording);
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

std::variant<Evaluation, wire::Status> PolicyServiceImpl::evaluate_request(
    const policy_pb::CheckActionRequest& request, engine::RateToken* rate) const {
    auto converted = request_to_core(request);
    if (auto* error = std::get_if<ConvertError>(&converted)) {
        std::string text = error->message();
        // Any client can send such requests as fast as it likes: one line a second stands for them all.
        constexpr std::string_view kConvertFailed = "failed to convert CheckActionRequest";
        platform::log::limited().error(log::target, kConvertFailed, kConvertFailed, {{"error", text}});
        return wire::Status{wire::code::kInvalidArgument, std::move(text), {}, {}};
    }
    Evaluation evaluation;
    evaluation.core = std::move(std::get<CoreRequest>(converted));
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
    const auto findings = static_cast<std::uint32_t>(std::min<std::size_t>(result.findings.size(), UINT32_MAX));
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
    std::optional<engine::LlmSpendReservation>* reservation) const {
    if (response.decision() == decision_code::kDeny) return response;
    if (!request.has_context() || !request.context().has_llm_call()) return response;
    const auto& llm = request.context().llm_call();
    const std::uint64_t tokens = llm.prompt_tokens() > 0 ? static_cast<std::uint64_t>(llm.prompt_tokens()) : 1000;
    const auto& pricing = engine_->pricing_table();
    const auto model = core::infer_model_from_name(llm.model());
    const platform::Decimal cost =
        model ? pricing.cost_usd(model->first, model->second, tokens, 0) : pricing.fallback_cost_usd(tokens, 0);
    const double cost_usd = cost.to_double();
    if (!(cost_usd > 0.0)) return response;

    // Charged to the registered team and org as they are now (an approval wait may have passed).
    engine::ZezuzContext context = core.context;
    enrich_context(request, context);
    auto refusal = engine_->check_and_accrue_llm_spend(context, cost_usd, reservation);
    if (!refusal) return response;
    log::warn("LLM call denied: atomic budget reservation exceeded limit", {{"reason", *refusal}});
    std::string rule = *refusal;
    return deny_response(std::move(*refusal), std::move(rule), response.latency_us());
}

// ---- Suspension and the decision entry ----------------------------------------------------------------------

asio::awaitable<void> PolicyServiceImpl::maybe_suspend_zezuz(const policy_pb::CheckActionRequest& request,
                                                             const registry::ZezuzKey& key) const {
    const registry::ZezuzKey agent = acting_agent(request, key);
    auto suspended = registry_->suspend_zezuz(agent, registry::SuspendReason::budget_exceeded());
    if (!suspended) {
        log::warn("failed to suspend agent on budget exceeded", {{"error", suspended.error().to_string()}});
        co_return;
    }
    if (auto sender = registry_->control_sender(agent)) {
        velmora::zezuz::v1::ControlCommand command;
        command.mutable_first()->set_text("budget limit exceeded");
        registry::ControlItem item = registry::EncodedControlCommand{command.SerializeAsString()};
        // Waits while the agent's queue is full; a stream whose reader is gone swallows the command.
        auto send = sender->send(std::move(item));
        (void)co_await std::move(send);
    }
    log::info("zezuz suspended: budget limit exceeded", {{"zezuz_key", registry::id_debug_string(agent)}});
}

core::AuditEntry PolicyServiceImpl::decision_entry(const policy_pb::CheckActionRequest& request,
                                                   const CoreRequest& core, const registry::ZezuzKey& key,
                                                   const policy_pb::CheckActionResponse& response,
                                                   const engine::ObservedResult& observed) const {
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

    const auto& result = observed.result;
    core::AuditRedaction redaction;
    if (!result.findings.empty()) {
        redaction.credential_findings = result.findings;
        redaction.redacted_payload = result.redacted_payload;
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
    return wire::InterceptedDispatcher{std::move(dispatcher), wire::lenient_auth_interceptor(std::move(registry))};
}

}  // namespace vl::gateway::service
