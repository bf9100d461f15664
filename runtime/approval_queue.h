#pragma once
// The approval queue: actions waiting for a human decision.
//
// The policy service submits a request and awaits the one-shot receiver `submit` returns (a waiting
// call holds a coroutine frame, never a thread). Each request is resolved exactly once, by whichever
// comes first: `decide` (the approval service) or the request's own time-out on an Asio timer.
// Resolution moves the request into a bounded history, logs it, hands an audit entry to the audit
// sender when one is installed, tells the resolved-notifier and finally answers the waiting call.
//
//     auto queue = runtime::ApprovalQueue::create(runtime.executor());
//     auto [id, decision] = queue->submit(std::move(request));
//     queue->record_routing(id, "routed_to_team_admin", std::nullopt, now, std::nullopt, entry);
//     std::optional<ApprovalDecision> outcome = co_await decision.wait();  // nullopt: channel closed
//
// Lock discipline: every map is sharded and a shard lock is held only while an entry is copied in or
// out; a pending shard is always locked before a routing shard or the history (a resolution moves its
// record into the history before it releases the pending shard, so a request is always either pending or
// in the history; recording a routing holds the pending shard while it writes, and a resolution removes the
// routing only after the request, so no routing outlives its request); the notifier, the audit sender and the
// one-shot are called with no lock held.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/audit.h"
#include "platform/broadcast.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "platform/uuid.h"

namespace vl::runtime {

namespace asio = boost::asio;
using platform::Uuid;

/// Wall-clock Unix time in whole seconds; 0 when the clock reads earlier than the epoch.
std::uint64_t unix_now_secs();

/// What a time-out of a request means. The queue only carries it into the TimedOut decision.
struct TimeoutOutcome {
    enum class Kind : std::uint8_t {
        Approve,         ///< a time-out counts as approved
        DenyWithReason,  ///< denied with `reason`
        Deny,            ///< denied with "approval timed out"
    };
    Kind kind = Kind::Deny;
    std::string reason;  ///< DenyWithReason only

    static TimeoutOutcome approve() { return {Kind::Approve, {}}; }
    static TimeoutOutcome deny_with_reason(std::string reason) { return {Kind::DenyWithReason, std::move(reason)}; }
    static TimeoutOutcome deny() { return {Kind::Deny, {}}; }

    bool operator==(const TimeoutOutcome&) const = default;
};

/// One request for a human decision. The caller fills every member; the queue never changes one.
struct ApprovalRequest {
    Uuid id;                          ///< chosen by the caller; key of every queue map
    std::string zezuz_id;             ///< the requesting agent as text (empty when unknown)
    std::string action;               ///< what the agent wants to do
    std::string condition_triggered;  ///< why approval is needed
    std::optional<std::string> team_id;
    /// The agent's organisation: with `team_id`, the tenant whose invalidation subscribers hear of the
    /// resolution, so a same-named team of another organisation never does.
    std::optional<std::string> org_id;
    std::optional<std::uint64_t> escalation_timeout_secs;  ///< the policy document's override
    std::optional<std::string> escalation_role;            ///< the policy document's override
    TimeoutOutcome on_timeout;
    std::uint64_t submitted_at = 0;  ///< Unix seconds when the request was built
    std::uint64_t timeout_secs = 0;  ///< seconds until the queue resolves it as TimedOut

    bool operator==(const ApprovalRequest&) const = default;
};

/// The outcome of one request.
struct ApprovalDecision {
    struct Approved {
        std::string decided_by;
        std::optional<std::string> reason;
        bool operator==(const Approved&) const = default;
    };
    struct Rejected {
        std::string decided_by;
        std::string reason;
        bool operator==(const Rejected&) const = default;
    };
    struct TimedOut {
        TimeoutOutcome on_timeout;  ///< copied from the request
        bool operator==(const TimedOut&) const = default;
    };

    std::variant<Approved, Rejected, TimedOut> value;

    static ApprovalDecision approved(std::string decided_by, std::optional<std::string> reason = std::nullopt) {
        return {Approved{std::move(decided_by), std::move(reason)}};
    }
    static ApprovalDecision rejected(std::string decided_by, std::string reason) {
        return {Rejected{std::move(decided_by), std::move(reason)}};
    }
    static ApprovalDecision timed_out(TimeoutOutcome on_timeout) { return {TimedOut{std::move(on_timeout)}}; }

