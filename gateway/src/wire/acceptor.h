#pragma once
// The gRPC server's listener. gRPC++ 1.51 gives up accepting for good after one failed accept (out of file
// descriptors), so the gateway accepts connections itself, on a TCP address or a Unix socket, and hands each one
// to a server that has no listening port of its own (grpc::AddInsecureChannelFromFd). gRPC owns a connection's
// descriptor from then on and closes it when the connection ends.
//
// What it bounds, and how:
// - Open connections: at most `max_connections` at once, a watched connection (see below: every connection, when
//   `first_request` is set) counting twice, for the duplicate of its descriptor that the watch holds for the
//   connection's whole life. A connection accepted beyond that closes, to make room, the connection that has gone
//   longest without a request among those that have carried none for `first_request`; when there is none, the
//   new connection is closed at once (the newest goes, the connections already being served stay). The count is
//   kept honest by checking (fstat) that each descriptor handed over still names the same socket (device and
//   inode): a descriptor that gRPC closed, and whose number the process may since have reused for anything else,
//   no longer does. The check runs when the limit is reached, at most once every kRecountInterval, so that a flood
//   of connections at the limit costs a few system calls each, not a pass over every open connection.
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
// - With `first_request` set, the watch follows every connection from its accept until gRPC closes it.
//   - Floods, at every look (kLookInterval apart, on a thread of its own, so that neither accepting nor a busy
//     runtime delays them), whatever the connection carried before and however far behind gRPC is: the watch
//     peeks at the input waiting on the connection (at most kPeekMost bytes; connections still queued for their
//     hand-over are not looked at) and finds its HTTP/2 frames (FrameScan). A header block still open that holds
//     more than kHeaderBlockMost (a HEADERS frame without END_HEADERS and the CONTINUATION frames after it;
//     gRPC's own limit on metadata is 8 to 16 KiB), among the waiting bytes or counted across looks while it
//     stays open, is a flood: gRPC 1.51 parses such a block again from its start with every frame. Where the
//     frames cannot be told, the connection is a flood when FloodCount says so: input read while more than
//     kFloodWaiting stays waiting and no call starts nor message arrives on it (ConnectionUse), at kFloodLooks
//     looks in a row. A round looks at most kLookBytesPerRound bytes; the connections left wait for the next.
//   - With no request yet (see ConnectionUse, which the dispatch marks): a client may connect and make its first
//     call at any later time, so an idle client is left alone while there is room. But a connection whose
//     hand-over is still running `first_request` after its accept (gRPC still parsing what it sends, with no
//     request among it) is shut down; one on which no request has arrived `request_hold` after its accept is
//     shut down, room or not (`request_hold` exceeds `idle`: a connection that gRPC did not close as idle by then
//     holds a call whose request never came, or is still sending a header); one that has carried no request for
//     `first_request` may be shut down to make room (above).
//   - At the stop, a connection still sending a header block is shut down (its client would hold the server's
//     shutdown for as long as it sends), and the watch goes on until the acceptor is destroyed.
//   Shut down, not closed: the descriptor stays gRPC's, which sees the connection end, ends its calls and closes
//   it; a TCP connection is also reset (connect to AF_UNSPEC), so that what the client keeps sending is dropped
//   instead of read by gRPC until the client stops. The watch holds a duplicate of the descriptor, taken at
//   accept, and looks and shuts the connection down through it: whatever gRPC has meanwhile done with its own
//   number, the duplicate names that connection and nothing else. The duplicate is closed when the watch finds
//   the connection closed by gRPC (at the next look, or at a recount at the limit) or shuts it down.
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
#include "gateway/src/wire/frame_scan.h"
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

/// Time between two of the watch's looks at the connections.
inline constexpr std::chrono::milliseconds kLookInterval{500};
/// The most input a round of looks peeks at; the connections beyond it are looked at in the next round.
inline constexpr std::size_t kLookBytesPerRound = std::size_t{8} << 20;
/// Each stream's receive window on the server (configure()).
inline constexpr std::size_t kStreamWindow = std::size_t{4} << 20;
/// The largest header block a connection may be sending before it is taken for a flood.
inline constexpr std::size_t kHeaderBlockMost = std::size_t{64} << 10;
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

    /// Sets the idle bound on the server to be built, and the frame size and window the watch's looks rely on
    /// (frames of at most kMaxFrame, a window of kStreamWindow per stream). Call before BuildAndStart.
    void configure(grpc::ServerBuilder& builder) const;

    /// Starts accepting on the runtime and handing connections to `server`, which must outlive stop().
    void start(grpc::Server& server);

    /// Stops accepting and waits until the accept loop has ended and nothing of the stop is left queued on the
    /// runtime (also when the loop had ended by itself); removes the Unix socket file. Connections accepted and not
    /// yet handed over are closed; a hand-over still running after kStopHandOverWait (gRPC still reading what
    /// the connection sends) has its connection shut down, and is waited for. Connections already handed over
    /// stay with the server, but those still sending a header block are shut down, and floods are still shut
    /// down until the acceptor is destroyed. Call off the runtime's workers (it waits for one of them).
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
    /// Connections shut down as floods, or at the stop for a header block still arriving.
    std::uint64_t closed_as_flood() const { return flood_closed_.load(); }

