// Webhook delivery end to end: a real approval queue and budget-alert broadcast feeding the delivery task,
// posting to a loopback receiver; start-up from VL_WEBHOOK_URL.

#include "gateway/src/events/delivery.h"

#include "gateway/src/events/envelope.h"
#include "http_receiver.h"
#include "platform/log.h"
#include "tests/support/scoped_env.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vl::gateway::events {
namespace {

using testing::HttpReceiver;
namespace log = platform::log;

runtime::ApprovalRequest request(std::string agent, platform::Uuid id = platform::Uuid::v4()) {
    runtime::ApprovalRequest r;
    r.id = id;
    r.zezuz_id = std::move(agent);
    r.action = "action_type=3";
    r.condition_triggered = "requires_approval";
    r.team_id = "ops";
    r.org_id = "acme";
    r.submitted_at = 1734170000;
    r.timeout_secs = 300;
    return r;
}

budget::BudgetAlert alert(std::uint8_t threshold, double spent = 9.5) {
    budget::BudgetAlert a;
    a.threshold = threshold;
    a.spent_usd = spent;
    a.limit_usd = 10;
    return a;
}

// Waits (up to 30 s) until the capture holds a line containing `text`.
bool eventually_logged(const log::CaptureForTest& capture, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
        if (capture.contains(text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::size_t count_containing(const log::CaptureForTest& capture, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(Envelope, ApprovalGoldenBytes) {
    const EnvelopeStamp stamp{*platform::Uuid::parse("01936f0e-1a2b-7c3d-8e4f-0123456789ab"), 1734170000123};
    const auto id = *platform::Uuid::parse("0193b2c4-5d6e-7f80-9a1b-2c3d4e5f6a7b");
    EXPECT_EQ(approval_to_envelope(request("agent-7", id), stamp).dump(),
              R"({"event_id":"01936f0e-1a2b-7c3d-8e4f-0123456789ab","event_type":"approval.requested",)"
              R"("payload":{"approval_request":{"action_summary":"action_type=3",)"
              R"("approval_id":"0193b2c4-5d6e-7f80-9a1b-2c3d4e5f6a7b","condition_triggered":"requires_approval",)"
              R"("submitted_at":1734170000,"timeout_secs":300,"zezuz_id":"agent-7"}},)"
              R"("published_at":{"unix_ms":1734170000123},"source":"vl-gateway"})");
}

class Delivery : public ::testing::Test {
protected:
    Delivery() { runtime_.start(); }
    ~Delivery() override {
        runtime_.stop();
        runtime_.join();
    }

    WebhookTask start(const std::string& path, HttpClientOptions options = {}) {
        auto client = HttpClient::create(runtime_.blocking(), options);
        return spawn_webhook_delivery(runtime_.executor(), WebhookTarget{receiver_.url(path), client},
                                      queue_->subscribe_requests(), alerts_->subscribe());
    }

    bool ends(WebhookTask& task) {
        auto waited = asio::co_spawn(runtime_.executor(), task.done.wait(), asio::use_future);
        return waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready && waited.get().has_value();
    }

    platform::Runtime runtime_{2, 2};
    std::shared_ptr<runtime::ApprovalQueue> queue_ = runtime::ApprovalQueue::create(runtime_.executor());
    std::shared_ptr<platform::Broadcast<budget::BudgetAlert>> alerts_ =
        platform::Broadcast<budget::BudgetAlert>::create(budget::kAlertChannelCapacity);
    HttpReceiver receiver_{{
        {"/ok", HttpReceiver::answer(204, "No Content")},
        {"/ok?token=SECRET", HttpReceiver::answer(204, "No Content")},
        {"/fail", HttpReceiver::answer(500, "Internal Server Error", "oops")},
    }};
};

TEST_F(Delivery, PostsApprovalsAndAlertsUntilEitherChannelCloses) {
    struct Case {
        const char* closing;
        const char* closed_line;
    };
    const Case cases[] = {
        {"budget alerts", "budget alert broadcast channel closed"},
        {"approvals", "approval broadcast channel closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closing);
        queue_ = runtime::ApprovalQueue::create(runtime_.executor());
        alerts_ = platform::Broadcast<budget::BudgetAlert>::create(budget::kAlertChannelCapacity);
        const std::size_t before = receiver_.requests().size();
        log::CaptureForTest capture;
        auto task = start("/ok");
        ASSERT_TRUE(eventually_logged(capture, "webhook delivery loop started"));
        EXPECT_TRUE(capture.contains("url=http://127.0.0.1:" + std::to_string(receiver_.port())));

        auto [id, decision] = queue_->submit(request("agent-7"));
        auto got = receiver_.wait_for(before + 1);
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().method, "POST");
        EXPECT_EQ(got.back().headers.at("content-type"), "application/json");
        const auto approval = nlohmann::json::parse(got.back().body);
        EXPECT_EQ(approval["event_type"], "approval.requested");
        EXPECT_EQ(approval["source"], "vl-gateway");
        EXPECT_EQ(approval["payload"]["approval_request"],
                  nlohmann::json::parse(R"({"action_summary":"action_type=3","approval_id":")" + id.to_string() +
                                        R"(","condition_triggered":"requires_approval","submitted_at":1734170000,)"
                                        R"("timeout_secs":300,"zezuz_id":"agent-7"})"));

        alerts_->send(alert(95));
        got = receiver_.wait_for(before + 2);
        ASSERT_EQ(got.size(), before + 2);
        const auto budget = nlohmann::json::parse(got.back().body);
        EXPECT_EQ(budget["event_type"], "budget.threshold_hit");
        EXPECT_EQ(budget["payload"]["budget_alert"]["percent_used"], 95);
        EXPECT_FALSE(capture.contains("failed to deliver"));

        if (std::string(c.closing) == "approvals") {
            ASSERT_TRUE(queue_->decide(id, runtime::ApprovalDecision::approved("alice")));  // releases its timer
            queue_.reset();  // the queue, and with it its new-request broadcast, goes away
        } else {
            alerts_.reset();
        }
        ASSERT_TRUE(ends(task));
        EXPECT_TRUE(capture.contains(c.closed_line));
        EXPECT_TRUE(capture.contains("webhook delivery loop stopped"));
    }
}

TEST_F(Delivery, FailuresAreLoggedOnceAndTheNextEventIsPosted) {
    log::CaptureForTest capture;
    auto task = start("/fail");
    ASSERT_TRUE(eventually_logged(capture, "webhook delivery loop started"));

    auto [id, decision] = queue_->submit(request("agent-7"));
    ASSERT_TRUE(eventually_logged(capture, "failed to deliver approval webhook"));
    EXPECT_TRUE(capture.contains("webhook delivery received non-2xx response status=\"500 Internal Server Error\""));
    EXPECT_TRUE(capture.contains("body=oops"));
    EXPECT_TRUE(
        capture.contains("error=\"event serialization error: webhook returned 500 Internal Server Error\" request_id=" +
                         id.to_string()));
    alerts_->send(alert(80));
    ASSERT_TRUE(eventually_logged(capture, "failed to deliver budget alert webhook"));
    EXPECT_TRUE(capture.contains(
        "error=\"event serialization error: webhook returned 500 Internal Server Error\" threshold_pct=80"));
    // The loop takes one event at a time: had it retried either failure, the retry would come before the
    // third event's POST.
    alerts_->send(alert(95));
    ASSERT_TRUE(eventually_logged(capture, "threshold_pct=95"));
    EXPECT_EQ(receiver_.requests().size(), 3u);
    EXPECT_EQ(count_containing(capture, "failed to deliver"), 3u);
}

TEST_F(Delivery, AStuckEndpointHoldsOnlyItsOwnEventAndLagIsReportedThenPassed) {
    // The first POST is never answered; the client gives up after its time-out and the loop goes on. What
    // waited meanwhile beyond the 64 each broadcast keeps is reported as lost, and the rest is delivered.
    receiver_.hold_first("/ok", 1);
    log::CaptureForTest capture;
    // The time-out leaves ample room for the 140 events below to be sent while the first POST is held.
    auto task = start("/ok", HttpClientOptions{std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)});
    ASSERT_TRUE(eventually_logged(capture, "webhook delivery loop started"));
    alerts_->send(alert(80, 0));
    ASSERT_EQ(receiver_.wait_for(1).size(), 1u);  // taken, and hanging

    constexpr int kWaiting = 70;
    std::vector<std::string> approval_ids;
    std::vector<platform::OneshotReceiver<runtime::ApprovalDecision>> waiters;
    for (int i = 1; i <= kWaiting; ++i) {
        auto [id, decision] = queue_->submit(request("agent-" + std::to_string(i)));
        approval_ids.push_back(id.to_string());
        waiters.push_back(std::move(decision));
        alerts_->send(alert(95, i));  // the tracker's sends never wait
    }

    const std::size_t lost = kWaiting - budget::kAlertChannelCapacity;
    const auto all = receiver_.wait_for(1 + 2 * budget::kAlertChannelCapacity);
    ASSERT_EQ(all.size(), 1 + 2 * budget::kAlertChannelCapacity);
    EXPECT_TRUE(eventually_logged(capture, "failed to deliver budget alert webhook error=\"webhook HTTP error: "));
    EXPECT_TRUE(capture.contains("approval event receiver lagged, some events were not delivered dropped=" +
                                 std::to_string(lost)));
    EXPECT_TRUE(capture.contains("budget alert receiver lagged, some events were not delivered dropped=" +
                                 std::to_string(lost)));

    // The newest 64 of each kind, each kind in order.
    std::vector<std::string> delivered_approvals;
    std::vector<double> delivered_spend;
    for (const auto& r : all) {
        const auto body = nlohmann::json::parse(r.body);
        if (body["event_type"] == "approval.requested") {
            delivered_approvals.push_back(body["payload"]["approval_request"]["approval_id"]);
        } else {
            delivered_spend.push_back(body["payload"]["budget_alert"]["current_spend"]);
        }
    }
    EXPECT_EQ(delivered_approvals, std::vector<std::string>(approval_ids.begin() + lost, approval_ids.end()));
    std::vector<double> expected_spend{0};
    for (int i = static_cast<int>(lost) + 1; i <= kWaiting; ++i) expected_spend.push_back(i);
    EXPECT_EQ(delivered_spend, expected_spend);
    EXPECT_EQ(count_containing(capture, "failed to deliver"), 1u);
}

TEST_F(Delivery, StartUpFollowsTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool started;
    };
    const Case cases[] = {
        {"unset", std::nullopt, false},
        {"empty", std::string(), false},
        {"not UTF-8", std::string("http://\xff"), false},
        {"blanks", std::string("   "), true},
        {"receiver", receiver_.url("/ok?token=SECRET"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vl::testing::ScopedEnv env{{"VL_WEBHOOK_URL", c.value}};
        log::CaptureForTest capture;
        auto alerts = platform::Broadcast<budget::BudgetAlert>::create(budget::kAlertChannelCapacity);
        const std::size_t posts_before = receiver_.requests().size();
        auto task = maybe_spawn_webhook(runtime_.executor(), runtime_.blocking(), queue_, alerts->subscribe());
        EXPECT_EQ(task.has_value(), c.started);
        if (!c.started) {
            EXPECT_TRUE(
                capture.contains("webhook URL not configured, event notifications disabled env=VL_WEBHOOK_URL"));
            EXPECT_EQ(alerts->receiver_count(), 0u);  // the receiver was released
            continue;
        }
        EXPECT_TRUE(capture.contains("webhook delivery enabled"));
        ASSERT_TRUE(eventually_logged(capture, "webhook delivery loop started"));
        auto [id, decision] = queue_->submit(request("agent-9"));
        if (c.value->find("SECRET") != std::string::npos) {
            auto got = receiver_.wait_for(posts_before + 1);
            ASSERT_EQ(got.size(), posts_before + 1);
            EXPECT_EQ(got.back().path, "/ok?token=SECRET");
        } else {
            // Not a URL: the task runs and every event fails as an HTTP error.
            ASSERT_TRUE(eventually_logged(capture, "error=\"webhook HTTP error: "));
        }
        for (const auto& line : capture.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        alerts.reset();  // ends the task
        ASSERT_TRUE(ends(*task));
    }
}

}  // namespace
}  // namespace vl::gateway::events
