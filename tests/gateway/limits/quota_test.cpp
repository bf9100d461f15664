// Places per holder against a cap, and against a total shared by several quotas: taken up to the cap, given back
// when a place goes (however it goes), kept for good on request, refused with the text of the bound that was
// reached, and never more than the cap or the total held at once under concurrent takers.

#include "gateway/src/limits/quota.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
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
    const auto quota = Quota::create(2, "things for this agent");
    const core::ZezuzId a = holder(1), b = holder(2);

    std::vector<Place> held;
    for (int i = 0; i < 2; ++i) {
        auto place = quota->take(a);
        ASSERT_TRUE(place);
        held.push_back(std::move(*place));
    }
    auto refused = quota->take(a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), iam::Status::error(iam::code::kResourceExhausted,
                                                  "too many things for this agent (at most 2)"));
    EXPECT_EQ(quota->held(a), 2u);
    std::optional<Place> other;
    {
        auto taken = quota->take(b);
        ASSERT_TRUE(taken);
        other.emplace(std::move(*taken));
    }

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
    const auto quota = Quota::create(kCap, "things");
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

TEST(Quota, ATotalBoundsEveryHolderOfEveryQuotaThatSharesIt) {
    const auto total = Total::create(3, "things in all");
    const auto red = Quota::create(2, "red things for this agent", total);
    const auto blue = Quota::create(2, "blue things for this agent", total);
    const auto other = Quota::create(2, "other things");  // no total
    const core::ZezuzId a = holder(1), b = holder(2);

    std::vector<Place> held;
    for (auto* quota : {&red, &red, &blue}) {
        auto place = (*quota)->take(a);
        ASSERT_TRUE(place);
        held.push_back(std::move(*place));
    }
    EXPECT_EQ(total->held(), 3u);
    // The holder's own cap speaks first; below it, the total refuses whoever asks, in either quota.
    const struct {
        std::shared_ptr<Quota> quota;
        core::ZezuzId who;
        std::string refusal;
    } cases[] = {
        {red, a, "too many red things for this agent (at most 2)"},
        {blue, a, "too many things in all (at most 3)"},
        {blue, b, "too many things in all (at most 3)"},
    };
    for (const auto& c : cases) {
        auto refused = c.quota->take(c.who);
        ASSERT_FALSE(refused) << c.refusal;
        EXPECT_EQ(refused.error(), iam::Status::error(iam::code::kResourceExhausted, c.refusal));
    }
    // A refusal by the total takes nothing from the holder's count.
    EXPECT_EQ(blue->held(a), 1u);
    EXPECT_EQ(blue->held(b), 0u);
    EXPECT_TRUE(other->take(b));

    // A place given back makes room for anyone; a kept one stays counted in the total.
    held.erase(held.begin());
    EXPECT_EQ(total->held(), 2u);
    auto again = blue->take(b);
    ASSERT_TRUE(again);
    again->keep();
    held.clear();
    EXPECT_EQ(total->held(), 1u);
    EXPECT_EQ(blue->held(b), 1u);
}

TEST(Quota, ConcurrentTakersNeverHoldMoreThanTheTotal) {
    constexpr std::size_t kTotal = 5;
    const auto total = Total::create(kTotal, "things in all");
    const std::shared_ptr<Quota> quotas[] = {Quota::create(4, "red", total), Quota::create(4, "blue", total)};
    std::atomic<std::size_t> inside{0};
    std::atomic<std::size_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                auto place = quotas[(t + i) % 2]->take(holder(static_cast<std::uint8_t>(t % 3)));
                if (!place) continue;
                const std::size_t now = ++inside;
                std::size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                --inside;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(most.load(), kTotal);
    EXPECT_EQ(total->held(), 0u);
}

}  // namespace
}  // namespace vl::gateway::limits
