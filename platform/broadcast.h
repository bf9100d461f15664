#pragma once
// Broadcast with lag: a fixed ring of the last `capacity` values shared by all receivers. Senders never wait;
// a slow receiver loses the oldest values and is told how many it lost. Memory is bounded by the capacity no
// matter how many receivers never read.

#include "platform/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vl::platform {

/// The outcome of one receive.
template <class T>
struct BroadcastRecv {
    enum Status { Value, Lagged, Closed, Empty };
    Status status = Empty;
    T value{};                 // set when status == Value
    std::uint64_t lagged = 0;  // values lost, when status == Lagged

    bool is_value() const { return status == Value; }
};

namespace detail {

template <class T>
class BroadcastState {
public:
    explicit BroadcastState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), ring_(capacity_) {}

    std::size_t send(T v) {
        std::vector<detail::Waiter> wake;
        std::size_t receivers;
        {
            std::lock_guard lock(mutex_);
            ring_[next_seq_ % capacity_] = std::move(v);
            ++next_seq_;
            receivers = receivers_;
            wake.reserve(waiters_.size());
            for (auto& [id, w] : waiters_) wake.push_back(std::move(w));
            waiters_.clear();
        }
        for (auto& w : wake) w.complete();
        return receivers;
    }

    void close() {
        std::vector<detail::Waiter> wake;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto& [id, w] : waiters_) wake.push_back(std::move(w));
            waiters_.clear();
        }
        for (auto& w : wake) w.complete();
    }

    /// Registers a receiver; it sees values sent from now on.
    std::pair<std::uint64_t, std::uint64_t> subscribe() {
        std::lock_guard lock(mutex_);
        ++receivers_;
        return {++last_id_, next_seq_};
    }
    void unsubscribe(std::uint64_t id) {
        detail::Waiter dropped;
        std::lock_guard lock(mutex_);
        --receivers_;
        if (auto it = waiters_.find(id); it != waiters_.end()) {
            dropped = std::move(it->second);
            waiters_.erase(it);
        }
    }

    BroadcastRecv<T> poll(std::uint64_t& next) {
        BroadcastRecv<T> out;
        std::lock_guard lock(mutex_);
        const std::uint64_t oldest = next_seq_ > capacity_ ? next_seq_ - capacity_ : 0;
        if (next < oldest) {
            out.status = BroadcastRecv<T>::Lagged;
            out.lagged = oldest - next;
            next = oldest;
        } else if (next < next_seq_) {
            out.status = BroadcastRecv<T>::Value;
            out.value = ring_[next % capacity_];
            ++next;
        } else {
            out.status = closed_ ? BroadcastRecv<T>::Closed : BroadcastRecv<T>::Empty;
        }
        return out;
    }

    void arm(std::uint64_t id, std::uint64_t next, detail::Waiter w) {
        {
            std::lock_guard lock(mutex_);
            if (next == next_seq_ && !closed_) {
                waiters_[id] = std::move(w);
                return;
            }
        }
        w.complete();
    }
    void disarm(std::uint64_t id) {
        detail::Waiter w;
        {
            std::lock_guard lock(mutex_);
            if (auto it = waiters_.find(id); it != waiters_.end()) {
                w = std::move(it->second);
                waiters_.erase(it);
            }
        }
        w.complete(detail::aborted());
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(mutex_);
        return receivers_;
    }
    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<T> ring_;
    std::uint64_t next_seq_ = 0;  // sequence number of the next value sent
    std::size_t receivers_ = 0;
    bool closed_ = false;
    std::uint64_t last_id_ = 0;
    std::unordered_map<std::uint64_t, detail::Waiter> waiters_;
};

}  // namespace detail

/// One subscriber of a Broadcast. Move-only; one recv() at a time.
template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), id_(other.id_), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            id_ = other.id_;
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    /// The next value, Lagged{n} when n values were overwritten before this receiver read them (the following
    /// recv() returns the oldest value still held), or Closed once the Broadcast is gone and everything is read.
    /// Never returns Empty. Throws operation_aborted on per-operation cancellation.
    asio::awaitable<BroadcastRecv<T>> recv() {
        for (;;) {
            auto r = try_recv();
            if (r.status != BroadcastRecv<T>::Empty) co_return r;
            auto waiting = ready();
            co_await std::move(waiting);
        }
    }

    /// Completes once recv() would not wait (a value, a lag or the end is there), taking nothing. Lets one task
    /// wait on several receivers: race their ready() and then try_recv() each, so the losing wait never
    /// swallows a value. May complete early; try_recv() then answers Empty. Throws operation_aborted on
    /// per-operation cancellation.
    asio::awaitable<void> ready() {
        if (!state_) co_return;
        auto state = state_;
        const auto id = id_;
        const auto next = next_;
        auto arm = [state, id, next](detail::Waiter w) { state->arm(id, next, std::move(w)); };
        auto disarm = [weak = std::weak_ptr(state), id] {
            if (auto s = weak.lock()) s->disarm(id);
        };
        co_await detail::suspend_until(arm, disarm);
    }

    /// Like recv() but never waits: Empty when nothing new has been sent.
    BroadcastRecv<T> try_recv() {
        if (!state_) return BroadcastRecv<T>{BroadcastRecv<T>::Closed};
        return state_->poll(next_);
    }

private:
    template <class U>
    friend class Broadcast;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
        std::tie(id_, next_) = state_->subscribe();
    }
    void release() {
        if (auto s = std::move(state_)) s->unsubscribe(id_);
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t id_ = 0;
    std::uint64_t next_ = 0;
};

/// The sending side, shared by std::shared_ptr. Destroying it closes every receiver once it has read the rest.
template <class T>
class Broadcast {
public:
    static std::shared_ptr<Broadcast> create(std::size_t capacity) {
        return std::shared_ptr<Broadcast>(new Broadcast(capacity));
    }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() { state_->close(); }

    /// Never waits. Returns how many receivers exist (0 is fine: the value is simply kept in the ring).
    std::size_t send(T v) { return state_->send(std::move(v)); }
    /// A new receiver that sees values sent from now on.
    BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(state_); }
    std::size_t receiver_count() const { return state_->receiver_count(); }
    std::size_t capacity() const { return state_->capacity(); }

private:
    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace vl::platform
