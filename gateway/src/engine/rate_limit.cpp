/*
 * Keeps the rate-limit token buckets in 64 mutex-guarded shards, picked by a keyed hash of the
 * scope text. Inside a shard, the scopes, and inside each scope its tools, sit in lists ordered by
 * recent use, with hash maps of string views into those lists for lookup. check() moves what it
 * touches to the front and, at a bound, evicts from the back only a completely refilled entry.
 * TokenBucket works out its level from the time since last_refill, so no timer runs.
 */
#include "gateway/src/engine/rate_limit.h"

#include <algorithm>
#include <functional>

#include "platform/keyed_hash.h"
#include "platform/prehashed.h"

namespace vl::gateway::engine::rate_limit {
namespace {

constexpr std::size_t kShards = 64;
constexpr double kSecondsPerHour = 3600.0;

// Scopes (team and organisation ids) and tool names are chosen by callers.
using TextHash = platform::KeyedHash;

// A clock reading at or before `from` yields 0, never a negative span.
double elapsed_seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

double TokenBucket::level_at(std::chrono::steady_clock::time_point now) const {
    double elapsed = elapsed_seconds(last_refill, now);
    double level = tokens;
    const double cap = capacity;
    // E.g. capacity 4, tokens -2, drain 10: catch_up is 2*3600/10 = 720 s; at 360 s the level is
    // -1, and at 1080 s it is 0 + 4*360/3600 = 0.4.
    if (level < 0.0 && drain > cap) {
        // Calls counted beyond a lowered capacity drain at the earlier pace, then the capacity's pace takes over.
        const double catch_up = -level * kSecondsPerHour / drain;
        if (elapsed < catch_up) return level + drain * elapsed / kSecondsPerHour;
        level = 0.0;
        elapsed -= catch_up;
    }
    return std::min(cap, level + cap * elapsed / kSecondsPerHour);
}

void TokenBucket::refill(std::chrono::steady_clock::time_point now) {
    tokens = level_at(now);
    // max keeps last_refill from moving back when a call brings an earlier time.
    last_refill = std::max(last_refill, now);
    // drain returns to the capacity once the excess calls have drained away.
    if (tokens >= 0.0) drain = capacity;
}

bool TokenBucket::try_acquire(std::uint32_t limit, std::chrono::steady_clock::time_point now) {
    refill(now);
    if (limit != capacity) {
        // The calls counted stay counted under the limit in force.
        tokens += static_cast<double>(limit) - static_cast<double>(capacity);
        capacity = limit;
        // A limit lowered again while tokens are negative keeps the earlier, higher pace: 10 to 4
        // to 2 keeps drain 10. Raised from 4 to 6 with tokens -2, the tokens become 0 and drain
        // becomes 6.
        drain = tokens < 0.0 ? std::max(drain, static_cast<double>(limit)) : static_cast<double>(limit);
    }
    if (tokens >= 1.0) {
        tokens -= 1.0;
        return true;
    }
    return false;
}

void TokenBucket::refund(std::chrono::steady_clock::time_point now) {
    refill(now);
    tokens = std::min(static_cast<double>(capacity), tokens + 1.0);
    if (tokens >= 0.0) drain = capacity;
}

bool TokenBucket::idle_at(std::chrono::steady_clock::time_point now) const { return level_at(now) >= capacity; }

namespace {

// One optional tenant id of a scope text, delimited by its length so that no two tenants' texts coincide.
void append_part(std::string& out, const std::string* part) {
    // E.g. team_scope(nullopt, "ab") gives "team:/-/2=ab", and with org "x" it gives
    // "team:/1=x/2=ab"; a missing id "/-" never equals a present "-", which is written "/1=-".
    if (part == nullptr) {
        out.append("/-");
        return;
    }
    out.push_back('/');
    out.append(std::to_string(part->size()));
    out.push_back('=');
    out.append(*part);
}

}  // namespace

std::string team_scope(const std::optional<std::string>& org_id, const std::string& team_id) {
    std::string scope = "team:";
    append_part(scope, org_id ? &*org_id : nullptr);
    append_part(scope, &team_id);
    return scope;
}

std::string zezuz_scope(const std::optional<std::string>& org_id, const std::optional<std::string>& team_id,
                        const core::ZezuzId& zezuz) {
    std::string scope = "zezuz:" + core::to_hex32(zezuz);
    append_part(scope, org_id ? &*org_id : nullptr);
    append_part(scope, team_id ? &*team_id : nullptr);
    return scope;
}

std::string bucket_key(std::string_view scope, std::string_view tool) {
    std::string key;
    key.reserve(scope.size() + 1 + tool.size());
    key.append(scope);
    key.push_back('\x01');
    key.append(tool);
    return key;
}

namespace {

struct ToolEntry {
    std::string tool;
    TokenBucket bucket;
};

// The index keys view the tool texts inside lru's nodes, and list splice or erase leaves other
// nodes in place, so views and iterators stay valid; scope_pos marks this scope in scope_lru.
struct ScopeEntry {
    std::list<ToolEntry> lru;  // most recently used first
    std::unordered_map<std::string_view, std::list<ToolEntry>::iterator, TextHash, std::equal_to<>> index;
    std::list<std::string>::iterator scope_pos;

