#pragma once
// Cooperative cancellation shared by every long-running task: a cheap copyable handle to shared state.

#include "platform/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace vl::platform {

namespace detail {
struct CancellationState;
}

/// A cancellation flag that tasks can poll, await, or attach callbacks to. Copies share one state.
/// Child tokens are cancelled with their parent but can also be cancelled on their own.
class CancellationToken {
public:
    /// A fresh, uncancelled token.
    CancellationToken();

    /// Cancels this token and its children; runs the registered callbacks (on the calling thread) and wakes
    /// every cancelled() waiter. Idempotent.
    void cancel() const;
    bool is_cancelled() const;

    /// Completes once the token is cancelled (at once if it already is). Throws operation_aborted on
    /// per-operation cancellation.
    asio::awaitable<void> cancelled() const;

    /// A token cancelled when this one is (immediately if this one already is). The parent keeps no strong
    /// reference to it: a dropped child costs nothing.
    CancellationToken child() const;

    /// Runs `callback` once when the token is cancelled; at once (on this thread) if it already is.
    /// Returns an id for remove_on_cancel(); 0 when the callback already ran.
    std::uint64_t on_cancel(std::function<void()> callback) const;
    /// Unregisters a callback that has not run yet (a no-op otherwise).
    void remove_on_cancel(std::uint64_t id) const;

private:
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace vl::platform
