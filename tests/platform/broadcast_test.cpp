/*
 * Tests a bounded broadcast bus, where each subscribed receiver reads, from its own position,
 * every value sent after it subscribed. A receiver more than the capacity behind gets a single
 * Lagged result counting the lost values, then resumes at the oldest retained one. send returns
 * the number of live receivers. After the bus handle is dropped, receivers drain what remains and
 * then see Closed. The asynchronous recv and ready run in io_context coroutines, while senders run
 * on plain threads.
 */
#include "platform/broadcast.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace vl::platform {
namespace {

namespace asio = boost::asio;
using Recv = BroadcastRecv<int>;

// Renders a result as text so that whole sequences can be compared in one EXPECT_EQ; "?" covers a
// status outside the four handled.
std::string describe(const Recv& r) {
    switch (r.status) {
        case Recv::Value: return std::to_string(r.value);
        case Recv::Lagged: return "lagged " + std::to_string(r.lagged);
        case Recv::Closed: return "closed";
        case Recv::Empty: return "empty";
    }
    return "?";
}

// Calls try_recv until it reports Empty or Closed and keeps that final status as the last entry; a
// Lagged result does not stop the loop.
std::vector<std::string> drain(BroadcastReceiver<int>& rx) {
    std::vector<std::string> out;
    for (;;) {
        auto r = rx.try_recv();
        out.push_back(describe(r));
        if (r.status == Recv::Empty || r.status == Recv::Closed) return out;
    }
}

TEST(Broadcast, SlowReceiversLoseTheOldestAndAreToldHowMany) {
    struct Case {
        const char* name;
        std::size_t capacity;
        int sent;
        std::vector<std::string> expected;
    };
    // The lag count is sent minus capacity: with capacity 3 and ten values, 0 through 6 are
    // overwritten, so the receiver reads "lagged 7" and then 7, 8, 9.
    const Case cases[] = {
        {"nothing sent", 4, 0, {"empty"}},
        {"within capacity", 4, 3, {"0", "1", "2", "empty"}},
        {"exactly capacity", 4, 4, {"0", "1", "2", "3", "empty"}},
        {"one over", 4, 5, {"lagged 1", "1", "2", "3", "4", "empty"}},
        {"far behind", 3, 10, {"lagged 7", "7", "8", "9", "empty"}},
        {"capacity one", 1, 3, {"lagged 2", "2", "empty"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = Broadcast<int>::create(c.capacity);
        auto rx = bus->subscribe();
        for (int i = 0; i < c.sent; ++i) EXPECT_EQ(bus->send(i), 1u);
        EXPECT_EQ(drain(rx), c.expected);
    }
}

TEST(Broadcast, EachReceiverKeepsItsOwnPlace) {
    auto bus = Broadcast<int>::create(2);
    EXPECT_EQ(bus->send(-1), 0u);  // nobody listening is fine
    auto early = bus->subscribe();
    EXPECT_EQ(bus->send(0), 1u);
    auto late = bus->subscribe();  // sees only what comes after it
    EXPECT_EQ(bus->receiver_count(), 2u);
    EXPECT_EQ(bus->send(1), 2u);
    EXPECT_EQ(describe(early.try_recv()), "0");
    EXPECT_EQ(bus->send(2), 2u);
    // early took 0 before 2 overwrote it in the two-slot ring, and late began at 1, so both find 1
    // and 2 with no lag.
    EXPECT_EQ(drain(early), (std::vector<std::string>{"1", "2", "empty"}));
    EXPECT_EQ(drain(late), (std::vector<std::string>{"1", "2", "empty"}));
    { auto gone = std::move(late); }
    // gone took late's subscription and was destroyed at the end of that block; the moved-from
    // late no longer counts.
    EXPECT_EQ(bus->receiver_count(), 1u);
}

TEST(Broadcast, ClosedOnlyAfterTheRestIsRead) {
    auto bus = Broadcast<int>::create(4);
    auto rx = bus->subscribe();
    bus->send(1);
    bus->send(2);
    // Dropping the only bus handle closes it, but the two queued values still come first, and
    // Closed repeats on later calls.
    bus.reset();
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2", "closed"}));
    EXPECT_EQ(describe(rx.try_recv()), "closed");
}

TEST(Broadcast, WaitingReceiversWakeForEachValueAndForTheEnd) {
    auto bus = Broadcast<int>::create(8);
    asio::io_context io;
    std::vector<std::future<std::vector<std::string>>> results;
    for (int i = 0; i < 3; ++i) {
        results.push_back(asio::co_spawn(
            io,
            [](BroadcastReceiver<int> rx) -> asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> seen;
                for (;;) {
                    auto r = co_await rx.recv();
                    seen.push_back(describe(r));
                    if (r.status == Recv::Closed) co_return seen;
                }
            }(bus->subscribe()),
            asio::use_future));
    }
    // Send from a thread that runs no io_context while the receivers are parked.
    std::thread sender([bus = std::move(bus)]() mutable {
        for (int i = 0; i < 3; ++i) bus->send(i);
        bus.reset();
    });
    // run returns only when all three coroutines end, which needs the sender thread's sends and
    // its drop of the bus to wake them across threads.
    io.run();
    sender.join();
    for (auto& r : results) {
        // Each receiver sees all three values (the ring holds eight) and then the end.
        EXPECT_EQ(r.get(), (std::vector<std::string>{"0", "1", "2", "closed"}));
    }
}

TEST(Broadcast, LagAccountingHoldsUnderConcurrentSenders) {
    constexpr int senders = 4;
    constexpr int per_sender = 2000;
    auto bus = Broadcast<int>::create(16);
    auto rx = bus->subscribe();
    asio::io_context io;
    // With 8000 values through a ring of 16 and one consumer, lag is likely; each value must be
    // counted either as received or inside a Lagged count, so the sum is exact.
    auto totals = asio::co_spawn(
        io,
        [](BroadcastReceiver<int> rx) -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
            std::uint64_t values = 0;
            std::uint64_t lost = 0;
            for (;;) {
                auto r = co_await rx.recv();
                if (r.status == Recv::Value) ++values;
                if (r.status == Recv::Lagged) lost += r.lagged;
                if (r.status == Recv::Closed) co_return std::pair{values, lost};
            }
        }(std::move(rx)),
        asio::use_future);
    std::thread consumer([&io] { io.run(); });
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&bus] {
            for (int i = 0; i < per_sender; ++i) bus->send(i);
        });
    }
    for (auto& t : threads) t.join();
    // The consumer ends only on Closed, so the bus is released after all senders join; otherwise
    // consumer.join would block.
    bus.reset();
    consumer.join();
    auto [values, lost] = totals.get();
    EXPECT_EQ(values + lost, static_cast<std::uint64_t>(senders * per_sender));
}

