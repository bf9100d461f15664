#pragma once
// Behavioural anomaly detection: a short history per agent (recent action times, repeated tool calls, credential
// findings) and six checks over it, plus the responder that logs what a detected anomaly calls for.
//
// Memory stays bounded whatever callers send: agent ids come from the request, so the detector keeps baselines
// for at most `max_agents` agents (the least recently recorded one is forgotten first), each with at most
// `max_timestamps` action times (the oldest dropped first, besides the window pruning) and at most
// `max_tool_calls` distinct tool calls (the least repeated one forgotten first).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/action.h"
#include "core/identity.h"
#include "platform/adaptive_mutex.h"
#include "platform/keyed_hash.h"
#include "platform/log_limiter.h"

namespace vl::gateway::anomaly {

enum class AnomalyType : std::uint8_t {
    BehaviorSpike = 0,
    UnknownExternalConnection = 1,
    CredentialLeakAttempt = 2,
    ChildProcessExecution = 3,
    DataExfiltrationAttempt = 4,
    LoopRunaway = 5,
};

/// The variant name ("LoopRunaway", ...).
std::string_view to_string(AnomalyType type);

enum class AnomalyAction : std::uint8_t { Pause = 0, Block = 1, Alert = 2 };

/// "pause", "block" or "alert".
std::string_view to_string(AnomalyAction action);

/// The response each kind of anomaly calls for.
AnomalyAction response_for(AnomalyType type);

struct AnomalyEvent {
    std::string description;
    core::ZezuzId zezuz_id{};
    std::chrono::system_clock::time_point detected_at{};
    AnomalyAction response = AnomalyAction::Alert;
    AnomalyType anomaly_type = AnomalyType::BehaviorSpike;
};

/// SHA-256 over the tool name, ":" and the argument text; the first eight bytes little-endian.
std::uint64_t tool_call_hash(std::string_view tool_name, std::string_view args);

/// Memory bounds of the detector (see the file comment).
struct AnomalyLimits {
    std::size_t max_agents = 4096;
    std::size_t max_timestamps = 2048;
    std::size_t max_tool_calls = 256;
};

/// The action times of one agent, oldest first and never decreasing: a ring over one buffer with a moving start.
/// Dropping the oldest time and adding a newest one cost O(1), and the number of times before a given time is one
/// binary search, so nothing done per call grows with the length of the history. The buffer doubles when full
/// (from 16) and keeps its size when the history shrinks: under the detector's cap of 2,048 times that is at most
/// 16 KiB per agent.
class ActionTimes {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /// The i-th oldest time; `i` below size().
    std::uint64_t operator[](std::size_t i) const { return buffer_[(head_ + i) & (buffer_.size() - 1)]; }
    std::uint64_t front() const { return (*this)[0]; }
    std::uint64_t back() const { return (*this)[size_ - 1]; }

    /// Appends `t`, which must not be below back().
    void push_back(std::uint64_t t);
    /// Puts `t` before the oldest time; `t` must not be above front().
    void push_front(std::uint64_t t);
    /// Drops the oldest time; the ring must not be empty.
    void pop_front();
    /// Removes one time equal to `t`, keeping the order of the rest; false when there is none. Linear in size().
    bool erase_one(std::uint64_t t);
    /// Number of times below `t` (the index of the first time at or after it).
    std::size_t count_before(std::uint64_t t) const;

private:
    std::uint64_t& slot(std::size_t i) { return buffer_[(head_ + i) & (buffer_.size() - 1)]; }
    void grow();

    std::vector<std::uint64_t> buffer_;  // capacity a power of two (or empty)
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

/// How often each distinct tool call (by its tool_call_hash) was made. When `max` calls are kept, a new one evicts
/// the least repeated call, the earliest admitted among equals: a runaway loop is the call that keeps its count
/// high. The calls sit in a binary min-heap on (count, admission) with a map from hash to heap position, so
/// counting and evicting cost O(log n) and a full table costs a busy agent no scan per call; about 64 bytes a call.
class ToolCallCounts {
public:
    /// One kept call.
    struct Slot {
        std::uint32_t count = 0;
        std::uint64_t admitted = 0;
        std::uint64_t hash = 0;
    };

    /// The call's count; 0 for a call not kept.
    std::uint32_t count(std::uint64_t hash) const;
    /// Counts one more call of `hash`, first evicting when the table already holds `max` other calls (the
    /// evicted call is copied to `evicted` when given).
    void record(std::uint64_t hash, std::size_t max, std::optional<Slot>* evicted = nullptr);
    /// Takes back one record() of `hash`: one count less, the call forgotten at zero, and the call that record
    /// evicted (`evicted`) kept again when there is room for it and it has not come back meanwhile.
    void unrecord(std::uint64_t hash, const std::optional<Slot>& evicted, std::size_t max);
    void clear();
    std::size_t size() const { return heap_.size(); }
    bool empty() const { return heap_.empty(); }
    /// Every kept count by call hash.
    std::unordered_map<std::uint64_t, std::uint32_t> counts() const;

private:
    static bool evicted_first(const Slot& a, const Slot& b) {
        return a.count != b.count ? a.count < b.count : a.admitted < b.admitted;
    }
    void swap_slots(std::size_t a, std::size_t b);
    void sift_up(std::size_t i);
    void sift_down(std::size_t i);
    void remove_at(std::size_t i);

