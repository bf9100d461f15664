/*
 * Tests the engine's decision cache and its per-scope, per-tool token buckets. The CacheKey tests
 * check that a change in any input gives a different key: the action's kind and texts, the number
 * argument, the id made by zezuz, the org, the team and the governance level. Same inputs must
 * give equal keys and equal hashes. The DecisionCache tests drive a manual clock to check hit and
 * miss counting, sixty-second expiry and the size bound. The TokenBucket and RateBuckets tests
 * check the hourly refill rate, what happens when a limit changes, refunds capped at capacity, and
 * bounded numbers of tools per scope and scopes per shard.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/src/engine/cache.h"
#include "gateway/src/engine/rate_limit.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace std::chrono_literals;
using decision::PolicyDecision;

// Every pair in the list must give different keys. That includes pairs whose texts join to the
// same string ("search"+"{}" and "searc"+"h{}"), and Message values that differ only in whether an
// optional is empty or absent.
TEST(CacheKeyTest, DistinguishesEveryField) {
    const auto a = testing::zezuz(1);
    const std::vector<core::GovernanceAction> distinct = {
        core::ToolCall{"search", "{}"},
        core::ToolCall{"search", "{\"q\":1}"},
        core::ToolCall{"searc", "h{}"},  // length-delimited texts
        core::ToolResult{"search", "{}"},
        core::FileOp{"/a", core::FileOpKind::Read},
        core::FileOp{"/a", core::FileOpKind::Write},
        core::NetworkCall{"https://a.test/", "GET"},
        core::NetworkCall{"https://a.test/", "POST"},
        core::ProcessExec{"ls"},
        core::Message{},
        core::Message{std::string(""), std::nullopt, std::nullopt},
        core::Message{std::nullopt, std::string(""), std::nullopt},
    };
    // With twelve actions this checks 66 pairs; streaming i/j names the pair that collided.
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        for (std::size_t j = i + 1; j < distinct.size(); ++j) {
            EXPECT_NE(cache::CacheKey::make(a, 0, distinct[i]), cache::CacheKey::make(a, 0, distinct[j]))
                << i << "/" << j;
        }
    }
    // Identical inputs must give equal keys, or the cache could never hit.
    EXPECT_EQ(cache::CacheKey::make(a, 0, distinct[0]), cache::CacheKey::make(a, 0, distinct[0]));
    // Only the second argument differs here, and that alone must change the key.
    EXPECT_NE(cache::CacheKey::make(a, 0, distinct[0]), cache::CacheKey::make(a, 1, distinct[0]));
    // Only the zezuz value differs here, and that alone must change the key.
    EXPECT_NE(cache::CacheKey::make(a, 0, distinct[0]), cache::CacheKey::make(testing::zezuz(2), 0, distinct[0]));
}

// Covers the cases where two questions could collide: an absent org against an empty one, org and
// team swapped, and "ot"+"" against "o"+"t".
TEST(CacheKeyTest, DistinguishesTheTenantAndTheGovernanceLevel) {
    using Org = std::optional<std::string>;
    using Level = std::optional<policy::GovernanceLevel>;
    struct Question {
        Org org, team;
        Level level;
    };
    const std::vector<Question> distinct = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"o", std::nullopt, std::nullopt},
        {std::nullopt, "o", std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"o", "t", std::nullopt},
        {"t", "o", std::nullopt},
        {"ot", "", std::nullopt},
        {"o", "t", policy::GovernanceLevel::L0},
        {"o", "t", policy::GovernanceLevel::L2},
    };
    const auto a = testing::zezuz(1);
    const core::GovernanceAction shell = core::ToolCall{"shell", R"({"x":2})"};
    // Uses the six-argument overload with a fixed action and zero, so only the question varies.
    const auto key = [&](const Question& q) { return cache::CacheKey::make(a, q.org, q.team, q.level, 0, shell); };
    const cache::CacheKeyHash hash;
    // Keys that are equal must hash equal. The hash is checked only for stability, not for
    // spreading different keys apart.
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        EXPECT_EQ(key(distinct[i]), key(distinct[i]));
        EXPECT_EQ(hash(key(distinct[i])), hash(key(distinct[i])));
        for (std::size_t j = i + 1; j < distinct.size(); ++j)
            EXPECT_NE(key(distinct[i]), key(distinct[j])) << i << "/" << j;
    }
}

// The manual clock makes expiry depend on advance() alone, never on wall time.
TEST(DecisionCacheTest, CountsHitsAndMissesAndExpiresAfterSixtySeconds) {
    auto clock = testing::manual_clock();
    cache::DecisionCache cache(100, clock);
    // The metric counters are shared across the process and other tests may bump them, so later
    // checks compare the change from here with >= rather than exact totals.
    const auto before_hits = platform::metrics::counter_value(cache::kHitsMetric);
    const auto before_misses = platform::metrics::counter_value(cache::kMissesMetric);
    const auto key = cache::CacheKey::make(testing::zezuz(1), 0, core::ProcessExec{"ls"});

    // First miss.
    EXPECT_FALSE(cache.get(key).has_value());
    cache.insert(key, PolicyDecision::requires_approval("r", 5));
    // First hit: the stored decision comes back unchanged.
    EXPECT_EQ(cache.get(key), PolicyDecision::requires_approval("r", 5));
    // Inserting again under the same key replaces the earlier decision.
    cache.insert(key, PolicyDecision::allow());
    EXPECT_EQ(cache.get(key), PolicyDecision::allow());
    // Exactly sixty seconds after the insert, the entry is already gone; this is the second miss.
    clock->advance(60s);
    EXPECT_FALSE(cache.get(key).has_value());

    EXPECT_EQ(cache.hits(), 2u);
    EXPECT_EQ(cache.misses(), 2u);
    EXPECT_GE(platform::metrics::counter_value(cache::kHitsMetric) - before_hits, 2u);
    EXPECT_GE(platform::metrics::counter_value(cache::kMissesMetric) - before_misses, 2u);
}

// A thousand distinct keys go into a cache bounded at 64. Only the bound is checked, not which
// entries survive.
TEST(DecisionCacheTest, StaysWithinItsBound) {
    cache::DecisionCache cache(64, testing::manual_clock());
    for (std::uint64_t i = 0; i < 1000; ++i) {
        cache.insert(cache::CacheKey{testing::zezuz(1), 0, i}, PolicyDecision::allow());
    }
    EXPECT_LE(cache.size(), 64u);
}

// ---- Token buckets ------------------------------------------------------------------------------

TEST(TokenBucketTest, RefillsOneTokenPerShareOfTheHour) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 10h;
    // A fresh bucket with limit 3 starts full, so three calls pass at t0 and the fourth is
    // refused.
    auto bucket = rate_limit::TokenBucket::fresh(3, t0);
    EXPECT_TRUE(bucket.try_acquire(3, t0));
    EXPECT_TRUE(bucket.try_acquire(3, t0));
    EXPECT_TRUE(bucket.try_acquire(3, t0));
    EXPECT_FALSE(bucket.try_acquire(3, t0));
    // The refill is the limit per hour: 3 an hour is one token per 1200 s. At 1199 s there is
    // still less than one token; at 1200 s there is exactly one, and it is used at once.
    EXPECT_FALSE(bucket.try_acquire(3, t0 + 1199s));
    EXPECT_TRUE(bucket.try_acquire(3, t0 + 1200s));
    EXPECT_FALSE(bucket.try_acquire(3, t0 + 1200s));
}

// A limit that differs from the bucket's keeps the calls the bucket has counted: the tokens move by the difference.
TEST(TokenBucketTest, AChangedLimitKeepsTheCallsCounted) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 10h;
    struct Case {
        std::string name;
        std::uint32_t before;
        int calls;  // admitted under `before`
        std::uint32_t after;
        int admitted;  // then, at once, under `after`
    };
    // The tokens move by after minus before. For example, "lowered below the count": 10 - 6 = 4
    // tokens, then 4 + (4 - 10) = -2, so none are admitted. For "raised after one call": 0 + 999
    // gives 999.
    const std::vector<Case> cases{
        {"raised after one call", 1, 1, 1000, 999},
        {"raised, none used", 3, 0, 5, 5},
        {"raised after all were used", 2, 2, 3, 1},
        {"lowered above the count", 10, 2, 4, 2},
        {"lowered to the count", 10, 4, 4, 0},
        {"lowered below the count", 10, 6, 4, 0},
        {"lowered to zero", 5, 0, 0, 0},
        {"raised from zero", 0, 0, 5, 5},
        {"unchanged", 4, 1, 4, 3},
    };
    for (const auto& c : cases) {
        auto bucket = rate_limit::TokenBucket::fresh(c.before, t0);
        for (int i = 0; i < c.calls; ++i) ASSERT_TRUE(bucket.try_acquire(c.before, t0)) << c.name << " " << i;
        int admitted = 0;
        while (admitted <= static_cast<int>(c.after) && bucket.try_acquire(c.after, t0)) ++admitted;
        EXPECT_EQ(admitted, c.admitted) << c.name;
        // After the first acquire under the new limit, the bucket keeps that limit as its
        // capacity.
        EXPECT_EQ(bucket.capacity, c.after) << c.name;
    }
}

// Calls counted beyond a lowered limit drain at the pace of the earlier limit, then the bucket refills at the new one.
TEST(TokenBucketTest, CallsBeyondALoweredLimitDrainAtTheEarlierPace) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 10h;
    auto bucket = rate_limit::TokenBucket::fresh(10, t0);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.try_acquire(10, t0));
    // Ten used at limit 10 leaves 0 tokens. Lowering the limit to 4 shifts the tokens by -6, so
    // the call is refused.
    EXPECT_FALSE(bucket.try_acquire(4, t0));  // ten counted, four allowed
    EXPECT_DOUBLE_EQ(bucket.tokens, -6.0);

    // Six beyond the limit drain at ten an hour (2160 s), then one token comes every 900 s.
    const auto probe = [&](std::chrono::seconds at, std::uint32_t limit = 4) {
        // Each probe acquires on a copy, so every probe starts from the same -6 state.
        auto copy = bucket;
        return copy.try_acquire(limit, t0 + at);
    };
    // Six tokens at ten an hour take 6 × 360 s = 2160 s. That only brings the bucket back to zero,
    // so the call is still refused.
    EXPECT_FALSE(probe(2160s));
    // At four an hour one token takes 900 s, so the first call passes at 2160 + 900 = 3060 s.
    EXPECT_FALSE(probe(3059s));
    EXPECT_TRUE(probe(3060s));
    // Refilling all four tokens takes 4 × 900 s = 3600 s after the drain. The bucket counts as
    // idle only from that point.
    EXPECT_FALSE(bucket.idle_at(t0 + 2160s + 3599s));
    EXPECT_TRUE(bucket.idle_at(t0 + 2160s + 3600s));

    // Raised back at once, the bucket is where it would be had the limit never been lowered.
    EXPECT_FALSE(probe(0s, 10));
    EXPECT_FALSE(probe(359s, 10));
    EXPECT_TRUE(probe(360s, 10));
}

TEST(TokenBucketTest, ZeroLimitRefusesEverything) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 10h;
    // With a zero limit the bucket has no tokens and no refill, so even a hundred hours later
    // nothing passes.
    auto bucket = rate_limit::TokenBucket::fresh(0, t0);
    EXPECT_FALSE(bucket.try_acquire(0, t0));
    EXPECT_FALSE(bucket.try_acquire(0, t0 + 100h));
}

// A refund gives back the one token taken, never more than the bucket holds when full.
TEST(TokenBucketTest, RefundGivesBackOneTokenUpToTheCapacity) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 10h;
    auto bucket = rate_limit::TokenBucket::fresh(3, t0);
    EXPECT_TRUE(bucket.try_acquire(3, t0));
    EXPECT_TRUE(bucket.try_acquire(3, t0));
    // Two calls taken from three leave 1 token; the refund makes it 2.
    bucket.refund(t0);
    EXPECT_DOUBLE_EQ(bucket.tokens, 2.0);
    // Half of 1200 s refills 0.5, giving 2.5. The refund would make 3.5, but the capacity caps it
    // at 3.
    bucket.refund(t0 + 600s);  // half a token refilled meanwhile
    EXPECT_DOUBLE_EQ(bucket.tokens, 3.0);
    bucket.refund(t0 + 1200s);  // full already
    EXPECT_DOUBLE_EQ(bucket.tokens, 3.0);
    // Exactly three calls pass, which shows the refunds never pushed the bucket above its
    // capacity.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.try_acquire(3, t0 + 1200s));
    EXPECT_FALSE(bucket.try_acquire(3, t0 + 1200s));
}

TEST(RateBucketsTest, RefundReachesOnlyTheBucketThatGaveTheToken) {
    auto clock = testing::manual_clock();
    rate_limit::RateBuckets buckets(clock);
    // A refund for a key with no bucket creates none.
    buckets.refund("team:a", "search");  // no bucket: nothing made
    EXPECT_EQ(buckets.bucket_count(), 0u);
    // Limit 1 lets each of "search" and "fetch" take its single token.
    EXPECT_TRUE(buckets.check("team:a", "search", 1));
    EXPECT_TRUE(buckets.check("team:a", "fetch", 1));
    buckets.refund("team:a", "search");
    // The second refund finds "search" full again, so exactly one more call passes.
    buckets.refund("team:a", "search");  // a second refund cannot go past the capacity
    EXPECT_TRUE(buckets.check("team:a", "search", 1));
    EXPECT_FALSE(buckets.check("team:a", "search", 1));
    // The refunds to "search" never reached "fetch".
    EXPECT_FALSE(buckets.check("team:a", "fetch", 1));
    // A refund under team:b does not reach team:a's bucket for the same tool name.
    buckets.refund("team:b", "fetch");
    EXPECT_FALSE(buckets.check("team:a", "fetch", 1));
}

TEST(RateBucketsTest, SeparateBucketsPerScopeAndTool) {
    rate_limit::RateBuckets buckets(testing::manual_clock());
    EXPECT_TRUE(buckets.check("team:a", "search", 1));
    EXPECT_FALSE(buckets.check("team:a", "search", 1));
    EXPECT_TRUE(buckets.check("team:a", "fetch", 1));
    EXPECT_TRUE(buckets.check("team:b", "search", 1));
    EXPECT_TRUE(buckets.check("anon", "search", 1));
    EXPECT_FALSE(buckets.check("anon", "search", 1));
    // The bucket key joins scope and tool with a \x01 byte between them.
    EXPECT_EQ(rate_limit::bucket_key("team:a", "search"), std::string("team:a\x01search"));
}

TEST(RateBucketsTest, InventedToolNamesCannotEvictABusyBucket) {
    auto clock = testing::manual_clock();
    // Each scope holds at most four tool buckets.
    rate_limit::RateBuckets buckets(clock, /*max_tools_per_scope=*/4, /*max_scopes_per_shard=*/1024);
    EXPECT_TRUE(buckets.check("anon", "search", 1));
    EXPECT_FALSE(buckets.check("anon", "search", 1));
    // Three invented names fill the scope; each is used once and so not idle.
    for (const char* tool : {"t1", "t2", "t3"}) EXPECT_TRUE(buckets.check("anon", tool, 5));
    // The scope is full of busy buckets: a fifth name is refused rather than evicting one.
    EXPECT_FALSE(buckets.check("anon", "t4", 5));
    // The refusal left "search" untouched, so it is still spent.
    EXPECT_FALSE(buckets.check("anon", "search", 1));
    EXPECT_EQ(buckets.bucket_count(), 4u);

    // Once buckets have refilled completely they are evicted in LRU order.
    clock->advance(1h);
    EXPECT_TRUE(buckets.check("anon", "t4", 5));
    EXPECT_EQ(buckets.bucket_count(), 4u);
}

TEST(RateBucketsTest, ScopesAreBoundedToo) {
    auto clock = testing::manual_clock();
    // One scope per shard at most: 64 scopes in total.
    rate_limit::RateBuckets buckets(clock, 4, 1);
    int admitted = 0;
    // Five hundred distinct scopes. A scope that lands in an already occupied shard is refused, so
    // fewer than 500 pass.
    for (int i = 0; i < 500; ++i) admitted += buckets.check("team:" + std::to_string(i), "x", 1) ? 1 : 0;
    EXPECT_LE(buckets.bucket_count(), 64u);
    EXPECT_LT(admitted, 500);
    // After an hour the existing buckets are full and idle, so a new scope can evict one and is
    // admitted.
    clock->advance(1h);
    EXPECT_TRUE(buckets.check("team:new", "x", 1));
}

}  // namespace
}  // namespace vl::gateway::engine
