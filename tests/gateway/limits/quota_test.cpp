// Places per holder against a cap: taken up to the cap, given back when a place goes (however it goes), kept for
// good on request, and never more than the cap held at once under concurrent takers.

#include "gateway/src/limits/quota.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace vl::gateway::limits {
namespace {

core::ZezuzId holder(std::uint8_t n) {
    core::ZezuzId id;
    id.bytes[0] = n;
    return id;
}

TEST(Quota, EachHolderHasItsOwnCapAndAPlaceComesBackWhenItGoes) {
    const auto quota = Quota::create(2);
    const core::ZezuzId a = holder(1), b = holder(2);

    std::vector<Place> held;
    for (int i = 0; i < 2; ++i) {
        auto place = quota->take(a);
        ASSERT_TRUE(place);
        held.push_back(std::move(*place));
    }
    EXPECT_FALSE(quota->take(a));
    EXPECT_EQ(quota->held(a), 2u);
    auto other = quota->take(b);
    ASSERT_TRUE(other);

    // Moving a place moves it; only the destruction of the one that holds it gives it back.
    Place moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(quota->held(a), 2u);
    { Place gone = std::move(moved); }
    EXPECT_EQ(quota->held(a), 1u);

    // Assigning over a place gives the overwritten one back.
    auto replacement = quota->take(a);
    ASSERT_TRUE(replacement);
    held.front() = std::move(*replacement);
    EXPECT_EQ(quota->held(a), 1u);

    // A kept place stays taken.
    held.front().keep();
    held.clear();
    EXPECT_EQ(quota->held(a), 1u);
    other.reset();
    EXPECT_EQ(quota->held(b), 0u);
}

TEST(Quota, ConcurrentTakersNeverHoldMoreThanTheCap) {
    constexpr std::size_t kCap = 3;
    constexpr std::uint8_t kHolders = 4;
    const auto quota = Quota::create(kCap);
    std::array<std::atomic<std::size_t>, kHolders> inside{};
    std::atomic<std::size_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                const std::uint8_t h = static_cast<std::uint8_t>((t + i) % kHolders);
                auto place = quota->take(holder(h));
                if (!place) continue;
                const std::size_t now = ++inside[h];
                std::size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                --inside[h];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(most.load(), kCap);
    for (std::uint8_t h = 0; h < kHolders; ++h) EXPECT_EQ(quota->held(holder(h)), 0u);
}

}  // namespace
}  // namespace vl::gateway::limits
