#pragma once
// The HTTP/1.1 server of the control planes, on Beast over the shared runtime: plain TCP or TLS,
// keep-alive, bounded headers and bodies, time-outs for idle and slow clients, a bound on open
// connections, the Host rule of a loopback listener (host_check.h), and a handle that stops it
// gracefully (with a time limit) or at once.
//
// Connections, and what keeps room for an honest client while others hold connections and send nothing
// (the listener is reached from the network in remote mode, before any authentication):
// - At most ServerLimits::max_connections are open at once (by default a share of the descriptor limit in
//   force when serving starts, platform::connections_within with kMaxHttpConnections). A connection
//   waiting for a request (its first, or the next on a kept-alive connection, or still in its TLS
//   handshake) is idle; one reading a request, running its handler or writing its answer is busy. A
//   connection accepted at the bound closes the idle connection that has waited longest, and is served;
//   when every open connection is busy, the new one is closed at once and those being served stay. A busy
//   connection ends within its time-outs (request_timeout, write_timeout, handshake_timeout).
// - An idle connection chosen to make room is closed even when its next request arrives at that moment:
//   its client sees a kept-alive connection closed, which HTTP clients retry on a new one.
// - When accept fails for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), the idle
//   connection that has waited longest is closed (its descriptor serves a waiting client), and accepting
//   waits (kAcceptRetryFirst, doubling up to kAcceptRetryMost) and tries again for as long as it takes;
//   clients wait in the kernel's listen queue meanwhile. One warning when accepting pauses, one line when
//   it resumes; closes to make room are logged at most once a second, with the count.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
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

/// The most connections a server keeps open, whatever the descriptor limit: an idle plain connection
/// holds about 5 KiB (measured with 10,000 on the release build), one in its TLS handshake more.
inline constexpr std::size_t kMaxHttpConnections = 16'384;
/// The first wait after accept ran out of descriptors, and the longest.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMost{100};

/// Limits that keep one client from holding the server. A request that breaks one is answered
/// with a 4xx and its connection closed.
struct ServerLimits {
    /// Connections open at once (see the file comment); none: a share of the descriptor limit in force
    /// when serving starts (platform::connections_within(limit, kMaxHttpConnections)).
    std::optional<std::size_t> max_connections;
    std::size_t header_limit = 16 * 1024;                 ///< request line and headers; 431 beyond
    std::uint64_t body_limit = 1024 * 1024;               ///< request body; 413 beyond
    std::chrono::milliseconds idle_timeout{60'000};       ///< between requests on a kept-alive connection
    std::chrono::milliseconds request_timeout{10'000};    ///< from a request's first byte to its end; 408 beyond
    std::chrono::milliseconds write_timeout{30'000};      ///< writing one response
    std::chrono::milliseconds handshake_timeout{10'000};  ///< the TLS handshake
    /// The Host rule of a loopback listener (host_check.h). A server whose callers authenticate turns it off: a
    /// rebinding page holds no credential, and a reverse proxy passing its client's Host, or a forwarder on another
    /// port, must reach it.
    bool loopback_host_check = true;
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

    /// What the server has counted of its connections so far (the last server attached to this handle).
    struct Counts {
        std::size_t open = 0;               ///< connections counted against the bound
        std::size_t idle = 0;               ///< of those, waiting for a request
        std::uint64_t closed_for_room = 0;  ///< idle connections closed to make room (at the bound, or for descriptors)
        std::uint64_t closed_at_bound = 0;  ///< new connections closed at once, every open one busy
        std::uint64_t accept_pauses = 0;    ///< accept failures for want of descriptors or memory
    };
    Counts counts() const;

    /// Used by the server: where it keeps the counts.
    struct Counters {
        std::atomic<std::size_t> open{0};
        std::atomic<std::size_t> idle{0};
        std::atomic<std::uint64_t> closed_for_room{0};
        std::atomic<std::uint64_t> closed_at_bound{0};
        std::atomic<std::uint64_t> accept_pauses{0};
    };
    const std::shared_ptr<Counters>& counters() const { return counters_; }

    /// Used by the server: `listener` receives every request from now on, and at once the one
    /// already made. Only one server listens at a time.
    void attach(std::function<void(Stop)> listener);
    void detach();

private:
    mutable std::mutex mutex_;
    std::optional<Stop> requested_;
    std::function<void(Stop)> listener_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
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
/// else plain HTTP. On a loopback listener with `limits.loopback_host_check`, requests naming another host than
/// this machine's loopback are refused (host_check.h).
/// Returns once accepting has stopped and the connections are closed (a graceful stop waits for
/// them up to its limit). An error is a failure of the listener itself.
asio::awaitable<platform::Result<void, std::error_code>> serve(tcp::acceptor listener,
                                                               std::shared_ptr<const Router> router,
                                                               std::shared_ptr<ServerHandle> handle,
                                                               std::shared_ptr<asio::ssl::context> tls = nullptr,
                                                               ServerLimits limits = {});

}  // namespace vl::gateway::http
