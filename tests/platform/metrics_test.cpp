/*
 * Tests the process-wide metrics registry. counter, gauge and histogram look up or create a series
 * by name and label set, where label order does not matter, and return a reference that later
 * lookups and reset_for_test keep. The reader functions and snapshot report what was recorded, and
 * a series that was never touched reads as zero.
 */
#include "platform/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vl::platform::metrics {
namespace {

// Metric names are unique to each test: the registry is process-wide.

TEST(Metrics, CountersAreKeyedByNameAndLabelsInAnyOrder) {
    auto& a = counter("t_requests_total", {{"route", "check"}, {"status", "ok"}});
    a.increment();
    a.increment(4);
    counter("t_requests_total", {{"status", "ok"}, {"route", "check"}}).increment();
    counter("t_requests_total", {{"route", "check"}, {"status", "denied"}}).increment();
    EXPECT_EQ(&a, &counter("t_requests_total", {{"status", "ok"}, {"route", "check"}}));  // stable reference
    struct Case {
        Labels labels;
        std::uint64_t expected;
    };
    // Expected counts: a received 1 + 4, and the lookup with reordered labels added 1, giving 6. A
    // subset of the labels names a different series, which reads 0 rather than a sum.
    const Case cases[] = {
        {{{"route", "check"}, {"status", "ok"}}, 6},
        {{{"status", "ok"}, {"route", "check"}}, 6},
        {{{"route", "check"}, {"status", "denied"}}, 1},
        {{{"route", "check"}}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(counter_value("t_requests_total", c.labels), c.expected);
    EXPECT_EQ(counter_value("t_never_touched"), 0u);
}

TEST(Metrics, GaugesAndHistogramsReadBack) {
    auto& g = gauge("t_queue_depth");
    g.set(10);
    g.add(2.5);
    g.sub(0.5);
    // 10 + 2.5 − 0.5 = 12.
    EXPECT_DOUBLE_EQ(gauge_value("t_queue_depth"), 12.0);
    auto& h = histogram("t_latency_seconds", {{"op", "decide"}});
    for (double v : {0.001, 0.02, 3.0, 100.0}) h.record(v);
    EXPECT_EQ(histogram_count("t_latency_seconds", {{"op", "decide"}}), 4u);
    // 0.001 + 0.02 + 3.0 + 100.0 = 103.021.
    EXPECT_DOUBLE_EQ(histogram_sum("t_latency_seconds", {{"op", "decide"}}), 103.021);
    const auto s = h.snapshot();
    EXPECT_DOUBLE_EQ(s.min, 0.001);
    EXPECT_DOUBLE_EQ(s.max, 100.0);
    EXPECT_EQ(s.buckets.back(), 1u);  // 100 is beyond every bound
    std::uint64_t total = 0;
    // Every recorded value lands in exactly one bucket, so the buckets add up to the four records.
    for (auto b : s.buckets) total += b;
    EXPECT_EQ(total, 4u);
}

TEST(Metrics, ConcurrentIncrementsAreAllCounted) {
    constexpr int threads = 8;
    constexpr int per_thread = 10000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([t] {
            // Threads are split by t % 2, so four threads share each shard's counter and the
            // counts must not lose updates between them.
            auto& mine = counter("t_concurrent_total", {{"shard", std::to_string(t % 2)}});
            for (int i = 0; i < per_thread; ++i) {
                mine.increment();
                counter("t_concurrent_lookup_total").increment();  // looked up every time
            }
        });
    }
    for (auto& t : ts) t.join();
    // 8 threads × 10000 increments = 80000 across both shards.
    EXPECT_EQ(
        counter_value("t_concurrent_total", {{"shard", "0"}}) + counter_value("t_concurrent_total", {{"shard", "1"}}),
        static_cast<std::uint64_t>(threads * per_thread));
    EXPECT_EQ(counter_value("t_concurrent_lookup_total"), static_cast<std::uint64_t>(threads * per_thread));
}

TEST(Metrics, SnapshotListsEverythingAndResetKeepsReferences) {
    auto& c = counter("t_snap_total", {{"b", "2"}, {"a", "1"}});
    c.increment(3);
    bool found = false;
    for (const auto& s : snapshot()) {
        if (s.name == "t_snap_total") {
            found = true;
            EXPECT_EQ(s.kind, Sample::CounterKind);
            // The snapshot lists labels sorted by key, although they were registered as b then a.
            EXPECT_EQ(s.labels, (Labels{{"a", "1"}, {"b", "2"}}));
            EXPECT_EQ(s.count, 3u);
        }
    }
    EXPECT_TRUE(found);
    // The reset zeroes the values but keeps the registered series, so c still refers to the
    // counter that counter_value reads.
    reset_for_test();
    EXPECT_EQ(c.value(), 0u);
    c.increment();
    EXPECT_EQ(counter_value("t_snap_total", {{"a", "1"}, {"b", "2"}}), 1u);
}

}  // namespace
}  // namespace vl::platform::metrics
