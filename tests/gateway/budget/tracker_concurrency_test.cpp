/*
 * Stresses the budget tracker from many threads at once. run_together releases kThreads workers
 * together, and each makes kAttemptsPerThread reservations against one shared TrackerRig. Each
 * test then compares the spend recorded for agents, ancestors, team, organisation and the global
 * record with the number of accepted charges. Other work runs alongside the reservations:
 * overlapping ancestor chains, snapshot-and-flush readers, and limit and zone reloads.
 */
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;

const auto kNow = utc_instant(ymd(2025, 3, 14), hours{12});

// 12 threads × 150 attempts give 1800 reservations per test, the count the expected totals below
// are built from.
constexpr int kThreads = 12;
constexpr int kAttemptsPerThread = 150;

/// Runs `body(thread_index)` on kThreads threads released together.
template <class Body>
void run_together(Body body) {
    // Workers spin on this flag until every thread exists, so their reservations overlap instead
    // of early threads finishing before later ones start.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Capturing go and body by reference is sound because every thread is joined before
        // run_together returns.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            body(t);
        });
    }
    go = true;
    for (auto& th : threads) th.join();
}

struct SharedLimitCase {
    const char* name;
    bool shared_agent;  // every thread charges the same agent, else distinct children of one parent
    const char* limit;
    const char* amount;
    const char* final_spend;  // of the agent or of the shared parent
};

class ConcurrentReservations : public ::testing::TestWithParam<SharedLimitCase> {};

TEST_P(ConcurrentReservations, NeverOverspendASharedLimit) {
    const auto& c = GetParam();
    TrackerRig rig(kNow, dec(c.limit), std::nullopt);
    const ZezuzId parent = id_of(200);
    std::atomic<int> accepted{0};
    run_together([&](int t) {
        // Child ids 1 to 12 come from t + 1 and never collide with the parent id 200.
        const ZezuzId agent = c.shared_agent ? id_of(1) : id_of(static_cast<std::uint8_t>(t + 1));
        const std::vector<ZezuzId> ancestors = c.shared_agent ? std::vector<ZezuzId>{} : std::vector<ZezuzId>{parent};
        for (int i = 0; i < kAttemptsPerThread; ++i) {
            if (rig.tracker->reserve_spend(agent, ancestors, "team", "org", dec(c.amount))) ++accepted;
        }
    });
    // Only the shared agent or the shared parent is held to c.limit, so that is the record whose
    // final spend is fixed.
    const ZezuzId watched = c.shared_agent ? id_of(1) : parent;
    // Each accepted charge also lands on the global, team and organisation records, so each must
    // equal accepted × amount exactly.
    const Decimal total = Decimal::from_int(accepted.load()) * dec(c.amount);
    EXPECT_EQ(rig.tracker->zezuz_state(watched)->spent_usd, dec(c.final_spend));
    EXPECT_EQ(rig.tracker->global_state().spent_usd, total);
    EXPECT_EQ(rig.tracker->team_state("org", "team")->spent_usd, total);
    EXPECT_EQ(rig.tracker->org_state("org")->spent_usd, total);
}

