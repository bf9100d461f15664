#pragma once
// The HTTP/1.1 server of the control planes, on Beast over the shared runtime: plain TCP or TLS,
// keep-alive, bounded headers and bodies, time-outs for idle and slow clients, and a handle that
// stops it gracefully (with a time limit) or at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "gateway/src/http/router.h"
#include "platform/result.h"

namespace vl::gateway::http {

using tcp = asio::ip::tcp;

/// Limits that keep one client from holding the server. A request that breaks one is answered
/// with a 4xx and its connection closed.
struct ServerLimits {
    std::size_t header_limit = 16 * 1024;                 ///< request line and headers; 431 beyond
    std::uint64_t body_limit = 1024 * 1024;               ///< request body; 413 beyond
    std::chrono::milliseconds idle_timeout{60'000};       ///< between requests on a kept-alive connection
    std::chrono::milliseconds request_timeout{10'000};    ///< from a request's first byte to its end; 408 beyond
    std::chrono::milliseconds write_timeout{30'000};      ///< writing one response
    std::chrono::milliseconds handshake_timeout{10'000};  ///< the TLS handshake
};

/// Asks a server to stop. Shared between the server and whoever decides when it stops; a request
/// made before the server has started is remembered, and the server then stops as soon as it
/// starts. Thread-safe.
class ServerHandle {
public:
    struct Stop {
        bool immediate = false;
        /// Graceful only: when open connections are closed regardless; none = wait for them.
        std::optional<std::chrono::milliseconds> limit;
    };

    /// Stop accepting, let requests in progress finish (idle connections are closed), and close
    /// whatever is still open after `limit`.
    void graceful_shutdown(std::optional<std::chrono::milliseconds> limit);
    /// Stop accepting and close every connection now.
    void shutdown();

    /// The strongest request made so far (immediate wins over graceful), if any.
    std::optional<Stop> requested() const;

    /// Used by the server: `listener` receives every request from now on, and at once the one
    /// already made. Only one server listens at a time.
    void attach(std::function<void(Stop)> listener);
    void detach();

private:
    mutable std::mutex mutex_;
    std::optional<Stop> requested_;
    std::function<void(Stop)> listener_;
};

/// Binds a listening TCP socket on `endpoint` (address reuse on, so a restart does not wait for
/// old connections in TIME_WAIT; a second listener on the same port is still refused).
platform::Result<tcp::acceptor, std::error_code> bind_listener(const asio::any_io_executor& executor,
                                                               const tcp::endpoint& endpoint);

/// A TLS server context from a PEM certificate chain file and a PEM private key file. The key
/// must match the certificate. TLS 1.2 and later only.
platform::Result<std::shared_ptr<asio::ssl::context>, std::error_code> load_tls_context(
    const std::string& cert_chain_file, const std::string& key_file);

/// Serves `router` on `listener` until `handle` stops the server: over TLS when `tls` is given,
/// else plain HTTP. Returns once accepting has stopped and the connections are closed (a graceful
/// stop waits for them up to its limit). An error is a failure of the listener itself.
asio::awaitable<platform::Result<void, std::error_code>> serve(tcp::acceptor listener,
                                                               std::shared_ptr<const Router> router,
                                                               std::shared_ptr<ServerHandle> handle,
                                                               std::shared_ptr<asio::ssl::context> tls = nullptr,
                                                               ServerLimits limits = {});

}  // namespace vl::gateway::http
