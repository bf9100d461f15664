/*
 * Tests StripedSpend, a spend record split over stripes so that concurrent charges can land apart,
 * by comparing what load() returns with a plain BudgetState given the same inputs. Threads are
 * started through run_on_new_threads, and every concurrent test reads totals only after all its
 * threads have joined. Further cases drive the same striped totals through BudgetTracker. They
 * also check that a tracker snapshot, saved to disk and loaded again, rebuilds equal team and
 * global records, and that AppendOnlyMap hands every caller of get_or_create the same value for a
 * key.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/budget/append_only_map.h"
#include "gateway/src/budget/persistence.h"
#include "gateway/src/budget/striped_spend.h"
#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;
using std::chrono::minutes;

// kToday and kNoon anchor every case, so a case's day and month follow only from the minutes its
// steps advance.
const auto kToday = ymd(2025, 3, 14);
const auto kNoon = utc_instant(kToday, hours{12});
const auto kHour = std::chrono::nanoseconds(hours{1});

// Fixing the zone to UTC makes local day and month boundaries fall at UTC midnight, so step
// arithmetic from kNoon needs no offset.
LocalNow utc_at(TimePoint t) { return LocalNow::at(t, *date::locate_zone("UTC")); }

// Renders a record on one line for failure messages. The year goes through int, so a negative year
// such as -44 prints with its sign, and the window start prints as a raw count since the epoch.
std::string describe(const BudgetState& s) {
    std::string out = "spent=" + s.spent_usd.to_string() + " date=" + std::to_string(static_cast<int>(s.date.year())) +
                      "-" + std::to_string(static_cast<unsigned>(s.date.month())) + "-" +
                      std::to_string(static_cast<unsigned>(s.date.day())) + " month=" + std::to_string(s.month);
    out += " monthly=" + (s.monthly_spent_usd ? s.monthly_spent_usd->to_string() : std::string("none"));
    out += " window_start=" +
           (s.last_reset_at ? std::to_string(s.last_reset_at->time_since_epoch().count()) : std::string("none"));
    return out;
}

/// Runs `body(thread_index)` on `threads` new threads released together; new threads take new
/// stripe slots, so the work is spread over several stripes.
template <class Body>
void run_on_new_threads(int threads, Body body) {
    // Threads spin on this flag until all of them are created, so their bodies start close
    // together instead of one by one as they are spawned.
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            body(t);
        });
    }
    go = true;
    // Joining before returning keeps the references that body captured valid for every thread's
    // whole run.
    for (auto& th : pool) th.join();
}

// ---- A restored record comes back exactly ---------------------------------------------------------

TEST(StripedSpend, HoldsARestoredRecordExactly) {
    // The cases cover a zero record, month spend beside a spend with trailing zeros, a window
    // start, the epoch date, and a negative spend in a negative year.
    const BudgetState cases[] = {
        record("0", kToday),
        record("12.3400", kToday, "99.5"),
        record("1", ymd(2031, 12, 31), "0", kNoon),
        record("7.25", ymd(1970, 1, 1), std::nullopt, kNoon - hours{5}),
        record("-2", ymd(-44, 3, 15)),
    };
    for (const auto& initial : cases) {
        SCOPED_TRACE(describe(initial));
        // No charge comes between construction and load, so load must return the constructor's
        // record field for field.
        const StripedSpend striped(initial);
        const BudgetState loaded = striped.load();
        EXPECT_TRUE(loaded == initial) << describe(loaded);
        EXPECT_EQ(loaded.spent_usd.to_string(), initial.spent_usd.to_string());  // digits kept, not only the value
    }
}

// ---- Concurrent charges sum exactly ---------------------------------------------------------------

struct SumCase {
    const char* name;
    int threads;  // more than StripedSpend::kStripes makes threads share stripes
    const char* amount;
    bool track_month;
    // Passed as charge's last argument; when it is false the month total must stay at its starting
    // 1.5 while the day total grows.
    bool charge_month;
};

void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentCharges : public ::testing::TestWithParam<SumCase> {};

TEST_P(ConcurrentCharges, SumExactly) {
    const auto& c = GetParam();
    constexpr int kCharges = 400;
    const LocalNow at = utc_at(kNoon);
    // The record starts at 1.5 so that the expected totals check that charges add to the restored
    // spend rather than replace it.
    StripedSpend striped(BudgetState::created(dec("1.5"), at, c.track_month, std::nullopt));
    run_on_new_threads(c.threads, [&](int) {
        for (int i = 0; i < kCharges; ++i) striped.charge(dec(c.amount), at, std::nullopt, c.charge_month);
    });
    // For few_threads, 4 threads times 400 charges of 0.0185 is 29.6, so spent must be exactly
    // 31.1, with nothing lost across stripes.
    const Decimal charged = Decimal::from_int(c.threads * kCharges) * dec(c.amount);
    const BudgetState s = striped.load();
    EXPECT_EQ(s.spent_usd, dec("1.5") + charged);
    if (!c.track_month) {
        EXPECT_FALSE(s.monthly_spent_usd);
    } else {
        EXPECT_EQ(s.monthly_spent_usd, c.charge_month ? dec("1.5") + charged : dec("1.5"));
    }
    // All charges happen at kNoon, so the record's date must stay on kToday.
    EXPECT_EQ(s.date, kToday);
}

INSTANTIATE_TEST_SUITE_P(Table, ConcurrentCharges,
                         ::testing::Values(SumCase{"few_threads", 4, "0.0185", true, true},
                                           SumCase{"one_per_stripe", 16, "0.03", false, true},
                                           SumCase{"threads_sharing_stripes", 40, "0.0001", true, true},
                                           SumCase{"day_only_like_the_gateway_total", 12, "2.5", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The reset rule acts on the whole record, as on one BudgetState --------------------------------

/// One step: move the clock, then either charge (from `threads` new threads, one charge each) or
/// apply the reset rule alone.
struct Step {
    // Advances accumulate: each step's minutes are added to the clock left by the previous step,
    // starting from kNoon.
    minutes advance;
    int threads;  // 0: reset rule only
    const char* amount = "0";
};

struct PeriodCase {
    const char* name;
    BudgetState initial;
    std::optional<std::chrono::nanoseconds> window;
    std::vector<Step> steps;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class Periods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(Periods, MatchASingleRecordThroughEveryStep) {
    const auto& c = GetParam();
    StripedSpend striped(c.initial);
    // The reference is one BudgetState given the same calls one after another; the striped record
    // must equal it after every step, not only at the end.
    BudgetState single = c.initial;
    TimePoint now = kNoon;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        now += step.advance;
        const LocalNow at = utc_at(now);
        if (step.threads == 0) {
            striped.maybe_reset_window(at, c.window);
            single.maybe_reset_window(at, c.window);
        } else {
            run_on_new_threads(step.threads, [&](int) { striped.charge(dec(step.amount), at, c.window); });
            // The reference takes one charge per thread, matching one charge from each new thread
            // in the striped run.
            for (int t = 0; t < step.threads; ++t) single.charge(dec(step.amount), at, c.window);
        }
        const BudgetState loaded = striped.load();
        EXPECT_TRUE(loaded == single) << "step " << i << ": " << describe(loaded) << " expected " << describe(single);
    }
}

// In days_and_months the clock goes to 12:00, then 23:00, then 01:00 on 15 March; eighteen more
// days reach 2 April, so the month changes on a step without a charge.
INSTANTIATE_TEST_SUITE_P(
    Table, Periods,
    ::testing::Values(PeriodCase{"days_and_months",
                                 record("4", kToday, "40"),
                                 std::nullopt,
                                 {{minutes{0}, 3, "1.5"},
                                  {minutes{11 * 60}, 2, "0.25"},
                                  {minutes{2 * 60}, 2, "1"},   // next day: day spend starts again
                                  {minutes{0}, 0},             //
                                  {minutes{18 * 24 * 60}, 0},  // April, reset rule alone
                                  {minutes{0}, 4, "0.5"}}},
                      PeriodCase{"one_hour_window",
                                 record("2", kToday, std::nullopt, kNoon - minutes{30}),
                                 kHour,
                                 {{minutes{0}, 3, "1"},
                                  {minutes{29}, 2, "1"},  // 59 minutes into the window
                                  {minutes{1}, 2, "1"},   // the window ends: a new one starts with this charge
                                  {minutes{60}, 0},       // the next one ends without a charge
                                  {minutes{10}, 3, "0.1"}}},
                      PeriodCase{"window_start_given_to_a_record_without_one",
                                 record("5", kToday, "5"),
                                 kHour,
                                 {{minutes{0}, 2, "1"}, {minutes{59}, 1, "1"}, {minutes{1}, 1, "1"}}},
                      PeriodCase{"clock_moved_back",
                                 record("6", ymd(2025, 4, 2), "60"),
                                 std::nullopt,
                                 // Dated in the future: the day and month spend stay until their day and month.
                                 {{minutes{0}, 2, "1"}, {minutes{24 * 60}, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Many threads see the same expired window at once, and the totals must show the window was reset
// only once.
TEST(StripedSpend, ThreadsCrossingAWindowEndTogetherStartOneNewWindow) {
    constexpr int kThreads = 16;
    constexpr int kCharges = 100;
    const LocalNow before = utc_at(kNoon);
    const LocalNow after = utc_at(kNoon + hours{1});
    StripedSpend striped(BudgetState::created(Decimal::zero(), before, true, kHour));
    run_on_new_threads(kThreads, [&](int) {
        // First window: 16 threads times 100 charges of 0.01 gives 16, all before the window ends.
        for (int i = 0; i < kCharges; ++i) striped.charge(dec("0.01"), before, kHour);
    });
    // Every thread finds the window over; a second reset would drop charges of the new window.
    run_on_new_threads(kThreads + 1, [&](int t) {
        for (int i = 0; i < kCharges; ++i) {
            if (t == kThreads) {
                // One extra thread applies the reset rule alone, racing the charging threads for
                // the same window end.
                striped.maybe_reset_window(after, kHour);
            } else {
                striped.charge(dec("0.01"), after, kHour);
            }
        }
    });
    const BudgetState s = striped.load();
    // Spent holds exactly the second window's 16, the month keeps both windows for 32, and the
    // window start must be the new time.
    EXPECT_EQ(s.spent_usd, dec("16"));
    EXPECT_EQ(s.monthly_spent_usd, dec("32"));
    EXPECT_EQ(s.last_reset_at, after.now);
}

// ---- Through the tracker ---------------------------------------------------------------------------

TEST(StripedTotalsInTheTracker, WindowEndResetsTeamOrgAndGatewayTotals) {
    // Each thread reserves as its own agent id, t + 1, but all share team t in org o, so the team,
    // org and gateway totals each take every charge.
    constexpr int kThreads = 8;
    constexpr int kCharges = 50;
    PersistedBudget state;
    state.global = record("0", kToday);
    TrackerRig rig(kNoon, std::nullopt, dec("1000"), state, kHour);
    run_on_new_threads(kThreads, [&](int t) {
        for (int i = 0; i < kCharges; ++i)
            ASSERT_TRUE(rig.tracker->reserve_spend(id_of(static_cast<std::uint8_t>(t + 1)), {}, "t", "o", dec("0.1")));
    });
    // 8 threads times 50 reservations of 0.1 is 40 in every scope.
    EXPECT_EQ(rig.tracker->team_state("o", "t")->spent_usd, dec("40"));
    EXPECT_EQ(rig.tracker->org_state("o")->spent_usd, dec("40"));
    EXPECT_EQ(rig.tracker->global_state().spent_usd, dec("40"));

    // Moving the manual clock one hour ends the kHour window, so the next reservations open a new
    // one.
    rig.clock->advance(hours{1});
    run_on_new_threads(kThreads, [&](int t) {
        ASSERT_TRUE(rig.tracker->reserve_spend(id_of(static_cast<std::uint8_t>(t + 1)), {}, "t", "o", dec("0.5")));
    });
    const BudgetState team = *rig.tracker->team_state("o", "t");
    // After the window end, 8 reservations of 0.5 give 4, while the month keeps 40 + 4 = 44.
    EXPECT_EQ(team.spent_usd, dec("4"));
    EXPECT_EQ(team.monthly_spent_usd, dec("44"));
    EXPECT_EQ(team.last_reset_at, kNoon + hours{1});
    EXPECT_EQ(rig.tracker->org_state("o")->spent_usd, dec("4"));
    EXPECT_EQ(rig.tracker->global_state().spent_usd, dec("4"));
    EXPECT_EQ(rig.tracker->global_state().last_reset_at, kNoon + hours{1});
}

struct RoundTripCase {
    const char* name;
    std::optional<std::chrono::nanoseconds> window;
    std::optional<Decimal> monthly_limit;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class SnapshotRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(SnapshotRoundTrip, SaveAndLoadGiveTheSameTotals) {
    const auto& c = GetParam();
    PersistedBudget state;
    state.timezone = "Europe/Berlin";
    state.global = record("3.5", kToday, "70");
    state.team_budgets.emplace(TeamKey{"o", "restored"}, record("1.25", kToday, "9.75", kNoon - minutes{10}));
    TrackerRig rig(kNoon, std::nullopt, c.monthly_limit, state, c.window);
    // Odd t reserves for team restored; even t 0, 2 and 4 reserve for t0, t2 and t1. Each thread
    // spends 30 times 0.07 = 2.1, which makes 12.6 overall and 6.3 on top of restored's 1.25.
    run_on_new_threads(6, [&](int t) {
        const std::string team = t % 2 ? "restored" : "t" + std::to_string(t % 3);
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE(
                rig.tracker->reserve_spend(id_of(static_cast<std::uint8_t>(t + 1)), {}, team, "o", dec("0.07")));
    });
    // The snapshot is taken after all threads have joined, so it holds every charge.
    const PersistedBudget first = rig.tracker->snapshot();

    TempDir dir;
    const auto path = dir.path() / ".vl" / "budget.json";
    ASSERT_FALSE(save_to_disk_atomic(path, first));
    LoadResult loaded = load_from_disk(path);
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(loaded));
    // A second tracker built from the loaded file must report the same records as the first
    // tracker's snapshot, both in its own snapshot and through team_state.
    TrackerRig restored(kNoon, std::nullopt, c.monthly_limit, std::get<PersistedBudget>(loaded), c.window);
    const PersistedBudget second = restored.tracker->snapshot();

    EXPECT_TRUE(second.global == first.global) << describe(second.global) << " expected " << describe(first.global);
    EXPECT_EQ(first.global.spent_usd, dec("3.5") + dec("12.6"));
    ASSERT_EQ(second.team_budgets.size(), first.team_budgets.size());
    for (const auto& [team, record] : first.team_budgets) {
        SCOPED_TRACE(team.team_id);
        ASSERT_TRUE(second.team_budgets.count(team));
        EXPECT_TRUE(second.team_budgets.at(team) == record) << describe(second.team_budgets.at(team));
        EXPECT_TRUE(*restored.tracker->team_state(team.org_id, team.team_id) == record);
    }
    EXPECT_EQ(first.team_budgets.at(TeamKey{"o", "restored"}).spent_usd, dec("1.25") + dec("6.3"));
}

INSTANTIATE_TEST_SUITE_P(Table, SnapshotRoundTrip,
                         ::testing::Values(RoundTripCase{"calendar_days", std::nullopt, std::nullopt},
                                           RoundTripCase{"month_tracking", std::nullopt, dec("100")},
                                           RoundTripCase{"window", kHour, dec("100")}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The lock-free scope index ---------------------------------------------------------------------

TEST(AppendOnlyMap, ConcurrentCreatorsShareOneValuePerKey) {
    constexpr int kThreads = 12;
    constexpr int kKeys = 300;
    // Every thread touches every key once, so each shared counter must end at kThreads, and every
    // thread must have been handed the same address for it.
    AppendOnlyMap<std::atomic<int>> map;
    std::vector<std::vector<const std::atomic<int>*>> seen(kThreads, std::vector<const std::atomic<int>*>(kKeys));
    run_on_new_threads(kThreads, [&](int t) {
        for (int i = 0; i < kKeys; ++i) {
            // Since 7 and 300 share no factor, i * 7 walks all 300 residues, so each thread visits
            // every key exactly once, starting at an offset of t * 13.
            const int k = (i * 7 + t * 13) % kKeys;  // each thread walks the keys in another order
            std::atomic<int>& value = map.get_or_create("key-" + std::to_string(k), [] { return 0; });
            value.fetch_add(1);
            seen[t][k] = &value;
        }
    });
    for (int k = 0; k < kKeys; ++k) {
        const std::string key = "key-" + std::to_string(k);
        ASSERT_NE(map.find(key), nullptr);
        EXPECT_EQ(map.find(key)->load(), kThreads) << key;
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][k], map.find(key)) << key;
    }
    int entries = 0;
    // for_each must see each key once, with no duplicates left behind by racing creators.
    map.for_each([&](const std::string&, const std::atomic<int>&) { ++entries; });
    EXPECT_EQ(entries, kKeys);
    EXPECT_EQ(map.find("absent"), nullptr);
}

}  // namespace
}  // namespace vl::gateway::budget
