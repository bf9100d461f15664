/*
 * Keeps a bounded history per agent of action times, repeated tool calls and credential findings,
 * and turns it into anomaly events. The history is split over sixteen mutex-guarded shards, each
 * with an LRU list of baselines. Writers (the record functions and observe) pick the shard from
 * the agent id, take its lock, get or create the baseline through touch, and update it. Readers
 * copy a Reading under the lock and judge it after releasing it, through decide and the event
 * helpers. observe can note each change in an ObservedCall so that rollback can undo it later
 * under the same shard lock.
 */
#include "gateway/src/anomaly/anomaly.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/egress.h"
#include "gateway/src/engine/rules.h"
#include "gateway/src/registry/record.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace vl::gateway::anomaly {

using log = platform::log::Module<"vl_gateway::anomaly">;

std::string_view to_string(AnomalyType type) {
    switch (type) {
        case AnomalyType::BehaviorSpike: return "BehaviorSpike";
        case AnomalyType::UnknownExternalConnection: return "UnknownExternalConnection";
        case AnomalyType::CredentialLeakAttempt: return "CredentialLeakAttempt";
        case AnomalyType::ChildProcessExecution: return "ChildProcessExecution";
        case AnomalyType::DataExfiltrationAttempt: return "DataExfiltrationAttempt";
        case AnomalyType::LoopRunaway: return "LoopRunaway";
    }
    // A value outside the enumeration, such as one cast from a stray integer, reads as
    // BehaviorSpike.
    return "BehaviorSpike";
}

std::string_view to_string(AnomalyAction action) {
    switch (action) {
        case AnomalyAction::Pause: return "pause";
        case AnomalyAction::Block: return "block";
        case AnomalyAction::Alert: return "alert";
    }
    // A value outside the three enumerators reads as alert.
    return "alert";
}

// Pause for the volume anomalies (spike and loop), Alert for credential findings, and Block for
// unknown hosts, child processes and exfiltration. An out-of-range value falls back to Alert.
AnomalyAction response_for(AnomalyType type) {
    switch (type) {
        case AnomalyType::BehaviorSpike:
        case AnomalyType::LoopRunaway: return AnomalyAction::Pause;
        case AnomalyType::CredentialLeakAttempt: return AnomalyAction::Alert;
        case AnomalyType::UnknownExternalConnection:
        case AnomalyType::ChildProcessExecution:
        case AnomalyType::DataExfiltrationAttempt: return AnomalyAction::Block;
    }
    return AnomalyAction::Alert;
}

std::uint64_t tool_call_hash(std::string_view tool_name, std::string_view args) {
    std::string input;
    // Sized up front for "name:args", so the buffer is allocated once.
    input.reserve(tool_name.size() + 1 + args.size());
    input.append(tool_name).push_back(':');
    input.append(args);
    const auto digest = platform::sha256(input);
    std::uint64_t value = 0;
    // Reads digest bytes 7 down to 0, shifting each in at the bottom, so digest[0] becomes the
    // lowest byte: digest bytes 01 02 .. 08 give 0x0807060504030201.
    for (int i = 7; i >= 0; --i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
    return value;
}

namespace {

AnomalyEvent make_event(AnomalyType type, const core::ZezuzId& zezuz, std::string description) {
    // Stamps the event with the current wall-clock time and with the response that response_for
    // assigns to the type.
    return AnomalyEvent{std::move(description), zezuz, std::chrono::system_clock::now(), response_for(type), type};
}

// The host named by a target text for the description: the text after "://", before the first "/", without a
// ":port" made only of digits.
std::string described_host(std::string_view target) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) target.remove_prefix(scheme + 3);
    if (const auto slash = target.find('/'); slash != std::string_view::npos) target = target.substr(0, slash);
    // A colon at the very end, or one followed by any non-digit, leaves the text whole: "host:"
    // and "a:b" stay as they are.
    if (const auto colon = target.rfind(':'); colon != std::string_view::npos && colon + 1 < target.size()) {
        const auto port = target.substr(colon + 1);
        if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            target = target.substr(0, colon);
        }
    }
    return std::string(target);
}

}  // namespace

// ---- ActionTimes --------------------------------------------------------------------------------------------

