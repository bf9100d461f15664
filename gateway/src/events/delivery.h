#pragma once
// Webhook delivery: one background task posts an envelope for every new approval request and every budget
// threshold alert to the URL in VL_WEBHOOK_URL, one event at a time, without retry. The task only reads the
// two broadcasts: a slow or failing endpoint makes it lag (and it says so), never the approval queue or the
// budget tracker.
//
//     auto task = events::maybe_spawn_webhook(runtime.executor(), runtime.blocking(), queue,
//                                             alerts->subscribe());  // nullopt: VL_WEBHOOK_URL not set

#include "gateway/src/budget/tracker.h"
#include "gateway/src/events/webhook.h"
#include "platform/broadcast.h"
#include "platform/oneshot.h"
#include "platform/runtime.h"
#include "runtime/approval_queue.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace vl::gateway::events {

inline constexpr std::string_view kWebhookUrlVariable = "VL_WEBHOOK_URL";

/// The started delivery task: `done` completes when it ends (after one of its broadcasts closed).
struct WebhookTask {
    platform::OneshotReceiver<bool> done;
};

/// Posts approval and budget-alert envelopes to `target` until either broadcast closes. When both have
/// something, which goes first is chosen at random on each pass. Failures and lag are logged; nothing is
/// retried. Waits on both receivers at once, so it must run on a strand (spawn_webhook_delivery makes one).
asio::awaitable<void> webhook_delivery_loop(WebhookTarget target,
                                            platform::BroadcastReceiver<runtime::ApprovalRequest> approvals,
                                            platform::BroadcastReceiver<budget::BudgetAlert> alerts);

/// Spawns webhook_delivery_loop on a strand of `executor` and returns its handle.
WebhookTask spawn_webhook_delivery(asio::any_io_executor executor, WebhookTarget target,
                                   platform::BroadcastReceiver<runtime::ApprovalRequest> approvals,
                                   platform::BroadcastReceiver<budget::BudgetAlert> alerts);

/// Reads VL_WEBHOOK_URL once. Unset, empty or not UTF-8: logs that notifications are disabled, drops
/// `alerts` and returns nothing. Otherwise starts the delivery task on `executor` with a new receiver of the
/// queue's new-request broadcast and an HTTP client whose requests run on `pool` (connect time-out 5 s,
/// whole request 10 s), and returns its handle. Call it once, after the queue and the budget-alert broadcast
/// exist.
std::optional<WebhookTask> maybe_spawn_webhook(asio::any_io_executor executor, platform::BlockingPool& pool,
                                               const std::shared_ptr<runtime::ApprovalQueue>& queue,
                                               platform::BroadcastReceiver<budget::BudgetAlert> alerts);

}  // namespace vl::gateway::events
