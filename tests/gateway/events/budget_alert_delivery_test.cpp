// Budget alerts from a real tracker through the webhook delivery task to a loopback HTTP receiver: spend
// charged in small steps past 80 % and 95 % of an agent's and of an organisation's limit arrives as one alert per
// threshold, each saying whose limit it is.

#include "gateway/src/budget/tracker.h"
#include "gateway/src/events/delivery.h"
#include "http_receiver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vl::gateway::events {
namespace {

using testing::HttpReceiver;

platform::Decimal dec(const char* text) { return *platform::Decimal::parse(text); }

core::ZezuzId agent(std::uint8_t n) {
    core::ZezuzId id;
    id.bytes[15] = n;
    return id;
}

class BudgetAlertDelivery : public ::testing::Test {
protected:
    BudgetAlertDelivery() {
        runtime_.start();
        budget::BudgetLimits limits;
        limits.daily = dec("1");
        limits.scope.org_daily = dec("2");
        tracker_.apply_limits(limits);
        auto client = HttpClient::create(runtime_.blocking());
        task_.emplace(spawn_webhook_delivery(runtime_.executor(), WebhookTarget{receiver_.url("/hook"), client},
                                             queue_->subscribe_requests(), alerts_->subscribe()));
    }
    ~BudgetAlertDelivery() override {
        runtime_.stop();
        runtime_.join();
    }

    /// Every alert posted until the marker alert (sent after everything else, on the same broadcast, so it is
    /// posted last): its scope, scope id, period, threshold and the agent.
    std::vector<std::string> delivered() {
        budget::BudgetAlert marker;
        marker.threshold = 1;
        alerts_->send(marker);
        std::vector<std::string> out;
        for (std::size_t n = 1;; ++n) {
            const auto got = receiver_.wait_for(n);
            if (got.size() < n) {
                ADD_FAILURE() << "the marker alert never arrived";
                return out;
            }
            const auto alert = nlohmann::json::parse(got[n - 1].body)["payload"]["budget_alert"];
            if (alert["percent_used"] == 1) return out;
            out.push_back(alert["scope"].get<std::string>() + " " + alert.value("scope_id", std::string("-")) + " " +
                          alert["period"].get<std::string>() + " " + std::to_string(alert["percent_used"].get<int>()) +
                          " " + alert["zezuz_id"].get<std::string>().substr(34));
        }
    }

    platform::Runtime runtime_{2, 2};
    std::shared_ptr<runtime::ApprovalQueue> queue_ = runtime::ApprovalQueue::create(runtime_.executor());
    std::shared_ptr<platform::Broadcast<budget::BudgetAlert>> alerts_ =
        platform::Broadcast<budget::BudgetAlert>::create(budget::kAlertChannelCapacity);
    budget::BudgetTracker tracker_{budget::PricingTable::default_table(), std::nullopt, std::nullopt,
                                   budget::PersistedBudget{}, alerts_};
    HttpReceiver receiver_{{{"/hook", HttpReceiver::answer(204, "No Content")}}};
    std::optional<WebhookTask> task_;
};

TEST_F(BudgetAlertDelivery, OneAlertPerThresholdForTheAgentAndForItsOrganisation) {
    // Agent 1 charges 0.04 at a time up to its 1 USD day: 80 % at 0.80, 95 % at 0.96, then refused.
    int accepted = 0;
    while (tracker_.reserve_spend(agent(1), {}, std::string_view("core"), std::string_view("acme"), dec("0.04"))) {
        ++accepted;
    }
    EXPECT_EQ(accepted, 25);
    // Agent 2 of the same organisation takes it from 1.00 to 2.00 of its 2 USD: 80 % at 1.60, 95 % at 1.92. Its
    // own day reaches 0.80 (80 %) and 0.96 (95 %) on the way, each alerted once.
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(tracker_.reserve_spend(agent(2), {}, std::string_view("core"), std::string_view("acme"),
                                           dec("0.04")));
    }
    EXPECT_FALSE(tracker_.reserve_spend(agent(2), {}, std::string_view("core"), std::string_view("acme"), dec("0.04")));
    EXPECT_EQ(delivered(), (std::vector<std::string>{
                               "zezuz - daily 80 01",
                               "zezuz - daily 95 01",
                               "org acme daily 80 02",  // the organisation at 1.60, agent 2 at 0.60
                               "zezuz - daily 80 02",
                               "org acme daily 95 02",  // at 1.92, agent 2 at 0.92
                               "zezuz - daily 95 02",
                           }));
}

TEST_F(BudgetAlertDelivery, ANewDayAlertsAgain) {
    const auto clock = std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} +
                                                               std::chrono::hours{12});
    budget::BudgetTracker tracker(budget::PricingTable::default_table(), dec("1"), std::nullopt,
                                  budget::PersistedBudget{}, alerts_, clock);
    const auto charge_day = [&] {
        for (int i = 0; i < 25; ++i) ASSERT_TRUE(tracker.reserve_spend(agent(3), {}, {}, {}, dec("0.04")));
    };
    charge_day();
    clock->advance(std::chrono::hours{24});
    charge_day();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"zezuz - daily 80 03", "zezuz - daily 95 03",
                                                     "zezuz - daily 80 03", "zezuz - daily 95 03"}));
}

}  // namespace
}  // namespace vl::gateway::events
