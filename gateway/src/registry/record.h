#pragma once
// One registered agent, its lifecycle status and the reasons it can be suspended.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gateway/src/registry/key.h"

namespace vl::gateway::registry {

using TimePoint = std::chrono::system_clock::time_point;

/// Why an agent is suspended. Two reasons are equal when their kinds are equal and, for
/// ParentSuspended, their parent ids are equal.
struct SuspendReason {
    enum class Kind : std::uint8_t { BudgetExceeded, Manual, ParentSuspended, ParentDeregistered };

    Kind kind = Kind::Manual;
    ZezuzKey parent_zezuz_id{};  ///< meaningful only for ParentSuspended

    static SuspendReason budget_exceeded() { return {Kind::BudgetExceeded, {}}; }
    static SuspendReason manual() { return {Kind::Manual, {}}; }
    static SuspendReason parent_suspended(ZezuzKey parent) { return {Kind::ParentSuspended, parent}; }
    static SuspendReason parent_deregistered() { return {Kind::ParentDeregistered, {}}; }

    bool operator==(const SuspendReason& other) const {
        return kind == other.kind && (kind != Kind::ParentSuspended || parent_zezuz_id == other.parent_zezuz_id);
    }
};

/// "BudgetExceeded", "Manual", "ParentDeregistered", or
/// "ParentSuspended { parent_zezuz_id: [1, 2, ...] }".
std::string debug_string(const SuspendReason& reason);

/// Lifecycle state of a registered agent.
struct ZezuzStatus {
    enum class Kind : std::uint8_t { Active, Suspended, Deregistered };

    Kind kind = Kind::Active;
    SuspendReason reason{};  ///< meaningful only for Suspended

    static ZezuzStatus active() { return {Kind::Active, {}}; }
    static ZezuzStatus suspended(SuspendReason r) { return {Kind::Suspended, r}; }
    static ZezuzStatus deregistered() { return {Kind::Deregistered, {}}; }

    bool is_active() const { return kind == Kind::Active; }
    bool is_suspended() const { return kind == Kind::Suspended; }

    bool operator==(const ZezuzStatus& other) const {
        return kind == other.kind && (kind != Kind::Suspended || reason == other.reason);
    }
};

/// "Active", "Deregistered", or "Suspended(" + the reason's debug text + ")".
std::string debug_string(const ZezuzStatus& status);

/// A call that a budget refused and that suspended its agent, as the budget checks tell calls apart: the tool whose
/// own documents took part in its check, and the LLM spend it would have reserved. The heartbeat resumes an agent
/// suspended for its budget only once none of the calls noted would be refused for budget any more.
struct RefusedCall {
    std::optional<std::string> tool;     ///< a tool governed by documents of its own; none: no such document applies
    std::optional<double> llm_cost_usd;  ///< the LLM spend the call would reserve; none: it reserves none

    bool operator==(const RefusedCall&) const = default;
};

/// Per-agent enforcement of policy decisions. An agent without a mode is enforced.
enum class EnforcementMode : std::uint8_t { Enforce = 0, Observe = 1, Disabled = 2 };

/// Text form used in storage rows: "enforce", "observe", "disabled".
std::string_view to_string(EnforcementMode mode);

/// Inverse of to_string; nullopt for any other text.
std::optional<EnforcementMode> parse_enforcement_mode(std::string_view text);

/// One registered agent. The registry owns the stored copy; readers get full copies.
struct ZezuzRecord {
    ZezuzKey zezuz_id{};                           ///< the registry key
    std::string name;                              ///< display name
    std::string credential_token;                  ///< empty means none
    std::optional<std::string> team_id;            ///< tenant team
    std::optional<std::string> org_id;             ///< tenant organisation
    std::map<std::string, std::string> metadata;   ///< "team_id"/"org_id" are lineage fallbacks
    std::optional<std::string> parent_zezuz_id;    ///< the parent's id as the registering service gave it
    std::optional<ZezuzKey> parent;                ///< parent link used for lineage, children and cycles
    std::optional<ZezuzKey> root_zezuz_id;         ///< root of the delegation tree
    std::uint32_t depth = 0;                       ///< delegation depth; 0 for a root
    std::vector<ZezuzKey> children;                ///< direct children, in registration order
    std::optional<std::string> delegation_reason;  ///< why the parent delegated
    std::optional<std::string> spawned_by_tool;    ///< tool that spawned the agent
    TimePoint registered_at{};                     ///< registration time
    TimePoint last_seen_at{};                      ///< last heartbeat
    std::int32_t risk_tier = 0;                    ///< 0 unspecified, 1 Low, 2 Medium, 3 High, 4 Critical
    std::vector<std::string> tool_names;           ///< tools declared at registration
    ZezuzStatus status = ZezuzStatus::active();    ///< lifecycle state
    /// The distinct reasons the agent was suspended for since it registered or was last resumed, in the order first
    /// recorded, and the calls refused for its budget meanwhile. They live and go with the record: a deregistered
    /// agent takes them away, and a registration starts without any.
    std::vector<SuspendReason> suspend_reasons;
    std::vector<RefusedCall> refused_calls;
    /// The control stream (its number, ControlSlot::generation) told last that the agent is suspended for its
    /// budget; 0: none since it registered or was last resumed. See ZezuzRegistry::control_sender_to_tell.
    std::uint64_t told_stream = 0;

    // Descriptive fields filled by the registering service; the registry only carries them.
    std::string framework;
    std::string version;
    std::string public_key;
    std::uint8_t level = 0;                           ///< one-byte level attribute read by approval expressions
    std::optional<EnforcementMode> enforcement_mode;  ///< absent means Enforce
};

/// An immutable copy of one record, shared without copying its texts.
using RecordSnapshot = std::shared_ptr<const ZezuzRecord>;

/// An id as its 16 bytes in decimal, comma-and-blank separated, in square brackets:
/// "[1, 2, 3, ...]". This is the form registry messages show.
std::string id_debug_string(const platform::Uuid& id);
inline std::string id_debug_string(const ZezuzKey& key) { return id_debug_string(key.bytes()); }

}  // namespace vl::gateway::registry
