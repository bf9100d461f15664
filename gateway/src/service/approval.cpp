// Approval submission on the decision path: file the request, route it, arm the team's escalation, then wait
// inside the agent's own call for the human decision, the request's time-out or the call's cancellation.

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_text.h"
#include "core/time.h"
#include "gateway/src/limits/limits.h"
#include "gateway/src/service/policy_service.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "security/scanner.h"

namespace vl::gateway::service {

using log = platform::log::Module<"vl_gateway::service::approval">;

namespace {

// Ends an approval's action text cut at its bound.
constexpr std::string_view kTruncated = "\xE2\x80\xA6";

// A team's key among the team quotas: its team id within its organisation, an absent id counting as a value of its
// own (ListPending shows the approvals without a team, or without an organisation, to callers of every team, so
// they are bounded together as one more team). Registered tenant ids never hold "/", so the joined text is
// unambiguous.
core::ZezuzId team_key(const std::optional<std::string>& org_id, const std::optional<std::string>& team_id) {
    std::string joined = org_id ? "o" + *org_id : std::string("-");
    joined.append("/").append(team_id ? "t" + *team_id : std::string("-"));
    const auto digest = platform::sha256(std::string_view(joined));
    core::ZezuzId key;
    std::copy_n(digest.begin(), key.bytes.size(), key.bytes.begin());
    return key;
}

// Whether a text holds JSON escapes of its own (a quoted JSON string), which a cut must not split.
enum class Escapes : bool { None, Json };

// Appends `text` on one line: control characters and the Unicode line breaks are written as \uXXXX escapes, so that
// what an agent sends cannot make the approver's view show lines of its own. Stops before `out` would pass `bound`
// bytes, at a character boundary, never inside an escape (ours, or with Escapes::Json the text's own "\x" and
// "\uXXXX"); false when the text did not fit.
bool append_one_line(std::string& out, std::string_view text, std::size_t bound, Escapes escapes = Escapes::None) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (escapes == Escapes::Json && byte == '\\' && at + 1 < text.size()) length = text[at + 1] == 'u' ? 6 : 2;
        length = std::min(length, text.size() - at);
        const std::string_view character = text.substr(at, length);
        unsigned code = 0;  // the character's code when it is escaped
        if (byte < 0x20 || byte == 0x7F) {
            code = byte;
        } else if (character == "\xC2\x85") {
            code = 0x85;
        } else if (character == "\xE2\x80\xA8") {
            code = 0x2028;
        } else if (character == "\xE2\x80\xA9") {
            code = 0x2029;
        }
        const bool escaped = byte < 0x20 || code != 0;
        if (out.size() + (escaped ? 6 : length) > bound) return false;
        if (escaped) {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
        } else {
            out.append(character);
        }
        at += length;
    }
    return true;
}

std::string_view file_operation_name(core::FileOpKind kind) {
    switch (kind) {
        case core::FileOpKind::Read: return "read";
        case core::FileOpKind::Write: return "write";
        case core::FileOpKind::Append: return "append";
        case core::FileOpKind::Delete: return "delete";
    }
    return "read";
}

}  // namespace

