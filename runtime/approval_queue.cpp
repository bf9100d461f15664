#include "runtime/approval_queue.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace vl::runtime {

using log = platform::log::Module<"vl_gateway::runtime::approval_queue">;

std::uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string_view to_string(ApprovalError error) {
    switch (error) {
        case ApprovalError::NotFound: return "approval request not found";
        case ApprovalError::AlreadyDecided: return "approval request has already been decided";
    }
    return "approval request not found";
}

namespace {

// A time-out far beyond any real approval; longer ones would overflow the steady clock.
constexpr std::chrono::seconds kLongestTimeout{std::chrono::hours(24 * 365 * 100)};

std::chrono::seconds clamp_timeout(std::uint64_t secs) {
    if (secs >= static_cast<std::uint64_t>(kLongestTimeout.count())) return kLongestTimeout;
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

template <class Key>
Key first16_of_sha256(std::string_view text) {
    const auto digest = platform::sha256(text);
    Key key{};
    std::copy_n(digest.begin(), 16, key.begin());
    return key;
}

std::string compact_json(const nlohmann::json& object) {
    // nlohmann::json keeps object members sorted by key bytes; invalid UTF-8 in an agent's text is
    // replaced rather than failing the whole entry.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct DecisionFacts {
    core::AuditEventType type;
    std::string_view outcome;
    std::string decided_by;
    std::optional<std::string> reason;
};

DecisionFacts facts_of(const ApprovalDecision& decision) {
    if (const auto* a = decision.approved_if()) {
        return {core::AuditEventType::ApprovalGranted, "approved", a->decided_by, a->reason};
    }
    if (const auto* r = decision.rejected_if()) {
        return {core::AuditEventType::ApprovalDenied, "rejected", r->decided_by, r->reason};
    }
    return {core::AuditEventType::ApprovalTimedOut, "timed_out", "timeout", std::nullopt};
}

}  // namespace

std::shared_ptr<ApprovalQueue> ApprovalQueue::create(asio::any_io_executor executor) {
    return std::shared_ptr<ApprovalQueue>(new ApprovalQueue(std::move(executor)));
}

ApprovalQueue::ApprovalQueue(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      requests_(platform::Broadcast<ApprovalRequest>::create(kApprovalBroadcastCapacity)),
      timed_out_(platform::Broadcast<ApprovalRequest>::create(kApprovalBroadcastCapacity)) {
    history_.reserve(kApprovalHistoryLimit);
}

ApprovalQueue::~ApprovalQueue() = default;

std::size_t ApprovalQueue::shard_of(const Uuid& id) {
    // Ids are random; the last bytes spread as well as any hash would.
    return id.bytes[15] % kShards;
}

bool ApprovalQueue::set_resolved_notifier(std::shared_ptr<ApprovalResolvedNotifier> notifier) {
    std::lock_guard lock(notifier_mutex_);
    if (notifier_set_.load(std::memory_order_relaxed)) return false;
    notifier_ = std::move(notifier);
    notifier_set_.store(true, std::memory_order_release);
    return true;
}

void ApprovalQueue::set_audit_sender(std::shared_ptr<ApprovalAuditSender> sender) {
    std::lock_guard lock(audit_mutex_);
    has_audit_sender_.store(sender != nullptr, std::memory_order_release);
    audit_sender_ = std::move(sender);
}

void ApprovalQueue::emit_audit(core::AuditEventType type, const ApprovalRequest& request, std::string payload) {
    std::shared_ptr<ApprovalAuditSender> sender;
    {
        std::lock_guard lock(audit_mutex_);
        sender = audit_sender_;
    }
    if (!sender) return;
    core::ZezuzId agent;
    agent.bytes = first16_of_sha256<std::array<std::uint8_t, 16>>(request.zezuz_id);
    const auto session = first16_of_sha256<core::SessionId>(request.id.to_string());
    sender->submit(core::AuditEntry::unchained(core::now_unix_nanos(), type, agent, session, std::move(payload)),
                   kApprovalAuditFullWarning);
}

void ApprovalQueue::arm_timeout(const Uuid& id, const std::shared_ptr<asio::steady_timer>& timer,
                                const TimeoutOutcome& on_timeout) {
    // The handler keeps the queue and its timer alive until the wait ends; a resolution cancels the
    // wait, so a decided request releases both at once instead of at its deadline.
    timer->async_wait([self = shared_from_this(), id, timer, on_timeout](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        self->resolve(id, ApprovalDecision::timed_out(on_timeout));
    });
}

std::pair<Uuid, platform::OneshotReceiver<ApprovalDecision>> ApprovalQueue::submit(ApprovalRequest request) {
    const Uuid id = request.id;
    if (log::enabled(log::Level::info)) {
        log::info("approval requested", {{"event_type", "ApprovalRequested"},
                                         {"request_id", id.to_string()},
                                         {"zezuz_id", request.zezuz_id},
                                         {"action", request.action},
                                         {"condition_triggered", request.condition_triggered},
                                         {"timeout_secs", request.timeout_secs}});
    }
    if (has_audit_sender_.load(std::memory_order_acquire)) {
        nlohmann::json payload = {{"action", request.action},
                                  {"condition_triggered", request.condition_triggered},
                                  {"request_id", id.to_string()},
                                  {"timeout_secs", request.timeout_secs},
                                  {"zezuz_id", request.zezuz_id}};
        emit_audit(core::AuditEventType::ApprovalRequested, request, compact_json(payload));
    }

    auto [sender, receiver] = platform::make_oneshot<ApprovalDecision>();
    auto timer = std::make_shared<asio::steady_timer>(executor_, clamp_timeout(request.timeout_secs));
    // Copy for the broadcast only when someone listens: the broadcast keeps what it is sent.
    std::optional<ApprovalRequest> announced;
    if (requests_->receiver_count() > 0) announced = request;
    const TimeoutOutcome on_timeout = request.on_timeout;

    std::optional<PendingEntry> replaced;
    {
        // Pending before broadcast: an approver reacting at once to the broadcast finds the request.
        // The wait is armed under the shard lock so that a resolution, which removes the entry under the
        // same lock and then cancels the timer, always cancels an armed wait.
        auto& shard = pending_[shard_of(id)];
        std::unique_lock lock(shard.mutex);
        PendingEntry fresh{std::move(request), std::move(sender), timer};
        if (auto it = shard.map.find(id); it != shard.map.end()) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(fresh);
        } else {
            shard.map.emplace(id, std::move(fresh));
        }
        arm_timeout(id, timer, on_timeout);
    }
    // The replaced entry's sender is released here, outside the lock: its waiter sees the channel closed.
    // Its time-out stays armed, as the replaced request's deadline still applies to the id.
    replaced.reset();

    if (announced) requests_->send(std::move(*announced));
    return {id, std::move(receiver)};
}

bool ApprovalQueue::resolve(const Uuid& id, ApprovalDecision decision) {
    const std::size_t s = shard_of(id);
    DecisionFacts facts = facts_of(decision);
    const bool timed_out = decision.timed_out_if() != nullptr;
    // The request's texts are still needed after it moves into the history only for the log line, the
    // audit entry or a listener of the timed-out broadcast; otherwise they are moved, not copied.
    const bool keep_request = log::enabled(log::Level::info) || has_audit_sender_.load(std::memory_order_acquire) ||
                              (timed_out && timed_out_->receiver_count() > 0);
    const std::uint64_t resolved_at = unix_now_secs();

    std::optional<PendingEntry> entry;
    {
        auto& shard = pending_[s];
        std::unique_lock lock(shard.mutex);
        auto it = shard.map.find(id);
        if (it == shard.map.end()) return false;
        entry.emplace(std::move(it->second));
        shard.map.erase(it);

        ApprovalRequest& request = entry->request;
        ResolvedRecord record;
        record.request_id = id;
        record.team_id = request.team_id;
        record.org_id = request.org_id;
        record.outcome = std::string(facts.outcome);
        record.decided_by = facts.decided_by;
        record.reason = std::move(facts.reason);
        record.submitted_at = request.submitted_at;
        record.resolved_at = resolved_at;
        if (keep_request) {
            record.zezuz_id = request.zezuz_id;
            record.action = request.action;
            record.condition_triggered = request.condition_triggered;
        } else {
            record.zezuz_id = std::move(request.zezuz_id);
            record.action = std::move(request.action);
            record.condition_triggered = std::move(request.condition_triggered);
        }
        // The record enters the history before the pending shard is released, so a losing decide,
        // which looks at the history once it finds nothing pending, always sees "already decided".
        std::lock_guard history_lock(history_mutex_);
        if (history_.size() < kApprovalHistoryLimit) {
            history_.push_back(std::move(record));
        } else {
            history_[history_oldest_] = std::move(record);
            history_oldest_ = (history_oldest_ + 1) % kApprovalHistoryLimit;
        }
    }
    // The routing goes once the request is no longer pending: a record_routing holds the pending shard while it
    // writes, so it either finished before the removal above (and its record goes here) or finds the request
    // gone and writes nothing. Removed the other way round, a routing written between the two removals would
    // stay for good.
    {
        auto& shard = routing_[s];
        std::unique_lock lock(shard.mutex);
        shard.map.erase(id);
    }
    entry->timer->cancel();
    ApprovalRequest& request = entry->request;

    if (log::enabled(log::Level::info)) {
        log::info("approval decision recorded", {{"event_type", core::to_string(facts.type)},
                                                 {"request_id", id.to_string()},
                                                 {"zezuz_id", request.zezuz_id},
                                                 {"action", request.action},
                                                 {"decided_by", facts.decided_by}});
    }
    if (has_audit_sender_.load(std::memory_order_acquire)) {
        nlohmann::json payload = {{"action", request.action},
                                  {"condition_triggered", request.condition_triggered},
                                  {"decided_by", facts.decided_by},
                                  {"request_id", id.to_string()},
                                  {"zezuz_id", request.zezuz_id}};
        emit_audit(facts.type, request, compact_json(payload));
    }
    std::optional<std::string> team_id = request.team_id;
    std::optional<std::string> org_id = request.org_id;
    if (timed_out && keep_request) timed_out_->send(std::move(request));

    if (notifier_set_.load(std::memory_order_acquire) && notifier_) {
        notifier_->notify_resolved(id.to_string(), decision, std::move(team_id), std::move(org_id));
    }
    entry->sender.send(std::move(decision));
    return true;
}

platform::Result<void, ApprovalError> ApprovalQueue::decide(const Uuid& id, ApprovalDecision decision) {
    if (resolve(id, std::move(decision))) return {};
    std::lock_guard lock(history_mutex_);
    for (const auto& record : history_) {
        if (record.request_id == id) return ApprovalError::AlreadyDecided;
    }
    return ApprovalError::NotFound;
}

bool ApprovalQueue::record_routing(const Uuid& id, std::string status, std::optional<std::string> target_role,
                                   std::optional<std::uint64_t> routed_at, std::optional<std::uint64_t> escalate_at,
                                   std::optional<RoutingHistoryEntry> entry) {
    const std::size_t s = shard_of(id);
    // Held until the routing is written, so that a resolution, which removes the request under this shard's lock
    // before it removes the routing, never leaves this record behind.
    const auto& pending_shard = pending_[s];
    std::shared_lock pending_lock(pending_shard.mutex);
    if (!pending_shard.map.contains(id)) return false;
    auto& shard = routing_[s];
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(id);
    RoutingMeta& meta = it->second;
    meta.status = std::move(status);
    if (inserted || target_role) meta.target_role = std::move(target_role);
    if (inserted || routed_at) meta.routed_at = routed_at;
    if (inserted || escalate_at) meta.escalate_at = escalate_at;
    if (entry) meta.history.push_back(std::move(*entry));
    return true;
}

void ApprovalQueue::fill_routing(PendingApprovalView& view) const {
    const auto& shard = routing_[shard_of(view.id)];
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(view.id);
    if (it == shard.map.end()) return;
    const RoutingMeta& meta = it->second;
    view.status = meta.status;
    view.target_role = meta.target_role;
    view.routed_at = meta.routed_at;
    view.escalate_at = meta.escalate_at;
    view.history = meta.history;
}

namespace {

PendingApprovalView view_of(const ApprovalRequest& r) {
    PendingApprovalView view;
    view.id = r.id;
    view.zezuz_id = r.zezuz_id;
    view.action = r.action;
    view.condition_triggered = r.condition_triggered;
    view.team_id = r.team_id;
    view.org_id = r.org_id;
    view.submitted_at = r.submitted_at;
    view.timeout_secs = r.timeout_secs;
    return view;
}

}  // namespace

std::vector<PendingApprovalView> ApprovalQueue::list_pending() const {
    std::vector<PendingApprovalView> out;
    for (const auto& shard : pending_) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [id, entry] : shard.map) {
            out.push_back(view_of(entry.request));
            fill_routing(out.back());
        }
    }
    return out;
}

std::optional<ApprovalLookup> ApprovalQueue::get_by_id(const Uuid& id) const {
    {
        const auto& shard = pending_[shard_of(id)];
        std::shared_lock lock(shard.mutex);
        if (auto it = shard.map.find(id); it != shard.map.end()) {
            PendingApprovalView view = view_of(it->second.request);
            fill_routing(view);
            return ApprovalLookup{std::move(view)};
        }
    }
    std::lock_guard lock(history_mutex_);
    // Newest first: the newest record sits just before the oldest once the ring is full.
    const std::size_t n = history_.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (history_oldest_ + n - 1 - k) % n;
        if (history_[i].request_id == id) return ApprovalLookup{history_[i]};
    }
    return std::nullopt;
}

platform::BroadcastReceiver<ApprovalRequest> ApprovalQueue::subscribe_requests() { return requests_->subscribe(); }

platform::BroadcastReceiver<ApprovalRequest> ApprovalQueue::subscribe_timed_out() { return timed_out_->subscribe(); }

std::size_t ApprovalQueue::pending_count() const {
    std::size_t n = 0;
    for (const auto& shard : pending_) {
        std::shared_lock lock(shard.mutex);
        n += shard.map.size();
    }
    return n;
}

}  // namespace vl::runtime
