#pragma once
// The one place where the policy service's wire messages meet the core types. Every function here is pure:
// it reads its arguments, builds a new value and returns it; nothing is logged, shared or stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/action.h"
#include "core/audit.h"
#include "core/identity.h"
#include "gateway/src/engine/context.h"
#include "gateway/src/engine/engine.h"

#include "platform/uuid.h"
#include "runtime/approval_queue.h"
#include "velmora/approval/v1/approval.pb.h"
#include "velmora/policy/v1/policy.pb.h"

namespace vl::gateway::service {

namespace policy_pb = ::velmora::policy::v1;
namespace approval_pb = ::velmora::approval::v1;

/// Wire decision codes of `CheckActionResponse.decision`.
namespace decision_code {
inline constexpr int kAllow = 1;
inline constexpr int kDeny = 2;
inline constexpr int kPendingApproval = 3;  // never answered: an approval outcome is an allow or a deny
inline constexpr int kRedacted = 4;
}  // namespace decision_code

/// The reason of an approval that nobody decided in time.
inline constexpr std::string_view kApprovalTimedOut = "approval timed out";

/// The replacement text of every redaction entry.
inline constexpr std::string_view kRedactedReplacement = "[REDACTED]";

/// A checked action as the engine sees it: who asks (agent, metadata, team, level), in which session, and what.
struct CoreRequest {
    engine::ZezuzContext context;
    core::SessionId session_id{};
    core::GovernanceAction action;
};

/// Why a `CheckActionRequest` cannot be judged.
struct ConvertError {
    enum class Kind : std::uint8_t { MissingZezuzId, MissingActionContext, UnknownFileOperation };
    Kind kind = Kind::MissingZezuzId;
    std::string operation;  ///< UnknownFileOperation only: the operation text as sent

    static ConvertError missing_zezuz_id() { return {Kind::MissingZezuzId, {}}; }
    static ConvertError missing_action_context() { return {Kind::MissingActionContext, {}}; }
    static ConvertError unknown_file_operation(std::string operation) {
        return {Kind::UnknownFileOperation, std::move(operation)};
    }

    /// "missing zezuz_id", "missing action context", or "unknown file operation: " + the operation.
    std::string message() const;

    bool operator==(const ConvertError&) const = default;
};

/// The core agent id of an agent text: the first 16 bytes of SHA-256 over the text. This is not the registry
/// key, which also covers the org and team texts.
core::ZezuzId core_zezuz_id(std::string_view zezuz_text);

/// The session id of a trace: the first 16 bytes of SHA-256 over the trace id text (the empty text included).
core::SessionId session_id_of(std::string_view trace_id);

/// The registry key of a wire agent id (org, team and agent texts).
registry::ZezuzKey registry_key_of(const velmora::common::v1::ZezuzId& id);

/// The request as the engine judges it. The core request's team id and level are left empty: the tenancy the
/// engine sees comes from the registry, never from the client.
std::variant<CoreRequest, ConvertError> request_to_core(const policy_pb::CheckActionRequest& request);

/// The response for an evaluation that needs no approval (or carries redacted findings): deny, redacted or
/// allow. `approval_id` stays empty; `latency_us` is copied.
policy_pb::CheckActionResponse eval_result_to_response(const engine::EvalResult& result, std::uint64_t latency_us,
                                                       std::string_view policy_rule);

/// The answer to the agent once its approval request has an outcome: allow or deny, naming the approval.
policy_pb::CheckActionResponse approval_decision_to_response(const runtime::ApprovalDecision& decision,
                                                             const platform::Uuid& approval_id,
                                                             std::uint64_t latency_us, std::string_view policy_rule);

/// A pending approval as `ListPending` shows it.
approval_pb::PendingApproval pending_to_proto(const runtime::PendingApprovalView& pending);

/// A newly filed approval request as `WatchApprovals` streams it.
approval_pb::ApprovalUpdate approval_event_to_proto(const runtime::ApprovalRequest& request);

/// Why a `DecideRequest` cannot be applied.
struct DecideConvertError {
    enum class Kind : std::uint8_t { InvalidRequestId, UnspecifiedDecision, MissingRejectionReason };
    Kind kind = Kind::InvalidRequestId;
    std::string parse_error;  ///< InvalidRequestId only: the UUID parser's reason

    /// "invalid request_id: " + the parser's reason, "decision type is unspecified", or
    /// "rejection reason is required".
    std::string message() const;
    bool operator==(const DecideConvertError&) const = default;
};

/// The approval id and the decision a `DecideRequest` asks for.
std::variant<std::pair<platform::Uuid, runtime::ApprovalDecision>, DecideConvertError> decide_request_to_core(
    const approval_pb::DecideRequest& request);

}  // namespace vl::gateway::service
