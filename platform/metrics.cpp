#include "platform/metrics.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <shared_mutex>
#include <tuple>

namespace vl::platform::metrics {

Histogram::Histogram() {
    // Suits latencies in seconds and small sizes alike.
    data_.bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
    data_.buckets.assign(data_.bounds.size() + 1, 0);
}

void Histogram::record(double v) {
    const auto it = std::lower_bound(data_.bounds.begin(), data_.bounds.end(), v);
    const auto bucket = static_cast<std::size_t>(it - data_.bounds.begin());
    std::lock_guard lock(mutex_);
    if (data_.count == 0) {
        data_.min = v;
        data_.max = v;
    } else {
        data_.min = std::min(data_.min, v);
        data_.max = std::max(data_.max, v);
    }
    ++data_.count;
    data_.sum += v;
    ++data_.buckets[bucket];
}

std::uint64_t Histogram::count() const {
    std::lock_guard lock(mutex_);
    return data_.count;
}

double Histogram::sum() const {
    std::lock_guard lock(mutex_);
    return data_.sum;
}

Histogram::Snapshot Histogram::snapshot() const {
    std::lock_guard lock(mutex_);
    return data_;
}

void Histogram::reset() {
    std::lock_guard lock(mutex_);
    data_.count = 0;
    data_.sum = data_.min = data_.max = 0;
    std::fill(data_.buckets.begin(), data_.buckets.end(), 0);
}

namespace {

// Metrics are keyed by name and sorted labels; entries are never removed so references stay valid.
using Key = std::pair<std::string, Labels>;

Key make_key(std::string_view name, const Labels& labels) {
    Labels sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    return {std::string(name), std::move(sorted)};
}

template <class M>
class Family {
public:
    M& get(std::string_view name, const Labels& labels) {
        auto key = make_key(name, labels);
        {
            std::shared_lock lock(mutex_);
            if (auto it = items_.find(key); it != items_.end()) return *it->second;
        }
        std::unique_lock lock(mutex_);
        auto& slot = items_[std::move(key)];
        if (!slot) slot = std::make_unique<M>();
        return *slot;
    }

    const M* find(std::string_view name, const Labels& labels) const {
        const auto key = make_key(name, labels);
        std::shared_lock lock(mutex_);
        auto it = items_.find(key);
        return it == items_.end() ? nullptr : it->second.get();
    }

    template <class Fn>
    void for_each(Fn fn) const {
        std::shared_lock lock(mutex_);
        for (const auto& [key, m] : items_) fn(key, *m);
    }

    void reset_all() {
        std::shared_lock lock(mutex_);
        for (auto& [key, m] : items_) m->reset();
    }

private:
    mutable std::shared_mutex mutex_;
    std::map<Key, std::unique_ptr<M>> items_;
};

Family<Counter>& counters() {
    static Family<Counter> f;
    return f;
}
Family<Gauge>& gauges() {
    static Family<Gauge> f;
    return f;
}
Family<Histogram>& histograms() {
    static Family<Histogram> f;
    return f;
}

}  // namespace

Counter& counter(std::string_view name, const Labels& labels) { return counters().get(name, labels); }
Gauge& gauge(std::string_view name, const Labels& labels) { return gauges().get(name, labels); }
Histogram& histogram(std::string_view name, const Labels& labels) { return histograms().get(name, labels); }

std::uint64_t counter_value(std::string_view name, const Labels& labels) {
    const auto* c = counters().find(name, labels);
    return c ? c->value() : 0;
}

double gauge_value(std::string_view name, const Labels& labels) {
    const auto* g = gauges().find(name, labels);
    return g ? g->value() : 0.0;
}

std::uint64_t histogram_count(std::string_view name, const Labels& labels) {
    const auto* h = histograms().find(name, labels);
    return h ? h->count() : 0;
}

double histogram_sum(std::string_view name, const Labels& labels) {
    const auto* h = histograms().find(name, labels);
    return h ? h->sum() : 0.0;
}

std::vector<Sample> snapshot() {
    std::vector<Sample> out;
    counters().for_each([&](const Key& k, const Counter& c) {
        out.push_back({Sample::CounterKind, k.first, k.second, static_cast<double>(c.value()), c.value()});
    });
    gauges().for_each([&](const Key& k, const Gauge& g) {
        out.push_back({Sample::GaugeKind, k.first, k.second, g.value(), 0});
    });
    histograms().for_each([&](const Key& k, const Histogram& h) {
        const auto s = h.snapshot();
        out.push_back({Sample::HistogramKind, k.first, k.second, s.sum, s.count});
    });
    std::stable_sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) {
        return std::tie(a.name, a.labels) < std::tie(b.name, b.labels);
    });
    return out;
}

void reset_for_test() {
    counters().reset_all();
    gauges().reset_all();
    histograms().reset_all();
}

}  // namespace vl::platform::metrics
