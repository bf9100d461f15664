// The HTTP/2 transport's bounds, with raw HTTP/2 frames on the gateway's own listener: the per-connection limit on
// open calls at its edge, and connections on which no request arrives.

#include "accepted_server.h"
#include "raw_http2.h"

#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Generous: the sanitizer build on a shared machine is slow, and nothing here asserts how fast.
constexpr auto kEventually = 60s;
constexpr const char* kCheckAction = "/velmora.policy.v1.PolicyService/CheckAction";
constexpr const char* kStreamEvents = "/velmora.audit.v1.AuditService/StreamEvents";

/// One HTTP/2 frame.
struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kContinuation = 9;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

/// A gRPC message frame of `bytes` declaring `declared` bytes.
std::string message(std::string_view bytes, std::optional<std::uint32_t> declared = std::nullopt) {
    const std::uint32_t n = declared.value_or(static_cast<std::uint32_t>(bytes.size()));
    std::string out{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    out.append(bytes);
    return out;
}

/// A client speaking raw HTTP/2 on the gateway's socket: it sends chosen frames and reads the server's.
class RawHttp2 {
public:
    explicit RawHttp2(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0));
    }
    /// On TCP, to 127.0.0.1:`port`.
    explicit RawHttp2(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0));
    }
    ~RawHttp2() { ::close(fd_); }
    RawHttp2(const RawHttp2&) = delete;

    bool connected() const { return connected_; }
    /// True once a read found the connection closed by the server.
    bool closed() const { return closed_; }

    void send(std::string_view bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    /// False once the connection is gone.
    bool try_send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Reads up to the server's SETTINGS and acknowledges them, as every well-behaved client does; false when the
    /// connection ended before the acknowledgement went.
    bool acknowledge_settings() {
        while (auto f = next()) {
            if (f->type == kSettings && (f->flags & kAck) == 0) return try_send(frame(kSettings, kAck, 0));
        }
        return false;
    }
    void open(std::uint32_t stream, std::string_view path, bool end_stream = false) {
        const std::string block = literal(":method", "POST") + literal(":scheme", "http") + literal(":path", path) +
                                  literal(":authority", "localhost") + literal("content-type", "application/grpc") +
                                  literal("te", "trailers");
        send(frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block));
    }
    void data(std::uint32_t stream, std::string_view bytes, bool end_stream = false) {
        send(frame(kData, end_stream ? kEndStream : 0, stream, bytes));
    }

    /// The next frame from the server (its PINGs answered on the way); nullopt once it closed the connection or
    /// nothing came for the whole wait.
    std::optional<Frame> next(std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  kEventually)) {
        std::string head;
        if (!read_exactly(9, head, wait)) return std::nullopt;
        Frame f;
        const std::size_t length = (std::uint8_t(head[0]) << 16) | (std::uint8_t(head[1]) << 8) | std::uint8_t(head[2]);
        f.type = static_cast<std::uint8_t>(head[3]);
        f.flags = static_cast<std::uint8_t>(head[4]);
        f.stream = ((std::uint8_t(head[5]) & 0x7f) << 24) | (std::uint8_t(head[6]) << 16) |
                   (std::uint8_t(head[7]) << 8) | std::uint8_t(head[8]);
        if (length > 0 && !read_exactly(length, f.payload, wait)) return std::nullopt;
        if (f.type == kPing && (f.flags & kAck) == 0) {
            // Unchecked: the server may have closed the connection right after its ping.
            const std::string ack = frame(kPing, kAck, 0, f.payload);
            (void)::send(fd_, ack.data(), ack.size(), MSG_NOSIGNAL);
        }
        return f;
    }

    /// How `stream` ended: the payload of its closing HEADERS (the trailers), "RST_STREAM", or nullopt when the
    /// connection ended first.
    std::optional<std::string> end_of(std::uint32_t stream) {
        while (auto f = next()) {
            if (f->stream != stream) continue;
            if (f->type == kRstStream) return std::string("RST_STREAM");
            if (f->type == kHeaders && (f->flags & kEndStream) != 0) return f->payload;
        }
        return std::nullopt;
    }

    /// True once the server has closed the connection (reading whatever it still sent).
    bool closed_by_server() {
        while (next()) {
        }
        return closed_;
    }