void ActionTimes::grow() {
    // Full: move into a buffer twice as large, oldest first.
    std::vector<std::uint64_t> grown(std::max<std::size_t>(16, buffer_.size() * 2));
    // Copies through operator[] while buffer_ is still the old one, so any wrap-around is undone
    // and the oldest time lands at index 0. Starting at 16 and doubling keeps the capacity a power
    // of two, which the masks in operator[] and slot rely on.
    for (std::size_t i = 0; i < size_; ++i) grown[i] = (*this)[i];
    buffer_ = std::move(grown);
    head_ = 0;
}

void ActionTimes::push_back(std::uint64_t t) {
    if (size_ == buffer_.size()) grow();
    // Writes the slot after the newest, masked so it wraps: with capacity 16, head 14 and size 3,
    // the write goes to index 1.
    buffer_[(head_ + size_) & (buffer_.size() - 1)] = t;
    ++size_;
}

void ActionTimes::push_front(std::uint64_t t) {
    if (size_ == buffer_.size()) grow();
    // Adding capacity - 1 before the mask steps head back by one without going below zero: head 0
    // in a buffer of 16 becomes 15.
    head_ = (head_ + buffer_.size() - 1) & (buffer_.size() - 1);
    buffer_[head_] = t;
    ++size_;
}

bool ActionTimes::erase_one(std::uint64_t t) {
    // count_before gives the first index whose time is at least t; there is something to erase
    // only when that time equals t.
    const std::size_t at = count_before(t);
    if (at >= size_ || (*this)[at] != t) return false;
    // Shifts the later times down one slot and leaves head_ in place, so the order of the rest is
    // kept at O(size) cost.
    for (std::size_t i = at; i + 1 < size_; ++i) slot(i) = slot(i + 1);
    --size_;
    return true;
}

void ActionTimes::pop_front() {
    // The ring must not be empty. The vacated slot is not cleared; it simply falls outside [head_,
    // head_ + size_).
    head_ = (head_ + 1) & (buffer_.size() - 1);
    --size_;
}

std::size_t ActionTimes::count_before(std::uint64_t t) const {
    if (size_ == 0) return 0;
    // Binary search over the ring's own order, the answer kept within [low, low + n]. The step is a conditional
    // move, not a branch: the boundaries move with every call, so a branch mispredicts about every other step
    // (bench/anomaly, CPU per record and check of a full window: 670 ns with std::lower_bound, 320-470 ns so).
    std::size_t low = 0;
    std::size_t n = size_;
    // For times 10, 20, 20, 30 and t = 20: half 2 reads index 2 (20, not below t), so low stays 0
    // and n becomes 2. Half 1 reads index 1 (20), so low stays 0 and n becomes 1. The final test
    // finds 10 below 20 and returns 1.
    while (n > 1) {
        const std::size_t half = n / 2;
        low = (*this)[low + half] < t ? low + half : low;
        n -= half;
    }
    // The final comparison decides whether low itself counts. This gives 0 when every time is at
    // least t, and size() when every time is below it: times 1, 2 with t = 5 return 2.
    return low + ((*this)[low] < t ? 1 : 0);
}

// ---- ToolCallCounts -----------------------------------------------------------------------------------------

std::uint32_t ToolCallCounts::count(std::uint64_t hash) const {
    // position_ maps the hash to its current heap index, so a lookup costs one map probe.
    const auto it = position_.find(hash);
    return it == position_.end() ? 0 : heap_[it->second].count;
}

void ToolCallCounts::record(std::uint64_t hash, std::size_t max, std::optional<Slot>* evicted) {
    if (const auto it = position_.find(hash); it != position_.end()) {
        Slot& slot = heap_[it->second];
        // Saturates instead of wrapping to zero, which would put the busiest call at the front for
        // eviction.
        if (slot.count < UINT32_MAX) ++slot.count;
        sift_down(it->second);  // a larger count only moves away from the front
        return;
    }
    // The table is full. Its front holds the lowest count, earliest admitted among equals. That
    // entry leaves the map, the last slot takes its place and sinks to restore the heap, and then
    // the new call is added. With an empty heap nothing is evicted.
    if (heap_.size() >= max && !heap_.empty()) {
        if (evicted) *evicted = heap_.front();
        position_.erase(heap_.front().hash);
        if (heap_.size() > 1) {
            heap_.front() = heap_.back();
            position_[heap_.front().hash] = 0;
        }
        heap_.pop_back();
        if (!heap_.empty()) sift_down(0);
    }
    // A new call starts at count 1 with the next admission number, so among calls seen once the
    // newest is evicted last. sift_up moves it to the front past any larger counts.
    heap_.push_back(Slot{1, admissions_++, hash});
    position_[hash] = static_cast<std::uint32_t>(heap_.size() - 1);
    sift_up(heap_.size() - 1);
}

