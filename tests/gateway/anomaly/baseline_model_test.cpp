// ZezuzBaseline (a sorted ring, binary searches) against the plain full-pass model of linear_baseline.h, on random
// and hand-picked sequences: equal on times in clock order, and equal to the model fed the filing time when the
// clock steps back.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gateway/src/anomaly/anomaly.h"
#include "tests/gateway/anomaly/linear_baseline.h"

namespace vl::gateway::anomaly {
namespace {

using testing::LinearBaseline;

constexpr std::uint64_t kT0 = 1'700'000'000'000;

struct Limits {
    std::uint64_t window_ms;
    std::size_t max_timestamps;
    std::size_t max_tool_calls;
};

std::string describe(const Limits& l) {
    return fmt::format("window {} ms, at most {} times, {} tool calls", l.window_ms, l.max_timestamps,
                       l.max_tool_calls);
}

// One operation of the policy service's calling order on a baseline.
struct Op {
    enum Kind { Action, ToolCall, Findings } kind;
    std::uint64_t now_ms = 0;
    std::uint64_t value = 0;  // the call hash, or the number of findings
};

// Feeds the same operations to the ring and the model and compares every observable after each one.
class Pair {
public:
    explicit Pair(const Limits& limits) : limits_(limits), ring_(limits.window_ms), model_(limits.window_ms) {}

    // `file_as_model` feeds the model the time the ring files the record under instead of the raw time.
    void apply(const Op& op, bool file_as_model) {
        const std::uint64_t model_now = file_as_model ? model_.filing_time(op.now_ms) : op.now_ms;
        switch (op.kind) {
            case Op::Action:
                ring_.record_action(op.now_ms, limits_.max_timestamps);
                model_.record_action(model_now, limits_.max_timestamps);
                break;
            case Op::ToolCall:
                ring_.record_tool_call(op.value, op.now_ms, limits_.max_timestamps, limits_.max_tool_calls);
                model_.record_tool_call(op.value, model_now, limits_.max_timestamps, limits_.max_tool_calls);
                break;
            case Op::Findings:
                ring_.credential_findings += static_cast<std::uint32_t>(op.value);
                model_.credential_findings += static_cast<std::uint32_t>(op.value);
                break;
        }
    }

    // Empty when the two agree; otherwise what differs.
    std::string difference() const {
        const auto& times = ring_.timestamps;
        bool same = times.size() == model_.timestamps.size();
        for (std::size_t i = 0; same && i < times.size(); ++i) same = times[i] == model_.timestamps[i];
        if (!same) {
            std::vector<std::uint64_t> ring_times;
            for (std::size_t i = 0; i < times.size(); ++i) ring_times.push_back(times[i]);
            return fmt::format("times {} vs {}", fmt::join(ring_times, ","), fmt::join(model_.timestamps, ","));
        }
        if (ring_.tool_call_counts.counts() != model_.tool_call_counts) return "tool call counts differ";
        if (ring_.credential_findings != model_.credential_findings) return "credential findings differ";
        // Exact equality: the spike threshold and the description are computed from these.
        if (ring_.action_mean_stddev() != model_.action_mean_stddev()) {
            const auto [rm, rd] = ring_.action_mean_stddev();
            const auto [mm, md] = model_.action_mean_stddev();
            return fmt::format("mean/deviation {}/{} vs {}/{}", rm, rd, mm, md);
        }
        if (ring_.latest_bucket_count() != model_.latest_bucket_count()) {
            return fmt::format("latest bucket {} vs {}", ring_.latest_bucket_count(), model_.latest_bucket_count());
        }
        return {};
    }