    std::vector<Slot> heap_;                                     // the call to forget first at the front
    std::unordered_map<std::uint64_t, std::uint32_t> position_;  // hash -> index in heap_
    std::uint64_t admissions_ = 0;
};

/// The recent behaviour of one agent.
///
/// Action times are filed in clock order: a time earlier than the newest one already filed (the wall clock
/// stepped back, or two requests of one agent read the clock in one order and took the shard lock in the other)
/// is filed as that newest time, so the history never runs backwards. The window is therefore measured from the
/// newest filed time, pruning only ever drops times from the front, and the twelve bucket counts are eleven binary
/// searches. For times that arrive in clock order every result equals that of a full pass over the history. After
/// a large step back the agent's new actions are filed at the newest time until the clock catches up: nothing is
/// pruned meanwhile, and they count into the latest bucket (a burst of at most `max_timestamps`, after which the
/// span is 0 and the spike check is silent) rather than being lost.
struct ZezuzBaseline {
    ActionTimes timestamps;  ///< ms since the Unix epoch, in order of filing (see above)
    ToolCallCounts tool_call_counts;
    std::uint64_t window_ms = 0;
    std::uint32_t credential_findings = 0;

    explicit ZezuzBaseline(std::uint64_t window_ms) : window_ms(window_ms) {}

    /// Drops times older than the window before the filing time of `now_ms` (`now_ms`, or the newest filed time
    /// when that is later) and returns that filing time; an emptied history also forgets the tool-call counts and
    /// the credential findings.
    std::uint64_t prune(std::uint64_t now_ms);
    void record_action(std::uint64_t now_ms, std::size_t max_timestamps = SIZE_MAX);
    void record_tool_call(std::uint64_t hash, std::uint64_t now_ms, std::size_t max_timestamps = SIZE_MAX,
                          std::size_t max_tool_calls = SIZE_MAX);
    /// Adds `count` findings, saturating at UINT32_MAX.
    void add_credential_findings(std::uint32_t count);

    /// Mean and population deviation of the counts of twelve buckets laid over the recorded span.
    std::pair<double, double> action_mean_stddev() const;
    /// Number of times in the last of those buckets (all of them when the span is too short to split).
    std::size_t latest_bucket_count() const;

    /// Files `t` (already pruned for), first dropping the oldest time when `max_timestamps` are kept; the time
    /// dropped, if any.
    std::optional<std::uint64_t> append(std::uint64_t t, std::size_t max_timestamps);
};

/// What one AnomalyDetector::observe() changed in the detector, so that a call whose decision is not answered
/// can take it back (AnomalyDetector::rollback). Filled by observe(); a default one changed nothing.
struct ObservedCall {
    core::ZezuzId zezuz{};
    bool recorded = false;                   ///< observe() filed the call
    bool created = false;                    ///< the agent's baseline was made by this call
    std::uint64_t filed = 0;                 ///< the time the call was filed at
    std::uint8_t times = 0;                  ///< how many times it was filed (one more for a tool call)
    std::array<std::uint64_t, 2> dropped{};  ///< the oldest times dropped for room, oldest first
    std::uint8_t dropped_count = 0;
    bool tool_call = false;
    std::uint64_t tool_hash = 0;
    std::optional<ToolCallCounts::Slot> evicted_call;  ///< the call forgotten for room for this one
    std::uint32_t findings = 0;                        ///< credential findings added
    /// The agent forgotten for room for this one, held until the call is settled (no copy is made).
    std::list<std::pair<core::ZezuzId, ZezuzBaseline>> evicted_agent;
};

struct AnomalyConfig {
    std::uint64_t window_secs = 3600;
    double spike_z = 3.0;
    std::uint32_t loop_threshold = 50;
    std::uint32_t credential_threshold = 3;
    AnomalyLimits limits{};
};

class AnomalyDetector {
public:
    explicit AnomalyDetector(AnomalyConfig config = {});
    AnomalyDetector(const AnomalyDetector&) = delete;
    AnomalyDetector& operator=(const AnomalyDetector&) = delete;

    void record_action(const core::ZezuzId& zezuz, std::uint64_t now_ms);
    void record_tool_call(const core::ZezuzId& zezuz, std::string_view tool_name, std::string_view args,
                          std::uint64_t now_ms);
    /// Adds `count` to the agent's credential findings, creating its baseline if needed.
    void add_credential_findings(const core::ZezuzId& zezuz, std::uint32_t count);

    std::optional<AnomalyEvent> check_loop_runaway(const core::ZezuzId& zezuz, std::string_view tool_name,
                                                   std::string_view args) const;
    std::optional<AnomalyEvent> check_behavior_spike(const core::ZezuzId& zezuz) const;
    std::optional<AnomalyEvent> check_credential_leak(const core::ZezuzId& zezuz) const;
    /// Judges the target's host by the network egress rule the policy engine applies (same host parser,
    /// case-insensitive, "*" and "*.suffix" entries). An empty allow-list raises nothing.
    std::optional<AnomalyEvent> check_unknown_connection(const core::ZezuzId& zezuz, std::string_view target,
                                                         std::span<const std::string> allowlist) const;

