#pragma once
// The gRPC server's listener. gRPC++ 1.51 gives up accepting for good after one failed accept (out of file
// descriptors), so the gateway accepts connections itself, on a TCP address or a Unix socket, and hands each one
// to a server that has no listening port of its own (grpc::AddInsecureChannelFromFd). gRPC owns a connection's
// descriptor from then on and closes it when the connection ends.
//
// What it bounds, and how:
// - Open connections: at most `max_connections` at once. A connection accepted beyond that is closed at once;
//   the newest goes, the connections already being served stay. The count is kept honest by checking (fstat)
//   that each descriptor handed over still names the same socket (device and inode): a descriptor that gRPC
//   closed, and whose number the process may since have reused for anything else, no longer does. The check runs
//   when the limit is reached, at most once every kRecountInterval, so that a flood of connections at the limit
//   costs two system calls each, not a pass over every open connection.
// - Running out of descriptors: when accept fails for want of descriptors or kernel memory (EMFILE, ENFILE,
//   ENOBUFS, ENOMEM), the acceptor waits (kRetryFirst, doubling up to kRetryMost) and tries again, for as long as
//   it takes. Waiting connections stay in the kernel's listen queue and are served as soon as descriptors are
//   free. One warning is logged when accepting pauses and one line when it resumes.
// - Idle connections: configure() sets GRPC_ARG_MAX_CONNECTION_IDLE_MS on the server, so gRPC closes a
//   connection that has had no call open for `idle` (a GOAWAY, then the close). Its clock starts when the
//   connection is handed over, so a connection that never completes its HTTP/2 preface and SETTINGS is closed
//   after the same time. A connection with a call open (a stream included) is never idle to gRPC, a call still
//   waiting for its request included.
// - Connections that carry no request: with `first_request` set, a connection on which no request has arrived
//   (see ConnectionUse, which the dispatch marks) that long after its hand-over is shut down, and gRPC then ends
//   its calls and closes it. That frees a connection held by calls whose requests never come, or by a client
//   that never completes its HTTP/2 preface. Before the shut-down the descriptor is checked (fstat) to still name
//   the socket handed over.
//
// TCP connections get TCP_NODELAY and a 20 s TCP_USER_TIMEOUT, as gRPC gives the connections it accepts
// itself. A wildcard address (0.0.0.0 or [::]) listens on both IPv6 and IPv4 where the host has IPv6, as gRPC
// does. The listening socket has SO_REUSEADDR (a restart need not wait for old connections in TIME_WAIT) but
// not SO_REUSEPORT: a second server on the same port is refused.
//
// Usage (the server is built after the bind and stopped after the acceptor):
//
//     auto bound = wire::Acceptor::bind_tcp(runtime.io(), endpoint, limits);
//     if (!bound) return bound.error();
//     auto acceptor = std::move(*bound);
//     grpc::ServerBuilder builder;              // no AddListeningPort
//     acceptor->configure(builder);
//     auto server = builder.BuildAndStart();
//     acceptor->start(*server);
//     ...
//     acceptor->stop();                         // no connection is handed over after this returns
//     server->Shutdown(deadline);

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "gateway/src/wire/connection_use.h"
#include "platform/result.h"

namespace grpc {
class Server;
class ServerBuilder;
}  // namespace grpc

