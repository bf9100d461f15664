// Anomaly baselines of one busy agent whose history is full (2,048 action times inside the hour window), per
// decision call: two records (the action and its tool call) and the spike statistics that detect reads.
//
// - BM_Baseline<Ring>: ZezuzBaseline, a sorted ring pruned from the front, buckets found by binary search.
// - BM_Baseline<Linear>: the full-pass model it replaced (tests/gateway/anomaly/linear_baseline.h).
//   Both with one thread, and with several threads on the same agent behind one reader-writer lock (the
//   detector's shard lock: records write, statistics read), where the time under the lock is what callers queue on.
// - BM_ToolCallTable<Ordered> / <Scan>: a full table of 256 distinct tool calls taking a new call (distinct
//   arguments, as most calls have) on every iteration: ToolCallCounts, against the scan for the least count
//   over a plain hash map that it replaced.
// - BM_Detector<Observe> / <Steps>: the whole detector road of the policy service for the same agent, each call
//   with new arguments: observe (one hold of the agent's lock) against the separate steps it replaced
//   (record_action, record_tool_call, the credential count, detect: two write and three read holds). The loop
//   threshold and the spike deviation are out of reach, so that every check runs and builds no event. (With the
//   default deviation an even rate raises BehaviorSpike on every call: the last bucket takes the remainder of the
//   span's division by 12.)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "gateway/src/anomaly/anomaly.h"
#include "tests/gateway/anomaly/linear_baseline.h"

namespace {

using vl::gateway::anomaly::AnomalyDetector;
using vl::gateway::anomaly::ZezuzBaseline;
using vl::gateway::anomaly::testing::LinearBaseline;

constexpr std::uint64_t kT0 = 1'700'000'000'000;
constexpr std::uint64_t kWindowMs = 3'600'000;
constexpr std::size_t kMaxTimes = 2048;
constexpr std::size_t kMaxToolCalls = 256;
constexpr std::uint64_t kHash = 0x5eed;

// One agent's baseline shared by the benchmark threads, filled before the first call.
template <class Baseline>
struct Shared {
    std::shared_mutex mutex;
    Baseline baseline{kWindowMs};
    std::atomic<std::uint64_t> clock{kT0};

    // Two records a millisecond, as the calls below make, so the rate stays even and no spike shows.
    Shared() {
        for (std::size_t i = 0; i < kMaxTimes / 2; ++i) {
            const std::uint64_t now = clock++;
            baseline.record_action(now, kMaxTimes);
            baseline.record_tool_call(kHash, now, kMaxTimes, kMaxToolCalls);
        }
    }
};

template <class Baseline>
void BM_Baseline(benchmark::State& state) {
    static Shared<Baseline>* shared = nullptr;
    if (state.thread_index() == 0) shared = new Shared<Baseline>();
    // The setup above is finished before any thread enters the loop.
    for (auto _ : state) {
        // One call a millisecond apart keeps the whole history inside the window: the cap is what prunes.
        const std::uint64_t now = shared->clock.fetch_add(1, std::memory_order_relaxed);
        {
            std::unique_lock lock(shared->mutex);
            shared->baseline.record_action(now, kMaxTimes);
        }
        {
            std::unique_lock lock(shared->mutex);
            shared->baseline.record_tool_call(kHash, now, kMaxTimes, kMaxToolCalls);
        }
        std::shared_lock lock(shared->mutex);
        benchmark::DoNotOptimize(shared->baseline.action_mean_stddev());
        benchmark::DoNotOptimize(shared->baseline.latest_bucket_count());
    }
    if (state.thread_index() == 0) {
        state.counters["times"] = static_cast<double>(shared->baseline.timestamps.size());
        delete shared;
        shared = nullptr;
    }
}
BENCHMARK_TEMPLATE(BM_Baseline, ZezuzBaseline)->Name("BM_Baseline<Ring>")->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Baseline, LinearBaseline)->Name("BM_Baseline<Linear>")->ThreadRange(1, 4)->UseRealTime();

struct Ordered {};
struct Scan {};

template <class Kind>
void BM_ToolCallTable(benchmark::State& state) {
    vl::gateway::anomaly::ToolCallCounts ordered;
    std::unordered_map<std::uint64_t, std::uint32_t> plain;
    auto record = [&](std::uint64_t hash) {
        if constexpr (std::is_same_v<Kind, Ordered>) {
            ordered.record(hash, kMaxToolCalls);
        } else {
            auto it = plain.find(hash);
            if (it == plain.end()) {
                if (plain.size() >= kMaxToolCalls && !plain.empty()) {
                    plain.erase(std::min_element(plain.begin(), plain.end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
                }
                it = plain.emplace(hash, 0).first;
            }
            ++it->second;
        }
    };
    // Some calls repeated more than others, so the counts differ as they do in a real table.
    for (std::uint64_t i = 0; i < 4 * kMaxToolCalls; ++i) record(i * i % 300);
    std::uint64_t next = 1u << 20;
    for (auto _ : state) record(next++);
}
BENCHMARK_TEMPLATE(BM_ToolCallTable, Ordered)->Name("BM_ToolCallTable<Ordered>");
BENCHMARK_TEMPLATE(BM_ToolCallTable, Scan)->Name("BM_ToolCallTable<Scan>");

struct Observe {};
struct Steps {};

template <class Road>
void BM_Detector(benchmark::State& state) {
    static AnomalyDetector* detector = nullptr;
    static std::atomic<std::uint64_t> clock{kT0};
    vl::core::ZezuzId agent;
    agent.bytes.fill(0x42);
    auto call_at = [](std::uint64_t now) {
        return vl::core::GovernanceAction{vl::core::ToolCall{"search", fmt::format(R"({{"q":"{}"}})", now)}};
    };
    if (state.thread_index() == 0) {
        vl::gateway::anomaly::AnomalyConfig config;
        config.loop_threshold = UINT32_MAX;
        config.spike_z = 1e9;
        detector = new AnomalyDetector(config);
        for (std::size_t i = 0; i < kMaxTimes / 2; ++i) {
            const std::uint64_t now = clock++;
            (void)detector->observe(agent, call_at(now), 0, {}, now);
        }
    }
    std::size_t events = 0;
    for (auto _ : state) {
        const std::uint64_t now = clock.fetch_add(1, std::memory_order_relaxed);
        const auto action = call_at(now);
        if constexpr (std::is_same_v<Road, Observe>) {
            events += detector->observe(agent, action, 0, {}, now) ? 1 : 0;
        } else {
            const auto& call = std::get<vl::core::ToolCall>(action);
            detector->record_action(agent, now);
            detector->record_tool_call(agent, call.tool_name, call.args_json, now);
            detector->add_credential_findings(agent, 0);
            events += detector->detect(agent, action, false, {}) ? 1 : 0;
        }
    }
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
    if (state.thread_index() == 0) {
        delete detector;
        detector = nullptr;
    }
}
BENCHMARK_TEMPLATE(BM_Detector, Observe)->Name("BM_Detector<Observe>")->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Detector, Steps)->Name("BM_Detector<Steps>")->ThreadRange(1, 4)->UseRealTime();

}  // namespace