// Worked numbers: 1800 × 0.01 would be 18, so 1000 charges bring the parent to 10.00. At 0.03, 333
// charges reach 9.99, and one more would make 10.02. For one agent, 0.3, 0.6 and 0.9 are below 1,
// so a fourth charge is admitted to 1.2 and every later one is refused.
INSTANTIATE_TEST_SUITE_P(Table, ConcurrentReservations,
                         ::testing::Values(
                             // Ancestor limits are projected: the parent ends exactly at its limit.
                             SharedLimitCase{"children_of_one_parent", false, "10", "0.01", "10.00"},
                             SharedLimitCase{"children_of_one_parent_uneven_amount", false, "10", "0.03", "9.99"},
                             // An agent's own limit admits one last charge while below it, and no more.
                             SharedLimitCase{"one_agent_from_every_thread", true, "1", "0.3", "1.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConcurrentReservations, OverlappingChainsInTheSameOrderDoNotDeadlock) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt);
    const ZezuzId root = id_of(100);
    const ZezuzId mid = id_of(101);
    run_together([&](int t) {
        const ZezuzId leaf = id_of(static_cast<std::uint8_t>(t + 1));
        // Half the threads charge a grandchild, half a direct child; ancestors always nearest first.
        const std::vector<ZezuzId> ancestors = t % 2 ? std::vector<ZezuzId>{mid, root} : std::vector<ZezuzId>{root};
        for (int i = 0; i < kAttemptsPerThread; ++i) {
            // Without limits every reservation must be accepted, so a refusal here means a lost or
            // blocked charge, not a limit.
            ASSERT_TRUE(rig.tracker->reserve_spend(leaf, ancestors, "team", std::nullopt, dec("0.01")));
        }
    });
    // root receives all 1800 charges, which is 18. mid receives only the odd threads' 6 × 150 =
    // 900, which is 9.
    EXPECT_EQ(rig.tracker->zezuz_state(root)->spent_usd,
              Decimal::from_int(kThreads * kAttemptsPerThread) * dec("0.01"));
    EXPECT_EQ(rig.tracker->zezuz_state(mid)->spent_usd,
              Decimal::from_int(kThreads / 2 * kAttemptsPerThread) * dec("0.01"));
}

TEST(ConcurrentReservations, SnapshotsAndWindowFlushesRunAlongside) {
    TrackerRig rig(kNow, dec("1000"), dec("100000"), PersistedBudget{}, std::chrono::nanoseconds(hours{1}));
    std::atomic<bool> stop{false};
    // The reader keeps taking snapshots and flushing the one-hour window while writers reserve,
    // until stop is set after they finish.
    std::thread reader([&] {
        while (!stop.load()) {
            const PersistedBudget snap = rig.tracker->snapshot();
            for (const auto& e : snap.per_zezuz) ASSERT_FALSE(e.state.spent_usd.is_negative());
            rig.tracker->flush_window();
        }
    });
    run_together([&](int t) {
        for (int i = 0; i < kAttemptsPerThread; ++i) {
            ASSERT_TRUE(rig.tracker->reserve_spend(id_of(static_cast<std::uint8_t>(t + 1)), {}, "team", std::nullopt,
                                                   dec("0.5")));
        }
    });
    stop = true;
    reader.join();
    // These reservations pass no organisation, so the team is looked up with std::nullopt. 1800 ×
    // 0.5 gives 900.
    EXPECT_EQ(rig.tracker->team_state(std::nullopt, "team")->spent_usd,
              Decimal::from_int(kThreads * kAttemptsPerThread) * dec("0.5"));
}

TEST(ConcurrentReservations, LimitsAndZoneChangedUnderwayLoseNoSpend) {
    // Noon UTC is the same date and month in Berlin: no change between the two zones starts a new day, so every
    // accepted charge must stay on its records whichever limits and zone each operation ran under.
    TrackerRig rig(kNow, std::nullopt, std::nullopt);
    std::atomic<bool> done{false};
    // Reloads cycle the zone between Berlin and UTC and switch each 1000 limit on or off, so
    // operations see changing limits.
    std::thread reloads([&] {
        for (int i = 0; !done.load(); ++i) {
            BudgetLimits limits;
            limits.timezone = i % 2 == 0 ? "Europe/Berlin" : "UTC";
            if (i % 3 == 0) limits.scope.org_daily = dec("1000");
            if (i % 4 == 0) limits.monthly = dec("1000");
            if (i % 5 == 0) limits.daily = dec("1000");
            rig.tracker->apply_limits(limits);
        }
    });
    std::atomic<int> accepted{0};
    run_together([&](int t) {
        const ZezuzId agent = id_of(static_cast<std::uint8_t>(t + 1));
        for (int i = 0; i < kAttemptsPerThread; ++i) {
            if (rig.tracker->reserve_spend(agent, {}, "team", "org", dec("0.01"))) ++accepted;
            // Total spend is at most 18 and each agent's is 1.5, far below any 1000 limit. Neither
            // check may refuse, whichever limits are in force.
            EXPECT_FALSE(rig.tracker->check_limits(agent, {}, "team", "org"));
            EXPECT_FALSE(rig.tracker->check_daily(agent, dec("1000")));
        }
    });
    done = true;
    reloads.join();
    // No reload may cause a refusal, so all 1800 attempts must be accepted.
    ASSERT_EQ(accepted.load(), kThreads * kAttemptsPerThread);
    const Decimal total = Decimal::from_int(accepted.load()) * dec("0.01");
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(rig.tracker->zezuz_state(id_of(static_cast<std::uint8_t>(t + 1)))->spent_usd,
                  Decimal::from_int(kAttemptsPerThread) * dec("0.01"));
    }
    EXPECT_EQ(rig.tracker->global_state().spent_usd, total);
    EXPECT_EQ(rig.tracker->team_state("org", "team")->spent_usd, total);
    EXPECT_EQ(rig.tracker->org_state("org")->spent_usd, total);
}

}  // namespace
}  // namespace vl::gateway::budget
