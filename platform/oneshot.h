#pragma once
// One value, sent at most once, from one producer to one waiting consumer (for example a decision that a
// request is waiting on). The receiver learns "closed without value" when the sender dies unsent.

#include "platform/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vl::platform {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or destroyed unsent
    bool receiver_gone = false;
    detail::Waiter waiter;

    void finish_sender(std::optional<T> v) {
        detail::Waiter w;
        {
            std::lock_guard lock(mutex);
            if (sender_done) return;
            sender_done = true;
            if (v && !receiver_gone) value = std::move(v);
            w = std::move(waiter);
        }
        w.complete();
    }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

/// Sends the one value. Move-only; destroying it unsent closes the receiver without a value.
template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    /// Delivers `v`. False when the receiver is gone or a value was already sent.
    bool send(T v) {
        if (!state_) return false;
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            if (state->receiver_gone || state->sender_done) {
                state->sender_done = true;
                return false;
            }
        }
        state->finish_sender(std::optional<T>(std::move(v)));
        return true;
    }

    /// True when the receiver has been destroyed (nobody will read a value).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (auto state = std::move(state_)) state->finish_sender(std::nullopt);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

/// Receives the one value. Move-only.
template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    /// Waits for the value; nullopt means closed without value (the sender was destroyed unsent, or the value
    /// was already taken). Throws operation_aborted on per-operation cancellation (e.g. racing a timer).
    asio::awaitable<std::optional<T>> wait() {
        if (!state_) co_return std::nullopt;
        auto state = state_;
        auto arm = [state](detail::Waiter w) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->sender_done) {
                    state->waiter = std::move(w);
                    return;
                }
            }
            w.complete();
        };
        auto disarm = [weak = std::weak_ptr(state)] {
            auto s = weak.lock();
            if (!s) return;
            detail::Waiter w;
            {
                std::lock_guard lock(s->mutex);
                w = std::move(s->waiter);
            }
            w.complete(detail::aborted());
        };
        co_await detail::suspend_until(arm, disarm);
        co_return take(*state);
    }

    /// The value if it has arrived (taking it); nullopt otherwise.
    std::optional<T> try_take() {
        if (!state_) return std::nullopt;
        return take(*state_);
    }

    /// True once the sender has sent or been destroyed.
    bool is_ready() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->sender_done;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    static std::optional<T> take(detail::OneshotState<T>& s) {
        std::lock_guard lock(s.mutex);
        std::optional<T> out = std::move(s.value);
        s.value.reset();
        return out;
    }
    void release() {
        auto state = std::move(state_);
        if (!state) return;
        std::optional<T> dropped;
        std::lock_guard lock(state->mutex);
        state->receiver_gone = true;
        dropped = std::move(state->value);
        state->value.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

/// A connected sender/receiver pair.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vl::platform
