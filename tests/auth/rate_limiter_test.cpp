// Token buckets per caller, driven by a manual clock.

#include "auth/rate_limiter.h"

#include <gtest/gtest.h>

#include "tests/auth/test_support.h"

namespace vl::auth {
namespace {

using namespace std::chrono_literals;

struct Step {
    std::chrono::milliseconds advance;  // clock movement before the check
    std::string key;
    RateDecision expected;
};

struct WindowCase {
    const char* name;
    std::uint32_t rpm;
    std::uint64_t window_secs;
    std::vector<Step> steps;
};

class RateWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(RateWindowTest, FollowsTheBucket) {
    const auto& c = GetParam();
    auto clock = std::make_shared<platform::ManualClock>();
    RateLimiter limiter(c.rpm, c.window_secs, clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        clock->advance(c.steps[i].advance);
        EXPECT_EQ(limiter.check(c.steps[i].key), c.steps[i].expected) << "step " << i;
    }
}

const auto kAllow = RateDecision::allow();
RateDecision refuse(std::uint64_t secs) { return RateDecision::refuse(secs); }

INSTANTIATE_TEST_SUITE_P(
    Windows, RateWindowTest,
    ::testing::Values(
        // Two per minute: the third waits 30 s for one token at 1/30 per second.
        WindowCase{"two_per_minute", 2, 60, {{0ms, "k", kAllow}, {0ms, "k", kAllow}, {0ms, "k", refuse(30)}}},
        // A refusal consumes nothing; after 29 s the wait is down to 1 s; at 30 s a token is back.
        WindowCase{"refill_over_time",
                   2,
                   60,
                   {{0ms, "k", kAllow},
                    {0ms, "k", kAllow},
                    {0ms, "k", refuse(30)},
                    {15s, "k", refuse(15)},
                    {14s, "k", refuse(1)},
                    {1s, "k", kAllow},
                    {0ms, "k", refuse(30)}}},
        // Fractions of a second round the wait up, never below 1.
        WindowCase{"wait_rounds_up",
                   1,
                   7,
                   {{0ms, "k", kAllow},
                    {0ms, "k", refuse(7)},
                    {6500ms, "k", refuse(1)},
                    {499ms, "k", refuse(1)},
                    {2ms, "k", kAllow}}},
        // After a long idle period the bucket holds at most rpm tokens.
        WindowCase{
            "idle_caps_at_capacity",
            2,
            60,
            {{0ms, "k", kAllow}, {0ms, "k", kAllow}, {24h, "k", kAllow}, {0ms, "k", kAllow}, {0ms, "k", refuse(30)}}},
        // Keys never share tokens.
        WindowCase{"keys_are_separate",
                   1,
                   60,
                   {{0ms, "a", kAllow}, {0ms, "a", refuse(60)}, {0ms, "b", kAllow}, {0ms, "b", refuse(60)}}},
        // A one-second window refills a whole bucket each second.
        WindowCase{
            "one_second_window",
            3,
            1,
            {{0ms, "k", kAllow}, {0ms, "k", kAllow}, {0ms, "k", kAllow}, {0ms, "k", refuse(1)}, {1s, "k", kAllow}}},
        // No capacity: nothing passes; come back after one window.
        WindowCase{"zero_rpm", 0, 60, {{0ms, "k", refuse(60)}, {1h, "k", refuse(60)}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimiterTest, DefaultsAllowABurstOfAThousandThenRoughlySixteenPerSecond) {
    auto clock = std::make_shared<platform::ManualClock>();
    RateLimiter limiter(1000, 60, clock);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.check("burst").allowed) << i;
    EXPECT_EQ(limiter.check("burst"), RateDecision::refuse(1));
    clock->advance(1s);
    int allowed = 0;
    while (limiter.check("burst").allowed) ++allowed;
    EXPECT_EQ(allowed, 16);
}

// Client keys are bounded: at most max_keys buckets (one per shard here), evicting only buckets that have fully
// refilled, so flooding the limiter with fresh keys never gives a throttled caller its tokens back.
TEST(RateLimiterTest, FloodOfKeysStaysBoundedAndNeverRefillsAThrottledCaller) {
    auto clock = std::make_shared<platform::ManualClock>();
    RateLimiter limiter(2, 60, clock, 16);
    ASSERT_EQ(limiter.check("throttled"), kAllow);
    ASSERT_EQ(limiter.check("throttled"), kAllow);
    ASSERT_EQ(limiter.check("throttled"), refuse(30));

    // Every shard fills with buckets that are still refilling: newcomers are refused until the oldest bucket of
    // their shard has refilled (one token used of two: 30 s), and nothing is evicted.
    std::size_t allowed = 0;
    for (int i = 0; i < 500; ++i) {
        const auto d = limiter.check("flood-" + std::to_string(i));
        if (d.allowed) {
            ++allowed;
        } else {
            EXPECT_TRUE(d == refuse(30) || d == refuse(60)) << i << " waits " << d.retry_after_secs;
        }
        ASSERT_LE(limiter.key_count(), 16u);
    }
    EXPECT_LE(allowed, 15u);
    EXPECT_EQ(limiter.check("throttled"), refuse(30));

    // Half a window later the throttled caller has one token, exactly as if nobody else had come.
    clock->advance(30s);
    EXPECT_EQ(limiter.check("throttled"), kAllow);
    EXPECT_EQ(limiter.check("throttled"), refuse(30));

    // Once the other buckets have refilled they are the same as fresh ones and give way to new keys; the
    // throttled caller's bucket, still refilling, is kept wherever it sits in its shard's order.
    clock->advance(60s);
    ASSERT_EQ(limiter.check("throttled"), kAllow);
    ASSERT_EQ(limiter.check("throttled"), kAllow);
    ASSERT_EQ(limiter.check("throttled"), refuse(30));
    std::size_t accepted = 0;
    for (int i = 0; i < 500; ++i) {
        const auto d = limiter.check("second-" + std::to_string(i));
        ASSERT_LE(limiter.key_count(), 16u);
        if (d.allowed) ++accepted;
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(accepted, 15u);
    EXPECT_EQ(limiter.check("throttled"), refuse(30));
}

TEST(RateLimiterTest, AFullShardAcceptsANewKeyOnceItsOldestBucketHasRefilled) {
    auto clock = std::make_shared<platform::ManualClock>();
    RateLimiter limiter(1, 60, clock, 1);  // one bucket per shard
    ASSERT_EQ(limiter.check("first"), kAllow);
    // New keys fill the other shards until one lands on a full shard; it waits for that shard's bucket to refill.
    std::string neighbour;
    RateDecision refused;
    for (int i = 0; neighbour.empty() && i < 1000; ++i) {
        const std::string key = "n-" + std::to_string(i);
        refused = limiter.check(key);
        if (!refused.allowed) neighbour = key;
    }
    ASSERT_FALSE(neighbour.empty());
    EXPECT_EQ(refused, refuse(60));
    clock->advance(59s);
    EXPECT_EQ(limiter.check(neighbour), refuse(1));
    clock->advance(1s);
    EXPECT_EQ(limiter.check(neighbour), kAllow);
    EXPECT_EQ(limiter.check(neighbour), refuse(60));
    EXPECT_LE(limiter.key_count(), 16u);
}

struct WindowEnvCase {
    std::optional<std::string> value;
    std::uint64_t window;
};

TEST(RateLimiterTest, WindowFromEnvironment) {
    const WindowEnvCase cases[] = {{std::nullopt, 60},
                                   {"", 60},
                                   {"abc", 60},
                                   {"-5", 60},
                                   {" 5", 60},
                                   {"18446744073709551616", 60},
                                   {"0", 1},
                                   {"+0", 1},
                                   {"120", 120},
                                   {"+7", 7},
                                   {"18446744073709551615", 18446744073709551615ull}};
    for (const auto& c : cases) {
        testing::ScopedEnv env({{"VL_RATE_LIMIT_WINDOW_SECS", c.value}});
        EXPECT_EQ(rate_window_from_env(), c.window) << c.value.value_or("<unset>");
        EXPECT_EQ(RateLimiter(5).window_secs(), c.window);
    }
}

TEST(RateLimiterTest, HugeWindowStillGivesAFiniteWait) {
    RateLimiter limiter(1, 18446744073709551615ull, std::make_shared<platform::ManualClock>());
    EXPECT_TRUE(limiter.check("k").allowed);
    auto refused = limiter.check("k");
    EXPECT_FALSE(refused.allowed);
    EXPECT_GT(refused.retry_after_secs, 1u);
}

}  // namespace
}  // namespace vl::auth
