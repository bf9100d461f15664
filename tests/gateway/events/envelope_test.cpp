// Event envelopes: golden bytes for each kind, members in ascending key order, ids and times.

#include "gateway/src/events/envelope.h"

#include "core/identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <set>

namespace vl::gateway::events {
namespace {

EnvelopeStamp fixed_stamp() {
    return EnvelopeStamp{*platform::Uuid::parse("01936f0e-1a2b-7c3d-8e4f-0123456789ab"), 1734170000123};
}

std::string compact(const nlohmann::json& j) { return j.dump(); }

core::ZezuzId agent() {
    core::ZezuzId id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    return id;
}

TEST(Envelope, BudgetAlertSaysWhoseLimitItIs) {
    struct Case {
        const char* name;
        budget::AlertScope scope;
        std::optional<std::string> scope_id;
        budget::BudgetPeriod period;
        const char* members;
    };
    const Case cases[] = {
        {"the agent's own day", budget::AlertScope::Zezuz, std::nullopt, budget::BudgetPeriod::Daily,
         R"("period":"daily","scope":"zezuz")"},
        {"a team's month", budget::AlertScope::Team, "team-a", budget::BudgetPeriod::Monthly,
         R"("period":"monthly","scope":"team","scope_id":"team-a")"},
        {"an organisation's day", budget::AlertScope::Org, "acme", budget::BudgetPeriod::Daily,
         R"("period":"daily","scope":"org","scope_id":"acme")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        budget::BudgetAlert alert;
        alert.zezuz_id = agent();
        alert.scope = c.scope_id;
        alert.scope_kind = c.scope;
        alert.period = c.period;
        alert.threshold = 80;
        alert.spent_usd = 8.5;
        alert.limit_usd = 10.0;
        EXPECT_EQ(compact(budget_alert_to_envelope(alert, fixed_stamp())),
                  std::string(R"({"event_id":"01936f0e-1a2b-7c3d-8e4f-0123456789ab",)"
                              R"("event_type":"budget.threshold_hit","payload":{"budget_alert":{)"
                              R"("budget_limit":10.0,"current_spend":8.5,"percent_used":80,)") +
                      c.members +
                      R"(,"zezuz_id":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"}},)"
                      R"("published_at":{"unix_ms":1734170000123},"source":"vl-gateway"})");
    }
}

// A team is one within its organisation: its alert names the organisation too, which sorts before the threshold.
TEST(Envelope, TeamBudgetAlertNamesTheTeamsOrganisation) {
    budget::BudgetAlert alert;
    alert.zezuz_id = agent();
    alert.scope = "core";
    alert.org_id = "acme";
    alert.scope_kind = budget::AlertScope::Team;
    alert.period = budget::BudgetPeriod::Monthly;
    alert.threshold = 95;
    alert.spent_usd = 9.5;
    alert.limit_usd = 10.0;
    EXPECT_EQ(compact(budget_alert_to_envelope(alert, fixed_stamp())),
              R"({"event_id":"01936f0e-1a2b-7c3d-8e4f-0123456789ab",)"
              R"("event_type":"budget.threshold_hit","payload":{"budget_alert":{)"
              R"("budget_limit":10.0,"current_spend":9.5,"org_id":"acme","percent_used":95,)"
              R"("period":"monthly","scope":"team","scope_id":"core",)"
              R"("zezuz_id":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"}},)"
              R"("published_at":{"unix_ms":1734170000123},"source":"vl-gateway"})");
}

TEST(Envelope, BudgetAlertGoldenBytes) {
    struct Case {
        const char* name;
        double spent;
        double limit;
        std::uint8_t threshold;
        const char* numbers;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"finite", 8.5, 10.0, 80, R"("budget_limit":10.0,"current_spend":8.5,"percent_used":80)"},
        {"fractions", 0.1, 0.3, 95, R"("budget_limit":0.3,"current_spend":0.1,"percent_used":95)"},
        {"spend not finite", inf, 10.0, 95, R"("budget_limit":10.0,"current_spend":null,"percent_used":95)"},
        {"limit not finite", 1.25, nan, 80, R"("budget_limit":null,"current_spend":1.25,"percent_used":80)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        budget::BudgetAlert alert;
        alert.zezuz_id = agent();
        alert.scope = "team-a";
        alert.scope_kind = budget::AlertScope::Team;
        alert.threshold = c.threshold;
        alert.spent_usd = c.spent;
        alert.limit_usd = c.limit;
        EXPECT_EQ(compact(budget_alert_to_envelope(alert, fixed_stamp())),
                  std::string(R"({"event_id":"01936f0e-1a2b-7c3d-8e4f-0123456789ab",)"
                              R"("event_type":"budget.threshold_hit","payload":{"budget_alert":{)") +
                      c.numbers +
                      R"(,"period":"daily","scope":"team","scope_id":"team-a")"
                      R"(,"zezuz_id":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"}},)"
                      R"("published_at":{"unix_ms":1734170000123},"source":"vl-gateway"})");
    }
}

TEST(Envelope, StatusChangeGoldenBytes) {
    registry::OrphanEffect effect;
    effect.zezuz_id = "00000000-0000-0000-0000-0000000000b2";
    effect.previous_status = "active";
    effect.new_status = "suspended:parent_deregistered";
    effect.action = "suspended";
    EXPECT_EQ(compact(zezuz_status_changed_to_envelope(effect, "parent agent deregistered", fixed_stamp())),
              R"({"event_id":"01936f0e-1a2b-7c3d-8e4f-0123456789ab","event_type":"zezuz.status_changed",)"
              R"("payload":{"zezuz_status_changed":{"new_status":"suspended:parent_deregistered",)"
              R"("old_status":"active","reason":"parent agent deregistered",)"
              R"("zezuz_id":"00000000-0000-0000-0000-0000000000b2"}},)"
              R"("published_at":{"unix_ms":1734170000123},"source":"vl-gateway"})");
}

TEST(Envelope, FreshStampsAreVersion7AndDistinctWithinOneMillisecond) {
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::set<std::string> ids;
    std::uint64_t last_ms = 0;
    for (int i = 0; i < 100; ++i) {
        registry::OrphanEffect effect;
        const auto envelope = zezuz_status_changed_to_envelope(effect, "r");
        const std::string id = envelope["event_id"];
        EXPECT_EQ(platform::Uuid::parse(id)->version(), 7);
        EXPECT_EQ(id.size(), 36u);
        ids.insert(id);
        last_ms = envelope["published_at"]["unix_ms"];
        EXPECT_GE(last_ms, before);
    }
    EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace vl::gateway::events
