/*
 * Checks that the hand-driven clock moves only on advance or set_now, with its monotonic reading
 * ignoring backward steps, and that the shared system clock returns one instance whose readings
 * never run behind real time.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    const auto start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h;
    ManualClock clock(start);
    // Reads go through the base interface so the checks use the virtual calls rather than the
    // concrete class.
    const Clock& c = clock;
    const auto mono = c.monotonic();
    EXPECT_EQ(c.now(), start);
    clock.advance(90s);
    EXPECT_EQ(c.now(), start + 90s);
    EXPECT_EQ(c.monotonic(), mono + 90s);
    clock.advance(-30s);  // the wall clock can be set back; the monotonic one cannot
    EXPECT_EQ(c.now(), start + 60s);
    EXPECT_EQ(c.monotonic(), mono + 90s);
    clock.set_now(start);
    EXPECT_EQ(c.now(), start);
}

TEST(Clock, SystemClockIsSharedAndReal) {
    auto a = system_clock();
    EXPECT_EQ(a, system_clock());
    const auto before = std::chrono::system_clock::now();
    EXPECT_GE(a->now(), before);
    const auto m = a->monotonic();
    EXPECT_GE(a->monotonic(), m);
}

}  // namespace
}  // namespace vl::platform
