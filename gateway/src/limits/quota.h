#pragma once
// Places each agent holds of one kind (its open streams of one method, its waiting approvals, its stored edges),
// counted against one cap.
//
// A place is taken before the thing it stands for is created, so that a refused call has created nothing, and
// given back when the thing ends: a Place given back on destruction lives in the stream source or the coroutine
// frame of the wait, so a stream that the client closes, a wait that ends or a call that is cancelled all give
// their place back, however they end. A thing kept for good (an edge) keeps its place once it is stored.
//
//     auto place = quota->take(caller.zezuz_id);
//     if (!place) co_return limits::exhausted("open WatchApprovals streams for this agent", quota->cap());
//     source.place = std::move(*place);  // given back when the stream is dropped
//
// The counts live in a sharded map holding one entry per agent that holds at least one place (an agent that
// gives back its last place leaves the map), so the map is as large as the set of current holders. Counting
// takes one shard lock for the increment or decrement alone.

#include <cstddef>
#include <memory>
#include <optional>

#include "core/identity.h"
#include "platform/sharded_map.h"

namespace vl::gateway::limits {

class Quota;

/// One place taken in a Quota, given back when destroyed. Move-only; a moved-from Place holds nothing.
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
    /// A quota of `cap` places per holder. Shared: every Place keeps its quota alive.
    static std::shared_ptr<Quota> create(std::size_t cap);

    /// One more place for `holder`, given back when the Place is destroyed; nullopt when `holder` already
    /// holds `cap` places (nothing is taken then).
    std::optional<Place> take(const core::ZezuzId& holder);

    /// The places `holder` holds now.
    std::size_t held(const core::ZezuzId& holder) const;

    std::size_t cap() const { return cap_; }

    Quota(const Quota&) = delete;
    Quota& operator=(const Quota&) = delete;

private:
    friend class Place;
    explicit Quota(std::size_t cap) : cap_(cap) {}
    bool add(const core::ZezuzId& holder);  // false at the cap
    void give_back(const core::ZezuzId& holder);

    const std::size_t cap_;
    platform::ShardedMap<core::ZezuzId, std::size_t, platform::KeyedHash, std::equal_to<>, platform::ExclusiveLock>
        held_;
};

}  // namespace vl::gateway::limits
