/*
 * Builds the two StopSignal factories, one waiting for SIGTERM or SIGINT through an Asio
 * signal_set and one for a cancellation token; each returns a lambda that starts a fresh coroutine
 * per call, so nothing is registered until that coroutine runs.
 */
#include "gateway/src/http/stop_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace vl::gateway::http {

namespace asio = boost::asio;
using Outcome = platform::Result<void, std::error_code>;

namespace {

// The signal_set lives in the coroutine frame, so its registrations last only as long as the wait;
// which of the two signals arrived is not reported.
asio::awaitable<Outcome> wait_for_os_signal() {
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor);
    boost::system::error_code ec;
    signals.add(SIGTERM, ec);
    if (ec) co_return platform::Err(std::error_code(ec));
    signals.add(SIGINT, ec);
    if (ec) co_return platform::Err(std::error_code(ec));
    // as_tuple turns a failed or cancelled wait into an error value returned here rather than an
    // exception.
    auto [wait_ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return platform::Err(std::error_code(wait_ec));
    co_return Outcome{};
}

asio::awaitable<Outcome> wait_for_token(platform::CancellationToken token) {
    auto cancelled = token.cancelled();
    co_await std::move(cancelled);
    co_return Outcome{};
}

}  // namespace

StopSignal os_stop_signal() {
    return [] { return wait_for_os_signal(); };
}

StopSignal token_stop_signal(platform::CancellationToken token) {
    return [token] { return wait_for_token(token); };
}

}  // namespace vl::gateway::http
