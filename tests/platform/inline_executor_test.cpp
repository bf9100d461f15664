// Where work submitted through InlineExecutor runs: dispatched work at once on the caller's thread, posted work
// after the caller's region on the same thread (within the region's budget), or on the runtime.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/inline_executor.h"
#include "platform/runtime.h"

namespace vl::testing {
namespace {

namespace asio = boost::asio;
using platform::InlineExecutor;
using platform::InlineRegion;

TEST(InlineExecutor, DispatchRunsHerePostRunsWhenTheRegionCloses) {
    asio::io_context io;  // never run: anything that reached it would stay queued
    const InlineExecutor ex(io);
    std::vector<int> order;
    {
        InlineRegion region;
        asio::post(ex, [&] { order.push_back(3); });
        asio::dispatch(ex, [&] {
            order.push_back(1);
            asio::post(ex, [&] { order.push_back(4); });  // queued behind 3, even from inside a handler
        });
        order.push_back(2);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(io.poll(), 0u);
}

TEST(InlineExecutor, OutsideARegionAndBeyondTheBudgetWorkGoesToTheContext) {
    asio::io_context io;
    const InlineExecutor ex(io);
    std::atomic<int> ran{0};
    asio::post(ex, [&] { ++ran; });
    EXPECT_EQ(ran.load(), 0);
    {
        InlineRegion region(2);
        for (int i = 0; i < 5; ++i) asio::post(ex, [&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 2);   // the region's budget
    EXPECT_EQ(io.poll(), 4u);   // the first post and the three over budget
    EXPECT_EQ(ran.load(), 6);
}

/// A Waiter the test's coroutine parks, for the test thread to complete.
struct Parked {
    std::mutex mutex;
    platform::detail::Waiter waiter;
    std::promise<void> stored;

    asio::awaitable<void> park(const std::shared_ptr<Parked>& self) {
        auto arm = [self](platform::detail::Waiter w) {
            std::lock_guard lock(self->mutex);
            self->waiter = std::move(w);
            self->stored.set_value();
        };
        auto disarm = [] {};
        co_await platform::detail::suspend_until(arm, disarm);
    }
    void wake() {
        stored.get_future().wait();
        platform::detail::Waiter w;
        {
            std::lock_guard lock(mutex);
            w = std::move(waiter);
        }
        w.complete();
    }
};

// A coroutine on a strand of the executor runs on the calling thread until it waits, then where it is woken: a
// waker outside any region hands it to a runtime worker; a waker inside a region runs it on the waker's own
// thread, after the waker's own work.
TEST(InlineExecutor, CoroutineRunsHereUntilItWaitsThenWhereItIsWoken) {
    platform::Runtime runtime(1);
    runtime.start();
    const auto caller = std::this_thread::get_id();
    auto first = std::make_shared<Parked>();
    auto second = std::make_shared<Parked>();
    std::thread::id started_on, after_first_on, after_second_on;
    std::promise<void> done;
    auto strand = asio::make_strand(InlineExecutor(runtime.io()));
    auto task = [&]() -> asio::awaitable<void> {
        started_on = std::this_thread::get_id();
        co_await first->park(first);
        after_first_on = std::this_thread::get_id();
        co_await second->park(second);
        after_second_on = std::this_thread::get_id();
    };
    {
        InlineRegion region;
        asio::co_spawn(strand, task, [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            done.set_value();
        });
        EXPECT_EQ(started_on, caller);
    }
    first->wake();  // outside any region
    // A strand busy on another thread keeps the work it is given there, so the worker must have left the strand
    // (after parking the coroutine again) before the second wake. A job queued behind it on the only worker
    // runs once it has.
    std::promise<void> worker_left;
    asio::post(runtime.io(), [&] { worker_left.set_value(); });
    worker_left.get_future().wait();
    {
        InlineRegion region;
        second->wake();
        EXPECT_EQ(after_second_on, std::thread::id{});  // not inside the waker's stack
    }
    done.get_future().wait();
    EXPECT_NE(after_first_on, caller);
    EXPECT_EQ(after_second_on, caller);
    runtime.stop();
    runtime.join();
}

}  // namespace
}  // namespace vl::testing