    const Approved* approved_if() const { return std::get_if<Approved>(&value); }
    const Rejected* rejected_if() const { return std::get_if<Rejected>(&value); }
    const TimedOut* timed_out_if() const { return std::get_if<TimedOut>(&value); }

    bool operator==(const ApprovalDecision&) const = default;
};

/// One routing step of a pending request.
struct RoutingHistoryEntry {
    std::string action;                    ///< "routed" or "escalated"
    std::string to_role;                   ///< where the request went
    std::optional<std::string> from_role;  ///< set by the database-backed escalation only
    std::uint64_t at = 0;                  ///< Unix seconds

    bool operator==(const RoutingHistoryEntry&) const = default;
};

/// Where a pending request was routed; at most one per pending request.
struct RoutingMeta {
    std::string status;  ///< "routed_to_team_admin", "routed_to_org_admin", "escalated_to_<role>", "escalated:<list>"
    std::optional<std::string> target_role;
    std::optional<std::uint64_t> routed_at;
    std::optional<std::uint64_t> escalate_at;
    std::vector<RoutingHistoryEntry> history;  ///< oldest first

    bool operator==(const RoutingMeta&) const = default;
};

/// One resolved request, kept in the bounded history.
struct ResolvedRecord {
    Uuid request_id;
    std::string zezuz_id;
    std::string action;
    std::string condition_triggered;
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
    std::string outcome;     ///< "approved", "rejected" or "timed_out"
    std::string decided_by;  ///< "timeout" for a time-out
    std::optional<std::string> reason;
    std::uint64_t submitted_at = 0;
    std::uint64_t resolved_at = 0;  ///< Unix seconds; 0 when the clock reads earlier than the epoch

    bool operator==(const ResolvedRecord&) const = default;
};

/// One pending request with its routing, as listings and lookups return it.
struct PendingApprovalView {
    Uuid id;
    std::string zezuz_id;
    std::string action;
    std::string condition_triggered;
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
    std::uint64_t submitted_at = 0;
    std::uint64_t timeout_secs = 0;
    // From the routing record; all absent (history empty) when no routing was recorded.
    std::optional<std::string> status;
    std::optional<std::string> target_role;
    std::optional<std::uint64_t> routed_at;
    std::optional<std::uint64_t> escalate_at;
    std::vector<RoutingHistoryEntry> history;

    bool operator==(const PendingApprovalView&) const = default;
};

/// The answer of `get_by_id`: the pending view, or the resolved record.
using ApprovalLookup = std::variant<PendingApprovalView, ResolvedRecord>;

/// Why `decide` refused a decision.
enum class ApprovalError : std::uint8_t {
    NotFound,        ///< "approval request not found"
    AlreadyDecided,  ///< "approval request has already been decided"
};

/// The display text of an ApprovalError.
std::string_view to_string(ApprovalError error);

/// Told of every resolution, synchronously on the resolving task: an implementation must not block.
class ApprovalResolvedNotifier {
public:
    virtual ~ApprovalResolvedNotifier() = default;
    /// `request_id` is the canonical 36-character lower-case text of the id.
    virtual void notify_resolved(std::string request_id, const ApprovalDecision& decision,
                                 std::optional<std::string> team_id, std::optional<std::string> org_id) = 0;
};

/// Where the queue hands its audit entries, when one is installed (the gateway installs none). The
/// entries come unchained (no `seq`, `previous_hash` or `entry_hash`): the audit writer numbers and
/// chains every producer's entries in file order. Never waits. What a full channel does with an entry
/// is the sender's: the audit writer's keeps it until there is room; a sender that drops it logs
/// `full_warning`. An entry that finds the channel closed is dropped and logged.
class ApprovalAuditSender {
public:
    virtual ~ApprovalAuditSender() = default;
    virtual void submit(core::AuditEntry entry, std::string_view full_warning) = 0;
};

/// The warning of an approval entry dropped on a full audit channel.
inline constexpr std::string_view kApprovalAuditFullWarning = "audit channel full — approval event dropped";

/// Capacity of the new-request and timed-out broadcasts.
inline constexpr std::size_t kApprovalBroadcastCapacity = 64;
/// Most resolved records kept.
inline constexpr std::size_t kApprovalHistoryLimit = 1000;

class ApprovalQueue : public std::enable_shared_from_this<ApprovalQueue> {
public:
    /// A new empty queue whose time-outs run on `executor` (the runtime's).
    static std::shared_ptr<ApprovalQueue> create(asio::any_io_executor executor);

