/*
 * Tests a single-value channel made by make_oneshot, whose sender and receiver halves are used
 * apart from each other. The sender either delivers one value or is destroyed. The receiver either
 * awaits the outcome inside an Asio coroutine or polls it with is_ready and try_take. Destroying
 * one half is how the other learns the channel is closed, so the tests move halves into scoped
 * locals, threads or coroutine frames to control exactly when each half dies.
 */
#include "platform/oneshot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vl::platform {
namespace {

namespace asio = boost::asio;

// Runs one wait to completion on a private io_context: run() returns once the spawned coroutine
// finishes, and get() then yields its result or rethrows. The receiver is a parameter of the
// lambda coroutine rather than a capture, so it lives in the coroutine frame.
std::optional<std::string> wait_on(OneshotReceiver<std::string> rx) {
    asio::io_context io;
    auto f = asio::co_spawn(
        io,
        [](OneshotReceiver<std::string> rx) -> asio::awaitable<std::optional<std::string>> {
            co_return co_await rx.wait();
        }(std::move(rx)),
        asio::use_future);
    io.run();
    return f.get();
}

TEST(Oneshot, DeliversTheValueOrClosesWithoutOne) {
    enum class Act { SendBefore, SendFromThread, DropBefore, DropFromThread };
    struct Case {
        const char* name;
        Act act;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"sent before waiting", Act::SendBefore, "approved"},
        {"sent while waiting", Act::SendFromThread, "approved"},
        {"sender dropped before waiting", Act::DropBefore, std::nullopt},
        {"sender dropped while waiting", Act::DropFromThread, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_oneshot<std::string>();
        std::thread actor;
        switch (c.act) {
            case Act::SendBefore: EXPECT_TRUE(tx.send("approved")); break;
            // Moving the sender into a block-scoped local destroys it at the closing brace, so the
            // channel is already closed when the wait starts.
            case Act::DropBefore: {
                auto gone = std::move(tx);
            } break;
            case Act::SendFromThread:
                actor = std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("approved")); });
                break;
            case Act::DropFromThread:
                actor = std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
                break;
        }
        // Whether the thread acts before or during the wait is up to the scheduler, and either
        // order must give the same result.
        EXPECT_EQ(wait_on(std::move(rx)), c.expected);
        if (actor.joinable()) actor.join();
    }
}

TEST(Oneshot, SendFailsWhenTheReceiverIsGoneOrAValueWasSent) {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_FALSE(rx.is_ready());
    EXPECT_EQ(rx.try_take(), std::nullopt);
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));
    EXPECT_TRUE(rx.is_ready());
    EXPECT_EQ(rx.try_take(), std::optional<int>(1));
    EXPECT_EQ(rx.try_take(), std::nullopt);

    auto [tx2, rx2] = make_oneshot<int>();
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(tx2.send(3));
}

TEST(Oneshot, WaitRacedAgainstATimerLeavesTheValueForLater) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = make_oneshot<int>();
    asio::io_context io;
    auto f = asio::co_spawn(
        io,
        [](OneshotSender<int> tx, OneshotReceiver<int> rx) -> asio::awaitable<std::string> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            auto first = co_await (rx.wait() || timer.async_wait(asio::use_awaitable));
            if (first.index() != 1) co_return "wait won";
            // The sender was kept alive in the frame, so this send succeeds only if the wait
            // cancelled by the timer left the channel open and empty.
            tx.send(9);
            auto v = co_await rx.wait();
            co_return v ? "timed out, then " + std::to_string(*v) : "timed out, then closed";
        }(std::move(tx), std::move(rx)),
        asio::use_future);
    io.run();
    EXPECT_EQ(f.get(), "timed out, then 9");
}

}  // namespace
}  // namespace vl::platform