void ToolCallCounts::unrecord(std::uint64_t hash, const std::optional<Slot>& evicted, std::size_t max) {
    // A count above one drops by one. A call at one is removed outright, matching the 0 that
    // count() reports for a call not kept.
    if (const auto it = position_.find(hash); it != position_.end()) {
        const std::size_t i = it->second;
        if (heap_[i].count > 1) {
            --heap_[i].count;
            sift_up(i);  // a smaller count only moves towards the front
        } else {
            remove_at(i);
        }
    }
    // The evicted slot returns with its old count and admission number, so it regains its earlier
    // place in the eviction order. It is skipped when the table is full again or when the hash was
    // recorded afresh in the meantime.
    if (evicted && heap_.size() < max && !position_.contains(evicted->hash)) {
        heap_.push_back(*evicted);
        position_[evicted->hash] = static_cast<std::uint32_t>(heap_.size() - 1);
        sift_up(heap_.size() - 1);
    }
}

void ToolCallCounts::remove_at(std::size_t i) {
    const std::size_t last = heap_.size() - 1;
    // The last slot is swapped into i so that pop_back removes the target. The moved slot may
    // belong above or below i, so both sifts run and at most one of them moves it.
    if (i != last) swap_slots(i, last);
    position_.erase(heap_[last].hash);
    heap_.pop_back();
    if (i < heap_.size()) {
        sift_up(i);
        sift_down(i);
    }
}

void ToolCallCounts::clear() {
    heap_.clear();
    position_.clear();
}

std::unordered_map<std::uint64_t, std::uint32_t> ToolCallCounts::counts() const {
    std::unordered_map<std::uint64_t, std::uint32_t> out;
    // A plain copy keyed by hash; the heap order is not kept.
    for (const Slot& slot : heap_) out.emplace(slot.hash, slot.count);
    return out;
}

void ToolCallCounts::swap_slots(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    // Every swap rewrites both positions, so position_ stays the exact inverse of heap_, which
    // count, record and unrecord depend on.
    position_[heap_[a].hash] = static_cast<std::uint32_t>(a);
    position_[heap_[b].hash] = static_cast<std::uint32_t>(b);
}

void ToolCallCounts::sift_up(std::size_t i) {
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        // Stops once the slot is not evicted before its parent. Ties on count are broken by
        // admission number, so distinct admissions give a total order.
        if (!evicted_first(heap_[i], heap_[parent])) return;
        swap_slots(i, parent);
        i = parent;
    }
}

void ToolCallCounts::sift_down(std::size_t i) {
    for (;;) {
        std::size_t first = i;
        // Picks whichever of i and its existing children is evicted first; indices past the end
        // are skipped.
        for (const std::size_t child : {2 * i + 1, 2 * i + 2}) {
            if (child < heap_.size() && evicted_first(heap_[child], heap_[first])) first = child;
        }
        if (first == i) return;
        swap_slots(i, first);
        i = first;
    }
}

// ---- ZezuzBaseline ------------------------------------------------------------------------------------------

std::uint64_t ZezuzBaseline::prune(std::uint64_t now_ms) {
    // Filing a time no earlier than the newest keeps the history sorted, so the old times sit at the front.
    const std::uint64_t filed = timestamps.empty() ? now_ms : std::max(now_ms, timestamps.back());
    // Clamped at zero when the window reaches back past the epoch. Example: a window of 3,600,000
    // ms and a filing time of 5,000,000 give cutoff 1,400,000, so a time of 1,399,999 is dropped
    // and 1,400,000 is kept.
    const std::uint64_t cutoff = window_ms > filed ? 0 : filed - window_ms;
    while (!timestamps.empty() && timestamps.front() < cutoff) timestamps.pop_front();
    // Tool-call counts and credential findings carry no times of their own, so they are forgotten
    // only when the whole history ages out.
    if (timestamps.empty()) {
        tool_call_counts.clear();
        credential_findings = 0;
    }
    return filed;
}

