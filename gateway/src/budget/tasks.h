#pragma once
// Background tasks of the budget: the periodic save and the window ticker. Both run as
// coroutines on the shared runtime until their cancellation token fires.

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "gateway/src/budget/persistence.h"
#include "gateway/src/budget/tracker.h"
#include "platform/cancellation.h"

namespace vl::gateway::budget {

/// Period of the periodic save.
inline constexpr std::chrono::seconds kFlushPeriod{60};
/// Shortest period of the window ticker.
inline constexpr std::chrono::milliseconds kMinWindowTick{50};

/// The standard-error line printed when a periodic save fails.
std::string persistence_error_line(const PersistenceError& error);

/// Saves the tracker's snapshot to `path` at once and then every `period`, on `pool` (the writes
/// block on disk). A failed save prints persistence_error_line() to standard error, leaves the
/// previous file in place and is retried at the next tick. Ends when `token` is cancelled.
boost::asio::awaitable<void> budget_flush_task(std::filesystem::path path, std::shared_ptr<BudgetTracker> tracker,
                                               boost::asio::thread_pool& pool, platform::CancellationToken token,
                                               std::chrono::nanoseconds period = kFlushPeriod);

/// The ticker period for a window: a quarter of it, but never less than kMinWindowTick.
std::chrono::nanoseconds window_tick_period(std::chrono::nanoseconds window);

/// Calls BudgetTracker::flush_window at once and then every window_tick_period(window) of the
/// tracker's window. Start it only when the tracker has a window. Ends when `token` is cancelled.
boost::asio::awaitable<void> budget_window_task(std::shared_ptr<BudgetTracker> tracker,
                                                platform::CancellationToken token);

}  // namespace vl::gateway::budget
