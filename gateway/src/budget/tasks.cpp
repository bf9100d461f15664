/*
 * Runs the budget's two background loops as coroutines. One hands save_tracker to a thread pool at
 * each tick and prints a failed save's error to standard error. The other calls the tracker's
 * flush_window at a period derived from its window. Each loop runs until interval.tick returns
 * false.
 */
#include "gateway/src/budget/tasks.h"

#include <cstdio>
#include <string>

#include "gateway/src/budget/persistence.h"
#include "platform/runtime.h"
#include "platform/timer.h"

namespace vl::gateway::budget {

std::string persistence_error_line(const PersistenceError& error) {
    return "vl-gateway budget: persistence error: " + error.to_string();
}

boost::asio::awaitable<void> budget_flush_task(std::filesystem::path path, std::shared_ptr<BudgetTracker> tracker,
                                               boost::asio::thread_pool& pool, platform::CancellationToken token,
                                               std::chrono::nanoseconds period) {
    platform::Interval interval(period);
    while (co_await interval.tick(token)) {
        // The lambda captures the coroutine's own parameters by reference. They live in the
        // coroutine frame, which stays alive while the offloaded save is awaited.
        auto save = [&path, &tracker] { return save_tracker(path, *tracker); };
        // The loop awaits the save before the next tick, so this task never runs two saves at
        // once.
        const std::optional<PersistenceError> error = co_await platform::offload(pool, save);
        if (error) {
            const std::string line = persistence_error_line(*error) + "\n";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
    }
}

// For example, a one-second window ticks every 250 ms. A 100 ms window would give 25 ms, so it
// ticks every 50 ms instead.
std::chrono::nanoseconds window_tick_period(std::chrono::nanoseconds window) {
    const auto quarter = window / 4;
    return quarter < kMinWindowTick ? std::chrono::nanoseconds(kMinWindowTick) : quarter;
}

boost::asio::awaitable<void> budget_window_task(std::shared_ptr<BudgetTracker> tracker,
                                                platform::CancellationToken token) {
    // A tracker without a window gives zero here, so the ticker falls back to the 50 ms floor.
    const auto window = tracker->window().value_or(std::chrono::nanoseconds::zero());
    platform::Interval interval(window_tick_period(window));
    while (co_await interval.tick(token)) tracker->flush_window();
}

}  // namespace vl::gateway::budget