private:
    bool read_exactly(std::size_t n, std::string& out, std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        out.clear();
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0) {
                closed_ = true;
                return false;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

/// A server on a Unix socket with the transport limits under test, whose connections are closed when they have
/// carried no request for `request_hold` (or are still in their hand-over after `first_request`).
AcceptedServer on_socket(TransportLimits transport = {},
                         std::optional<std::chrono::milliseconds> first_request = std::nullopt,
                         std::optional<std::chrono::milliseconds> request_hold = std::nullopt) {
    return AcceptedServer(
        true, {.max_connections = 1024, .idle = 600s, .first_request = first_request, .request_hold = request_hold},
        transport);
}

/// A HEADERS frame opening `stream` with a literal header whose value never ends, for CONTINUATION frames to carry.
std::string endless_header(std::uint32_t stream) {
    return frame(kHeaders, 0, stream, std::string{'\0', '\x01', 'x', '\x7f', '\xff', '\xff', '\xff', '\x03'});
}

/// Sends CONTINUATION frames of `endless_header`, one write each, until the connection is gone or `most` bytes
/// went; true if the connection is gone.
bool flood(RawHttp2& raw, std::size_t most = std::size_t{512} << 20) {
    const std::string continuation = frame(kContinuation, 0, 1, std::string(16384, 'a'));
    if (!raw.try_send(endless_header(1))) return true;
    for (std::size_t sent = 0; sent < most; sent += continuation.size()) {
        if (!raw.try_send(continuation)) return true;
    }
    return false;
}

TEST(Transport, OpenCallsOnOneConnectionAtTheirLimit) {
    auto server = on_socket({.max_concurrent_streams = 4});
    RawHttp2 raw(server.socket_path());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.acknowledge_settings());
    // Four calls open, the limit: the fourth is served.
    for (std::uint32_t stream = 1; stream <= 7; stream += 2) raw.open(stream, kCheckAction);
    raw.data(7, message(""), true);
    auto answered = raw.end_of(7);
    ASSERT_TRUE(answered.has_value() && *answered != "RST_STREAM");
    EXPECT_EQ(server.policy->checks.load(), 1);

    // Four open again, then one over the limit, which the framework refuses.
    raw.open(9, kCheckAction);
    raw.open(11, kCheckAction);
    auto refused = raw.end_of(11);
    EXPECT_TRUE(refused ? *refused == "RST_STREAM" : raw.closed())
        << "the stream over the limit is reset, or its connection closed";
    EXPECT_EQ(server.policy->checks.load(), 1);
}

/// Connections that carry no request are shut down once the limit passes, whatever they hold open: calls whose
/// requests never come, a preface and nothing else, half a preface.
TEST(Transport, ConnectionsOnWhichNoRequestArrivesAreClosed) {
    auto server = on_socket({}, 300ms, 600ms);
    const std::vector<std::pair<std::string, std::function<void(RawHttp2&)>>> cases = {
        {"half-open calls",
         [](RawHttp2& raw) {
             // Sent right after the preface, as HTTP/2 lets a client do, and only then the server's SETTINGS
             // acknowledged, if the connection is still there: a loaded server may close it before or just after
             // its SETTINGS reach the client, which is still a connection closed without a request.
             raw.open(1, kCheckAction);
             raw.open(3, kCheckAction);
             raw.data(3, message("", 100));  // a message that never completes
             (void)raw.acknowledge_settings();
         }},
        {"preface only", [](RawHttp2&) {}},
        {"headers still arriving",
         [](RawHttp2& raw) {
             // A literal header whose value never ends, in a HEADERS frame and CONTINUATION frames.
             raw.send(endless_header(1));
             for (int i = 0; i < 4; ++i) raw.send(frame(kContinuation, 0, 1, std::string(1024, 'a')));
         }},
    };
    std::uint64_t closed = 0;
    for (const auto& [name, act] : cases) {
        SCOPED_TRACE(name);
        RawHttp2 raw(server.socket_path());
        ASSERT_TRUE(raw.connected());
        act(raw);
        EXPECT_TRUE(raw.closed_by_server());
        ++closed;
        const auto until = std::chrono::steady_clock::now() + kEventually;
        while (server.acceptor().closed_without_request() < closed && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(server.acceptor().closed_without_request(), closed);
    }
    EXPECT_EQ(server.policy->checks.load(), 0);
}

/// Stopping while connections still wait for their first request ends the watch at once, and leaves nothing
/// behind for the sanitizers to find.
TEST(Transport, StopsWhileConnectionsWaitForTheirFirstRequest) {
    std::vector<std::unique_ptr<RawHttp2>> waiting;
    const auto started = std::chrono::steady_clock::now();
    {
        auto server = on_socket({}, 600s, 600s);
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(std::make_unique<RawHttp2>(server.socket_path()));
            ASSERT_TRUE(waiting.back()->acknowledge_settings());
        }
        waiting.back()->open(1, kCheckAction);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kEventually);
    for (auto& raw : waiting) EXPECT_TRUE(raw->closed_by_server());
}

