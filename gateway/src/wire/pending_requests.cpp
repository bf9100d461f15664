/*
 * Keeps listed calls in kShards mutex-guarded lists, each appended in the order added, so the
 * front of a shard is its oldest entry. A timer on a strand periodically pops each shard's expired
 * front entries and finishes those calls with DEADLINE_EXCEEDED. The ticket's `listed_` flag,
 * cleared under the shard's lock by either release or the sweep, decides which side owns the call.
 * Sweeps run only after start().
 */
#include "gateway/src/wire/pending_requests.h"

#include "gateway/src/wire/call_state.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vl::gateway::wire {

PendingRequests::PendingRequests(asio::io_context& io, std::chrono::milliseconds limit)
    : limit_(limit), strand_(asio::make_strand(io)), timer_(strand_) {}

std::shared_ptr<PendingRequests> PendingRequests::create(asio::io_context& io, std::chrono::milliseconds limit) {
    return std::shared_ptr<PendingRequests>(new PendingRequests(io, limit));
}

void PendingRequests::add(Ticket& ticket, std::shared_ptr<detail::CallState> call) {
    // The shard follows from the ticket's address, so release finds the same shard without any
    // lookup.
    ticket.shard_ = std::hash<const void*>{}(&ticket) / alignof(std::max_align_t) % kShards;
    Shard& shard = shards_[ticket.shard_];
    const auto due = std::chrono::steady_clock::now() + limit_;
    std::lock_guard lock(shard.mutex);
    // The stored list iterator lets release erase in constant time; it stays valid while other
    // nodes are added or removed.
    ticket.node_ = shard.nodes.insert(shard.nodes.end(), Node{std::move(call), due, &ticket});
    ticket.listed_ = true;
}

bool PendingRequests::release(Ticket& ticket) {
    // Declared before the lock, so the call is destroyed after the lock is released.
    std::shared_ptr<detail::CallState> call;  // dropped outside the lock
    Shard& shard = shards_[ticket.shard_];
    std::lock_guard lock(shard.mutex);
    // False when the sweep took the call, or on a second release.
    if (!ticket.listed_) return false;
    ticket.listed_ = false;
    call = std::move(ticket.node_->call);
    shard.nodes.erase(ticket.node_);
    return true;
}

// Shards are locked one after another, so the total is not taken at a single instant.
std::size_t PendingRequests::size() {
    std::size_t n = 0;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        n += shard.nodes.size();
    }
    return n;
}

void PendingRequests::start() {
    // shared_from_this keeps the object alive while a handler is pending; create() is what gives
    // it a shared owner.
    asio::post(strand_, [self = shared_from_this()] { self->arm(); });
}

void PendingRequests::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        self->timer_.cancel();
    });
}

void PendingRequests::arm() {
    if (stopped_) return;
    // Example: a limit of 5000 ms gives 1250, clamped to 1000; a limit of 20 ms gives 5, raised to
    // 10. A call may end up to one interval past its due time.
    const auto interval = std::clamp(limit_ / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1'000));
    timer_.expires_after(interval);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
        if (self->stopped_) return;
        self->sweep();
        self->arm();
    });
}

void PendingRequests::sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<detail::CallState>> late;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        // Only the front is checked: the sweep stops at the first entry not yet due.
        while (!shard.nodes.empty() && shard.nodes.front().due <= now) {
            Node& node = shard.nodes.front();
            // Clearing `listed_` here makes a later release return false, so the reactor does not
            // serve a call that is being ended.
            node.ticket->listed_ = false;
            late.push_back(std::move(node.call));
            shard.nodes.pop_front();
        }
    }
    // Ended outside the locks: finishing a call may run its reactor's reactions on this thread.
    const Status status{code::kDeadlineExceeded,
                        "request not received within " + std::to_string(limit_.count()) + " ms", {}, {}};
    for (const auto& call : late) call->finish(status);
}

}  // namespace vl::gateway::wire