private:
    using Listener = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
    struct SocketId {
        dev_t dev;
        ino_t ino;
        bool operator==(const SocketId&) const = default;
    };
    /// A watched connection.
    struct Watched {
        enum Stage : int { queued, handing_over, handed_over };
        int fd;  // gRPC's number once handed over
        SocketId id;
        std::chrono::steady_clock::time_point accepted;
        std::atomic<int> stage{queued};    // set by the hand-over thread
        std::atomic<bool> ended{false};    // the duplicate is closed: the watch is over
        std::mutex mutex;                  // held while the duplicate is used or closed
        int held = -1;                     // the watch's duplicate of the descriptor; -1 once closed
        // The looks' own.
        InputLook look;                    // its input at the last look
        FloodCount unframed;               // looks in a row that found it flooding, frames unknown
        std::uint32_t block_stream = 0;    // the stream of a header block open at the last look; 0: none
        std::size_t block_bytes = 0;       // bytes of that block seen so far (at least)
        std::optional<std::uint64_t> block_start;  // TCP: where that block starts in the connection's input
    };
    enum class Accepted { handed_over, none_waiting, skipped, short_of_descriptors, listener_gone };
    /// True while `fd` is still open on the socket `id`: not closed, its number not taken by another file.
    static bool names(int fd, const SocketId& id);

    Acceptor(asio::io_context& io, ConnectionLimits limits);

    asio::awaitable<void> run();
    asio::awaitable<void> watch();
    void check_watched(std::chrono::steady_clock::time_point now);
    /// True once a connection's watch is over or it needs no more looking after for want of a request: a request
    /// arrived on it, or gRPC closed it.
    bool settled(Watched& w);
    /// Shuts a watched connection down through the duplicate and ends its watch, counting it in `count` first;
    /// the count, or none if the watch had ended.
    std::optional<std::uint64_t> shut_down(Watched& w, std::atomic<std::uint64_t>& count);
    /// Shuts down a connection that carried no request, on the strand.
    void close_watched(Watched& w, const char* reason);
    /// Closes the duplicate, with the connection's mutex held.
    void release(Watched& w);
    /// Releases the duplicates of connections gRPC has closed, and uncounts those the looks shut down.
    void sweep();
    bool make_room();
    Accepted accept_one();
    void recount();
    void close_listener();
    void hand_over(int fd, std::shared_ptr<Watched> watched);
    void hand_over_loop();
    void stop_handing_over();
    /// The watch's thread: a round of looks every kLookInterval, until end_looks().
    void look_loop();
    void look_round(const std::vector<std::shared_ptr<Watched>>& all, bool at_stop);
    /// Why the connection must be shut down, judged by a look at it; null: it need not.
    const char* look_at(Watched& w, bool at_stop, std::size_t& peeked);
    void end_looks();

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
    std::chrono::steady_clock::time_point last_recount_{};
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

    // The watch's thread, and what it shares.
    std::atomic<std::size_t> held_{0};  // duplicates open
    std::thread looker_;
    std::mutex look_mutex_;
    std::condition_variable look_wake_;
    std::condition_variable look_done_;
    std::vector<std::shared_ptr<Watched>> watched_;     // every connection watched, in accept order
    std::vector<std::pair<int, SocketId>> looks_shut_;  // shut down by the looks, not yet uncounted
    bool looks_end_ = false;
    bool stop_look_ = false;   // a stop's look is asked for
    std::uint64_t rounds_ = 0;
    // The looks' thread's own.
    std::size_t next_in_round_ = 0;
    std::vector<unsigned char> peeked_;
    std::vector<std::uint32_t> scan_memo_;

    std::atomic<bool> accepting_{false};
    std::atomic<std::uint64_t> pauses_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> unused_closed_{0};
    std::atomic<std::uint64_t> room_closed_{0};
    std::atomic<std::uint64_t> flood_closed_{0};
};

}  // namespace vl::gateway::wire
