#include "gateway/src/server/escalation_audit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "platform/log.h"

namespace vl::gateway::server {

using log = platform::log::Module<"vl_gateway::server::escalation_audit">;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string join_approvers(const std::vector<std::string>& approvers) {
    std::string out;
    for (std::size_t i = 0; i < approvers.size(); ++i) {
        if (i > 0) out += ',';
        out += approvers[i];
    }
    return out;
}

std::string payload_with(const approval::EscalationEvent& event, const std::string& to_role) {
    // nlohmann's object keeps its members in ascending key order, and dump() without indent is compact.
    nlohmann::json payload = nlohmann::json::object();
    payload["approval_id"] = event.request_id.to_string();
    payload["escalation_approvers"] = event.escalation_approvers;
    payload["from_role"] = event.team_id;
    payload["team_id"] = event.team_id;
    payload["to_role"] = to_role;
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::AuditEntry entry_with(std::uint64_t timestamp_ns, std::string payload) {
    return core::AuditEntry::unchained(timestamp_ns, core::AuditEventType::ApprovalEscalated, core::ZezuzId{},
                                       core::SessionId{}, std::move(payload));
}

void handle(const approval::EscalationEvent& event, runtime::ApprovalQueue& queue, const audit::AuditProducer& audit) {
    const std::uint64_t now_ns = core::now_unix_nanos();
    // The audit payload and the routing record name the same joined approvers.
    const std::string approvers = join_approvers(event.escalation_approvers);
    runtime::RoutingHistoryEntry history;
    history.action = "escalated";
    history.to_role = approvers;
    history.at = now_ns / 1'000'000'000ULL;
    // Only a pending approval escalates: recording the routing is what asks the queue, and an approval that has
    // ended since its timer fired gets neither a routing record nor an entry.
    if (!queue.record_routing(event.request_id, "escalated:" + approvers, approvers, std::nullopt, std::nullopt,
                              std::move(history))) {
        log::debug("escalation fired but approval already resolved — no event emitted",
                   {{"approval_id", event.request_id.to_string()}});
        return;
    }
    // A timer's task must not wait: the entry waits for room on its own, in the approval steps' share, and is never
    // dropped (held while the file refuses lines and written once it takes them; a writer that has ended logs it).
    audit.submit_parked(entry_with(now_ns, payload_with(event, approvers)));
}

}  // namespace

std::string escalation_payload(const approval::EscalationEvent& event) {
    return payload_with(event, join_approvers(event.escalation_approvers));
}

core::AuditEntry escalation_entry(const approval::EscalationEvent& event, std::uint64_t timestamp_ns) {
    return entry_with(timestamp_ns, escalation_payload(event));
}

asio::awaitable<void> run_escalation_audit(platform::BroadcastReceiver<approval::EscalationEvent> events,
                                           std::shared_ptr<runtime::ApprovalQueue> queue, audit::AuditProducer audit,
                                           platform::CancellationToken stop) {
    for (;;) {
        auto next = events.try_recv();
        using Recv = platform::BroadcastRecv<approval::EscalationEvent>;
        switch (next.status) {
            case Recv::Value: handle(next.value, *queue, audit); continue;
            case Recv::Lagged: log::warn("escalation audit subscriber lagged", {{"skipped", next.lagged}}); continue;
            case Recv::Closed: co_return;
            case Recv::Empty: break;
        }
        if (stop.is_cancelled()) co_return;
        auto ready = events.ready();
        auto cancelled = stop.cancelled();
        co_await (std::move(ready) || std::move(cancelled));
    }
}

void spawn_escalation_audit_task(const asio::any_io_executor& executor,
                                 const std::shared_ptr<approval::EscalationScheduler>& scheduler,
                                 std::shared_ptr<runtime::ApprovalQueue> queue, audit::AuditProducer audit,
                                 platform::CancellationToken stop) {
    if (!scheduler) return;
    // The task races two waits; on a strand, the losing wait is cancelled on the thread that runs the task.
    asio::co_spawn(asio::make_strand(executor),
                   run_escalation_audit(scheduler->subscribe(), std::move(queue), std::move(audit), std::move(stop)),
                   asio::detached);
}

}  // namespace vl::gateway::server
