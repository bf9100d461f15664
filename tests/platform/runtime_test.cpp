/*
 * Tests Runtime and BlockingPool, where offload runs a callable on a pool thread and resumes the
 * awaiting coroutine with its result. The tests check which thread each side runs on, and that
 * exceptions, move-only results and void results all cross back. They also check that a runtime
 * can be destroyed right after its awaited offload returns, and that a throwing handler leaves the
 * workers running. Each Runtime is started before work is spawned, then stopped and joined at the
 * end.
 */
#include "platform/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace vl::platform {
namespace {

namespace asio = boost::asio;

TEST(Runtime, OffloadRunsOnThePoolAndResumesOnTheRuntime) {
    Runtime rt(2, 1);
    rt.start();
    auto result = asio::co_spawn(
        rt.executor(),
        [](Runtime& rt) -> asio::awaitable<std::string> {
            const auto worker = std::this_thread::get_id();
            // The pool thread's id is returned as the result, so it can be compared with the
            // worker that awaited it.
            const auto pool_thread = co_await offload(rt.blocking(), [] { return std::this_thread::get_id(); });
            EXPECT_NE(pool_thread, worker);
            // Back on a runtime worker, not on the pool thread.
            EXPECT_TRUE(rt.io().get_executor().running_in_this_thread());
            EXPECT_NE(std::this_thread::get_id(), pool_thread);
            co_return co_await offload(rt.blocking(), [] { return std::string("done"); });
        }(rt),
        asio::use_future);
    EXPECT_EQ(result.get(), "done");
    rt.stop();
    rt.join();
}

TEST(Runtime, OffloadCarriesExceptionsMoveOnlyResultsAndVoid) {
    asio::io_context io;
    BlockingPool pool(2);
    auto result = asio::co_spawn(
        io,
        [](BlockingPool& pool) -> asio::awaitable<std::string> {
            std::string log;
            try {
                co_await offload(pool, []() -> int { throw std::runtime_error("disk full"); });
                log += "no throw;";
            } catch (const std::runtime_error& e) {
                log += std::string("caught ") + e.what() + ";";
            }
            auto p = co_await offload(pool, [] { return std::make_unique<int>(7); });
            log += "unique " + std::to_string(*p) + ";";
            int side = 0;
            // side is read only after this await resumes, which is after the pool thread has
            // written it.
            co_await offload(pool.pool(), [&side] { side = 3; });
            log += "void " + std::to_string(side);
            co_return log;
        }(pool),
        asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), "caught disk full;unique 7;void 3");
}

TEST(Runtime, AnAwaiterMayDestroyItsContextAsSoonAsTheOffloadReturns) {
    // A pool that outlives many short-lived runtimes, each stopped and destroyed the moment its coroutine has its
    // result: the pool thread must be done with a runtime once it has handed the result back.
    BlockingPool pool(2);
    // Repeating the create, await and destroy cycle many times makes a late access to a destroyed
    // runtime likely to show up.
    for (int i = 0; i < 500; ++i) {
        auto rt = std::make_unique<Runtime>(1, 1);
        rt->start();
        auto result = asio::co_spawn(rt->executor(), offload(pool, [i] { return i; }), asio::use_future);
        EXPECT_EQ(result.get(), i);
        rt->stop();
        rt->join();
        rt.reset();
    }
}

TEST(Runtime, AThrowingHandlerDoesNotStopTheWorkers) {
    Runtime rt(1, 1);
    rt.start();
    asio::post(rt.executor(), [] { throw std::runtime_error("handler bug"); });
    std::promise<int> after;
    // This handler runs only if the worker kept going after the previous one threw, and get()
    // blocks until it does.
    asio::post(rt.executor(), [&after] { after.set_value(1); });
    EXPECT_EQ(after.get_future().get(), 1);
    rt.stop();
    rt.join();
}

}  // namespace
}  // namespace vl::platform
