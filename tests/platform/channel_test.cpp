/*
 * Tests a bounded channel that make_channel creates as a Sender and Receiver pair, where senders
 * can be copied across threads. try_send yields an empty optional on success and hands the item
 * back when the queue is full or the receiver is closed or destroyed. send is the awaitable form,
 * which waits for room and yields false if the receiver closes. recv yields items until the queue
 * is empty and either close was called or every sender is gone, then yields nullopt. Coroutines
 * run on io_context while producers run on plain threads, and waits that are cancelled or
 * destroyed with their context must leave the channel usable.
 */
#include "platform/channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vl::platform {
namespace {

namespace asio = boost::asio;

// Runs one coroutine on a private single-threaded context until everything it started is done.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    // use_future lets the result be read after run returns; get rethrows any exception the
    // coroutine ended with.
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return result.get();
}

TEST(Channel, TrySendHandsTheItemBackWhenFullOrClosed) {
    enum class Then { Nothing, CloseReceiver, DropReceiver };
    struct Case {
        const char* name;
        std::size_t capacity;
        int pushes;
        Then then;
        bool accepted_after;
    };
    const Case cases[] = {
        {"room left", 3, 2, Then::Nothing, true},
        {"exactly full", 3, 3, Then::Nothing, false},
        {"capacity zero acts as one", 0, 1, Then::Nothing, false},
        {"receiver closed", 3, 0, Then::CloseReceiver, false},
        {"receiver destroyed", 3, 0, Then::DropReceiver, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<std::unique_ptr<int>>(c.capacity);
        // Each of these pushes must be accepted, which shows as an empty optional.
        for (int i = 0; i < c.pushes; ++i) ASSERT_FALSE(tx.try_send(std::make_unique<int>(i)));
        if (c.then == Then::CloseReceiver) rx.close();
        if (c.then == Then::DropReceiver) {
            // gone takes over the receiver and is destroyed at the end of this block, leaving the
            // channel with no receiver.
            auto gone = std::move(rx);
        }
        auto back = tx.try_send(std::make_unique<int>(42));
        EXPECT_EQ(!back.has_value(), c.accepted_after);
        if (back) {
            ASSERT_TRUE(*back);
            EXPECT_EQ(**back, 42);  // the very same item comes back, untouched
        }
        // The sender reports closed once the receiver has closed or been destroyed, and open
        // otherwise.
        EXPECT_EQ(tx.is_closed(), c.then != Then::Nothing);
    }
}

TEST(Channel, ReceiverDrainsThenSeesEndWhenEverySenderIsGone) {
    auto [tx, rx] = make_channel<int>(8);
    {
        // The copy is a second live sender; the stream ends only when every sender is gone,
        // including moved, which dies at the end of this block.
        auto copy = tx;
        EXPECT_FALSE(copy.try_send(1));
        EXPECT_FALSE(tx.try_send(2));
        auto moved = std::move(tx);
        EXPECT_TRUE(tx.is_closed());  // a moved-from sender is inert
        // The moved-from sender hands item 3 back, so only 1 and 2 reach the receiver.
        EXPECT_TRUE(tx.try_send(3).has_value());
    }
    auto got = run([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (auto v = co_await rx.recv()) seen.push_back(*v);
        seen.push_back(-1);
        if (!(co_await rx.recv())) seen.push_back(-2);  // stays ended
        co_return seen;
    }(std::move(rx)));
    EXPECT_EQ(got, (std::vector<int>{1, 2, -1, -2}));
}

TEST(Channel, CloseRefusesNewItemsButKeepsQueuedOnes) {
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_FALSE(tx.try_send(7));
    rx.close();
    // After close, try_send returns the item instead of queuing it, yet the 7 queued before stays
    // readable.
    EXPECT_EQ(tx.try_send(8), std::optional<int>(8));
    EXPECT_EQ(rx.try_recv(), std::optional<int>(7));
    // With the queue empty and closed, recv ends at once even though tx is still alive, so run
    // returns instead of waiting.
    auto end = run([](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); }(rx));
    EXPECT_FALSE(end.has_value());
}

