/*
 * Implements the striped histogram and the three process-wide metric registries. record() finds a
 * bucket by binary search over kBounds and updates the calling thread's stripe, so concurrent
 * recorders mostly take different mutexes. Reads lock each stripe in turn and fold them together.
 * Each registry is a Family mapping a name plus sorted labels to a heap-allocated metric, and the
 * free functions route to these families.
 */
#include "platform/metrics.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <shared_mutex>
#include <tuple>

namespace vl::platform::metrics {

namespace {

// Each recording thread keeps to one stripe, handed out round-robin as threads first record.
std::size_t stripe_of_this_thread(std::size_t stripes) {
    static std::atomic<std::size_t> next{0};
    // The stripe number is taken once per thread; with 16 stripes, the 17th thread to record
    // shares stripe 0 with the first.
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % stripes;
}

}  // namespace

void Histogram::record(double v) {
    // lower_bound gives the first bound >= v: 0.0007 and 0.001 both go to bucket 1, and anything
    // above 60 gets index 16, the overflow bucket.
    const auto it = std::lower_bound(kBounds.begin(), kBounds.end(), v);
    const auto bucket = static_cast<std::size_t>(it - kBounds.begin());
    Stripe& stripe = stripes_[stripe_of_this_thread(kStripes)];
    std::lock_guard lock(stripe.mutex);
    // The first value seeds min and max, since their zero defaults would otherwise win over values
    // that are all positive or all negative.
    if (stripe.count == 0) {
        stripe.min = v;
        stripe.max = v;
    } else {
        stripe.min = std::min(stripe.min, v);
        stripe.max = std::max(stripe.max, v);
    }
    ++stripe.count;
    stripe.sum += v;
    ++stripe.buckets[bucket];
}

// count() and sum() build a full snapshot, locking all 16 stripes.
std::uint64_t Histogram::count() const { return snapshot().count; }

double Histogram::sum() const { return snapshot().sum; }

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot out;
    out.bounds.assign(kBounds.begin(), kBounds.end());
    out.buckets.assign(kBounds.size() + 1, 0);
    for (const Stripe& stripe : stripes_) {
        std::lock_guard lock(stripe.mutex);
        // Empty stripes are skipped so their zero min and max stay out of the fold; out.count == 0
        // marks the first non-empty stripe.
        if (stripe.count == 0) continue;
        out.min = out.count == 0 ? stripe.min : std::min(out.min, stripe.min);
        out.max = out.count == 0 ? stripe.max : std::max(out.max, stripe.max);
        out.count += stripe.count;
        out.sum += stripe.sum;
        for (std::size_t i = 0; i < stripe.buckets.size(); ++i) out.buckets[i] += stripe.buckets[i];
    }
    return out;
}

void Histogram::reset() {
    for (Stripe& stripe : stripes_) {
        std::lock_guard lock(stripe.mutex);
        stripe.count = 0;
        stripe.sum = stripe.min = stripe.max = 0;
        stripe.buckets.fill(0);
    }
}

namespace {

// Metrics are keyed by name and sorted labels; entries are never removed so references stay valid.
using Key = std::pair<std::string, Labels>;

// Sorting makes {{a,1},{b,2}} and {{b,2},{a,1}} the same key.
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
        // Between the shared and the exclusive lock another thread may insert the key, so the slot
        // is checked before a metric is created.
        std::unique_lock lock(mutex_);
        auto& slot = items_[std::move(key)];
        if (!slot) slot = std::make_unique<M>();
        // map nodes never move and no entry is erased, so the returned reference stays valid.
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
        // A shared lock is enough because the map is not changed; each metric's reset()
        // synchronises through its atomics or stripe mutexes.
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
    // stable_sort keeps the order counter, gauge, histogram when one name and label set exists in
    // several kinds.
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
