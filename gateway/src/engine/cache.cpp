/*
 * Computes the keys of the decision cache and wraps a TTL cache of merged decisions that counts
 * hits and misses. action_hash feeds a kind tag and the action's fields into a keyed hasher.
 * CacheKeyHash folds that hash together with the agent id, the generation and an optional tenant
 * hash into the size_t the TtlCache buckets by. DecisionCache::get counts every lookup twice: once
 * in a per-thread stripe of atomic counters and once in a process metric. hits() and misses() sum
 * the stripes.
 */
#include "gateway/src/engine/cache.h"

#include <cstring>

#include "platform/keyed_hash.h"

namespace vl::gateway::engine::cache {
namespace {

using platform::KeyedHasher;

// The presence flag goes in first, so an absent value (writes only 0) and a present empty string
// (writes 1, then the empty text) feed the hasher different input.
void optional_text(KeyedHasher& h, const std::optional<std::string>& value) {
    h.u64(value ? 1 : 0);
    if (value) h.text(*value);
}

// Visitor for std::visit over GovernanceAction. Each overload writes its own kind tag first, so a
// ToolCall and a ToolResult with the same tool name and the same JSON still hash differently.
struct ActionHasher {
    KeyedHasher& h;
    void operator()(const core::ToolCall& a) const {
        h.text("tool");
        h.text(a.tool_name);
        h.text(a.args_json);
    }
    void operator()(const core::ToolResult& a) const {
        h.text("tool_result");
        h.text(a.tool_name);
        h.text(a.result_json);
    }
    void operator()(const core::FileOp& a) const {
        h.text("file");
        h.text(a.path);
        h.text(core::to_string(a.op));
    }
    void operator()(const core::NetworkCall& a) const {
        h.text("net");
        h.text(a.url);
        h.text(a.method);
    }
    void operator()(const core::ProcessExec& a) const {
        h.text("exec");
        h.text(a.command);
    }
    // For a message, the key covers only its source team, target team and target channel ids, each
    // with its presence flag.
    void operator()(const core::Message& a) const {
        h.text("msg");
        optional_text(h, a.source_team_id);
        optional_text(h, a.target_team_id);
        optional_text(h, a.target_channel_id);
    }
};

}  // namespace

// Each call starts a fresh hasher, so the hash of one action does not depend on earlier calls.
std::uint64_t action_hash(const core::GovernanceAction& action) {
    KeyedHasher h;
    std::visit(ActionHasher{h}, action);
    return h.finish();
}

std::size_t CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    // action_hash is already a keyed hash; fold the agent and generation in cheaply. The tenant texts are
    // hashed only when present (the generation, agent and action tell most keys apart already).
    std::uint64_t tenant = 0;
    // When all three tenant fields are absent, tenant stays 0 and no second hasher is run.
    if (key.org_id || key.team_id || key.governance_level) {
        KeyedHasher t;
        optional_text(t, key.org_id);
        optional_text(t, key.team_id);
        // The level enters as 1 plus its value, so an absent level (0) differs from a level whose
        // value is 0 (which enters as 1).
        t.u64(key.governance_level ? 1 + static_cast<std::uint64_t>(*key.governance_level) : 0);
        tenant = t.finish();
    }
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // Reads the first 16 bytes of the agent id as two 64-bit words; memcpy avoids any alignment or
    // aliasing requirement on the byte array.
    std::memcpy(&a, key.zezuz_id.bytes.data(), 8);
    std::memcpy(&b, key.zezuz_id.bytes.data() + 8, 8);
    // Each part is multiplied by its own constant before the XOR, so equal values in two fields
    // (for example a == b) do not cancel each other out.
    std::uint64_t h = key.action_hash ^ (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^
                      (key.generation * 0x165667B19E3779F9ull) ^ tenant;
    // The final shifts and multiply spread the high bits into the low ones, so all inputs reach
    // whichever bits pick the bucket.
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

DecisionCache::DecisionCache(std::size_t max_entries, std::shared_ptr<const platform::Clock> clock)
    : entries_(max_entries, kDecisionTtl, std::move(clock)),
      stripes_(std::make_unique<Stripe[]>(kStripes)),
      hits_metric_(platform::metrics::counter(kHitsMetric)),
      misses_metric_(platform::metrics::counter(kMissesMetric)) {}

// Every lookup counts exactly once, as a hit or as a miss, in both the stripe and the metric; a
// found entry is returned as a copy.
std::optional<decision::PolicyDecision> DecisionCache::get(const CacheKey& key) const {
    auto found = entries_.get(key);
    if (found) {
        stripe().hits.fetch_add(1, std::memory_order_relaxed);
        hits_metric_.increment();
    } else {
        stripe().misses.fetch_add(1, std::memory_order_relaxed);
        misses_metric_.increment();
    }
    return found;
}

// A thread takes its stripe index on its first call, round-robin; the 17th thread to call shares
// stripe 0 with the first. The index is thread_local, so a thread uses the same index in every
// DecisionCache.
DecisionCache::Stripe& DecisionCache::stripe() const {
    static std::atomic<std::size_t> next_thread{0};
    thread_local const std::size_t index = next_thread.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripes_[index];
}

// These are relaxed sums, so a total read while other threads are counting may miss increments
// still in flight; each counter only rises.
std::uint64_t DecisionCache::hits() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kStripes; ++i) total += stripes_[i].hits.load(std::memory_order_relaxed);
    return total;
}

std::uint64_t DecisionCache::misses() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kStripes; ++i) total += stripes_[i].misses.load(std::memory_order_relaxed);
    return total;
}

void DecisionCache::insert(const CacheKey& key, decision::PolicyDecision decision) {
    entries_.insert(key, std::move(decision));
}

}  // namespace vl::gateway::engine::cache
