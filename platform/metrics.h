#pragma once
// In-memory metrics: counters, gauges and histograms keyed by name and labels, read back by tests and status
// routes. No exporter. Looking a metric up takes a lock; keep the returned reference for the hot path:
//
//   static auto& dropped = metrics::counter("audit_dropped_total");
//   dropped.increment();
//
// References stay valid for the life of the process. Label order does not matter.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::platform::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

/// A monotonically increasing count.
class Counter {
public:
    void increment(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }
    void reset() { value_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

/// A value that goes up and down.
class Gauge {
public:
    void set(double v) { value_.store(v, std::memory_order_relaxed); }
    void add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
    void sub(double delta) { value_.fetch_sub(delta, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }
    void reset() { set(0.0); }

private:
    std::atomic<double> value_{0.0};
};

/// A distribution: count, sum, min, max and cumulative counts over fixed bucket bounds.
class Histogram {
public:
    struct Snapshot {
        std::uint64_t count = 0;
        double sum = 0;
        double min = 0;
        double max = 0;
        std::vector<double> bounds;          // upper bounds, ascending
        std::vector<std::uint64_t> buckets;  // observations <= bounds[i] (not cumulative); last = overflow
    };

    Histogram() = default;
    void record(double v);
    std::uint64_t count() const;
    double sum() const;
    Snapshot snapshot() const;
    void reset();

    /// Upper bounds of the buckets; they suit latencies in seconds and small sizes alike.
    static constexpr std::array<double, 16> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,   0.5,   1,      2.5,   5,    10,    30,   60};

private:
    // Recording threads spread over stripes, each on its own cache line, so a histogram written on
    // every request does not serialise its callers; reads fold the stripes together.
    static constexpr std::size_t kStripes = 16;
    struct alignas(64) Stripe {
        mutable std::mutex mutex;
        std::uint64_t count = 0;
        double sum = 0;
        double min = 0;
        double max = 0;
        std::array<std::uint64_t, kBounds.size() + 1> buckets{};
    };
    std::array<Stripe, kStripes> stripes_;
};

/// The counter with this name and labels, created at zero on first use.
Counter& counter(std::string_view name, const Labels& labels = {});
Gauge& gauge(std::string_view name, const Labels& labels = {});
Histogram& histogram(std::string_view name, const Labels& labels = {});

/// Read-back: 0 for a metric never touched.
std::uint64_t counter_value(std::string_view name, const Labels& labels = {});
double gauge_value(std::string_view name, const Labels& labels = {});
std::uint64_t histogram_count(std::string_view name, const Labels& labels = {});
double histogram_sum(std::string_view name, const Labels& labels = {});

/// Every metric with its labels (sorted by key) and current value, sorted by name then labels.
struct Sample {
    enum Kind { CounterKind, GaugeKind, HistogramKind };
    Kind kind;
    std::string name;
    Labels labels;
    double value;         // counter or gauge value, histogram sum
    std::uint64_t count;  // histogram count (counter value for counters)
};
std::vector<Sample> snapshot();

/// Sets every metric back to zero (references stay valid). For tests.
void reset_for_test();

}  // namespace vl::platform::metrics
