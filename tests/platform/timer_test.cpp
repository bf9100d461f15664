/*
 * Tests the timing helpers. sleep_for and Interval run as coroutines on an io_context, while
 * TickSchedule is plain arithmetic on explicit steady_clock instants, so no real time passes.
 */
#include "platform/timer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vl::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Timer, SleepForWaitsAtLeastTheDuration) {
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(io, sleep_for(2ms), asio::use_future);
    io.run();
    done.get();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);  // a lower bound, not a timing target
}

TEST(Timer, TickScheduleKeepsItsPhaseAndSkipsMissedTicks) {
    // Calls at these offsets (ms) from the start, with a 10 ms period, wait this long (ms).
    struct Step {
        int at;
        int wait;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Slots lie at start + k * 10 ms, and the first call returns 0. A call that is late for one or
    // more slots returns 0 once, then waits for the next slot. At 47 ms, the missed 10 to 40 ms
    // slots give one tick, and the next wait is 3 ms to reach 50.
    const Case cases[] = {
        {"on time", {{0, 0}, {0, 10}, {10, 10}, {20, 10}}},
        {"a little late keeps the phase", {{0, 0}, {13, 0}, {13, 7}}},
        {"far behind collapses into one tick", {{0, 0}, {0, 10}, {47, 0}, {47, 3}, {50, 10}}},
        {"exactly on a later slot", {{0, 0}, {30, 0}, {30, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::time_point{} + 1h;
        TickSchedule schedule(10ms);
        for (const auto& s : c.steps) {
            EXPECT_EQ(schedule.wait_from(start + std::chrono::milliseconds(s.at)), std::chrono::milliseconds(s.wait))
                << "at " << s.at;
        }
    }
}

TEST(Timer, IntervalTicksOnItsExecutor) {
    asio::io_context io;
    auto ticks = asio::co_spawn(
        io,
        []() -> asio::awaitable<int> {
            // Four 1 ms ticks are awaited in sequence, and io.run() returns only after the
            // coroutine has finished them all.
            Interval interval(1ms);
            int n = 0;
            for (int i = 0; i < 4; ++i) {
                co_await interval.tick();
                ++n;
            }
            co_return n;
        }(),
        asio::use_future);
    io.run();
    EXPECT_EQ(ticks.get(), 4);
}

TEST(Timer, IntervalTickStopsOnCancellation) {
    asio::io_context io;
    CancellationToken token;
    auto result = asio::co_spawn(
        io,
        [](CancellationToken token) -> asio::awaitable<int> {
            Interval interval(1h);
            int ticks = 0;
            // With a one-hour period, the test would hang unless the first tick completes at once.
            // After cancel, the next tick returns false instead of waiting.
            while (co_await interval.tick(token)) {
                ++ticks;
                token.cancel();  // the hour-long second tick must not be waited for
            }
            co_return ticks;
        }(token),
        asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), 1);
}

}  // namespace
}  // namespace vl::platform