    /// The first anomaly of: the action's own check (loop, unknown host or exfiltration, child process), a
    /// behaviour spike, a credential leak. Changes nothing.
    std::optional<AnomalyEvent> detect(const core::ZezuzId& zezuz, const core::GovernanceAction& action,
                                       bool sensitive_data, std::span<const std::string> allowlist) const;

    /// What the decision path does per call, under one hold of the agent's lock instead of one per step:
    /// record_action, record_tool_call for a tool call, add_credential_findings(`findings`), then detect with
    /// `sensitive_data` = findings > 0.
    /// With `change`, what it changed is noted there for rollback().
    std::optional<AnomalyEvent> observe(const core::ZezuzId& zezuz, const core::GovernanceAction& action,
                                        std::uint32_t findings, std::span<const std::string> allowlist,
                                        std::uint64_t now_ms, ObservedCall* change = nullptr);

    /// Takes back what one observe() changed, for a call whose decision was not answered: the times it filed
    /// (and the oldest ones it dropped for room, back in front), its tool call's count (and the call evicted for
    /// it), its credential findings, the baseline it created when nothing else was filed in it since, and the
    /// agent it evicted when there is room again. With no other call of the agent in between, the agent's
    /// baseline is as before the call. Times the call pruned as older than the window stay pruned: any later
    /// call prunes them too (and with them the counts of an emptied history). The agent's recency stays
    /// refreshed. Call at most once per change.
    void rollback(ObservedCall& change);

    /// A copy of the agent's baseline, for inspection.
    std::optional<ZezuzBaseline> baseline(const core::ZezuzId& zezuz) const;
    /// Number of agents with a baseline.
    std::size_t size() const;

    const AnomalyConfig& config() const { return config_; }

private:
    /// What the checks read of one baseline.
    struct Reading {
        std::uint32_t tool_calls = 0;  // of the action's tool call
        double mean = 0, stddev = 0;
        std::size_t latest = 0;
        std::uint32_t credential_findings = 0;
    };
    static Reading reading_of(const ZezuzBaseline& b, std::uint64_t tool_hash);
    /// detect's choice, on a reading of the agent's baseline (none: the agent has no baseline).
    std::optional<AnomalyEvent> decide(const core::ZezuzId& zezuz, const core::GovernanceAction& action,
                                       bool sensitive_data, std::span<const std::string> allowlist,
                                       const std::optional<Reading>& reading) const;
    std::optional<AnomalyEvent> loop_event(const core::ZezuzId& zezuz, std::string_view tool_name,
                                           std::uint32_t count) const;
    std::optional<AnomalyEvent> spike_event(const core::ZezuzId& zezuz, const Reading& reading) const;
    std::optional<AnomalyEvent> credential_event(const core::ZezuzId& zezuz, std::uint32_t findings) const;

    struct Shard {
        // Written on every decision of its agents (and read only for inspection): a contended caller spins
        // for the few microseconds the holder needs rather than sleeping and being woken.
        mutable platform::AdaptiveMutex mutex;
        // Most recently recorded first; the map points into the list.
        std::list<std::pair<core::ZezuzId, ZezuzBaseline>> lru;
        std::unordered_map<core::ZezuzId, std::list<std::pair<core::ZezuzId, ZezuzBaseline>>::iterator,
                           platform::KeyedHash>
            index;
    };
    static constexpr std::size_t kShards = 16;

    Shard& shard_of(const core::ZezuzId& zezuz) const;
    /// The agent's baseline, created (evicting the least recent agent of a full shard) and marked most recent.
    /// The shard's write lock must be held. With `change`, a creation is noted there and the evicted agent kept.
    ZezuzBaseline& touch(Shard& shard, const core::ZezuzId& zezuz, ObservedCall* change = nullptr);
    /// Runs `read` on the agent's baseline under a read lock; nullopt when it has none.
    template <class F>
    auto read(const core::ZezuzId& zezuz, F&& reader) const
        -> std::optional<decltype(reader(std::declval<const ZezuzBaseline&>()))>;

    AnomalyConfig config_;
    std::size_t per_shard_agents_;
    std::unique_ptr<Shard[]> shards_;
};

/// The key under which warning lines about `event` are rate-limited (platform/log_limiter.h): the line's `kind`
/// (its message), the anomaly type and the agent, so that each agent keeps the first line of each kind and then
/// at most one a second, however often it calls.
std::string log_key(std::string_view kind, const AnomalyEvent& event);

/// Logs the anomaly (one WARN line, rate-limited by log_key through `lines`) and answers the response it calls
/// for. Without `lines`, the process's limiter.
class AnomalyResponder {
public:
    static AnomalyAction respond(const AnomalyEvent& event);
    static AnomalyAction respond(const AnomalyEvent& event, platform::log::LineLimiter& lines);
};

}  // namespace vl::gateway::anomaly