std::optional<std::uint64_t> ZezuzBaseline::append(std::uint64_t t, std::size_t max_timestamps) {
    // Room is made before the push, so a full ring never grows past the cap.
    std::optional<std::uint64_t> dropped;
    // Loops rather than dropping once, so a cap below the current size is met in one call; only
    // the last time dropped is returned. A cap of 0 empties the ring and files nothing.
    while (!timestamps.empty() && timestamps.size() >= max_timestamps) {
        dropped = timestamps.front();
        timestamps.pop_front();
    }
    if (max_timestamps > 0) timestamps.push_back(t);
    return dropped;
}

// What is appended is the filing time from prune, so after a clock step back the newest time is
// filed again rather than an earlier one.
void ZezuzBaseline::record_action(std::uint64_t now_ms, std::size_t max_timestamps) {
    (void)append(prune(now_ms), max_timestamps);
}

void ZezuzBaseline::record_tool_call(std::uint64_t hash, std::uint64_t now_ms, std::size_t max_timestamps,
                                     std::size_t max_tool_calls) {
    // Pruning runs first, so an emptied history clears the counts before this call is counted. The
    // call then adds one more action time.
    const std::uint64_t filed = prune(now_ms);
    tool_call_counts.record(hash, max_tool_calls);
    (void)append(filed, max_timestamps);
}

void ZezuzBaseline::add_credential_findings(std::uint32_t count) {
    // Summed in 64 bits and then clamped, so 4,294,967,290 plus 10 stays at 4,294,967,295 instead
    // of wrapping.
    const std::uint64_t sum = static_cast<std::uint64_t>(credential_findings) + count;
    credential_findings = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

namespace {
// First time and bucket width of the recorded times, or nullopt when they cannot be split into twelve buckets.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bucket_layout(const ActionTimes& times) {
    // A span under twelve milliseconds would give a bucket width of zero. Example: first 1,000 and
    // last 1,120 give width 10. Last 1,130 also gives width 10; the extra 10 ms fall into the last
    // bucket.
    if (times.size() < 2) return std::nullopt;
    const std::uint64_t first = times.front();
    const std::uint64_t last = times.back();
    if (last <= first || last - first < 12) return std::nullopt;
    return std::make_pair(first, (last - first) / 12);
}
}  // namespace

std::pair<double, double> ZezuzBaseline::action_mean_stddev() const {
    // Fewer than two times yield zeros. A span too short to split reports the count as the mean
    // with zero deviation, which keeps spike_event silent.
    if (timestamps.size() < 2) return {0.0, 0.0};
    const auto layout = bucket_layout(timestamps);
    if (!layout) return {static_cast<double>(timestamps.size()), 0.0};
    const auto [first, width] = *layout;
    // Bucket k holds the times in [first + k * width, first + (k + 1) * width); the last one also holds every
    // later time up to the newest. The times are sorted, so each boundary is one binary search.
    std::array<std::uint64_t, 12> buckets{};
    std::size_t start = 0;
    for (std::size_t k = 0; k < 11; ++k) {
        // count_before at boundary first + (k + 1) * width gives how many times fall below it, and
        // the difference from the previous boundary is the size of bucket k. With first 1,000 and
        // width 10, bucket 0 holds times 1,000 to 1,009.
        const std::size_t end = timestamps.count_before(first + (k + 1) * width);
        buckets[k] = end - start;
        start = end;
    }
    // Takes everything from the eleventh boundary on, so the remainder left by the integer width
    // lands here.
    buckets[11] = timestamps.size() - start;
    double sum = 0;
    for (const auto b : buckets) sum += static_cast<double>(b);
    const double mean = sum / 12.0;
    double squares = 0;
    for (const auto b : buckets) {
        const double d = static_cast<double>(b) - mean;
        squares += d * d;
    }
    // Population deviation, dividing by 12. Example: 24 times at 2 per bucket give mean 2 and
    // deviation 0. All 24 in one bucket give mean 2 and deviation sqrt(528 / 12), about 6.63.
    return {mean, std::sqrt(squares / 12.0)};
}

std::size_t ZezuzBaseline::latest_bucket_count() const {
    const auto layout = bucket_layout(timestamps);
    if (!layout) return timestamps.size();
    // Counts the times at or after first + 11 * width, the same boundary the last bucket of
    // action_mean_stddev starts at, so the two agree.
    return timestamps.size() - timestamps.count_before(layout->first + 11 * layout->second);
}

// ---- AnomalyDetector ----------------------------------------------------------------------------------------

AnomalyDetector::AnomalyDetector(AnomalyConfig config)
    : config_(config),
      per_shard_agents_(std::max<std::size_t>(1, (config.limits.max_agents + kShards - 1) / kShards)),
      shards_(std::make_unique<Shard[]>(kShards)) {}

