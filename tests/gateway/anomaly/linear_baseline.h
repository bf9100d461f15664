#pragma once
// The plain model of an agent's action history that ZezuzBaseline must agree with: every time in a deque,
// pruned by a full pass, the twelve buckets and the latest-bucket count each counted by a full pass, the call to
// forget from a full tool-call table found by a full pass. This is
// how the baselines worked before they became a sorted ring; the anomaly tests compare the two on the same
// input and the anomaly benchmark measures one against the other.
//
// It files times exactly as given. ZezuzBaseline files a time earlier than its newest one as that newest
// time, so the two agree on any input when this model is fed `filing_time(now)` instead of `now`.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace vl::gateway::anomaly::testing {

struct LinearBaseline {
    std::deque<std::uint64_t> timestamps;
    std::unordered_map<std::uint64_t, std::uint32_t> tool_call_counts;
    std::unordered_map<std::uint64_t, std::uint64_t> admitted;  // admission number of each counted call
    std::uint64_t admissions = 0;
    std::uint64_t window_ms = 0;
    std::uint32_t credential_findings = 0;

    explicit LinearBaseline(std::uint64_t window_ms) : window_ms(window_ms) {}

    /// The time ZezuzBaseline files a record made at `now_ms` under.
    std::uint64_t filing_time(std::uint64_t now_ms) const {
        return timestamps.empty() ? now_ms : std::max(now_ms, timestamps.back());
    }

    void prune(std::uint64_t now_ms) {
        const std::uint64_t cutoff = window_ms > now_ms ? 0 : now_ms - window_ms;
        while (!timestamps.empty() && timestamps.front() < cutoff) timestamps.pop_front();
        if (std::any_of(timestamps.begin(), timestamps.end(), [&](std::uint64_t t) { return t < cutoff; })) {
            std::erase_if(timestamps, [&](std::uint64_t t) { return t < cutoff; });
        }
        if (timestamps.empty()) {
            tool_call_counts.clear();
            admitted.clear();
            credential_findings = 0;
        }
    }

    void record_action(std::uint64_t now_ms, std::size_t max_timestamps = SIZE_MAX) {
        prune(now_ms);
        timestamps.push_back(now_ms);
        while (timestamps.size() > max_timestamps) timestamps.pop_front();
    }

    void record_tool_call(std::uint64_t hash, std::uint64_t now_ms, std::size_t max_timestamps = SIZE_MAX,
                          std::size_t max_tool_calls = SIZE_MAX) {
        prune(now_ms);
        auto it = tool_call_counts.find(hash);
        if (it == tool_call_counts.end()) {
            if (tool_call_counts.size() >= max_tool_calls && !tool_call_counts.empty()) {
                // A full pass for the least repeated call, the earliest admitted among equals.
                auto least = std::min_element(
                    tool_call_counts.begin(), tool_call_counts.end(), [&](const auto& a, const auto& b) {
                        return std::pair(a.second, admitted.at(a.first)) < std::pair(b.second, admitted.at(b.first));
                    });
                admitted.erase(least->first);
                tool_call_counts.erase(least);
            }
            it = tool_call_counts.emplace(hash, 0).first;
            admitted[hash] = admissions++;
        }
        ++it->second;
        timestamps.push_back(now_ms);
        while (timestamps.size() > max_timestamps) timestamps.pop_front();
    }

    std::pair<double, double> action_mean_stddev() const {
        if (timestamps.size() < 2) return {0.0, 0.0};
        const std::uint64_t first = timestamps.front();
        const std::uint64_t last = timestamps.back();
        if (last <= first || last - first < 12) return {static_cast<double>(timestamps.size()), 0.0};
        const std::uint64_t width = (last - first) / 12;
        std::array<std::uint64_t, 12> buckets{};
        for (const std::uint64_t t : timestamps) {
            const std::uint64_t index = t < first ? 0 : (t - first) / width;
            ++buckets[std::min<std::uint64_t>(index, 11)];
        }
        double sum = 0;
        for (const auto b : buckets) sum += static_cast<double>(b);
        const double mean = sum / 12.0;
        double squares = 0;
        for (const auto b : buckets) {
            const double d = static_cast<double>(b) - mean;
            squares += d * d;
        }
        return {mean, std::sqrt(squares / 12.0)};
    }

    std::size_t latest_bucket_count() const {
        const std::size_t n = timestamps.size();
        if (n < 2) return n;
        const std::uint64_t first = timestamps.front();
        const std::uint64_t last = timestamps.back();
        if (last <= first || last - first < 12) return n;
        const std::uint64_t start = first + 11 * ((last - first) / 12);
        return static_cast<std::size_t>(
            std::count_if(timestamps.begin(), timestamps.end(), [&](std::uint64_t t) { return t >= start; }));
    }
};

}  // namespace vl::gateway::anomaly::testing