TEST(Broadcast, ReadyTakesNothingAndLetsOneTaskWaitOnTwoReceivers) {
    using namespace asio::experimental::awaitable_operators;
    // Room for every value, so that none is lost to lag whatever the pace of the waiting task.
    auto first = Broadcast<int>::create(256);
    auto second = Broadcast<int>::create(256);
    asio::io_context io;
    // Waits on both receivers at once, many times over: whichever wait loses the race must not have taken a
    // value, so every value sent on either bus is seen exactly once.
    auto seen = asio::co_spawn(
        io,
        [](BroadcastReceiver<int> a, BroadcastReceiver<int> b) -> asio::awaitable<std::vector<int>> {
            std::vector<int> out;
            bool a_open = true;
            bool b_open = true;
            while (a_open || b_open) {
                // ready resumes once its receiver has something to report, without taking it; the
                // values are taken below by try_recv.
                auto wait_a = a.ready();
                auto wait_b = b.ready();
                auto either = std::move(wait_a) || std::move(wait_b);
                co_await std::move(either);
                // Both receivers are drained after each wake, not just the winner, since values
                // may be waiting on both.
                for (auto* rx : {&a, &b}) {
                    // Stops on Empty; on Closed it marks that bus done and breaks, since further
                    // calls would keep returning Closed.
                    for (auto r = rx->try_recv(); r.status != Recv::Empty; r = rx->try_recv()) {
                        if (r.status == Recv::Value) out.push_back(r.value);
                        if (r.status == Recv::Closed) {
                            (rx == &a ? a_open : b_open) = false;
                            break;
                        }
                    }
                }
            }
            co_return out;
        }(first->subscribe(), second->subscribe()),
        asio::use_future);
    std::thread runner([&io] { io.run(); });
    // Every third value goes to second and the rest to first, so both buses carry traffic, and the
    // yields vary the interleaving with the waiting task.
    for (int i = 0; i < 200; ++i) {
        (i % 3 == 0 ? second : first)->send(i);
        if (i % 4 == 0) std::this_thread::yield();
    }
    first.reset();
    second.reset();
    runner.join();
    auto values = seen.get();
    std::sort(values.begin(), values.end());
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace vl::platform