// The first id byte modulo 16 picks the shard. The same id always maps to the same shard, which
// read, touch and rollback rely on to find a baseline again.
AnomalyDetector::Shard& AnomalyDetector::shard_of(const core::ZezuzId& zezuz) const {
    // Agent ids are SHA-256 prefixes, so any byte is evenly spread.
    return shards_[zezuz.bytes[0] % kShards];
}

ZezuzBaseline& AnomalyDetector::touch(Shard& shard, const core::ZezuzId& zezuz, ObservedCall* change) {
    if (auto it = shard.index.find(zezuz); it != shard.index.end()) {
        // splice relinks the node without copying, so the iterators held in index stay valid and
        // the baseline does not move.
        shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
        return it->second->second;
    }
    // per_shard_agents_ is max_agents spread over the 16 shards, rounded up and at least 1: 4,096
    // gives 256 a shard, and 100 gives 7, up to 112 in total. A full shard forgets its own least
    // recent agent even when other shards have room.
    if (shard.index.size() >= per_shard_agents_ && !shard.lru.empty()) {
        // The index entry is erased first, while the back node's key can still be read. With
        // `change`, the node is moved into it and kept alive for rollback instead of being
        // destroyed.
        shard.index.erase(shard.lru.back().first);
        if (change) {
            change->evicted_agent.splice(change->evicted_agent.end(), shard.lru, std::prev(shard.lru.end()));
        } else {
            shard.lru.pop_back();
        }
    }
    if (change) change->created = true;
    // The window is configured in seconds and held in milliseconds: the default 3,600 becomes
    // 3,600,000.
    shard.lru.emplace_front(zezuz, ZezuzBaseline(config_.window_secs * 1000));
    shard.index.emplace(zezuz, shard.lru.begin());
    return shard.lru.front().second;
}

template <class F>
auto AnomalyDetector::read(const core::ZezuzId& zezuz, F&& reader) const
    -> std::optional<decltype(reader(std::declval<const ZezuzBaseline&>()))> {
    Shard& shard = shard_of(zezuz);
    // The reader runs while the shard mutex is held, so it must not call back into the detector
    // for the same shard; its result leaves by value.
    std::lock_guard lock(shard.mutex);
    const auto it = shard.index.find(zezuz);
    if (it == shard.index.end()) return std::nullopt;
    return reader(it->second->second);
}

// Creates the baseline when it is missing: recording admits an agent, and the check functions
// never do.
void AnomalyDetector::record_action(const core::ZezuzId& zezuz, std::uint64_t now_ms) {
    Shard& shard = shard_of(zezuz);
    std::unique_lock lock(shard.mutex);
    touch(shard, zezuz).record_action(now_ms, config_.limits.max_timestamps);
}

void AnomalyDetector::record_tool_call(const core::ZezuzId& zezuz, std::string_view tool_name, std::string_view args,
                                       std::uint64_t now_ms) {
    // Hashed before the lock is taken, to keep the time under the lock short.
    const std::uint64_t hash = tool_call_hash(tool_name, args);
    Shard& shard = shard_of(zezuz);
    std::unique_lock lock(shard.mutex);
    touch(shard, zezuz).record_tool_call(hash, now_ms, config_.limits.max_timestamps, config_.limits.max_tool_calls);
}

void AnomalyDetector::add_credential_findings(const core::ZezuzId& zezuz, std::uint32_t count) {
    // Zero findings return before touch, so they neither create a baseline nor refresh the agent's
    // recency.
    if (count == 0) return;
    Shard& shard = shard_of(zezuz);
    std::unique_lock lock(shard.mutex);
    touch(shard, zezuz).add_credential_findings(count);
}

AnomalyDetector::Reading AnomalyDetector::reading_of(const ZezuzBaseline& b, std::uint64_t tool_hash) {
    // A snapshot of everything decide needs, taken under the lock so that events can be formatted
    // after it is released.
    Reading r;
    r.tool_calls = b.tool_call_counts.count(tool_hash);
    std::tie(r.mean, r.stddev) = b.action_mean_stddev();
    r.latest = b.latest_bucket_count();
    r.credential_findings = b.credential_findings;
    return r;
}

