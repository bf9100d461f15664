#pragma once
// Bounded multi-producer, single-consumer channel usable from any thread, including threads that are not
// running an io_context. A waiting receiver or sender holds a stored completion, never a thread.

#include "platform/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vl::platform {

namespace detail {

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    enum class Poll { Item, Empty, Closed };

    /// Queues `v` unless full or closed; gives it back otherwise.
    std::optional<T> try_push(T v) {
        detail::Waiter wake;
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_ || queue_.size() >= capacity_) return std::optional<T>(std::move(v));
            queue_.push_back(std::move(v));
            wake = std::move(recv_waiter_);
        }
        wake.complete();
        return std::nullopt;
    }

    Poll try_pop(std::optional<T>& out) {
        detail::Waiter wake;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return (senders_ == 0 || receiver_closed_) ? Poll::Closed : Poll::Empty;
            out.emplace(std::move(queue_.front()));
            queue_.pop_front();
            wake = take_one_sender_locked();
        }
        wake.complete();
        return Poll::Item;
    }

    /// Stores the receiver's waiter unless an item or the end is already there.
    void arm_receiver(detail::Waiter w) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() && senders_ > 0 && !receiver_closed_) {
                recv_waiter_ = std::move(w);
                return;
            }
        }
        w.complete();
    }
    void disarm_receiver() {
        detail::Waiter w;
        {
            std::lock_guard lock(mutex_);
            w = std::move(recv_waiter_);
        }
        w.complete(detail::aborted());
    }

    /// Stores a sender's waiter unless there is room or the receiver is gone.
    void arm_sender(std::uint64_t id, detail::Waiter w) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= capacity_ && !receiver_closed_) {
                send_waiters_.push_back({id, std::move(w)});
                return;
            }
        }
        w.complete();
    }
    void disarm_sender(std::uint64_t id) {
        detail::Waiter w;
        {
            std::lock_guard lock(mutex_);
            for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it) {
                if (it->id == id) {
                    w = std::move(it->waiter);
                    send_waiters_.erase(it);
                    break;
                }
            }
        }
        w.complete(detail::aborted());
    }

    std::uint64_t next_id() {
        std::lock_guard lock(mutex_);
        return ++last_id_;
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void remove_sender() {
        detail::Waiter wake;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0) wake = std::move(recv_waiter_);
        }
        wake.complete();
    }

    /// Refuses further sends and wakes every waiting sender (their send() yields false).
    void close_receiver() {
        std::deque<SendWaiter> senders;
        detail::Waiter receiver;
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            senders.swap(send_waiters_);
            receiver = std::move(recv_waiter_);
        }
        for (auto& s : senders) s.waiter.complete();
        receiver.complete();
    }
    /// Drops queued items as well (the receiver is gone for good).
    void drop_receiver() {
        close_receiver();
        std::deque<T> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }

    bool receiver_closed() const {
        std::lock_guard lock(mutex_);
        return receiver_closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    struct SendWaiter {
        std::uint64_t id;
        detail::Waiter waiter;
    };

    detail::Waiter take_one_sender_locked() {
        if (send_waiters_.empty()) return {};
        detail::Waiter w = std::move(send_waiters_.front().waiter);
        send_waiters_.pop_front();
        return w;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> queue_;
    std::size_t senders_ = 1;
    bool receiver_closed_ = false;
    detail::Waiter recv_waiter_;
    std::deque<SendWaiter> send_waiters_;
    std::uint64_t last_id_ = 0;
};

}  // namespace detail

template <class T>
class Receiver;

/// The sending side. Copyable; the channel closes for the receiver once every copy is destroyed.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (state_) state_->remove_sender();
    }

    /// Never waits. Returns nullopt when accepted; hands the item back when the channel is full or closed.
    [[nodiscard]] std::optional<T> try_send(T v) {
        if (!state_) return std::optional<T>(std::move(v));
        return state_->try_push(std::move(v));
    }

    /// Waits for room, then queues `v`. Returns false (dropping `v`) when the receiver is gone or closed.
    /// Must be awaited on an Asio executor; throws operation_aborted on per-operation cancellation.
    asio::awaitable<bool> send(T v) {
        if (!state_) co_return false;
        auto state = state_;
        for (;;) {
            auto back = state->try_push(std::move(v));
            if (!back) co_return true;
            if (state->receiver_closed()) co_return false;
            v = std::move(*back);
            const auto id = state->next_id();
            auto arm = [state, id](detail::Waiter w) { state->arm_sender(id, std::move(w)); };
            auto disarm = [weak = std::weak_ptr(state), id] {
                if (auto s = weak.lock()) s->disarm_sender(id);
            };
            co_await detail::suspend_until(arm, disarm);
        }
    }

    /// True when the receiver has closed or been destroyed.
    bool is_closed() const { return !state_ || state_->receiver_closed(); }
    std::size_t capacity() const { return state_ ? state_->capacity() : 0; }

private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

/// The receiving side. Move-only; destroying it closes the channel and drops queued items.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            if (state_) state_->drop_receiver();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (state_) state_->drop_receiver();
    }

    /// The next item; nullopt once every Sender is gone (or close() was called) and the queue is drained.
    /// One recv() at a time. Throws operation_aborted on per-operation cancellation.
    asio::awaitable<std::optional<T>> recv() {
        if (!state_) co_return std::nullopt;
        auto state = state_;
        for (;;) {
            std::optional<T> out;
            switch (state->try_pop(out)) {
                case detail::ChannelState<T>::Poll::Item: co_return out;
                case detail::ChannelState<T>::Poll::Closed: co_return std::nullopt;
                case detail::ChannelState<T>::Poll::Empty: break;
            }
            auto arm = [state](detail::Waiter w) { state->arm_receiver(std::move(w)); };
            auto disarm = [weak = std::weak_ptr(state)] {
                if (auto s = weak.lock()) s->disarm_receiver();
            };
            co_await detail::suspend_until(arm, disarm);
        }
    }

    /// The next item if one is queued; never waits.
    std::optional<T> try_recv() {
        std::optional<T> out;
        if (state_) state_->try_pop(out);
        return out;
    }

    /// try_recv() that also tells why nothing came: `ended` is set when every Sender is gone (or close() was
    /// called) and the queue is drained, where recv() would give nullopt.
    std::optional<T> try_recv(bool& ended) {
        std::optional<T> out;
        ended = !state_ || state_->try_pop(out) == detail::ChannelState<T>::Poll::Closed;
        return out;
    }

    /// Refuses further sends (waiting senders get false); items already queued can still be received.
    void close() {
        if (state_) state_->close_receiver();
    }

    /// Items currently queued.
    std::size_t size() const { return state_ ? state_->size() : 0; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vl::platform
