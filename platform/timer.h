#pragma once
// Sleeping and periodic ticks for coroutines on the runtime.

#include "platform/cancellation.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

namespace vl::platform {

/// Sleeps on the calling coroutine's executor. Throws operation_aborted on per-operation cancellation.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration);

/// Sleeps until `duration` has passed (true) or `token` is cancelled first (false). The token is taken by value:
/// a coroutine must not keep a reference to a caller's temporary.
asio::awaitable<bool> sleep_for(std::chrono::nanoseconds duration, CancellationToken token);

/// The schedule behind Interval, separate from any timer: given the current time, how long until the next tick.
/// The first call returns zero; ticks fall on start + k * period; when calls come late, every tick already passed
/// collapses into one immediate tick and the next keeps the original phase.
class TickSchedule {
public:
    explicit TickSchedule(std::chrono::nanoseconds period);
    std::chrono::nanoseconds wait_from(std::chrono::steady_clock::time_point now);
    std::chrono::nanoseconds period() const { return period_; }

private:
    std::chrono::nanoseconds period_;
    std::optional<std::chrono::steady_clock::time_point> next_;
};

/// Periodic ticks on the calling coroutine's executor. The first tick() completes at once; later ticks come every
/// `period` on a fixed schedule. Ticks missed while the owner was busy are skipped, not delivered in a burst.
/// One coroutine uses an Interval at a time.
class Interval {
public:
    explicit Interval(std::chrono::nanoseconds period);

    asio::awaitable<void> tick();
    /// Like tick(), but returns false as soon as `token` is cancelled.
    asio::awaitable<bool> tick(CancellationToken token);

    std::chrono::nanoseconds period() const { return schedule_.period(); }

private:
    TickSchedule schedule_;
};

}  // namespace vl::platform