TEST(Channel, ManyThreadsIntoOneCoroutineLoseAndDuplicateNothing) {
    constexpr int producers = 6;
    constexpr int per_producer = 5000;
    auto [tx, rx] = make_channel<std::pair<int, int>>(64);

    asio::io_context io;
    std::vector<std::vector<int>> seen(producers);
    asio::co_spawn(
        io,
        [](Receiver<std::pair<int, int>> rx, std::vector<std::vector<int>>& seen) -> asio::awaitable<void> {
            while (auto item = co_await rx.recv()) seen[item->first].push_back(item->second);
        }(std::move(rx), seen),
        asio::detached);

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread holds its own copies of tx in the capture and in sender, which keep the
        // channel open until that thread finishes.
        threads.emplace_back([p, tx = tx] {
            auto sender = tx;
            // When the queue of 64 is full, try_send returns the item, which is stored back into
            // item and retried after a yield until it is accepted.
            for (int i = 0; i < per_producer; ++i) {
                std::optional<std::pair<int, int>> item{{p, i}};
                while ((item = sender.try_send(std::move(*item)))) std::this_thread::yield();
            }
        });
    }
    { auto last = std::move(tx); }  // the threads hold the remaining senders
    // With the last outside sender dropped, the coroutine's loop ends once every thread's copies
    // are gone, and then io.run returns.
    std::thread consumer([&io] { io.run(); });
    for (auto& t : threads) t.join();
    consumer.join();

    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(per_producer)) << "producer " << p;
        // Order must hold within each producer even though the producers interleave.
        for (int i = 0; i < per_producer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

TEST(Channel, WaitingSendResumesWhenRoomAppears) {
    auto [tx, rx] = make_channel<int>(1);
    asio::io_context io;
    std::vector<std::string> events;
    asio::co_spawn(
        io,
        [](Sender<int> tx, std::vector<std::string>& events) -> asio::awaitable<void> {
            for (int i = 1; i <= 3; ++i) {
                // ok is false only if the receiver closes, and here the receiver ends only after
                // this coroutine finishes and destroys tx.
                const bool ok = co_await tx.send(i);
                events.push_back("sent " + std::to_string(i) + (ok ? "" : " refused"));
            }
        }(std::move(tx), events),
        asio::detached);
    asio::co_spawn(
        io,
        [](Receiver<int> rx, std::vector<std::string>& events) -> asio::awaitable<void> {
            while (auto v = co_await rx.recv()) events.push_back("got " + std::to_string(*v));
        }(std::move(rx), events),
        asio::detached);
    io.run();
    // The sender runs first and parks on the second item until the receiver makes room.
    const std::vector<std::string> expected{"sent 1", "got 1", "sent 2", "got 2", "sent 3", "got 3"};
    EXPECT_EQ(events, expected);
}

TEST(Channel, WaitingSendGetsFalseWhenTheReceiverCloses) {
    auto [tx, rx] = make_channel<int>(1);
    // Fills the single slot, so the spawned send has to park.
    ASSERT_FALSE(tx.try_send(1));
    asio::io_context io;
    auto sent = asio::co_spawn(
        io, [](Sender<int> tx) -> asio::awaitable<bool> { co_return co_await tx.send(2); }(tx), asio::use_future);
    asio::co_spawn(
        io,
        [](Receiver<int>& rx) -> asio::awaitable<void> {
            // Closing while a send is parked wakes it with false; item 1, queued before, is still
            // readable afterwards, and after it comes nullopt.
            rx.close();
            co_return;
        }(rx),
        asio::detached);
    io.run();
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, ReceiveWaitsWithoutAThreadForAForeignSender) {
    auto [tx, rx] = make_channel<std::string>(4);
    asio::io_context io;
    auto got = asio::co_spawn(
        io,
        [](Receiver<std::string> rx) -> asio::awaitable<std::optional<std::string>> {
            co_return co_await rx.recv();
        }(std::move(rx)),
        asio::use_future);
    // The parked receive keeps io.run() alive until the foreign thread's item arrives.
    std::thread producer([tx = std::move(tx)]() mutable { EXPECT_FALSE(tx.try_send("from grpc")); });
    io.run();
    producer.join();
    EXPECT_EQ(got.get(), std::optional<std::string>("from grpc"));
}

TEST(Channel, ReceiveRacedAgainstATimerCanBeAbandoned) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = make_channel<int>(4);
    auto outcome = run([](Sender<int>& tx, Receiver<int>& rx) -> asio::awaitable<std::string> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        // The || operator cancels the losing recv; an index of 1 means the timer won.
        auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
        if (first.index() != 1) co_return "receive won";
        // The abandoned receive left the channel usable.
        EXPECT_FALSE(tx.try_send(5));
        // The cancelled recv must not leave a stale waiter that would swallow the 5.
        auto v = co_await rx.recv();
        co_return v ? "then got " + std::to_string(*v) : "then ended";
    }(tx, rx));
    EXPECT_EQ(outcome, "then got 5");
}

TEST(Channel, DestroyingTheContextAbandonsParkedCoroutines) {
    // The channel outlives the context a receiver and a sender were parked on: destroying the context must
    // destroy their frames (as it does for its own pending operations), and later traffic must not touch it.
    auto [tx, rx] = make_channel<int>(1);
    auto [full_tx, full_rx] = make_channel<int>(1);
    ASSERT_FALSE(full_tx.try_send(0));
    // The use_count of frames counts live coroutine frames, since each coroutine holds one copy as
    // its alive parameter.
    auto frames = std::make_shared<int>(0);
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [](Receiver<int>& rx, [[maybe_unused]] std::shared_ptr<int> alive) -> asio::awaitable<void> {
                co_await rx.recv();
            }(rx, frames),
            asio::detached);
        asio::co_spawn(
            io,
            [](Sender<int> tx, [[maybe_unused]] std::shared_ptr<int> alive) -> asio::awaitable<void> {
                co_await tx.send(1);
            }(full_tx, frames),
            asio::detached);
        // run_for lets both coroutines start and park; run would not return, since neither
        // coroutine can finish.
        io.run_for(std::chrono::milliseconds(1));
        EXPECT_EQ(frames.use_count(), 3);  // both coroutines parked
    }
    EXPECT_EQ(frames.use_count(), 1);  // both frames destroyed with the context
    EXPECT_FALSE(tx.try_send(5));      // wakes nobody, touches nothing
    // full_rx still holds the 0 queued earlier, and the parked send of 1 never went in.
    EXPECT_EQ(full_rx.try_recv(), std::optional<int>(0));
}

}  // namespace
}  // namespace vl::platform