    const ZezuzBaseline& ring() const { return ring_; }

private:
    Limits limits_;
    ZezuzBaseline ring_;
    LinearBaseline model_;
};

// Runs `ops` through a pair and reports the first operation after which the two differ.
void expect_same(const Limits& limits, const std::vector<Op>& ops, bool file_as_model, const std::string& label) {
    Pair pair(limits);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        pair.apply(ops[i], file_as_model);
        const auto diff = pair.difference();
        ASSERT_TRUE(diff.empty()) << label << ", " << describe(limits) << ", after op " << i << " (time "
                                  << static_cast<std::int64_t>(ops[i].now_ms - kT0) << "): " << diff;
    }
}

// Time steps that reach every edge of the pruning and the bucket layout: the same millisecond, spans just below
// and above 12, steps of exactly the window and one past it, long quiet gaps, and (when allowed) steps back,
// small (requests that took the lock out of clock order) and large (the wall clock set back). A dense run stays
// within a few milliseconds so that the history fills up to its cap.
std::vector<Op> random_ops(std::mt19937_64& rng, const Limits& limits, std::size_t count, bool dense, bool steps_back) {
    const std::uint64_t w = limits.window_ms;
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    // Weights of: same ms, 1-13 ms, up to w/50, up to w/5, 11-13 ms, w-1 to w+1, 2w to 3w, back 1-3 ms, back
    // up to 2w.
    std::discrete_distribution<int> step({30.0, 25.0, dense ? 0.0 : 15.0, dense ? 0.0 : 5.0, 10.0, dense ? 0.05 : 1.0,
                                          dense ? 0.02 : 0.3, steps_back ? 8.0 : 0.0, steps_back ? 0.5 : 0.0});
    std::vector<Op> ops;
    std::uint64_t now = kT0 + 3 * w;
    for (std::size_t i = 0; i < count; ++i) {
        switch (step(rng)) {
            case 0: break;
            case 1: now += 1 + pick(13); break;
            case 2: now += 1 + pick(std::max<std::uint64_t>(1, w / 50)); break;
            case 3: now += 1 + pick(std::max<std::uint64_t>(1, w / 5)); break;
            case 4: now += 11 + pick(3); break;
            case 5: now += std::max<std::uint64_t>(w, 1) + pick(3) - 1; break;
            case 6: now += 2 * w + pick(w + 1); break;
            case 7: now -= 1 + pick(3); break;
            case 8: now -= pick(2 * w + 1); break;
        }
        switch (pick(10)) {
            case 0: ops.push_back({Op::Findings, now, 1 + pick(3)}); break;
            case 1:
            case 2:
            case 3:
            case 4: ops.push_back({Op::ToolCall, now, pick(6)}); break;
            default: ops.push_back({Op::Action, now, 0}); break;
        }
    }
    return ops;
}

const std::vector<Limits> kLimits{
    {0, SIZE_MAX, SIZE_MAX},     // no window: every record drops all earlier times
    {1, SIZE_MAX, SIZE_MAX},     //
    {12, 5, 3},                  // spans around the split threshold, a cap that is no power of two
    {300, 8, 4},                 // the cap keeps the window from ever emptying under bursts
    {1000, SIZE_MAX, SIZE_MAX},  // the window alone bounds the history
    {1000, 1, SIZE_MAX},         //
    {3'600'000, 2048, 256},      // the detector's defaults
    {50'000, 17, 2},             //
};

// Six runs per set of limits, every other one dense; long enough for a dense run to reach a cap of a few
// thousand times.
void expect_same_on_random_runs(std::uint64_t seed, bool steps_back) {
    std::mt19937_64 rng(seed);
    for (const auto& limits : kLimits) {
        const std::size_t count =
            limits.max_timestamps <= 4096 ? std::max<std::size_t>(1500, limits.max_timestamps + 500) : 1500;
        for (int round = 0; round < 6; ++round) {
            expect_same(limits, random_ops(rng, limits, count, round % 2 == 1, steps_back), steps_back,
                        fmt::format("round {}", round));
        }
    }
}

TEST(BaselineModel, EqualOnTimesInClockOrder) { expect_same_on_random_runs(20240611, false); }

TEST(BaselineModel, EqualToTheModelFedTheFilingTimeWhenTheClockStepsBack) { expect_same_on_random_runs(77, true); }

TEST(ActionTimes, CountBeforeEveryTimeOfAWrappedRing) {
    // Runs of equal times, the start moved past the end of the buffer, at every size from 1 to 40.
    for (std::size_t size = 1; size <= 40; ++size) {
        ActionTimes ring;
        std::vector<std::uint64_t> plain;
        for (std::uint64_t i = 0; i < 13; ++i) ring.push_back(100);
        for (int i = 0; i < 13; ++i) ring.pop_front();
        for (std::uint64_t i = 0; i < size; ++i) {
            ring.push_back(100 + 2 * (i / 3));
            plain.push_back(100 + 2 * (i / 3));
        }
        for (std::uint64_t t = 98; t <= plain.back() + 2; ++t) {
            const auto expected =
                static_cast<std::size_t>(std::lower_bound(plain.begin(), plain.end(), t) - plain.begin());
            ASSERT_EQ(ring.count_before(t), expected) << "size " << size << ", time " << t;
        }
    }
}

TEST(BaselineModel, BucketEdges) {
    // Times on and one before each bucket boundary of a span of 120 (width 10), and spans of 11 to 13 and 23 to 25.
    std::vector<Op> edges;
    for (std::uint64_t k = 0; k <= 12; ++k) {
        if (k > 0) edges.push_back({Op::Action, kT0 + 10 * k - 1, 0});
        edges.push_back({Op::Action, kT0 + 10 * k, 0});
        edges.push_back({Op::Action, kT0 + 10 * k, 0});
    }
    expect_same({1'000'000, SIZE_MAX, SIZE_MAX}, edges, false, "boundaries");
    for (const std::uint64_t span : {11, 12, 13, 23, 24, 25}) {
        const std::vector<Op> ops{{Op::Action, kT0, 0}, {Op::Action, kT0 + span / 2, 0}, {Op::Action, kT0 + span, 0}};
        expect_same({1'000'000, SIZE_MAX, SIZE_MAX}, ops, false, fmt::format("span {}", span));
    }
}

TEST(BaselineModel, RingWrapsAndGrowsWhileWrapped) {
    // A window of 100 ms with a rising rate: the start moves around the buffer while it keeps doubling.
    std::vector<Op> ops;
    std::uint64_t now = kT0;
    for (int burst = 1; burst <= 300; ++burst) {
        now += 7;
        for (int i = 0; i < burst % 37; ++i) ops.push_back({Op::Action, now, 0});
    }
    expect_same({100, SIZE_MAX, SIZE_MAX}, ops, false, "rising rate");
    expect_same({100, 33, SIZE_MAX}, ops, false, "rising rate, capped");
}

TEST(BaselineModel, ClockStepBackFilesTheNewestTime) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> times;  // offsets from kT0, in call order
        std::vector<std::int64_t> filed;  // expected history afterwards
    };
    // Window of 1000 ms.
    const std::vector<Case> cases{
        {"late by one millisecond", {0, 10, 9}, {0, 10, 10}},
        {"back by less than the window, nothing pruned", {0, 500, 100}, {0, 500, 500}},
        {"back by more than the window", {0, 500, -5000}, {0, 500, 500}},
        {"the window is measured from the newest filed time", {0, 500, 100, 1499}, {500, 500, 1499}},
        {"the clock catches up", {0, 500, 100, 501}, {0, 500, 500, 501}},
    };
    for (const auto& c : cases) {
        ZezuzBaseline b(1000);
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            b.record_action(static_cast<std::uint64_t>(static_cast<std::int64_t>(kT0) + c.times[i]));
            if (i == 0) {
                for (int n = 0; n < 7; ++n) b.tool_call_counts.record(1, SIZE_MAX);
            }
        }
        std::vector<std::int64_t> filed;
        for (std::size_t i = 0; i < b.timestamps.size(); ++i)
            filed.push_back(static_cast<std::int64_t>(b.timestamps[i] - kT0));
        EXPECT_EQ(filed, c.filed) << c.name;
        // A step back never empties the history, so it never forgets the counts.
        EXPECT_EQ(b.tool_call_counts.count(1), 7u) << c.name;
    }
}

}  // namespace
}  // namespace vl::gateway::anomaly