/// A connection that carried a request keeps its half-open calls, and one holding an accepted stream is kept
/// however long the stream's first message takes: past the limit, each still answers a call.
TEST(Transport, ConnectionsThatCarriedARequestAreKept) {
    auto server = on_socket({}, 300ms, 300ms);

    RawHttp2 answered(server.socket_path());
    ASSERT_TRUE(answered.connected());
    ASSERT_TRUE(answered.acknowledge_settings());
    answered.open(1, kCheckAction);
    answered.data(1, message(""), true);
    auto first = answered.end_of(1);
    ASSERT_TRUE(first.has_value() && *first != "RST_STREAM");
    answered.open(3, kCheckAction);  // then only a half-open call

    RawHttp2 streaming(server.socket_path());
    ASSERT_TRUE(streaming.connected());
    ASSERT_TRUE(streaming.acknowledge_settings());
    streaming.open(1, kStreamEvents);

    // A framework client, whose connection the dispatch names by its descriptor like any other.
    auto channel = server.channel();
    auto stub = policy_pb::PolicyService::NewStub(channel);
    {
        grpc::ClientContext ctx;
        policy_pb::CheckActionResponse response;
        ASSERT_TRUE(stub->CheckAction(&ctx, {}, &response).ok());
    }

    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server.acceptor().closed_without_request(), 0u);
    for (auto* raw : {&answered, &streaming}) {
        raw->open(5, kCheckAction);
        raw->data(5, message(""), true);
        auto later = raw->end_of(5);
        EXPECT_TRUE(later.has_value() && *later != "RST_STREAM");
    }
    grpc::ClientContext ctx;
    policy_pb::CheckActionResponse response;
    EXPECT_TRUE(stub->CheckAction(&ctx, {}, &response).ok());
    EXPECT_EQ(server.policy->checks.load(), 5);
}

/// At the limit, a new client makes room: the connection that has gone longest without a request, among those
/// past `first_request`, is closed, and the new client is served.
TEST(Transport, ANewClientMakesRoomAtTheLimit) {
    // Each connection without a request counts twice: the two holders take four of the five places.
    AcceptedServer server(true, {.max_connections = 5, .idle = 600s, .first_request = 300ms, .request_hold = 600s});
    RawHttp2 oldest(server.socket_path());
    ASSERT_TRUE(oldest.acknowledge_settings());
    oldest.open(1, kCheckAction);  // its request never comes
    RawHttp2 younger(server.socket_path());
    ASSERT_TRUE(younger.acknowledge_settings());
    younger.open(1, kCheckAction);
    // Refused at once while the holders are younger than `first_request`; the client's retry finds room.
    EXPECT_TRUE(server.check(server.own_channel()).ok());
    EXPECT_TRUE(oldest.closed_by_server());
    EXPECT_GE(server.acceptor().closed_for_room(), 1u);
    EXPECT_EQ(server.policy->checks.load(), 1);
}

/// A client sending a header that never ends, in many small writes, holds up no other connection: new clients
/// connect and are answered meanwhile, and the flooding connection is closed well before the request hold.
TEST(Transport, AHeaderFloodHoldsUpNoOtherConnection) {
    for (const bool unix_socket : {true, false}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        AcceptedServer server(unix_socket,
                              {.max_connections = 1024, .idle = 600s, .first_request = 500ms, .request_hold = 600s});
        auto flooding = unix_socket ? std::make_unique<RawHttp2>(server.socket_path())
                                    : std::make_unique<RawHttp2>(server.acceptor().port());
        ASSERT_TRUE(flooding->connected());
        std::atomic<bool> gone{false};
        std::thread sender([&] { gone = flood(*flooding); });
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.check(server.own_channel()).ok());
        sender.join();
        // By the watch (its hand-over still running, or input left unread), or now and then by gRPC itself first.
        EXPECT_TRUE(gone.load()) << "the flooding connection was closed";
        EXPECT_EQ(server.policy->checks.load(), 3);
    }
}

/// Stopping while connections are being handed over, one of them flooding a header, closes what was never handed
/// over and ends what is still being read: nothing is left for the sanitizers to find.
TEST(Transport, StopsWhileConnectionsAreHandedOver) {
    std::unique_ptr<RawHttp2> flooding;
    std::vector<std::unique_ptr<RawHttp2>> others;
    std::atomic<bool> gone{false};
    std::thread sender;
    {
        auto server = on_socket({}, 600s, 600s);
        flooding = std::make_unique<RawHttp2>(server.socket_path());
        sender = std::thread([&] { gone = flood(*flooding); });
        for (int i = 0; i < 64; ++i) others.push_back(std::make_unique<RawHttp2>(server.socket_path()));
    }
    sender.join();
    EXPECT_TRUE(gone.load());
    for (auto& raw : others) EXPECT_TRUE(raw->closed_by_server());
}

}  // namespace
}  // namespace vl::gateway::wire
