// The spend reservation that runs for every charged LLM call.
//
// Uncontended: one thread charging one agent (target: at least 500,000 reservations per second).
// One team: N threads, each charging its own agent of the same team; each thread's per-call
// latency should stay within twice the single-thread figure at 8 threads.
//
// Two baselines run beside it, so a loaded machine is not mistaken for contention: N threads
// charging agents of N different teams and orgs of one tracker (only the gateway-wide total is
// shared), and N threads each charging its own tracker (nothing shared at all). Compare the
// call_ns of one row with the same thread count of the baselines, not only with one thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/budget/tracker.h"

namespace {

using vl::gateway::budget::BudgetAlert;
using vl::gateway::budget::BudgetTracker;
using vl::gateway::budget::Decimal;
using vl::gateway::budget::kAlertChannelCapacity;
using vl::gateway::budget::PersistedBudget;
using vl::gateway::budget::PricingTable;
using vl::gateway::budget::ZezuzId;

Decimal dec(const char* text) { return *Decimal::parse(text); }

ZezuzId agent(int n, std::uint8_t tag = 0) {
    ZezuzId id;
    id.bytes[0] = static_cast<std::uint8_t>(n);
    id.bytes[1] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[2] = tag;
    id.bytes[7] = 0x5a;
    return id;
}

/// Limits far above what a run can spend, so every reservation is accepted and charged.
std::unique_ptr<BudgetTracker> make_tracker() {
    PersistedBudget state;
    state.timezone = "Europe/Berlin";
    return std::make_unique<BudgetTracker>(PricingTable::default_table(), dec("1000000000"), dec("1000000000"), state,
                                           vl::platform::Broadcast<BudgetAlert>::create(kAlertChannelCapacity));
}

void BM_ReserveSpendAgentOnly(benchmark::State& state) {
    auto tracker = make_tracker();
    const ZezuzId id = agent(1);
    const Decimal amount = dec("0.0185");
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker->reserve_spend(id, {}, std::nullopt, std::nullopt, amount));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveSpendAgentOnly);

void BM_ReserveSpendWithLineageTeamAndOrg(benchmark::State& state) {
    auto tracker = make_tracker();
    const ZezuzId id = agent(1);
    const std::vector<ZezuzId> ancestors{agent(2), agent(3)};
    const Decimal amount = dec("0.0185");
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker->reserve_spend(id, ancestors, "team-research", "org-velmora", amount));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveSpendWithLineageTeamAndOrg);

std::unique_ptr<BudgetTracker> g_shared;

/// Charges `id` until the run ends and reports this thread's wall time per reservation (what one
/// caller sees), averaged over the threads. The tracker is read through its owner only inside the
/// loop: thread 0 may still be replacing the shared one until every thread reaches the loop.
void charge_loop(benchmark::State& state, const std::unique_ptr<BudgetTracker>& tracker, const ZezuzId& id,
                 std::string_view team, std::string_view org) {
    const Decimal amount = dec("0.0185");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker->reserve_spend(id, {}, team, org, amount));
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    state.SetItemsProcessed(state.iterations());
    state.counters["call_ns"] =
        benchmark::Counter(elapsed.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}

void BM_ReserveSpendOneTeam(benchmark::State& state) {
    // Every thread waits at the start of the loop until all have arrived, so thread 0's tracker is
    // in place before anyone charges it.
    if (state.thread_index() == 0) g_shared = make_tracker();
    charge_loop(state, g_shared, agent(state.thread_index() + 1, 7), "team-research", "org-velmora");
}
BENCHMARK(BM_ReserveSpendOneTeam)->ThreadRange(1, 8)->UseRealTime();

void BM_ReserveSpendDistinctTeams(benchmark::State& state) {
    if (state.thread_index() == 0) g_shared = make_tracker();
    const std::string team = "team-" + std::to_string(state.thread_index());
    const std::string org = "org-" + std::to_string(state.thread_index());
    charge_loop(state, g_shared, agent(state.thread_index() + 1, 8), team, org);
}
BENCHMARK(BM_ReserveSpendDistinctTeams)->ThreadRange(1, 8)->UseRealTime();

void BM_ReserveSpendOwnTracker(benchmark::State& state) {
    const auto own = make_tracker();
    charge_loop(state, own, agent(state.thread_index() + 1, 9), "team-research", "org-velmora");
}
BENCHMARK(BM_ReserveSpendOwnTracker)->ThreadRange(1, 8)->UseRealTime();

void BM_PriceOneCall(benchmark::State& state) {
    const PricingTable table = PricingTable::default_table();
    std::uint64_t n = 1234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.cost_usd(vl::core::Provider::Anthropic, vl::core::Model::Sonnet, n, n / 3));
        ++n;
    }
}
BENCHMARK(BM_PriceOneCall);

}  // namespace