    // True when every bucket is full, so evicting the scope drops no counted call; an empty scope
    // counts as idle.
    bool all_idle(std::chrono::steady_clock::time_point now) const {
        return std::all_of(lru.begin(), lru.end(), [&](const ToolEntry& e) { return e.bucket.idle_at(now); });
    }
};

}  // namespace

// Each shard starts on a 64-byte boundary; the mutex is mutable so bucket_count() can lock it from
// a const method.
struct alignas(64) RateBuckets::Shard {
    mutable std::mutex mutex;
    std::list<std::string> scope_lru;  // most recently used first; owns the scope texts
    // A lookup reuses the hash that picked the shard.
    std::unordered_map<std::string_view, ScopeEntry, platform::PrehashedHash<std::string_view, TextHash>,
                       platform::PrehashedEq<std::string_view, std::equal_to<>>>
        scopes;
};

// Bounds below 1 become 1, so at a full map the eviction branch always has a least-recent entry to
// look at.
RateBuckets::RateBuckets(std::shared_ptr<const platform::Clock> clock, std::size_t max_tools_per_scope,
                         std::size_t max_scopes_per_shard)
    : clock_(std::move(clock)),
      max_tools_per_scope_(std::max<std::size_t>(1, max_tools_per_scope)),
      max_scopes_per_shard_(std::max<std::size_t>(1, max_scopes_per_shard)),
      shards_(std::make_unique<Shard[]>(kShards)) {}

RateBuckets::~RateBuckets() = default;

RateBuckets::Shard& RateBuckets::shard_for(std::size_t scope_hash) const { return shards_[scope_hash % kShards]; }

bool RateBuckets::check(std::string_view scope, std::string_view tool, std::uint32_t limit) {
    const auto now = clock_->monotonic();
    const platform::Prehashed<std::string_view> scope_key{&scope, TextHash{}(scope)};
    Shard& shard = shard_for(scope_key.hash);
    std::lock_guard lock(shard.mutex);

    auto scope_it = shard.scopes.find(scope_key);
    if (scope_it == shard.scopes.end()) {
        // A full shard looks only at its least-recent scope: if any of that scope's buckets still
        // counts a call, the new scope is refused and nothing is created.
        if (shard.scopes.size() >= max_scopes_per_shard_) {
            auto victim = shard.scopes.find(std::string_view(shard.scope_lru.back()));
            if (!victim->second.all_idle(now)) return false;
            shard.scopes.erase(victim);
            shard.scope_lru.pop_back();
        }
        // The shard's list takes a copy of the scope text, and the map key views that copy, not
        // the caller's text.
        shard.scope_lru.emplace_front(scope);
        scope_it = shard.scopes.emplace(std::string_view(shard.scope_lru.front()), ScopeEntry{}).first;
        scope_it->second.scope_pos = shard.scope_lru.begin();
    } else if (scope_it->second.scope_pos != shard.scope_lru.begin()) {
        shard.scope_lru.splice(shard.scope_lru.begin(), shard.scope_lru, scope_it->second.scope_pos);
    }
    ScopeEntry& entry = scope_it->second;

    auto tool_it = entry.index.find(tool);
    if (tool_it == entry.index.end()) {
        // The same rule applies per scope: only a full least-recent tool bucket makes room.
        if (entry.index.size() >= max_tools_per_scope_) {
            auto& victim = entry.lru.back();
            if (!victim.bucket.idle_at(now)) return false;
            entry.index.erase(std::string_view(victim.tool));
            entry.lru.pop_back();
        }
        // A new bucket starts full at `limit`, so a first call with limit 3 leaves 2 tokens.
        entry.lru.push_front(ToolEntry{std::string(tool), TokenBucket::fresh(limit, now)});
        tool_it = entry.index.emplace(std::string_view(entry.lru.front().tool), entry.lru.begin()).first;
    } else if (tool_it->second != entry.lru.begin()) {
        entry.lru.splice(entry.lru.begin(), entry.lru, tool_it->second);
    }
    // A refusal for want of room and a refusal for want of tokens both return false.
    return tool_it->second->bucket.try_acquire(limit, now);
}

void RateBuckets::refund(std::string_view scope, std::string_view tool) {
    const auto now = clock_->monotonic();
    const platform::Prehashed<std::string_view> scope_key{&scope, TextHash{}(scope)};
    Shard& shard = shard_for(scope_key.hash);
    std::lock_guard lock(shard.mutex);
    const auto scope_it = shard.scopes.find(scope_key);
    if (scope_it == shard.scopes.end()) return;
    const auto tool_it = scope_it->second.index.find(tool);
    if (tool_it == scope_it->second.index.end()) return;
    tool_it->second->bucket.refund(now);
}

std::size_t RateBuckets::bucket_count() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
        // Shards are locked one at a time, so under concurrent check() calls the sum is not a
        // snapshot of one moment.
        std::lock_guard lock(shards_[i].mutex);
        for (const auto& [_, entry] : shards_[i].scopes) total += entry.lru.size();
    }
    return total;
}

}  // namespace vl::gateway::engine::rate_limit