std::optional<AnomalyEvent> AnomalyDetector::loop_event(const core::ZezuzId& zezuz, std::string_view tool_name,
                                                        std::uint32_t count) const {
    // Reaching the threshold is enough: with the default 50, a count of 50 already fires.
    if (count < config_.loop_threshold) return std::nullopt;
    return make_event(
        AnomalyType::LoopRunaway, zezuz,
        fmt::format("Tool '{}' called {} times (threshold: {})", tool_name, count, config_.loop_threshold));
}

std::optional<AnomalyEvent> AnomalyDetector::spike_event(const core::ZezuzId& zezuz, const Reading& r) const {
    // A zero mean leaves nothing to compare against.
    if (r.mean == 0.0) return std::nullopt;
    const double threshold = r.mean + r.stddev * config_.spike_z;
    // Fires only when the latest bucket is strictly above mean + z * stddev and the deviation is
    // positive. Example: mean 2, stddev 1 and z 3 give 5.0, so a latest count of 6 fires and 5
    // does not. The negated form also yields no event for a NaN threshold.
    if (!(threshold < static_cast<double>(r.latest) && r.stddev > 0.0)) return std::nullopt;
    return make_event(AnomalyType::BehaviorSpike, zezuz,
                      fmt::format("Latest bucket count {} exceeds threshold {:.1f} (mean={:.1f}, stddev={:.1f})",
                                  r.latest, threshold, r.mean, r.stddev));
}

std::optional<AnomalyEvent> AnomalyDetector::credential_event(const core::ZezuzId& zezuz,
                                                              std::uint32_t findings) const {
    // At or above the threshold: with the default 3, the third finding in the window fires.
    if (findings < config_.credential_threshold) return std::nullopt;
    return make_event(
        AnomalyType::CredentialLeakAttempt, zezuz,
        fmt::format("Credential findings count {} exceeds threshold {}", findings, config_.credential_threshold));
}

std::optional<AnomalyEvent> AnomalyDetector::check_loop_runaway(const core::ZezuzId& zezuz, std::string_view tool_name,
                                                                std::string_view args) const {
    const std::uint64_t hash = tool_call_hash(tool_name, args);
    // An agent with no baseline yields no event, rather than being judged on a count of zero.
    const auto count = read(zezuz, [&](const ZezuzBaseline& b) { return b.tool_call_counts.count(hash); });
    if (!count) return std::nullopt;
    return loop_event(zezuz, tool_name, *count);
}

std::optional<AnomalyEvent> AnomalyDetector::check_behavior_spike(const core::ZezuzId& zezuz) const {
    // The tool hash does not matter here, since only the mean, deviation and latest count are
    // used.
    const auto r = read(zezuz, [](const ZezuzBaseline& b) { return reading_of(b, 0); });
    if (!r) return std::nullopt;
    return spike_event(zezuz, *r);
}

std::optional<AnomalyEvent> AnomalyDetector::check_credential_leak(const core::ZezuzId& zezuz) const {
    const auto findings = read(zezuz, [](const ZezuzBaseline& b) { return b.credential_findings; });
    if (!findings) return std::nullopt;
    return credential_event(zezuz, *findings);
}

std::optional<AnomalyEvent> AnomalyDetector::check_unknown_connection(const core::ZezuzId& zezuz,
                                                                      std::string_view target,
                                                                      std::span<const std::string> allowlist) const {
    if (allowlist.empty()) return std::nullopt;
    // The host as the engine's network rule finds it, so a host the policy allows (through a wildcard or in
    // other letter case) is never reported; a target whose host cannot be found is reported.
    const auto host = engine::url_host(target);
    if (host && core::is_host_allowed_by_egress_allowlist(*host, allowlist)) return std::nullopt;
    return make_event(
        AnomalyType::UnknownExternalConnection, zezuz,
        fmt::format("Connection to host '{}' not in network allowlist", host ? *host : described_host(target)));
}

std::optional<AnomalyEvent> AnomalyDetector::detect(const core::ZezuzId& zezuz, const core::GovernanceAction& action,
                                                    bool sensitive_data, std::span<const std::string> allowlist) const {
    const auto* call = std::get_if<core::ToolCall>(&action);
    // Non-tool actions hash as 0. decide reads tool_calls only for tool calls, so for them that
    // value goes unused.
    const std::uint64_t hash = call ? tool_call_hash(call->tool_name, call->args_json) : 0;
    // Only the read holds the shard lock; decide runs on the copied Reading.
    const auto reading = read(zezuz, [&](const ZezuzBaseline& b) { return reading_of(b, hash); });
    return decide(zezuz, action, sensitive_data, allowlist, reading);
}

