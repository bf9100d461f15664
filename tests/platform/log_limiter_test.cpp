// Rate-limited lines: the first line of a key as it is, then one line per interval carrying the count of the lines
// held back, keys independent of each other, and a bounded table of keys.

#include "platform/log_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vl::platform::log {
namespace {

using namespace std::chrono_literals;

struct Limited {
    explicit Limited(std::size_t max_keys = 16) : limiter({max_keys, 1s}, clock) {}
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    LineLimiter limiter;
};

TEST(LineLimiter, FirstLineKeptThenOneLineAnIntervalWithTheCountHeldBack) {
    Limited l;
    CaptureForTest capture(Level::warn);
    for (int n = 1; n <= 5; ++n) l.limiter.warn("agent-a", "audit channel full — entry dropped", {{"dropped", n}});
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"audit channel full — entry dropped dropped=1"});
    EXPECT_EQ(l.limiter.held_back("agent-a"), 4u);

    l.clock->advance(999ms);  // still within the interval of the first line
    l.limiter.warn("agent-a", "audit channel full — entry dropped", {{"dropped", 6}});
    EXPECT_EQ(capture.lines().size(), 1u);

    l.clock->advance(1ms);
    l.limiter.warn("agent-a", "audit channel full — entry dropped", {{"dropped", 7}});
    EXPECT_EQ(capture.lines().back(), "audit channel full — entry dropped dropped=7 suppressed=5");
    EXPECT_EQ(l.limiter.held_back("agent-a"), 0u);

    // A line that comes after a quiet interval stands for itself only: no count.
    l.clock->advance(5s);
    l.limiter.warn("agent-a", "audit channel full — entry dropped", {{"dropped", 8}});
    EXPECT_EQ(capture.lines().back(), "audit channel full — entry dropped dropped=8");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) EXPECT_EQ(e.level, Level::warn);
}

TEST(LineLimiter, KeysAreIndependent) {
    Limited l;
    CaptureForTest capture(Level::warn);
    for (int n = 0; n < 100; ++n) l.limiter.warn("LoopRunaway/agent-a", "Anomaly detected: blocking action");
    // Another agent, and another kind of line of the same agent, each keep their first line.
    l.limiter.warn("LoopRunaway/agent-b", "Anomaly detected: blocking action", {{"zezuz_id", "b"}});
    l.limiter.warn("BehaviorSpike/agent-a", "Anomaly detected: alert emitted", {{"zezuz_id", "a"}});
    l.limiter.warn("LoopRunaway/agent-b", "Anomaly detected: blocking action", {{"zezuz_id", "b"}});
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Anomaly detected: blocking action",
                                                         "Anomaly detected: blocking action zezuz_id=b",
                                                         "Anomaly detected: alert emitted zezuz_id=a"}));
    EXPECT_EQ(l.limiter.held_back("LoopRunaway/agent-a"), 99u);
    EXPECT_EQ(l.limiter.held_back("LoopRunaway/agent-b"), 1u);
    EXPECT_EQ(l.limiter.held_back("BehaviorSpike/agent-a"), 0u);

    l.clock->advance(1s);
    l.limiter.warn("LoopRunaway/agent-b", "Anomaly detected: blocking action", {{"zezuz_id", "b"}});
    l.limiter.warn("LoopRunaway/agent-a", "Anomaly detected: blocking action");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "Anomaly detected: blocking action zezuz_id=b suppressed=1");
    EXPECT_EQ(lines[4], "Anomaly detected: blocking action suppressed=99");
}

TEST(LineLimiter, FilteredLevelCountsNothing) {
    Limited l;
    const Level before = level();
    set_level(Level::info);
    l.limiter.write(default_target, Level::debug, "k", "detail", {});
    l.limiter.write(default_target, Level::debug, "k", "detail", {});
    set_level(before);
    EXPECT_EQ(l.limiter.keys(), 0u);
}

TEST(LineLimiter, TheTableOfKeysIsBounded) {
    Limited l(2);
    CaptureForTest capture(Level::warn);
    l.limiter.warn("a", "line a");
    l.limiter.warn("b", "line b");
    // The table is full of keys that wrote within the interval: newcomers share one overflow slot.
    for (int n = 0; n < 50; ++n) l.limiter.warn("fresh-" + std::to_string(n), "line fresh");
    EXPECT_EQ(l.limiter.keys(), 2u);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"line a", "line b", "line fresh"}));

    // A whole interval later the quiet keys are forgotten and a new key gets a slot of its own.
    l.clock->advance(1s);
    l.limiter.warn("c", "line c");
    l.limiter.warn("c", "line c");
    EXPECT_EQ(l.limiter.keys(), 1u);
    EXPECT_EQ(l.limiter.held_back("c"), 1u);
    EXPECT_EQ(capture.lines().back(), "line c");

    // Many fresh keys in a row over several intervals: never more than max_keys tracked, and never more than
    // max_keys + 1 lines an interval.
    for (int interval = 0; interval < 3; ++interval) {
        capture.clear();
        l.clock->advance(1s);
        for (int n = 0; n < 1000; ++n) l.limiter.warn("k-" + std::to_string(interval) + "-" + std::to_string(n), "x");
        EXPECT_LE(l.limiter.keys(), 2u);
        EXPECT_LE(capture.lines().size(), 3u);
    }
}

TEST(LineLimiter, ConcurrentCallersAccountForEveryLine) {
    Limited l;
    CaptureForTest capture(Level::warn);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kPerThread; ++n) {
                if (n % 500 == 0 && t == 0) l.clock->advance(1s);
                l.limiter.warn("shared", "flood");
            }
        });
    }
    for (auto& th : threads) th.join();
    // Every call is either a written line or counted in a written line's `suppressed`, or still held back.
    std::uint64_t accounted = l.limiter.held_back("shared");
    for (const auto& line : capture.lines()) {
        accounted += 1;
        if (const auto at = line.find("suppressed="); at != std::string::npos) {
            accounted += std::stoull(line.substr(at + 11));
        }
    }
    EXPECT_EQ(accounted, static_cast<std::uint64_t>(kThreads * kPerThread));
    EXPECT_LE(capture.lines().size(), 5u);
}

}  // namespace
}  // namespace vl::platform::log
