#pragma once
// The gRPC server's listener. gRPC++ 1.51 gives up accepting for good after one failed accept (out of file
// descriptors), so the gateway accepts connections itself, on a TCP address or a Unix socket, and hands each one
// to a server that has no listening port of its own (grpc::AddInsecureChannelFromFd). gRPC owns a connection's
// descriptor from then on and closes it when the connection ends.
//
// What it bounds, and how:
// - Open connections: at most `max_connections` at once, a connection that is watched for its first request (see
//   below) counting twice, for the duplicate of its descriptor that the watch holds. A connection accepted beyond
//   that closes, to make room, the connection that has gone longest without a request among those that have
//   carried none for `first_request`; when there is none, the new connection is closed at once (the newest goes,
//   the connections already being served stay). The count is kept honest by checking (fstat) that each
//   descriptor handed over still names the same socket (device and inode): a descriptor that gRPC closed, and
//   whose number the process may since have reused for anything else, no longer does. The check runs when the
//   limit is reached, at most once every kRecountInterval, so that a flood of connections at the limit costs a
//   few system calls each, not a pass over every open connection.
// - Running out of descriptors: when accept fails for want of descriptors or kernel memory (EMFILE, ENFILE,
//   ENOBUFS, ENOMEM), the acceptor waits (kRetryFirst, doubling up to kRetryMost) and tries again, for as long as
//   it takes. Waiting connections stay in the kernel's listen queue and are served as soon as descriptors are
//   free. One warning is logged when accepting pauses and one line when it resumes.
// - Hand-over: gRPC may read and parse a new connection's first bytes on the thread that hands it over, for as
//   long as they keep coming (a client streaming CONTINUATION frames keeps that thread for minutes). So the
//   accept loop only queues each connection, and threads of their own (at most kHandOverThreads, started as
//   needed) hand them over: a connection's traffic never holds up accepting, and holds up the hand-over of others
//   only once every hand-over thread is taken.
// - Idle connections: configure() sets GRPC_ARG_MAX_CONNECTION_IDLE_MS on the server, so gRPC closes a
//   connection that has had no call open for `idle` (a GOAWAY, then the close; a gRPC client reconnects for its
//   next call). Its clock starts when the connection is handed over, so a connection that never completes its
//   HTTP/2 preface and SETTINGS is closed after the same time. A connection with a call open (a stream included)
//   is never idle to gRPC, a call still waiting for its request included.
// - Connections that carry no request (see ConnectionUse, which the dispatch marks), with `first_request` set.
//   An idle client is left alone while there is room: a channel made ready may make its first call at any later
//   time. What is watched instead:
//   - a connection whose hand-over is still running `first_request` after its accept (gRPC still parsing what
//     it sends, with no request among it) is shut down;
//   - one that has carried no request and was found flooding at kFloodLooks looks, `first_request` apart (the
//     first pair ending 2 x `first_request` after its accept): input waiting at both looks of a pair, more than
//     kFloodWaiting at the earlier, and gRPC having read some of it in between. gRPC is then reading a flood
//     slower than it comes (a header that never ends, whose every new piece gRPC 1.51 parses again from its
//     start). Input that gRPC has not read at all between two looks is a connection it has not got round to (a
//     loaded server), and is left alone (InputLook);
//   - one on which no request has arrived `request_hold` after its accept is shut down, room or not.
//     `request_hold` exceeds `idle`: a connection that gRPC did not close as idle by then holds a call whose
//     request never came, or is still sending a header;
//   - one that has carried no request for `first_request` may be shut down to make room (above).
//   Shut down, not closed: the descriptor stays gRPC's, which sees the connection end, ends its calls and closes
//   it; a TCP connection is also reset (connect to AF_UNSPEC), so that what the client keeps sending is dropped
//   instead of read by gRPC until the client stops. The watch holds a duplicate of the descriptor, taken at
//   accept, and shuts the connection down through it: whatever gRPC has meanwhile done with its own number, the
//   shut-down reaches that connection and nothing else. The duplicate is closed when the watch ends (a request
//   arrived, the connection was closed or shut down).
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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gateway/src/wire/connection_use.h"
#include "gateway/src/wire/input_look.h"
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