std::optional<AnomalyEvent> AnomalyDetector::observe(const core::ZezuzId& zezuz, const core::GovernanceAction& action,
                                                     std::uint32_t findings, std::span<const std::string> allowlist,
                                                     std::uint64_t now_ms, ObservedCall* change) {
    const auto* call = std::get_if<core::ToolCall>(&action);
    const std::uint64_t hash = call ? tool_call_hash(call->tool_name, call->args_json) : 0;
    const std::size_t max_times = config_.limits.max_timestamps;
    Reading reading;
    {
        Shard& shard = shard_of(zezuz);
        std::unique_lock lock(shard.mutex);
        ZezuzBaseline& b = touch(shard, zezuz, change);
        // record_action, then record_tool_call for a tool call, step by step so that `change` can note each.
        ObservedCall noted;
        // Without `change`, the notes go to a local that is discarded, so the steps below need no
        // branch on it.
        ObservedCall& c = change ? *change : noted;
        const auto note_dropped = [&c](std::optional<std::uint64_t> dropped) {
            // The array holds two drops, one for each append this call can make.
            if (dropped && c.dropped_count < c.dropped.size()) c.dropped[c.dropped_count++] = *dropped;
        };
        c.filed = b.prune(now_ms);
        note_dropped(b.append(c.filed, max_times));
        if (call) {
            // After c.filed is appended the newest time is at least now_ms, so this prune returns
            // c.filed again. Both filed times therefore equal c.filed, which rollback relies on
            // when it erases that value `times` times.
            const std::uint64_t filed = b.prune(now_ms);
            b.tool_call_counts.record(hash, config_.limits.max_tool_calls, change ? &c.evicted_call : nullptr);
            note_dropped(b.append(filed, max_times));
        }
        const std::uint32_t before = b.credential_findings;
        b.add_credential_findings(findings);
        if (change) {
            c.zezuz = zezuz;
            c.recorded = true;
            // Under a cap of zero append files nothing, so rollback has nothing to erase.
            c.times = max_times > 0 ? (call ? 2 : 1) : 0;
            c.tool_call = call != nullptr;
            c.tool_hash = hash;
            // The difference is taken after saturation, so rollback never removes more than was
            // actually added.
            c.findings = b.credential_findings - before;
        }
        reading = reading_of(b, hash);
    }
    // decide runs after the lock is released, treating any credential finding in this call as
    // sensitive data.
    return decide(zezuz, action, findings > 0, allowlist, reading);
}

void AnomalyDetector::rollback(ObservedCall& change) {
    // Clearing the flag first makes a second rollback of the same change do nothing.
    if (!change.recorded) return;
    change.recorded = false;
    const std::size_t max_times = config_.limits.max_timestamps;
    Shard& shard = shard_of(change.zezuz);
    std::unique_lock lock(shard.mutex);
    // The agent may have been evicted since observe ran; if so, only the re-admission below
    // applies.
    if (const auto it = shard.index.find(change.zezuz); it != shard.index.end()) {
        ZezuzBaseline& b = it->second->second;
        // Each erase_one removes the first time equal to the filed value and keeps the order of
        // the others.
        for (std::uint8_t i = 0; i < change.times; ++i) (void)b.timestamps.erase_one(change.filed);
        // The times dropped for room go back in front, newest first, while they fit and are still the oldest.
        for (std::size_t i = change.dropped_count; i-- > 0;) {
            const std::uint64_t t = change.dropped[i];
            if (b.timestamps.size() >= max_times || (!b.timestamps.empty() && b.timestamps.front() < t)) break;
            b.timestamps.push_front(t);
        }
        if (change.tool_call) {
            // Passes the evicted slot so that the call forgotten to make room can come back.
            b.tool_call_counts.unrecord(change.tool_hash, change.evicted_call, config_.limits.max_tool_calls);
        }
        // Clamped so that findings lowered in the meantime, by a prune that emptied the history,
        // cannot wrap below zero.
        b.credential_findings -= std::min(b.credential_findings, change.findings);
        // A baseline this call created is removed only when nothing at all remains in it, so data
        // filed by other calls is kept.
        if (change.created && b.timestamps.empty() && b.tool_call_counts.empty() && b.credential_findings == 0) {
            shard.lru.erase(it->second);
            shard.index.erase(it);
        }
    }
    // The evicted agent returns only when the shard has room and the agent has not been recreated
    // meanwhile. Otherwise it stays in `change` and is destroyed with it.
    if (!change.evicted_agent.empty() && shard.index.size() < per_shard_agents_ &&
        !shard.index.contains(change.evicted_agent.front().first)) {
        // Back as the least recent, where it was.
        shard.lru.splice(shard.lru.end(), change.evicted_agent);
        // The new index entry points at the node just spliced to the tail.
        shard.index.emplace(shard.lru.back().first, std::prev(shard.lru.end()));
    }
}