std::string PolicyServiceImpl::approval_action_text(std::int32_t action_type, const core::GovernanceAction& action,
                                                    const engine::EvalResult& result) {
    // The kind of action, what it names besides its scanned text, and the label of that text.
    std::string text = "action_type=" + std::to_string(action_type);
    const std::string* tool = nullptr;
    std::string_view label;
    if (const auto* call = std::get_if<core::ToolCall>(&action)) {
        if (call->tool_name == core::kLlmCallToolName) {
            text.append(" llm_call");  // its arguments name the model, the prompt size and personal data
        } else {
            text.append(" tool_call");
            tool = &call->tool_name;
            label = "args=";
        }
    } else if (const auto* answer = std::get_if<core::ToolResult>(&action)) {
        text.append(" tool_result");
        tool = &answer->tool_name;
        label = "result=";
    } else if (const auto* file = std::get_if<core::FileOp>(&action)) {
        text.append(" file_op ").append(file_operation_name(file->op));
        label = "path=";
    } else if (std::holds_alternative<core::NetworkCall>(action)) {
        text.append(" network_call");
        label = "url=";
    } else if (std::holds_alternative<core::ProcessExec>(action)) {
        text.append(" process_exec");
        label = "command=";
    } else {
        text.append(" message");
    }

    std::string quoted_tool;
    if (tool) core::append_json_string(quoted_tool, *tool);
    // The scanned text as the policy lets it pass, and never with a credential where the policy only alerts: the
    // request is kept, listed, logged and sent to webhooks.
    const std::string_view scanned = engine::scanned_text(action);
    std::string redacted_here;
    std::string_view shown = scanned;
    if (result.redacted_payload) {
        shown = *result.redacted_payload;
    } else if (!result.findings.empty()) {
        security::ScanResult findings;
        findings.findings = result.findings;
        std::string_view part = scanned;
        if (result.omitted_findings > 0) {
            // Only the listed findings are known here, and those left out of the list lie at or after the last listed
            // one: the text is shown up to there, and marked as cut, so that none of them shows.
            const std::uint64_t cut = std::min<std::uint64_t>(result.findings.back().offset, scanned.size());
            part = scanned.substr(0, cut);
            for (auto& finding : findings.findings) finding.end = std::min(finding.end, cut);
        }
        redacted_here = findings.redact(part);
        if (result.omitted_findings > 0) redacted_here.append(kTruncated);
        shown = redacted_here;
    }
    // Appends what the action names within `bound` bytes, each label whole or not at all; false when cut.
    const auto append_named = [&](std::string& out, std::size_t bound) {
        const auto append_label = [&out, bound](std::string_view name) {
            if (out.size() + 1 + name.size() > bound) return false;
            out.push_back(' ');
            out.append(name);
            return true;
        };
        if (tool && !(append_label("tool=") && append_one_line(out, quoted_tool, bound, Escapes::Json))) return false;
        return shown.empty() || (append_label(label) && append_one_line(out, shown, bound));
    };
    std::string whole = text;
    if (append_named(whole, limits::kMaxApprovalActionBytes)) return whole;
    // Too long: cut where the mark still fits after the cut.
    append_named(text, limits::kMaxApprovalActionBytes - kTruncated.size());
    text.append(kTruncated);
    return text;
}

runtime::ApprovalRequest PolicyServiceImpl::build_approval_request(const policy_pb::CheckActionRequest& request,
                                                                   std::string action, std::uint64_t timeout_secs,
                                                                   std::optional<std::string> team_id,
                                                                   const platform::Uuid& approval_id,
                                                                   std::optional<std::uint64_t> escalation_timeout_secs,
                                                                   std::optional<std::string> escalation_role) {
    runtime::ApprovalRequest approval;
    approval.id = approval_id;
    approval.zezuz_id = request.zezuz_id().zezuz_id();
    approval.action = std::move(action);
    approval.condition_triggered = "requires_approval";
    approval.team_id = std::move(team_id);
    approval.escalation_role = std::move(escalation_role);
    approval.escalation_timeout_secs = escalation_timeout_secs;
    approval.on_timeout = runtime::TimeoutOutcome::deny_with_reason(std::string(kApprovalTimedOut));
    approval.submitted_at = runtime::unix_now_secs();
    approval.timeout_secs = timeout_secs;
    return approval;
}

