#pragma once
// Places each agent holds of one kind (its open streams of one method, its waiting approvals, its stored edges),
// counted against one cap per holder and, when the quota has one, against a total shared with other quotas: the
// places of every holder of every quota that shares it (all open streams of the process, of every method).
//
// A place is taken before the thing it stands for is created, so that a refused call has created nothing, and
// given back when the thing ends: a Place given back on destruction lives in the stream source or the coroutine
// frame of the wait, so a stream that the client closes, a wait that ends or a call that is cancelled all give
// their place back, however they end. A thing kept for good (an edge) keeps its place once it is stored, in the
// holder's count and in the total alike.
//
//     auto totals = limits::Totals::create();  // once, shared by every service
//     auto quota = limits::Quota::create(limits::kMaxStreamsPerKind, "open WatchApprovals streams for this agent",
//                                        totals.open_streams);
//     auto place = quota->take(caller.zezuz_id);
//     if (!place) co_return std::move(place).error();  // status 8, naming the bound that was reached
//     source.place = std::move(*place);                 // given back when the stream is dropped
//
// The counts live in a sharded map holding one entry per agent that holds at least one place (an agent that
// gives back its last place leaves the map), so the map is as large as the set of current holders. Counting
// takes one shard lock for the increment or decrement alone, and one atomic step on the total.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "core/identity.h"
#include "gateway/src/iam/call.h"
#include "gateway/src/registry/key.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace vl::gateway::limits {

class Quota;

/// A bound on the places of every holder of the quotas that share it. Places are counted by those quotas;
/// the total only says how many are taken.
class Total {
public:
    /// A total of `cap` places; a refusal says "too many <what> (at most <cap>)".
    static std::shared_ptr<Total> create(std::size_t cap, std::string what);

    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t cap() const { return cap_; }

    Total(const Total&) = delete;
    Total& operator=(const Total&) = delete;

private:
    friend class Quota;
    friend class Place;
    Total(std::size_t cap, std::string what) : cap_(cap), what_(std::move(what)) {}
    bool add();  // false at the cap
    void give_back() { held_.fetch_sub(1, std::memory_order_relaxed); }

    const std::size_t cap_;
    const std::string what_;
    std::atomic<std::size_t> held_{0};
};

/// The process-wide totals of what callers keep, each shared by every quota of its kind. Created once at
/// start-up and handed to every service.
struct Totals {
    std::shared_ptr<Total> open_streams;    ///< every open stream, of every streaming method
    std::shared_ptr<Total> held_approvals;  ///< every approval a call waits for
    std::shared_ptr<Total> kept_edges;      ///< every stored edge

    /// Totals with the bounds of limits.h (kMaxOpenStreams, kMaxHeldApprovals, kMaxKeptEdges).
    static Totals create();
    /// Totals with other caps (tests).
    static Totals create(std::size_t open_streams, std::size_t held_approvals, std::size_t kept_edges);
};

/// One place taken in a Quota (and in its total), given back when destroyed. Move-only; a moved-from Place
/// holds nothing.
class Place {
public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    /// Keeps the place taken for good, for a thing that is kept for good: the Place then holds nothing.
    void keep() { quota_.reset(); }

private:
    friend class Quota;
    Place(std::shared_ptr<Quota> quota, const core::ZezuzId& holder) : quota_(std::move(quota)), holder_(holder) {}
    void give_back();

    std::shared_ptr<Quota> quota_;  // null once given back or moved from
    core::ZezuzId holder_{};
};

class Quota : public std::enable_shared_from_this<Quota> {
public:
    /// A quota of `cap` places per holder, each also taking one of `total`'s when one is given. A refusal at
    /// the holder's cap says "too many <what> (at most <cap>)". Shared: every Place keeps its quota alive.
    static std::shared_ptr<Quota> create(std::size_t cap, std::string what, std::shared_ptr<Total> total = nullptr);

    /// One more place for `holder`, given back when the Place is destroyed. Status 8 (limits::exhausted) when
    /// `holder` already holds `cap` places (naming this quota's bound), else when the total is reached (naming
    /// the total's); nothing is taken then.
    platform::Result<Place, iam::Status> take(const core::ZezuzId& holder);
    /// The same for an agent held by its registry key.
    platform::Result<Place, iam::Status> take(const registry::ZezuzKey& holder) { return take(holder.bytes()); }

    /// The places `holder` holds now.
    std::size_t held(const core::ZezuzId& holder) const;
    std::size_t held(const registry::ZezuzKey& holder) const { return held(holder.bytes()); }

    std::size_t cap() const { return cap_; }
    const std::shared_ptr<Total>& total() const { return total_; }

    Quota(const Quota&) = delete;
    Quota& operator=(const Quota&) = delete;

private:
    friend class Place;
    Quota(std::size_t cap, std::string what, std::shared_ptr<Total> total)
        : cap_(cap), what_(std::move(what)), total_(std::move(total)) {}
    bool add(const core::ZezuzId& holder);  // false at the cap
    void give_back(const core::ZezuzId& holder);  // the holder's count only

    const std::size_t cap_;
    const std::string what_;
    const std::shared_ptr<Total> total_;
    platform::ShardedMap<core::ZezuzId, std::size_t, platform::KeyedHash, std::equal_to<>, platform::ExclusiveLock>
        held_;
};

}  // namespace vl::gateway::limits
