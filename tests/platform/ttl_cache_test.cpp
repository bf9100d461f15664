/*
 * Tests TtlCache, a map bounded by capacity whose entries expire after a time to live. A
 * ManualClock makes expiry happen only when the test advances it. The fixture's removal callback
 * records each entry that leaves, with its value and EvictionReason, so tests check both what
 * remains and why the rest left. Later tests cover concurrent readers and writers and the default
 * clock.
 */
#include "platform/ttl_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

struct Removal {
    std::string key;
    int value;
    EvictionReason reason;
    bool operator==(const Removal&) const = default;
};

class TtlCacheTest : public ::testing::Test {
protected:
    // Every cache made here shares clock_, so advancing it affects them all. The callback appends
    // under mutex_, which removals() also takes, so the record stays guarded even if removals are
    // reported from more than one thread.
    std::unique_ptr<TtlCache<std::string, int>> make(std::size_t capacity, std::chrono::nanoseconds ttl = 10s) {
        return std::make_unique<TtlCache<std::string, int>>(
            capacity, ttl, clock_, [this](const std::string& k, const int& v, EvictionReason r) {
                std::lock_guard lock(mutex_);
                removals_.push_back({k, v, r});
            });
    }
    std::vector<Removal> removals() {
        std::lock_guard lock(mutex_);
        return removals_;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::mutex mutex_;
    std::vector<Removal> removals_;
};

TEST_F(TtlCacheTest, HitMissAndReplace) {
    auto cache = make(100);
    EXPECT_EQ(cache->get("a"), std::nullopt);
    cache->insert("a", 1);
    EXPECT_EQ(cache->get("a"), 1);
    cache->insert("a", 2);
    EXPECT_EQ(cache->get("a"), 2);
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_EQ(removals(), (std::vector<Removal>{{"a", 1, EvictionReason::Replaced}}));
}

TEST_F(TtlCacheTest, EntriesExpireExactlyAtTheirTimeToLive) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        bool hit;
    };
    // An entry is live while the elapsed time is below its TTL: 10 s minus 1 ns still hits, and
    // exactly 10 s misses.
    const Case cases[] = {{0s, true}, {9s, true}, {10s - 1ns, true}, {10s, false}, {1h, false}};
    for (const auto& c : cases) {
        auto cache = make(10, 10s);
        cache->insert("k", 7);
        clock_->advance(c.elapsed);
        EXPECT_EQ(cache->get("k").has_value(), c.hit) << c.elapsed.count();
        EXPECT_EQ(cache->size(), c.hit ? 1u : 0u) << "an expired entry is removed when met";
    }
}

TEST_F(TtlCacheTest, ExpiryIsReportedOnce) {
    auto cache = make(10, 5s);
    cache->insert("k", 1);
    clock_->advance(5s);
    EXPECT_EQ(cache->get("k"), std::nullopt);
    // The first miss removes and reports the expired entry; the second finds nothing, so there is
    // no second report.
    EXPECT_EQ(cache->get("k"), std::nullopt);
    EXPECT_EQ(removals(), (std::vector<Removal>{{"k", 1, EvictionReason::Expired}}));
}

TEST_F(TtlCacheTest, ReinsertRestartsTheClock) {
    auto cache = make(10, 10s);
    cache->insert("k", 1);
    // This is 16 s after the first insert but only 8 s after the second, which reset the deadline.
    clock_->advance(8s);
    cache->insert("k", 2);
    clock_->advance(8s);
    EXPECT_EQ(cache->get("k"), 2);
}

TEST_F(TtlCacheTest, PerEntryTimeToLive) {
    auto cache = make(10, 60s);
    cache->insert("short", 1, 1s);
    cache->insert("long", 2);
    clock_->advance(2s);
    EXPECT_EQ(cache->get("short"), std::nullopt);
    EXPECT_EQ(cache->get("long"), 2);
}

TEST_F(TtlCacheTest, FullCacheDropsTheOldestEntry) {
    auto cache = make(1);  // one shard holding one entry: the order is fully determined
    cache->insert("first", 1);
    cache->insert("second", 2);
    EXPECT_EQ(cache->get("first"), std::nullopt);
    EXPECT_EQ(cache->get("second"), 2);
    EXPECT_EQ(removals(), (std::vector<Removal>{{"first", 1, EvictionReason::Capacity}}));
}

TEST_F(TtlCacheTest, ExpiredEntriesGoBeforeLiveOnes) {
    auto cache = make(1, 10s);
    cache->insert("old", 1);
    clock_->advance(10s);
    // To make room for new, the cache finds old expired and reports it as Expired rather than
    // Capacity.
    cache->insert("new", 2);
    EXPECT_EQ(removals(), (std::vector<Removal>{{"old", 1, EvictionReason::Expired}}));
}

