/*
 * Counts places per holder and, when one is given, against a shared Total. Quota::take reserves
 * the holder's place first and the total's second, undoing the first if the second fails. A Place
 * hands both back once, when it is destroyed or assigned over. The per-holder counts live in a
 * sharded map whose entry is erased when its count reaches zero.
 */
#include "gateway/src/limits/quota.h"

#include <utility>

#include "gateway/src/limits/limits.h"

namespace vl::gateway::limits {

std::shared_ptr<Total> Total::create(std::size_t cap, std::string what) {
    return std::shared_ptr<Total>(new Total(cap, std::move(what)));
}

bool Total::add() {
    // Never above the cap, even for a moment: a taker that loses the race for the last place is refused, not
    // counted and taken back.
    std::size_t held = held_.load(std::memory_order_relaxed);
    // Compare-and-swap loop: a failed exchange reloads held, so the cap is checked again against
    // the current count before each retry.
    do {
        if (held >= cap_) return false;
    } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    return true;
}

Totals Totals::create() { return create(kMaxOpenStreams, kMaxHeldApprovals, kMaxKeptEdges); }

Totals Totals::create(std::size_t open_streams, std::size_t held_approvals, std::size_t kept_edges) {
    return Totals{Total::create(open_streams, "open streams in the gateway"),
                  Total::create(held_approvals, "approvals held in the gateway"),
                  Total::create(kept_edges, "edges kept in the gateway")};
}

// holder_ is copied but quota_ is moved, so the moved-from Place has a null quota_ and its
// destructor gives nothing back.
Place::Place(Place&& other) noexcept : quota_(std::move(other.quota_)), holder_(other.holder_) {}

Place& Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // Gives back the place this Place held before taking over the other's, so the overwritten
        // place is not lost from the counts.
        give_back();
        quota_ = std::move(other.quota_);
        holder_ = other.holder_;
    }
    return *this;
}

Place::~Place() { give_back(); }

void Place::give_back() {
    if (!quota_) return;
    quota_->give_back(holder_);
    if (quota_->total_) quota_->total_->give_back();
    quota_.reset();
}

std::shared_ptr<Quota> Quota::create(std::size_t cap, std::string what, std::shared_ptr<Total> total) {
    return std::shared_ptr<Quota>(new Quota(cap, std::move(what), std::move(total)));
}

platform::Result<Place, iam::Status> Quota::take(const core::ZezuzId& holder) {
    if (!add(holder)) return exhausted(what_, cap_);
    if (total_ && !total_->add()) {
        give_back(holder);
        return exhausted(total_->what_, total_->cap_);
    }
    return Place(shared_from_this(), holder);
}

std::size_t Quota::held(const core::ZezuzId& holder) const { return held_.get(holder).value_or(0); }

bool Quota::add(const core::ZezuzId& holder) {
    bool added = false;
    held_.update_or_insert(holder, [&](std::size_t* count) -> std::optional<std::size_t> {
        if (count == nullptr) {
            // A cap of zero refuses every take, and no entry is inserted.
            if (cap_ == 0) return std::nullopt;
            added = true;
            return std::size_t{1};
        }
        if (*count < cap_) {
            ++*count;
            added = true;
        }
        return std::nullopt;
    });
    return added;
}

void Quota::give_back(const core::ZezuzId& holder) {
    (void)held_.erase_if(holder, [](std::size_t& count) { return --count == 0; });
}

}  // namespace vl::gateway::limits
