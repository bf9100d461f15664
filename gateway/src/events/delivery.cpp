/*
 * Runs the background task that turns each approval request and budget alert taken from two
 * broadcasts into one webhook POST. maybe_spawn_webhook reads the URL from the environment and
 * builds the target. spawn_webhook_delivery puts the loop on a strand and ties its end to a
 * oneshot. webhook_delivery_loop waits on both receivers, then asks take_approval or take_alert to
 * pull one event, and each helper tells it through Step whether it found nothing, consumed
 * something or saw its channel close. Posts are awaited one at a time, so a slow endpoint delays
 * the next read instead of overlapping requests.
 */
#include "gateway/src/events/delivery.h"

#include "gateway/src/events/envelope.h"
#include "platform/log.h"
#include "platform/utf8.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <utility>

namespace vl::gateway::events {

using log = platform::log::Module<"vl_gateway::events::delivery">;

namespace {

using ApprovalRecv = platform::BroadcastRecv<runtime::ApprovalRequest>;
using AlertRecv = platform::BroadcastRecv<budget::BudgetAlert>;

// Idle means the receiver was empty, so the loop may try the other one. Handled means an event or
// a lag report was consumed. Stop means the channel closed and the loop must end.
enum class Step { Idle, Handled, Stop };

asio::awaitable<Step> take_approval(const WebhookTarget& target,
                                    platform::BroadcastReceiver<runtime::ApprovalRequest>& approvals) {
    ApprovalRecv r = approvals.try_recv();
    switch (r.status) {
        case ApprovalRecv::Empty: co_return Step::Idle;
        case ApprovalRecv::Closed: log::info("approval broadcast channel closed"); co_return Step::Stop;
        // Lag counts as Handled, not Idle, so the other receiver is not read on this pass; the
        // dropped count is only logged.
        case ApprovalRecv::Lagged:
            log::warn("approval event receiver lagged, some events were not delivered", {{"dropped", r.lagged}});
            co_return Step::Handled;
        case ApprovalRecv::Value: break;
    }
    const nlohmann::json envelope = approval_to_envelope(r.value);
    auto op = target.deliver(envelope);
    auto delivered = co_await std::move(op);
    // A failed post is logged and still yields Handled: the event is neither put back nor retried,
    // and the loop moves on.
    if (!delivered) {
        log::warn("failed to deliver approval webhook",
                  {{"error", delivered.error().to_string()}, {"request_id", r.value.id.to_string()}});
    }
    co_return Step::Handled;
}

asio::awaitable<Step> take_alert(const WebhookTarget& target,
                                 platform::BroadcastReceiver<budget::BudgetAlert>& alerts) {
    AlertRecv r = alerts.try_recv();
    switch (r.status) {
        case AlertRecv::Empty: co_return Step::Idle;
        case AlertRecv::Closed: log::info("budget alert broadcast channel closed"); co_return Step::Stop;
        case AlertRecv::Lagged:
            log::warn("budget alert receiver lagged, some events were not delivered", {{"dropped", r.lagged}});
            co_return Step::Handled;
        case AlertRecv::Value: break;
    }
    const nlohmann::json envelope = budget_alert_to_envelope(r.value);
    auto op = target.deliver(envelope);
    auto delivered = co_await std::move(op);
    // Same rule as for approvals: a failed alert post is logged with its threshold and dropped.
    if (!delivered) {
        log::warn("failed to deliver budget alert webhook",
                  {{"error", delivered.error().to_string()}, {"threshold_pct", r.value.threshold}});
    }
    co_return Step::Handled;
}

}  // namespace

asio::awaitable<void> webhook_delivery_loop(WebhookTarget target,
                                            platform::BroadcastReceiver<runtime::ApprovalRequest> approvals,
                                            platform::BroadcastReceiver<budget::BudgetAlert> alerts) {
    using namespace asio::experimental::awaitable_operators;
    log::info("webhook delivery loop started", {{"url", loggable_url(target.url)}});
    // Which receiver is read first when both have something: a fair coin, so a busy kind never starves the other.
    std::minstd_rand coin(std::random_device{}());
    for (;;) {
        // Wait until either receiver has a result; the waits take nothing, so the one that loses the race
        // cannot swallow an event.
        auto approval_ready = approvals.ready();
        auto alert_ready = alerts.ready();
        auto either = std::move(approval_ready) || std::move(alert_ready);
        co_await std::move(either);

        // Trace: an odd draw makes approvals_first true, so pass 0 reads approvals, and pass 1
        // reads alerts only if that returned Idle.
        const bool approvals_first = (coin() & 1U) != 0;
        Step step = Step::Idle;
        // The loop stops at the first non-Idle step, so each wake-up consumes at most one event.
        // Both passes run only when the first receiver had nothing.
        for (int pass = 0; pass < 2 && step == Step::Idle; ++pass) {
            if ((pass == 0) == approvals_first) {
                auto take = take_approval(target, approvals);
                step = co_await std::move(take);
            } else {
                auto take = take_alert(target, alerts);
                step = co_await std::move(take);
            }
        }
        // Stop from either channel ends the loop, even while the other channel still holds events;
        // those are not delivered.
        if (step == Step::Stop) break;
    }
    log::info("webhook delivery loop stopped");
}

WebhookTask spawn_webhook_delivery(asio::any_io_executor executor, WebhookTarget target,
                                   platform::BroadcastReceiver<runtime::ApprovalRequest> approvals,
                                   platform::BroadcastReceiver<budget::BudgetAlert> alerts) {
    auto [done_tx, done_rx] = platform::make_oneshot<bool>();
    auto task = webhook_delivery_loop(std::move(target), std::move(approvals), std::move(alerts));
    // Runs once the loop finishes, normally or by exception. It logs any exception and then sends
    // true on every path, so a waiter on done cannot tell a failure from a normal end.
    auto on_done = [done_tx = std::move(done_tx)](std::exception_ptr error) mutable {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log::error("webhook delivery task ended with an exception", {{"error", e.what()}});
            } catch (...) {
                log::error("webhook delivery task ended with an exception");
            }
        }
        done_tx.send(true);
    };
    // The loop races two waits; on a strand, the losing wait is cancelled on the thread that runs the loop.
    asio::co_spawn(asio::make_strand(executor), std::move(task), std::move(on_done));
    return WebhookTask{std::move(done_rx)};
}

