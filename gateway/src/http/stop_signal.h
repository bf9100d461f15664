#pragma once
// What tells a deployment mode to stop serving: by default the first SIGINT or SIGTERM; tests and
// embedding code can stop it through a cancellation token instead.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <system_error>

#include "platform/cancellation.h"
#include "platform/result.h"

namespace vl::gateway::http {

/// Completes when the stop is asked for; an error when the listeners could not be installed. The
/// listeners are installed when the returned coroutine first runs, not before.
using StopSignal = std::function<boost::asio::awaitable<platform::Result<void, std::error_code>>()>;

/// SIGINT or SIGTERM, whichever comes first.
StopSignal os_stop_signal();

/// The cancellation of `token`.
StopSignal token_stop_signal(platform::CancellationToken token);

}  // namespace vl::gateway::http