TEST_F(TtlCacheTest, SizeNeverExceedsCapacity) {
    for (std::size_t capacity : {1u, 3u, 16u, 17u, 100u, 1000u}) {
        // removals_ persists in the fixture across iterations, so it is cleared before each new
        // cache.
        removals_.clear();
        auto cache = make(capacity);
        const int inserted = static_cast<int>(capacity) * 3 + 5;
        for (int i = 0; i < inserted; ++i) {
            cache->insert("key-" + std::to_string(i), i);
            ASSERT_LE(cache->size(), capacity);
        }
        // All keys are distinct, so there are no Replaced records: each inserted entry is either
        // still held or reported once.
        EXPECT_EQ(removals().size() + cache->size(), static_cast<std::size_t>(inserted)) << capacity;
        // An empty optional compares below any int, so this fails if the newest entry is missing.
        EXPECT_GE(cache->get("key-" + std::to_string(inserted - 1)), inserted - 1) << "the newest entry stays";
    }
}

TEST_F(TtlCacheTest, ZeroCapacityStoresNothing) {
    auto cache = make(0);
    cache->insert("a", 1);
    EXPECT_EQ(cache->get("a"), std::nullopt);
    EXPECT_EQ(cache->size(), 0u);
}

TEST_F(TtlCacheTest, InvalidateOneAndAll) {
    auto cache = make(100);
    cache->insert("a", 1);
    cache->insert("b", 2);
    cache->insert("c", 3);
    EXPECT_TRUE(cache->invalidate("a"));
    EXPECT_FALSE(cache->invalidate("a"));
    EXPECT_EQ(cache->get("a"), std::nullopt);
    // Only b and c remain, so together with the earlier invalidate of a, the callback sees three
    // Invalidated removals.
    cache->invalidate_all();
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_EQ(cache->get("b"), std::nullopt);
    auto seen = removals();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) EXPECT_EQ(r.reason, EvictionReason::Invalidated) << r.key;
}

TEST_F(TtlCacheTest, PurgeExpiredRemovesOnlyExpired) {
    auto cache = make(100, 10s);
    cache->insert("a", 1);
    cache->insert("b", 2, 1s);
    clock_->advance(5s);
    // At 5 s, b with its own 1 s TTL has expired, while a with the default 10 s has not.
    cache->purge_expired();
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_EQ(removals(), (std::vector<Removal>{{"b", 2, EvictionReason::Expired}}));
}

TEST_F(TtlCacheTest, CallbackMayUseTheCache) {
    std::unique_ptr<TtlCache<std::string, int>> cache;
    std::vector<std::optional<int>> seen_inside;
    // cache is captured by reference and assigned before any insert, so the callback can reach it
    // when the first eviction fires. Each get inside it finds its key already removed.
    cache = std::make_unique<TtlCache<std::string, int>>(1, 10s, clock_,
                                                         [&](const std::string& key, const int&, EvictionReason) {
                                                             // Would deadlock if the callback ran under the shard lock.
                                                             seen_inside.push_back(cache->get(key));
                                                             if (key == "a") cache->insert("from-callback", 0);
                                                         });
    cache->insert("a", 1);
    cache->insert("b", 2);
    // "a" leaves for capacity; the callback's own insert then pushes out "b".
    EXPECT_EQ(seen_inside, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(cache->get("from-callback"), 0);
}

TEST(TtlCacheConcurrency, ReadersAndWritersOnManyThreads) {
    auto clock = std::make_shared<ManualClock>();
    std::atomic<int> evictions{0};
    TtlCache<int, std::string> cache(256, 1h, clock,
                                     [&](const int&, const std::string&, EvictionReason) { ++evictions; });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // 512 keys against a capacity of 256 force capacity evictions. Every fourth step
                // inserts and the rest read, and any value other than the key's own text counts as
                // wrong.
                const int key = (i * 7 + t * 13) % 512;
                if (i % 4 == 0) {
                    cache.insert(key, std::to_string(key));
                } else if (auto v = cache.get(key); v && *v != std::to_string(key)) {
                    ++wrong;
                }
                // Thread 0 advances the clock five seconds in all, far below the one-hour TTL, and
                // thread 1 clears the cache once mid-run.
                if (t == 0 && i % 1000 == 999) clock->advance(1s);
                if (t == 1 && i == 2500) cache.invalidate_all();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.size(), 256u);
    EXPECT_GT(evictions.load(), 0);
}

TEST(TtlCacheDefaults, UsesTheSystemClockWhenNoneIsGiven) {
    // No clock is given. An entry inserted now is readable within the hour, and capacity and ttl
    // report the constructor's values.
    TtlCache<int, int> cache(8, 1h);
    cache.insert(1, 10);
    EXPECT_EQ(cache.get(1), 10);
    EXPECT_EQ(cache.capacity(), 8u);
    EXPECT_EQ(cache.ttl(), std::chrono::nanoseconds(1h));
}

}  // namespace
}  // namespace vl::platform