asio::awaitable<wire::Result<std::optional<policy_pb::CheckActionResponse>>> PolicyServiceImpl::maybe_submit_approval(
    const policy_pb::CheckActionRequest& request, const CoreRequest& core, const registry::ZezuzKey& key,
    const engine::EvalResult& result, const std::string& policy_rule, std::uint64_t latency_us,
    wire::CallMemory memory, std::size_t kept) const {
    using Outcome = wire::Result<std::optional<policy_pb::CheckActionResponse>>;
    const auto* needs = std::get_if<engine::PolicyResult::RequiresApproval>(&result.result.value);
    if (needs == nullptr) co_return Outcome(std::nullopt);
    const std::uint64_t timeout_secs = needs->timeout_secs;

    // The team is the registered one; the client's team text only ever enters the registry key.
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
    const bool registered = registry_->read_record(key, [&](const registry::ZezuzRecord& record) {
        team_id = record.team_id;
        org_id = record.org_id;
    });

    // The places of this wait are taken before anything is filed, and given back with this frame however the wait
    // ends: a decision, the time-out, or the call's cancellation. Identity has passed, so `key` is the agent that
    // asks, registered or not. The agent's place also takes one of the gateway's total.
    auto held = held_approvals_->take(key);
    if (!held) co_return Outcome(std::move(held).error());
    std::optional<limits::Place> pooled;
    if (!registered) {
        auto taken = unregistered_approvals_->take(core::ZezuzId{});
        if (!taken) co_return Outcome(std::move(taken).error());
        pooled.emplace(std::move(*taken));
    }
    auto team_place = team_approvals_->take(team_key(org_id, team_id));
    if (!team_place) co_return Outcome(std::move(team_place).error());

    const platform::Uuid approval_id = platform::Uuid::v4();
    const auto overrides = engine_->approval_escalation_overrides();
    const std::optional<std::uint64_t> escalation_timeout = overrides.timeout_seconds;
    runtime::ApprovalRequest approval =
        build_approval_request(request, approval_action_text(request.action_type(), core.action, result), timeout_secs,
                               team_id, approval_id, escalation_timeout, overrides.escalation_role);
    // The organisation scopes who hears of the resolution: a same-named team elsewhere never does.
    approval.org_id = std::move(org_id);

    // The wait may last minutes: the call keeps only what it holds until it is answered, and gives back the rest of
    // what its request was counted at (the decoding and the evaluation's work are over). Refused, with nothing filed,
    // when the waiting calls hold all they may.
    if (auto refused = memory.keep(kept)) co_return Outcome(std::move(*refused));
    if (team_id) emit_approval_routed_audit(request, core, approval_id, *team_id);
    log::info("submitting to approval queue", {{"approval_id", approval_id.to_string()},
                                               {"zezuz_id", approval.zezuz_id},
                                               {"action", approval.action},
                                               {"timeout_secs", approval.timeout_secs}});

    // From here on a call that goes away takes back whatever it has filed (see withdraw_approval).
    const auto executor = co_await asio::this_coro::executor;
    const bool escalates = team_id.has_value() && escalation_scheduler_ != nullptr;
    std::optional<runtime::ApprovalDecision> decision;
    bool timed_out = false;
    try {
        auto arm = register_legacy_escalation(approval_id, team_id, timeout_secs, escalation_timeout,
                                              overrides.escalation_role);
        co_await std::move(arm);

        auto submitted = approvals_->submit(std::move(approval));
        platform::OneshotReceiver<runtime::ApprovalDecision> receiver = std::move(submitted.second);
        const std::string status = team_id ? "routed_to_team_admin" : "routed_to_org_admin";
        const std::uint64_t now = runtime::unix_now_secs();
        (void)approvals_->record_routing(approval_id, status, std::nullopt, now, std::nullopt,
                                         runtime::RoutingHistoryEntry{"routed", status, std::nullopt, now});

        // The decision, the time-out, the gateway's stop or the call's cancellation, whichever comes first. A
        // waiting call holds its coroutine frames and one timer, no thread. The race runs in place, on the call's
        // strand, where the call's cancellation is emitted too: a losing wait is cancelled there, never beside its
        // own wake-up on another worker. Not on a strand of its own: the call's cancellation would then be forwarded
        // to it unsafely (platform/runtime.h).
        using namespace boost::asio::experimental::awaitable_operators;
        asio::steady_timer timer(executor, std::chrono::seconds(timeout_secs));
        auto decided = receiver.wait();
        auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto stopping = stop_.cancelled();
        auto race = std::move(decided) || std::move(expired) || std::move(stopping);
        auto outcome = co_await std::move(race);
        if (outcome.index() == 0) {
            decision = std::move(std::get<0>(outcome));
        } else if (outcome.index() == 2) {
            // Nobody decides during a stop, and the client may ask again of the next gateway.
            withdraw_approval(approval_id, escalates, executor);
            co_return Outcome(wire::Status::error(wire::code::kUnavailable, std::string(wire::kStopping)));
        } else if (std::get<0>(std::get<1>(outcome)) == asio::error::operation_aborted) {
            // The timer was cancelled, not expired: the call's cancellation ended the race.
            throw boost::system::system_error(asio::error::operation_aborted);
        } else {
            timed_out = true;
        }
    } catch (const boost::system::system_error& error) {
        if (error.code() != asio::error::operation_aborted) throw;
        // The caller is gone: take the request back so nothing of it outlives the call.
        withdraw_approval(approval_id, escalates, executor);
        throw;
    }

    // The approval has ended (decided, or timed out here or in the queue): its escalation timer goes with it.
    if (escalates) end_escalation(approval_id, executor);

    runtime::ApprovalDecision final_decision;
    if (timed_out) {
        log::info("approval timed out", {{"approval_id", approval_id.to_string()}});
        final_decision = runtime::ApprovalDecision::timed_out(
            runtime::TimeoutOutcome::deny_with_reason(std::string(kApprovalTimedOut)));
    } else if (decision) {
        final_decision = std::move(*decision);
    } else {
        log::warn("approval channel closed unexpectedly", {{"approval_id", approval_id.to_string()}});
        final_decision = runtime::ApprovalDecision::rejected("system", "approval channel closed");
    }
    policy_pb::CheckActionResponse response =
        approval_decision_to_response(final_decision, approval_id, latency_us, policy_rule);
    if (response.decision() == decision_code::kAllow && !result.findings.empty() && result.redacted_payload) {
        // Approved as the approver saw it: redacted, with the plan the answer would carry had no human been asked.
        response = eval_result_to_response(result, latency_us, policy_rule);
        response.set_approval_id(approval_id.to_string());
    }
    co_return Outcome(std::move(response));
}

