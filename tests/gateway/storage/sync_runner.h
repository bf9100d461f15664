#pragma once
// Runs coroutines to completion from a plain test thread, on a small real runtime.

#include <functional>
#include <latch>
#include <vector>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "platform/runtime.h"
#include "tests/support/run_on.h"

namespace vl::testing {

namespace asio = boost::asio;

class SyncRunner {
public:
    SyncRunner() : runtime_(2), blocking_(std::make_shared<platform::BlockingPool>(4)) { runtime_.start(); }
    ~SyncRunner() {
        runtime_.stop();
        runtime_.join();
    }

    /// Awaits `aw` on the runtime and returns its result (rethrowing its exception).
    template <class T>
    T run(asio::awaitable<T> aw) {
        return run_on(runtime_.executor(), std::move(aw));
    }

    /// Starts every task at once on the runtime and waits until all have ended.
    void run_all(std::vector<std::function<asio::awaitable<void>()>> tasks) {
        std::latch done(static_cast<std::ptrdiff_t>(tasks.size()));
        for (auto& task : tasks) {
            asio::co_spawn(runtime_.executor(), std::move(task), [&](std::exception_ptr) { done.count_down(); });
        }
        done.wait();
    }

    platform::Runtime& runtime() { return runtime_; }
    const std::shared_ptr<platform::BlockingPool>& blocking() const { return blocking_; }

private:
    platform::Runtime runtime_;
    std::shared_ptr<platform::BlockingPool> blocking_;
};

}  // namespace vl::testing