/// Looks, `first_request` apart, that must find a connection flooding (floods()) before it is shut down.
inline constexpr int kFloodLooks = 2;
/// Threads that hand connections over to gRPC, at most.
inline constexpr std::size_t kHandOverThreads = 64;
/// How long stop() lets running hand-overs finish before it shuts their connections down.
inline constexpr std::chrono::milliseconds kStopHandOverWait{1'000};

struct ConnectionLimits {
    std::size_t max_connections = 1024;
    std::chrono::milliseconds idle = kConnectionIdle;
    /// How long a new connection may carry no request, or stay in its hand-over, before it may be shut down to
    /// make room (the hand-over: shut down at once); none: never (the dispatch must then mark the connections it
    /// serves, DispatchService::track).
    std::optional<std::chrono::milliseconds> first_request;
    /// How long a connection may carry no request at all before it is shut down, room or not; none: never. Longer
    /// than `idle`, so that gRPC has closed the idle ones first. Only with `first_request`.
    std::optional<std::chrono::milliseconds> request_hold;
};

/// What the gateway gives a new connection to carry its first request before it may be closed to make room.
inline constexpr std::chrono::milliseconds kFirstRequest{2'000};
/// How long past gRPC's idle close a connection that has carried no request is kept.
inline constexpr std::chrono::milliseconds kRequestHoldPastIdle{10'000};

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
    /// runtime (also when the loop had ended by itself); removes the Unix socket file. Connections accepted and not
    /// yet handed over are closed; a hand-over still running after kStopHandOverWait (gRPC still reading what
    /// the connection sends) has its connection shut down, and is waited for. Connections already handed over
    /// stay with the server. Call off the runtime's workers (it waits for one of them).
    void stop();

    /// False once the accept loop has ended: stopped, or the listener failed.
    bool accepting() const { return accepting_.load(); }

    /// Connections handed over and still open, counted afresh. Off the runtime's workers, as stop().
    std::size_t open_connections();
    /// Times accepting has paused for want of descriptors or memory.
    std::uint64_t descriptor_pauses() const { return pauses_.load(); }
    /// Connections closed at once because the limit was reached.
    std::uint64_t refused_over_limit() const { return refused_.load(); }
    /// Connections shut down that had carried no request: held past `request_hold`, still in their hand-over
    /// after `first_request`, or to make room.
    std::uint64_t closed_without_request() const { return unused_closed_.load(); }
    /// Of those, the ones shut down to make room for a new connection.
    std::uint64_t closed_for_room() const { return room_closed_.load(); }

private:
    using Listener = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
    struct SocketId {
        dev_t dev;
        ino_t ino;
        bool operator==(const SocketId&) const = default;
    };
    /// A connection waiting for its first request.
    struct Watched {
        enum Stage : int { queued, handing_over, handed_over };
        int fd;    // gRPC's number once handed over
        int held;  // the watch's duplicate of it; -1 once the watch has ended
        SocketId id;
        std::chrono::steady_clock::time_point accepted;
        std::atomic<int> stage{queued};  // set by the hand-over thread
        InputLook look;                   // its input at the last look
        int flooding = 0;                 // looks that found it flooding (floods())
    };
    enum class Accepted { handed_over, none_waiting, skipped, short_of_descriptors, listener_gone };
    /// True while `fd` is still open on the socket `id`: not closed, its number not taken by another file.
    static bool names(int fd, const SocketId& id);

    Acceptor(asio::io_context& io, ConnectionLimits limits);

    asio::awaitable<void> run();
    asio::awaitable<void> watch();
    void check_watched(std::chrono::steady_clock::time_point now);
    /// Ends the watch of a connection whose request arrived or that gRPC has closed; true if it ended.
    bool settled(Watched& w);
    /// Shuts a watched connection down through the duplicate and ends its watch.
    void close_watched(Watched& w, const char* reason);
    void release(Watched& w);
    bool make_room();
    Accepted accept_one();
    void recount();
    void close_listener();
    void hand_over(int fd, std::shared_ptr<Watched> watched);
    void hand_over_loop();
    void stop_handing_over();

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
    std::unordered_map<int, SocketId> handed_;      // descriptor number → the socket it was when handed over
    std::deque<std::shared_ptr<Watched>> fresh_;    // younger than `first_request`, in accept order
    std::deque<std::shared_ptr<Watched>> waiting_;  // older, no request yet: in accept order, so oldest first
    std::size_t held_ = 0;                          // duplicates open
    std::chrono::steady_clock::time_point last_recount_{};
    std::chrono::steady_clock::time_point next_look_{};  // at the waiting connections' unread input
    int last_error_ = 0;  // errno of the last failed accept
    bool at_limit_ = false;
    std::uint64_t refused_in_episode_ = 0;

    // The hand-over queue, shared with its threads.
    struct Job {
        int fd;
        std::shared_ptr<Watched> watched;
    };
    std::mutex jobs_mutex_;
    std::condition_variable jobs_ready_;
    std::condition_variable jobs_done_;
    std::deque<Job> jobs_;
    std::vector<std::thread> hand_over_threads_;
    std::size_t idle_threads_ = 0;
    std::size_t busy_threads_ = 0;
    bool jobs_closed_ = false;
    std::unordered_multiset<std::shared_ptr<Watched>> running_;  // hand-overs under way (null: not watched)

    std::atomic<bool> accepting_{false};
    std::atomic<std::uint64_t> pauses_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> unused_closed_{0};
    std::atomic<std::uint64_t> room_closed_{0};
};

}  // namespace vl::gateway::wire