namespace {

// Detached: the call that armed the timer is gone or answers without waiting for the save. The scheduler is held until
// the save is done.
asio::awaitable<void> cancel_escalation(std::shared_ptr<approval::EscalationScheduler> scheduler,
                                        platform::Uuid approval_id) {
    auto cancel = scheduler->cancel(approval_id);
    auto cancelled = co_await std::move(cancel);
    if (!cancelled) {
        log::warn("failed to cancel escalation for approval " + approval_id.to_string(),
                  {{"error", cancelled.error().to_string()}});
    }
}

}  // namespace

void PolicyServiceImpl::end_escalation(const platform::Uuid& approval_id, const asio::any_io_executor& executor) const {
    auto cancel = cancel_escalation(escalation_scheduler_, approval_id);
    asio::co_spawn(executor, std::move(cancel), asio::detached);
}

void PolicyServiceImpl::withdraw_approval(const platform::Uuid& approval_id, bool escalation_armed,
                                          const asio::any_io_executor& executor) const {
    (void)approvals_->resolve(approval_id, runtime::ApprovalDecision::rejected("system", "call cancelled"));
    if (escalation_armed) end_escalation(approval_id, executor);
}

void PolicyServiceImpl::attach_stop(platform::CancellationToken stop) { stop_ = std::move(stop); }

void PolicyServiceImpl::attach_escalation(std::shared_ptr<approval::EscalationScheduler> scheduler,
                                          std::shared_ptr<const approval::RoutingConfigStore> routing) {
    escalation_scheduler_ = std::move(scheduler);
    routing_config_ = std::move(routing);
}

std::shared_ptr<const approval::RoutingConfigStore> PolicyServiceImpl::load_routing_config(
    const std::filesystem::path& path) {
    auto loaded = approval::RoutingConfigStore::load(path);
    if (!loaded) {
        log::warn("approval routing file not loaded — escalations carry no approvers",
                  {{"path", path.string()}, {"error", loaded.error().to_string()}});
        return nullptr;
    }
    return std::make_shared<const approval::RoutingConfigStore>(std::move(loaded.value()));
}

asio::awaitable<void> PolicyServiceImpl::register_legacy_escalation(
    platform::Uuid approval_id, std::optional<std::string> team_id, std::uint64_t timeout_secs,
    std::optional<std::uint64_t> escalation_timeout_secs, std::optional<std::string> escalation_role) const {
    if (!team_id || !escalation_scheduler_) co_return;
    const std::uint64_t timeout = escalation_timeout_secs.value_or(timeout_secs);
    std::vector<std::string> approvers;
    if (routing_config_) {
        if (const approval::TeamRoutingConfig* team = routing_config_->get(*team_id)) {
            if (escalation_role) {
                approvers.push_back(std::move(*escalation_role));
            } else {
                approvers = team->escalation_approvers;
            }
        }
    }
    auto registering =
        escalation_scheduler_->register_escalation(approval_id, std::move(*team_id), std::move(approvers), timeout);
    auto registered = co_await std::move(registering);
    if (!registered) {
        log::warn("failed to register escalation for approval " + approval_id.to_string(),
                  {{"error", registered.error().to_string()}});
    }
}

void PolicyServiceImpl::emit_approval_routed_audit(const policy_pb::CheckActionRequest& request,
                                                   const CoreRequest& core, const platform::Uuid& approval_id,
                                                   const std::string& team_id) const {
    const std::uint64_t timestamp_ns = core::now_unix_nanos();
    std::string payload = core::JsonObject()
                              .integer("action_type", request.action_type())
                              .text("approval_id", approval_id.to_string())
                              .text("team_id", team_id)
                              .finish();
    auto entry = core::AuditEntry::unchained(timestamp_ns, core::AuditEventType::ApprovalRouted, core.context.zezuz_id,
                                             core.session_id, std::move(payload));
    // Never dropped and never waited for: the step waits for room in the approval steps' own share if need be, and
    // is held and written later when the file refuses lines.
    audit_.submit_parked(std::move(entry));
}

}  // namespace vl::gateway::service
