#pragma once
// Runs a mode's coroutine on a small runtime from a plain test thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "platform/runtime.h"

namespace vl::testing {

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> aw, std::promise<T>* promise) {
    try {
        promise->set_value(co_await std::move(aw));
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
    delete promise;
}
}  // namespace detail

/// Spawns `aw` on `runtime`; the future holds its result.
template <class T>
std::future<T> spawn_on(platform::Runtime& runtime, boost::asio::awaitable<T> aw) {
    auto* promise = new std::promise<T>();
    auto future = promise->get_future();
    boost::asio::co_spawn(runtime.executor(), detail::deliver(std::move(aw), promise), boost::asio::detached);
    return future;
}

/// A free loopback port (bound and released: another process could take it meanwhile).
inline std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

}  // namespace vl::testing
