// Limits of further documents passed with a reservation: checked by the comparisons of the limits in force (the
// agent at its limit, an ancestor a charge would take over it, the organisation at its limit), under the same locks,
// named in the refusal, and alerted alike; an agent's own document does not bind its ancestors.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;

const auto kNow = utc_instant(ymd(2025, 3, 14), hours{12});
const ZezuzId kAgent = id_of(1);
const ZezuzId kParent = id_of(2);

DocumentLimits limits(std::optional<std::string_view> daily, std::optional<std::string_view> org_daily,
                      bool ancestors = true) {
    DocumentLimits out;
    if (daily) out.daily = dec(*daily);
    if (org_daily) out.org_daily = dec(*org_daily);
    out.ancestors = ancestors;
    return out;
}

// Each row: what was spent before (by the agent, its parent and its organisation), the documents passed and the
// outcome of a charge of 1 by the agent (its parent given as its ancestor).
TEST(DocumentLimitsReserved, RefusedByTheComparisonsOfTheLimitsInForce) {
    struct Case {
        const char* name;
        const char* agent_spent;
        const char* parent_spent;
        const char* org_spent;
        std::vector<DocumentLimits> documents;
        std::optional<BudgetExceeded> refusal;
    };
    const auto agent = BudgetExceeded::zezuz_limit(BudgetPeriod::Daily);
    const auto ancestor = BudgetExceeded::ancestor_limit(kParent, BudgetPeriod::Daily);
    const auto org = BudgetExceeded::scope_limit(BudgetPeriod::Daily, "org");
    const auto of = [](BudgetExceeded refusal, std::size_t document) {
        refusal.document = document;
        return std::optional(refusal);
    };
    const std::vector<Case> cases = {
        {"no documents", "9", "9", "9", {}, std::nullopt},
        {"the agent below its limit", "9.5", "0", "0", {limits("10", std::nullopt)}, std::nullopt},
        {"the agent at its limit", "10", "0", "0", {limits("10", std::nullopt)}, of(agent, 0)},
        {"the parent just fits", "0", "9", "0", {limits("10", std::nullopt)}, std::nullopt},
        {"the parent would pass it", "0", "9.5", "0", {limits("10", std::nullopt)}, of(ancestor, 0)},
        {"the agent's own document spares the parent", "0", "9.5", "0", {limits("10", std::nullopt, false)},
         std::nullopt},
        {"the organisation below its limit", "0", "0", "9.5", {limits(std::nullopt, "10")}, std::nullopt},
        {"the organisation at its limit", "0", "0", "10", {limits(std::nullopt, "10")}, of(org, 0)},
        {"the first document that refuses is named", "10", "0", "10",
         {limits("20", std::nullopt), limits(std::nullopt, "10"), limits("10", std::nullopt)}, of(org, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRig rig(kNow, std::nullopt, std::nullopt);
        // Spent before, against no limit: the parent's own spend, and the agent's within the organisation.
        ASSERT_TRUE(rig.tracker->reserve_spend(kParent, {}, std::nullopt, std::nullopt, dec(c.parent_spent)));
        ASSERT_TRUE(rig.tracker->reserve_spend(kAgent, {}, std::nullopt, std::nullopt, dec(c.agent_spent)));
        ASSERT_TRUE(rig.tracker->reserve_spend(id_of(9), {}, std::nullopt, "acme", dec(c.org_spent)));
        const std::vector<ZezuzId> ancestors{kParent};
        // Asked first, then reserved: the same answer, and a refusal charges nothing.
        const Decimal one = dec("1");
        EXPECT_EQ(rig.tracker->check_limits(kAgent, ancestors, std::nullopt, "acme", &one, AmountRule::Charge,
                                            c.documents),
                  c.refusal);
        const auto reserved =
            rig.tracker->reserve_spend(kAgent, ancestors, std::nullopt, "acme", one, nullptr, c.documents);
        EXPECT_EQ(reserved.refusal, c.refusal);
        const Decimal charged = c.refusal ? dec("0") : one;
        EXPECT_EQ(rig.tracker->zezuz_state(kAgent)->spent_usd, dec(c.agent_spent) + charged);
        EXPECT_EQ(rig.tracker->zezuz_state(kParent)->spent_usd, dec(c.parent_spent) + charged);
        EXPECT_EQ(rig.tracker->org_state("acme")->spent_usd, dec(c.org_spent) + charged);
    }
}

constexpr int kCallers = 48;

/// Runs `body(index)` on kCallers threads released together.
template <class Body>
void all_at_once(Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            body(t);
        });
    }
    go = true;
    for (auto& th : threads) th.join();
}

// 48 charges of 0.007 at once against a document's limit of 0.01: the organisation's (48 agents of one
// organisation), an agent's (one agent from every thread) and a parent's (48 of its children): two charges pass,
// those that start below the limit, and no more.
TEST(DocumentLimitsReserved, ChargesAtOnceNeverPassALimitByMoreThanACall) {
    struct Case {
        const char* name;
        DocumentLimits document;
        bool one_agent;
        bool children;
        const char* allowed_spend;  // where the limit is counted
    };
    const std::vector<Case> cases = {
        {"the organisation's limit", limits(std::nullopt, "0.01"), false, false, "0.014"},
        {"one agent's limit", limits("0.01", std::nullopt), true, false, "0.014"},
        // A parent is held to the limit with the charge: 0.007 fits, 0.014 would pass it.
        {"a parent's limit", limits("0.01", std::nullopt), false, true, "0.007"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRig rig(kNow, std::nullopt, std::nullopt);
        const std::vector<DocumentLimits> documents{c.document};
        for (int day = 0; day < 3; ++day) {
            SCOPED_TRACE(day);
            std::atomic<int> accepted{0};
            all_at_once([&](int t) {
                const ZezuzId agent = c.one_agent ? kAgent : id_of(static_cast<std::uint8_t>(t + 10));
                const std::vector<ZezuzId> ancestors =
                    c.children ? std::vector<ZezuzId>{kParent} : std::vector<ZezuzId>{};
                if (rig.tracker->reserve_spend(agent, ancestors, "core", "acme", dec("0.007"), nullptr, documents)) {
                    ++accepted;
                }
            });
            const Decimal spent = c.children   ? rig.tracker->zezuz_state(kParent)->spent_usd
                                  : c.one_agent ? rig.tracker->zezuz_state(kAgent)->spent_usd
                                                : rig.tracker->org_state("acme")->spent_usd;
            EXPECT_EQ(spent, dec(c.allowed_spend));
            EXPECT_EQ(Decimal::from_int(accepted.load()) * dec("0.007"), dec(c.allowed_spend));
            EXPECT_EQ(rig.tracker->org_state("acme")->spent_usd, dec(c.allowed_spend));
            rig.clock->advance(hours{24});
        }
    }
}

}  // namespace
}  // namespace vl::gateway::budget
