/*
 * Tests ShardedMap under both lock policies through a typed test suite. It uses a transparent hash
 * and std::equal_to<>, so lookups can take a string_view. One test walks every operation on a
 * single thread with traced values. The other has eight threads upsert shared keys to show that no
 * increment is lost.
 */
#include "platform/sharded_map.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vl::platform {
namespace {

template <class Lock>
class ShardedMapTest : public ::testing::Test {
protected:
    ShardedMap<std::string, int, KeyedHash, std::equal_to<>, Lock> map_;
};

using Locks = ::testing::Types<ReadMostlyLock, ExclusiveLock>;
TYPED_TEST_SUITE(ShardedMapTest, Locks);

// Values traced: a becomes 1, is replaced by 3 and modified to 4. c is created by upsert from 0 to
// 5. d is inserted as 7 because the first callback saw no entry, then incremented to 8, where
// returning nullopt keeps it. e stays 9. After erasing a and b, only c, d and e remain.
TYPED_TEST(ShardedMapTest, EveryOperationFindsItsKey) {
    auto& map = this->map_;
    EXPECT_TRUE(map.insert_if_absent("a", 1));
    EXPECT_FALSE(map.insert_if_absent("a", 2));
    EXPECT_EQ(map.get(std::string_view("a")), 1);  // lookups by view need no string
    EXPECT_TRUE(map.contains("a"));
    EXPECT_FALSE(map.contains("b"));

    EXPECT_EQ(map.insert_or_replace("a", 3), 1);
    EXPECT_EQ(map.insert_or_replace("b", 4), std::nullopt);
    EXPECT_EQ(map.read("b", [](const int& v) { return v * 10; }), 40);
    EXPECT_EQ(map.read("z", [](const int& v) { return v; }), std::nullopt);

    EXPECT_TRUE(map.modify("a", [](int& v) { ++v; }));
    EXPECT_FALSE(map.modify("z", [](int& v) { ++v; }));
    map.upsert("c", [](int& v) { v += 5; });
    map.update_or_insert("d", [](int* v) -> std::optional<int> { return v ? std::nullopt : std::optional<int>(7); });
    map.update_or_insert("d", [](int* v) -> std::optional<int> {
        ++*v;
        return std::nullopt;
    });
    EXPECT_EQ(map.get_or_create("e", [] { return 9; }), 9);
    EXPECT_EQ(map.get_or_create("e", [] { return 10; }), 9);

    EXPECT_EQ(map.get("a"), 4);
    EXPECT_EQ(map.get("c"), 5);
    EXPECT_EQ(map.get("d"), 8);
    EXPECT_EQ(map.size(), 5u);

    EXPECT_EQ(map.erase_if("a", [](int& v) { return v > 100; }), std::nullopt);
    EXPECT_EQ(map.erase_if("a", [](int& v) { return v == 4; }), 4);
    EXPECT_EQ(map.remove("b"), 4);
    map.update_all([](int& v) { v = 0; });
    int sum = 0;
    std::size_t seen = 0;
    map.for_each([&](const std::string&, const int& v) {
        sum += v;
        ++seen;
    });
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(seen, 3u);
}

TYPED_TEST(ShardedMapTest, ConcurrentWritersLoseNoUpdate) {
    auto& map = this->map_;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&map, t] {
            for (int i = 0; i < kRounds; ++i) {
                // There are only 16 keys, so every key is contended. A missing key starts at 0, as
                // with c above, so the total must equal kThreads * kRounds.
                map.upsert("key-" + std::to_string(i % 16), [](int& v) { ++v; });
                (void)map.get("key-" + std::to_string((i + t) % 16));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    int total = 0;
    map.for_each([&](const std::string&, const int& v) { total += v; });
    EXPECT_EQ(total, kThreads * kRounds);
}

}  // namespace
}  // namespace vl::platform