namespace vl::gateway::wire {

namespace asio = boost::asio;

/// How long a connection may carry no call before gRPC closes it.
inline constexpr std::chrono::milliseconds kConnectionIdle{120'000};
/// The first wait after accept ran out of descriptors, and the longest.
inline constexpr std::chrono::milliseconds kRetryFirst{5};
inline constexpr std::chrono::milliseconds kRetryMost{100};
/// The shortest time between two recounts of the open connections at the limit.
inline constexpr std::chrono::milliseconds kRecountInterval{50};

struct ConnectionLimits {
    std::size_t max_connections = 1024;
    std::chrono::milliseconds idle = kConnectionIdle;
    /// How long a new connection may carry no request before it is shut down; none: never (the dispatch must then
    /// mark the connections it serves, DispatchService::track).
    std::optional<std::chrono::milliseconds> first_request;
};

/// What the gateway gives a new connection to carry its first request.
inline constexpr std::chrono::milliseconds kFirstRequest{10'000};

class Acceptor {
public:
    /// Listens on `endpoint` (port 0: one the system chooses). The error is the system's text.
    static platform::Result<std::unique_ptr<Acceptor>, std::string> bind_tcp(asio::io_context& io,
                                                                             const asio::ip::tcp::endpoint& endpoint,
                                                                             ConnectionLimits limits);
    /// Listens on a Unix socket created at `path`, whose permissions follow the process's umask; the path must
    /// be free. stop() removes the socket file again (unless another one has replaced it meanwhile).
    static platform::Result<std::unique_ptr<Acceptor>, std::string> bind_unix(asio::io_context& io,
                                                                              const std::filesystem::path& path,
                                                                              ConnectionLimits limits);

    /// Stops, as stop() does: destroy it while the runtime still runs.
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    /// The bound TCP port; 0 on a Unix socket.
    std::uint16_t port() const { return port_; }

    /// Which connections have carried a request: the dispatch marks it (DispatchService::track).
    const std::shared_ptr<ConnectionUse>& connection_use() const { return use_; }

    /// Sets the idle bound on the server to be built. Call before BuildAndStart.
    void configure(grpc::ServerBuilder& builder) const;

    /// Starts accepting on the runtime and handing connections to `server`, which must outlive stop().
    void start(grpc::Server& server);

    /// Stops accepting and waits until the accept loop has ended and nothing of the stop is left queued on the
    /// runtime (also when the loop had ended by itself); removes the Unix socket file. Connections already handed
    /// over stay with the server. Call off the runtime's workers (it waits for one of them).
    void stop();

    /// False once the accept loop has ended: stopped, or the listener failed.
    bool accepting() const { return accepting_.load(); }

    /// Connections handed over and still open, counted afresh. Off the runtime's workers, as stop().
    std::size_t open_connections();
    /// Times accepting has paused for want of descriptors or memory.
    std::uint64_t descriptor_pauses() const { return pauses_.load(); }
    /// Connections closed at once because the limit was reached.
    std::uint64_t refused_over_limit() const { return refused_.load(); }
    /// Connections shut down because no request arrived on them within `first_request`.
    std::uint64_t closed_without_request() const { return unused_closed_.load(); }

private:
    using Listener = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
    struct SocketId {
        dev_t dev;
        ino_t ino;
        bool operator==(const SocketId&) const = default;
    };
    /// A connection waiting for its first request.
    struct Watched {
        int fd;
        SocketId id;
        std::chrono::steady_clock::time_point deadline;
    };
    enum class Accepted { handed_over, none_waiting, skipped, short_of_descriptors, listener_gone };
    /// True while `fd` is still open on the socket `id`: not closed, its number not taken by another file.
    static bool names(int fd, const SocketId& id);

    Acceptor(asio::io_context& io, ConnectionLimits limits);

    asio::awaitable<void> run();
    asio::awaitable<void> watch();
    void close_unused(std::chrono::steady_clock::time_point now);
    Accepted accept_one();
    void recount();
    void close_listener();

    asio::strand<asio::io_context::executor_type> strand_;
    Listener listener_;
    asio::steady_timer retry_;
    asio::steady_timer watch_timer_;
    std::shared_ptr<ConnectionUse> use_;
    ConnectionLimits limits_;
    bool tcp_ = false;
    std::uint16_t port_ = 0;
    std::optional<std::filesystem::path> socket_path_;
    std::optional<SocketId> socket_file_;
    grpc::Server* server_ = nullptr;
    std::optional<std::future<void>> ended_;
    std::optional<std::future<void>> watch_ended_;

    // Touched only on the strand.
    bool stopping_ = false;
    std::unordered_map<int, SocketId> handed_;  // descriptor number → the socket it was when handed over
    std::deque<Watched> watched_;               // in hand-over order, so by deadline
    std::chrono::steady_clock::time_point last_recount_{};
    int last_error_ = 0;  // errno of the last failed accept
    bool at_limit_ = false;
    std::uint64_t refused_in_episode_ = 0;

    std::atomic<bool> accepting_{false};
    std::atomic<std::uint64_t> pauses_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> unused_closed_{0};
};

}  // namespace vl::gateway::wire