std::optional<WebhookTask> maybe_spawn_webhook(asio::any_io_executor executor, platform::BlockingPool& pool,
                                               const std::shared_ptr<runtime::ApprovalQueue>& queue,
                                               platform::BroadcastReceiver<budget::BudgetAlert> alerts) {
    const char* raw = std::getenv(std::string(kWebhookUrlVariable).c_str());
    // An unset, empty or non-UTF-8 value disables delivery in the same way. The value is not
    // checked as a URL here, so a malformed one only surfaces later as failed posts.
    if (raw == nullptr || *raw == '\0' || !platform::is_valid_utf8(raw)) {
        log::info("webhook URL not configured, event notifications disabled", {{"env", kWebhookUrlVariable}});
        return std::nullopt;  // `alerts` is released with this frame
    }
    // Copied out of the environment so that the target owns its URL.
    std::string url(raw);
    // The URL often carries a token: only its scheme, host and port are shown.
    log::info("webhook delivery enabled", {{"url", loggable_url(url)}});
    WebhookTarget target{std::move(url), HttpClient::create(pool)};
    // The approval receiver is created only on this path, so with no URL configured the queue gets
    // no new subscriber.
    return spawn_webhook_delivery(std::move(executor), std::move(target), queue->subscribe_requests(),
                                  std::move(alerts));
}

}  // namespace vl::gateway::events
