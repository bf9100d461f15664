/*
 * Tests a tree of cancellation tokens, where cancelling a token cancels it and every token derived
 * from it through child, but never its parent or siblings. Callbacks registered with on_cancel run
 * once when the token is cancelled, or at once if it already is, and can be removed by id. The
 * cancelled awaitable and sleep_for with a token resume coroutines when the token is cancelled
 * from another thread.
 */
#include "platform/cancellation.h"
#include "platform/timer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vl::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Cancellation, ChildrenFollowTheirParentButNotTheOtherWay) {
    struct Case {
        const char* name;
        // Index into the tokens array below; sibling is never cancelled directly in any case.
        int cancel;                  // 0 root, 1 child, 2 grandchild
        std::vector<bool> expected;  // root, child, grandchild, sibling
    };
    const Case cases[] = {
        {"root cancels everything", 0, {true, true, true, true}},
        {"child cancels its subtree", 1, {false, true, true, false}},
        {"grandchild cancels only itself", 2, {false, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancellationToken root;
        auto child = root.child();
        auto grandchild = child.child();
        auto sibling = root.child();
        const CancellationToken* tokens[] = {&root, &child, &grandchild};
        tokens[c.cancel]->cancel();
        EXPECT_EQ((std::vector<bool>{root.is_cancelled(), child.is_cancelled(), grandchild.is_cancelled(),
                                     sibling.is_cancelled()}),
                  c.expected);
    }
}

TEST(Cancellation, ChildOfACancelledTokenStartsCancelled) {
    CancellationToken root;
    root.cancel();
    root.cancel();  // idempotent
    EXPECT_TRUE(root.child().is_cancelled());
}

TEST(Cancellation, CallbacksRunOnceAndCanBeRemoved) {
    CancellationToken token;
    int ran = 0;
    int removed = 0;
    token.on_cancel([&] { ++ran; });
    const auto id = token.on_cancel([&] { ++removed; });
    token.remove_on_cancel(id);
    token.cancel();
    token.cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(removed, 0);
    // Registering on an already-cancelled token runs the callback on the spot and returns id 0
    // instead of a removable id.
    EXPECT_EQ(token.on_cancel([&] { ++ran; }), 0u);  // already cancelled: runs at once
    EXPECT_EQ(ran, 2);
}

TEST(Cancellation, CancelWakesEveryWaiterAndSleeper) {
    CancellationToken root;
    auto child = root.child();
    asio::io_context io;
    auto waiter = asio::co_spawn(
        io,
        [](CancellationToken t) -> asio::awaitable<std::string> {
            co_await t.cancelled();
            co_return "woken";
        }(child),
        asio::use_future);
    // sleep_for yields false when its token is cancelled before the hour is up; already's token is
    // cancelled before the sleep even starts, so it yields false as well.
    auto sleeper = asio::co_spawn(io, sleep_for(std::chrono::hours(1), child), asio::use_future);
    auto already = asio::co_spawn(io,
                                  sleep_for(std::chrono::hours(1),
                                            [] {
                                                CancellationToken t;
                                                t.cancel();
                                                return t;
                                            }()),
                                  asio::use_future);
    // Cancelled from a thread that runs no io_context; the parked coroutines keep io.run() alive until then.
    std::thread canceller([root] { root.cancel(); });
    io.run();
    canceller.join();
    EXPECT_EQ(waiter.get(), "woken");
    EXPECT_FALSE(sleeper.get());
    EXPECT_FALSE(already.get());
}

TEST(Cancellation, SleepWithATokenThatStaysQuietRunsToTheEnd) {
    CancellationToken token;
    asio::io_context io;
    auto slept = asio::co_spawn(io, sleep_for(1ms, token), asio::use_future);
    io.run();
    // true means the full duration elapsed; the sleep itself leaves the token uncancelled.
    EXPECT_TRUE(slept.get());
    EXPECT_FALSE(token.is_cancelled());
}

TEST(Cancellation, DroppedChildrenLeaveNothingBehind) {
    CancellationToken root;
    int ran = 0;
    for (int i = 0; i < 1000; ++i) {
        // Each child and its callback are destroyed at the end of its iteration, so cancelling
        // root later runs none of the 1000 callbacks.
        auto child = root.child();
        child.on_cancel([&] { ++ran; });
    }
    root.cancel();
    EXPECT_EQ(ran, 0);  // the children were gone before the parent was cancelled
}

}  // namespace
}  // namespace vl::platform