std::optional<AnomalyEvent> AnomalyDetector::decide(const core::ZezuzId& zezuz, const core::GovernanceAction& action,
                                                    bool sensitive_data, std::span<const std::string> allowlist,
                                                    const std::optional<Reading>& reading) const {
    // The action's own check comes first, then the spike check, then the credential check. A tool
    // call needs a reading for its loop check. A network call is checked against the allow-list
    // and then for sensitive data. A process execution always yields an event, with or without a
    // baseline.
    if (const auto* call = std::get_if<core::ToolCall>(&action)) {
        if (reading) {
            if (auto event = loop_event(zezuz, call->tool_name, reading->tool_calls)) return event;
        }
    } else if (const auto* net = std::get_if<core::NetworkCall>(&action)) {
        if (auto event = check_unknown_connection(zezuz, net->url, allowlist)) return event;
        if (sensitive_data) {
            return make_event(AnomalyType::DataExfiltrationAttempt, zezuz,
                              fmt::format("PII detected in payload destined for external host: {}", net->url));
        }
    } else if (const auto* exec = std::get_if<core::ProcessExec>(&action)) {
        return make_event(AnomalyType::ChildProcessExecution, zezuz,
                          fmt::format("Unauthorized child process execution: {}", exec->command));
    }
    // An agent with no baseline, such as one seen by detect before anything was recorded, gives
    // the spike and credential checks nothing to read.
    if (!reading) return std::nullopt;
    if (auto event = spike_event(zezuz, *reading)) return event;
    return credential_event(zezuz, reading->credential_findings);
}

std::optional<ZezuzBaseline> AnomalyDetector::baseline(const core::ZezuzId& zezuz) const {
    // Copies the whole baseline, ring buffer and heap included, while the shard lock is held.
    return read(zezuz, [](const ZezuzBaseline& b) { return b; });
}

std::size_t AnomalyDetector::size() const {
    std::size_t total = 0;
    // Each shard is locked in turn, so while writers run the total is not one consistent snapshot.
    for (std::size_t i = 0; i < kShards; ++i) {
        std::lock_guard lock(shards_[i].mutex);
        total += shards_[i].index.size();
    }
    return total;
}

// ---- AnomalyResponder ---------------------------------------------------------------------------------------

std::string log_key(std::string_view kind, const AnomalyEvent& event) {
    const std::string_view type = to_string(event.anomaly_type);
    std::string key;
    // Kind and type each end in a NUL, so two different pairs cannot join into the same key; the
    // raw id bytes follow.
    key.reserve(kind.size() + type.size() + 2 + event.zezuz_id.bytes.size());
    key.append(kind).push_back('\0');
    key.append(type).push_back('\0');
    key.append(reinterpret_cast<const char*>(event.zezuz_id.bytes.data()), event.zezuz_id.bytes.size());
    return key;
}

// The same as the overload below, using the process-wide limiter.
AnomalyAction AnomalyResponder::respond(const AnomalyEvent& event) { return respond(event, platform::log::limited()); }

AnomalyAction AnomalyResponder::respond(const AnomalyEvent& event, platform::log::LineLimiter& lines) {
    std::string_view message;
    // The message also serves as the rate-limit kind, so each response, anomaly type and agent is
    // limited separately.
    switch (event.response) {
        case AnomalyAction::Pause: message = "Anomaly detected: auto-pausing agent"; break;
        case AnomalyAction::Block: message = "Anomaly detected: blocking action"; break;
        case AnomalyAction::Alert: message = "Anomaly detected: alert emitted"; break;
    }
    lines.warn(log::target, log_key(message, event), message,
               {{"anomaly_type", to_string(event.anomaly_type)},
                {"response", to_string(event.response)},
                {"zezuz_id", registry::id_debug_string(event.zezuz_id)},
                {"description", event.description}});
    // The response is returned whether or not the limiter let the line through.
    return event.response;
}

}  // namespace vl::gateway::anomaly
