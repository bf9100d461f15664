#pragma once
// Runs coroutines to completion from a plain test thread, on a small real runtime.

#include <functional>
#include <future>
#include <latch>
#include <vector>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "platform/runtime.h"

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
        std::promise<void> done;
        std::optional<T> out;
        asio::co_spawn(
            runtime_.executor(), [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
            [&](std::exception_ptr e) {
                if (e) {
                    done.set_exception(e);
                } else {
                    done.set_value();
                }
            });
        done.get_future().get();
        return std::move(*out);
    }

    void run(asio::awaitable<void> aw) {
        std::promise<void> done;
        asio::co_spawn(runtime_.executor(), std::move(aw), [&](std::exception_ptr e) {
            if (e) {
                done.set_exception(e);
            } else {
                done.set_value();
            }
        });
        done.get_future().get();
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
