#pragma once
// Running a coroutine to completion from a plain test thread, on a runtime that other threads run.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace vl::testing {

/// Awaits `task` on `executor` and returns its result, rethrowing its exception.
template <class T, class Executor>
T run_on(const Executor& executor, boost::asio::awaitable<T> task) {
    // A future needs a value it can default-construct, which results lack: carry them in an optional.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
    };
    return std::move(*boost::asio::co_spawn(executor, wrapped(std::move(task)), boost::asio::use_future).get());
}

template <class Executor>
void run_on(const Executor& executor, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

}  // namespace vl::testing