    ApprovalQueue(const ApprovalQueue&) = delete;
    ApprovalQueue& operator=(const ApprovalQueue&) = delete;
    ~ApprovalQueue();

    /// Installs the notifier if none is installed yet (true); otherwise keeps the first (false).
    bool set_resolved_notifier(std::shared_ptr<ApprovalResolvedNotifier> notifier);

    /// Installs the audit sender (replacing an earlier one). Without one the queue writes no entries.
    void set_audit_sender(std::shared_ptr<ApprovalAuditSender> sender);

    /// Makes the request pending, broadcasts it and arms its time-out. Never fails. An entry already
    /// pending under the same id is replaced: its waiter sees the channel closed, and its time-out
    /// still fires (and then resolves whatever is pending under that id).
    std::pair<Uuid, platform::OneshotReceiver<ApprovalDecision>> submit(ApprovalRequest request);

    /// Resolves a pending request with a human decision.
    platform::Result<void, ApprovalError> decide(const Uuid& id, ApprovalDecision decision);

    /// Stores or updates the routing of a pending request; false (nothing stored) when it is not pending.
    /// `target_role`, `routed_at` and `escalate_at` replace the stored values only when given; `entry`
    /// is appended to the history when given.
    bool record_routing(const Uuid& id, std::string status, std::optional<std::string> target_role,
                        std::optional<std::uint64_t> routed_at, std::optional<std::uint64_t> escalate_at,
                        std::optional<RoutingHistoryEntry> entry);

    /// One view per pending request, in no defined order.
    std::vector<PendingApprovalView> list_pending() const;

    /// The pending view of `id`, or its resolved record while it is in the history, or nothing.
    std::optional<ApprovalLookup> get_by_id(const Uuid& id) const;

    /// A receiver of every request submitted from now on (capacity 64, lagging receivers lose the oldest).
    platform::BroadcastReceiver<ApprovalRequest> subscribe_requests();
    /// A receiver of every request that resolves as TimedOut from now on (capacity 64).
    platform::BroadcastReceiver<ApprovalRequest> subscribe_timed_out();

    /// Resolves `id` with `decision` if it is still pending; true when this call resolved it.
    bool resolve(const Uuid& id, ApprovalDecision decision);

    /// Requests currently pending.
    std::size_t pending_count() const;

private:
    explicit ApprovalQueue(asio::any_io_executor executor);

    struct PendingEntry {
        ApprovalRequest request;
        platform::OneshotSender<ApprovalDecision> sender;
        std::shared_ptr<asio::steady_timer> timer;
    };

    static constexpr std::size_t kShards = 32;
    template <class V>
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Uuid, V> map;
    };
    template <class V>
    using Shards = std::array<Shard<V>, kShards>;
    static std::size_t shard_of(const Uuid& id);

    void arm_timeout(const Uuid& id, const std::shared_ptr<asio::steady_timer>& timer,
                     const TimeoutOutcome& on_timeout);
    void emit_audit(core::AuditEventType type, const ApprovalRequest& request, std::string payload);
    void fill_routing(PendingApprovalView& view) const;

    asio::any_io_executor executor_;
    Shards<PendingEntry> pending_;
    Shards<RoutingMeta> routing_;
    std::shared_ptr<platform::Broadcast<ApprovalRequest>> requests_;
    std::shared_ptr<platform::Broadcast<ApprovalRequest>> timed_out_;

    mutable std::mutex history_mutex_;
    std::vector<ResolvedRecord> history_;  // ring of at most kApprovalHistoryLimit records
    std::size_t history_oldest_ = 0;       // index of the oldest record once the ring is full

    mutable std::mutex audit_mutex_;
    std::shared_ptr<ApprovalAuditSender> audit_sender_;
    std::atomic<bool> has_audit_sender_{false};

    std::mutex notifier_mutex_;
    std::shared_ptr<ApprovalResolvedNotifier> notifier_;  // written once, before notifier_set_
    std::atomic<bool> notifier_set_{false};
};

}  // namespace vl::runtime
