// Header floods against the gateway's own listener and a real gRPC server, on a Unix socket and on TCP: a
// connection that sends a header block that never ends is shut down whatever it carried before, one at a time and
// many at once, while new clients are answered; honest clients beside them, however large or slow their requests,
// are never taken for one; and a stop during floods ends.

#include "accepted_server.h"
#include "raw_http2.h"

#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/policy/v1/policy.grpc.pb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;
using namespace std::chrono_literals;

/// Generous: the sanitizer build on a shared machine is slow, and nothing here asserts how fast.
constexpr auto kEventually = 60s;
constexpr const char* kCheckAction = "/velmora.policy.v1.PolicyService/CheckAction";
constexpr const char* kStreamEvents = "/velmora.audit.v1.AuditService/StreamEvents";
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kContinuation = 9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

/// The listener's limits in these tests: every connection watched, nothing closed for want of a request (nor for a
/// hand-over that a loaded machine makes slow).
constexpr ConnectionLimits kWatched{.max_connections = 4096, .idle = 600s, .first_request = 20s,
                                    .request_hold = 600s};

std::string request_block(std::string_view path, std::string_view token = {}) {
    std::string block = literal(":method", "POST") + literal(":scheme", "http") + literal(":path", path) +
                        literal(":authority", "localhost") + literal("content-type", "application/grpc") +
                        literal("te", "trailers");
    if (!token.empty()) block += literal("x-vl-credential-token", token);
    return block;
}

/// A gRPC message of `bytes`.
std::string message(std::string_view bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    std::string out{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    out.append(bytes);
    return out;
}

/// A client speaking raw HTTP/2 to the server at `target` ("unix:PATH" or "127.0.0.1:PORT").
class RawClient {
public:
    explicit RawClient(const std::string& target) {
        if (target.starts_with("unix:")) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", target.substr(5).c_str());
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        } else {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        }
        connected_ = connected_ && send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0));
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;

    bool connected() const { return connected_; }

    /// Sends all of `bytes`; false once the connection is gone or nothing could be sent for the whole wait.
    bool send(std::string_view bytes) {
        const auto until = std::chrono::steady_clock::now() + kEventually;
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                gone_ = true;
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLOUT, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
        }
        return true;
    }

    /// Opens `stream` with headers alone (a call whose messages follow, or a stream that stays open).
    bool open(std::uint32_t stream, std::string_view path, std::string_view token = {}) {
        return send(frame(kHeaders, kEndHeaders, stream, request_block(path, token)));
    }
    /// A whole unary call of `path` with an empty request.
    bool call(std::uint32_t stream, std::string_view path) {
        return open(stream, path) && send(frame(kData, kEndStream, stream, message("")));
    }

    /// Reads the server's frames until `stream` ends (its closing HEADERS or a reset); false if the connection
    /// ended first or nothing came for the whole wait.
    bool wait_end(std::uint32_t stream) {
        std::string in;
        char buf[16384];
        for (;;) {
            while (in.size() >= kFrameHeader) {
                const std::size_t length = (std::size_t(std::uint8_t(in[0])) << 16) |
                                           (std::size_t(std::uint8_t(in[1])) << 8) | std::uint8_t(in[2]);
                if (in.size() < kFrameHeader + length) break;
                const auto type = std::uint8_t(in[3]);
                const auto flags = std::uint8_t(in[4]);
                const std::uint32_t id = (std::uint32_t(std::uint8_t(in[5]) & 0x7f) << 24) |
                                         (std::uint32_t(std::uint8_t(in[6])) << 16) |
                                         (std::uint32_t(std::uint8_t(in[7])) << 8) | std::uint8_t(in[8]);
                in.erase(0, kFrameHeader + length);
                if (id == stream && (type == kRstStream || (type == kHeaders && (flags & kEndStream) != 0))) {
                    return true;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kEventually).count())) <= 0) return false;
            const ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
            if (got <= 0) return false;
            in.append(buf, static_cast<std::size_t>(got));
        }
    }

    /// Sends a header block that never ends on `stream` (a HEADERS frame, then CONTINUATION frames) until the
    /// connection is gone (true) or the sender gives up (false).
    bool flood(std::uint32_t stream) {
        // A literal header whose value never ends.
        if (!send(frame(kHeaders, 0, stream, std::string{'\0', '\x01', 'x', '\x7f', '\xff', '\xff', '\xff', '\x03'}))) {
            return gone_;
        }
        const std::string continuation = frame(kContinuation, 0, stream, std::string(16384, 'a'));
        const auto until = std::chrono::steady_clock::now() + kEventually;
        while (std::chrono::steady_clock::now() < until) {
            if (!send(continuation)) return gone_;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool gone_ = false;
};

/// What a connection carries before it floods.
struct Before {
    const char* name;
    std::function<bool(RawClient&)> act;  // false: it could not
};

const std::vector<Before>& befores() {
    static const std::vector<Before> cases{
        {"nothing", [](RawClient&) { return true; }},
        // Refused: the stream's operation turns away a caller without credentials.
        {"a refused stream", [](RawClient& c) { return c.open(1, kStreamEvents) && c.wait_end(1); }},
        {"a complete unary call", [](RawClient& c) { return c.call(1, kCheckAction) && c.wait_end(1); }},
        {"an accepted stream left open", [](RawClient& c) { return c.open(1, kStreamEvents, "good"); }},
    };
    return cases;
}

/// Calls `count` times, each on a connection of its own; how many were answered.
int fresh_clients_answered(const AcceptedServer& server, int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) answered += server.check(server.own_channel()).ok() ? 1 : 0;
    return answered;
}

TEST(Floods, AHeaderBlockThatKeepsComingIsClosedWhateverTheConnectionCarriedBefore) {
    for (const bool unix_socket : {true, false}) {
        AcceptedServer server(unix_socket, kWatched);
        std::uint64_t closed = 0;
        for (const auto& before : befores()) {
            SCOPED_TRACE(std::string(unix_socket ? "unix/" : "tcp/") + before.name);
            RawClient raw(server.target());
            ASSERT_TRUE(raw.connected());
            ASSERT_TRUE(before.act(raw));
            std::atomic<bool> gone{false};
            std::thread sender([&] { gone = raw.flood(3); });
            EXPECT_EQ(fresh_clients_answered(server, 3), 3);
            sender.join();
            EXPECT_TRUE(gone.load()) << "the flooding connection was closed";
            // By the looks; one that carried nothing may be closed first for its hand-over still running.
            EXPECT_EQ(server.acceptor().closed_as_flood() + server.acceptor().closed_without_request(), ++closed);
        }
        EXPECT_GE(server.acceptor().closed_as_flood(), 3u);
    }
}

TEST(Floods, ManyAtOnceAreClosedWhileNewClientsAreAnswered) {
    // Fewer than the 70 a release build takes: each flood costs the sanitizer build far more.
    constexpr int kFlooders = 32;
    for (const bool unix_socket : {true, false}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        AcceptedServer server(unix_socket, kWatched);
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kFlooders; ++i) {
            clients.push_back(std::make_unique<RawClient>(server.target()));
            ASSERT_TRUE(clients.back()->connected());
            ASSERT_TRUE(befores()[i % befores().size()].act(*clients.back()));
        }
        std::atomic<int> gone{0};
        std::vector<std::thread> senders;
        for (auto& client : clients) {
            senders.emplace_back([&gone, c = client.get()] { gone += c->flood(3) ? 1 : 0; });
        }
        EXPECT_EQ(fresh_clients_answered(server, 5), 5);
        for (auto& sender : senders) sender.join();
        EXPECT_EQ(gone.load(), kFlooders);
        EXPECT_GE(server.acceptor().closed_as_flood() + server.acceptor().closed_without_request(),
                  static_cast<std::uint64_t>(kFlooders));
    }
}

/// Forwards one connection to `target`, what the client sends at most `rate` bytes a second: a slow sender.
class SlowRelay {
public:
    SlowRelay(const std::string& target, std::size_t rate) : target_(target), rate_(rate) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(addr);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowRelay() {
        done_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int connect_server() const {
        if (target_.starts_with("unix:")) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", target_.substr(5).c_str());
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            return fd;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target_.substr(target_.rfind(':') + 1))));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        return fd;
    }

    void run() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = connect_server();
        // 20 slices a second of rate / 20 bytes each.
        const std::size_t slice = std::max<std::size_t>(rate_ / 20, 1);
        std::vector<char> buf(std::max<std::size_t>(slice, 65536));
        while (!done_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) < 0) break;
            if (p[1].revents != 0) {
                const ssize_t n = ::recv(server, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) break;
                if (n > 0 && ::send(client, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            if (p[0].revents != 0) {
                const ssize_t n = ::recv(client, buf.data(), slice, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) break;
                if (n > 0) {
                    if (::send(server, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
                    std::this_thread::sleep_for(50ms);
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    std::string target_;
    std::size_t rate_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

/// Honest clients are never taken for a flood, however large, slow, busy or quiet, beside busy neighbours.
TEST(Floods, HonestClientsAreNeverClosed) {
    const std::vector<std::pair<const char*, std::function<void(AcceptedServer&)>>> cases{
        {"a first request of 3.9 MiB sent slowly",
         [](AcceptedServer& server) {
             SlowRelay relay(server.target(), 512 << 10);
             auto stub = policy_pb::PolicyService::NewStub(
                 grpc::CreateChannel(relay.target(), grpc::InsecureChannelCredentials()));
             grpc::ClientContext ctx;
             ctx.set_deadline(std::chrono::system_clock::now() + 120s);
             policy_pb::CheckActionRequest request;
             request.set_span_id(std::string((39 << 20) / 10, 's'));
             policy_pb::CheckActionResponse response;
             const grpc::Status status = stub->CheckAction(&ctx, request, &response);
             EXPECT_TRUE(status.ok()) << status.error_message();
         }},
        {"an upload at full speed",
         [](AcceptedServer& server) {
             auto stub = audit_pb::AuditService::NewStub(server.own_channel());
             grpc::ClientContext ctx;
             ctx.AddMetadata("x-vl-credential-token", "good");
             audit_pb::StreamEventsResponse response;
             auto writer = stub->StreamEvents(&ctx, &response);
             audit_pb::AuditEvent event;
             event.set_event_id(std::string(4096, 'e'));
             int written = 0;
             for (; written < 4000 && writer->Write(event); ++written) {
             }
             writer->WritesDone();
             const grpc::Status status = writer->Finish();
             EXPECT_TRUE(status.ok()) << status.error_message();
             EXPECT_EQ(response.accepted(), 4000u);
         }},
        {"an idle client called later",
         [](AcceptedServer& server) {
             auto channel = server.own_channel();
             ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kEventually));
             std::this_thread::sleep_for(2s);  // several looks
             EXPECT_TRUE(server.check(channel, 60s, false).ok());
         }},
        {"many calls in flight on one connection",
         [](AcceptedServer& server) {
             auto channel = server.own_channel();
             std::atomic<int> ok{0};
             std::vector<std::thread> callers;
             for (int t = 0; t < 16; ++t) {
                 callers.emplace_back([&] {
                     for (int i = 0; i < 20; ++i) ok += server.check(channel, 60s, false).ok() ? 1 : 0;
                 });
             }
             for (auto& caller : callers) caller.join();
             EXPECT_EQ(ok.load(), 16 * 20);
         }},
        {"headers split over CONTINUATION frames",
         [](AcceptedServer& server) {
             RawClient raw(server.target());
             ASSERT_TRUE(raw.connected());
             const std::string block = request_block(kCheckAction) + literal("x-a", std::string(100, 'a')) +
                                       literal("x-b", std::string(100, 'b'));
             for (std::uint32_t stream = 1; stream < 40; stream += 2) {
                 // In pieces of 64 bytes: a HEADERS frame and CONTINUATION frames, the last ending the block.
                 std::string frames;
                 for (std::size_t at = 0; at < block.size(); at += 64) {
                     const bool last = at + 64 >= block.size();
                     frames += frame(at == 0 ? kHeaders : kContinuation, last ? kEndHeaders : 0, stream,
                                     block.substr(at, 64));
                 }
                 ASSERT_TRUE(raw.send(frames + frame(kData, kEndStream, stream, message(""))));
                 ASSERT_TRUE(raw.wait_end(stream));
             }
         }},
    };
    for (const bool unix_socket : {true, false}) {
        AcceptedServer server(unix_socket, kWatched);
        // Busy neighbours all along.
        std::atomic<bool> done{false};
        std::vector<std::thread> busy;
        for (int i = 0; i < 4; ++i) {
            busy.emplace_back([&] {
                auto channel = server.own_channel();
                while (!done) (void)server.check(channel, 60s, false);
            });
        }
        for (const auto& [name, act] : cases) {
            SCOPED_TRACE(std::string(unix_socket ? "unix/" : "tcp/") + name);
            act(server);
        }
        done = true;
        for (auto& thread : busy) thread.join();
        EXPECT_EQ(server.acceptor().closed_as_flood(), 0u);
        EXPECT_EQ(server.acceptor().closed_without_request(), 0u);
    }
}

/// A stop while connections flood (each carried a call first) ends them, closed by the looks or at the stop: the
/// server's shutdown completes, and every flooding connection is gone.
TEST(Floods, AStopEndsFloods) {
    constexpr int kFlooders = 10;
    for (const bool unix_socket : {true, false}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        std::vector<std::unique_ptr<RawClient>> clients;
        std::vector<std::thread> senders;
        std::atomic<int> gone{0};
        {
            AcceptedServer server(unix_socket, kWatched);
            for (int i = 0; i < kFlooders; ++i) {
                clients.push_back(std::make_unique<RawClient>(server.target()));
                ASSERT_TRUE(clients.back()->connected());
                ASSERT_TRUE(clients.back()->call(1, kCheckAction) && clients.back()->wait_end(1));
            }
            for (auto& client : clients) {
                senders.emplace_back([&gone, c = client.get()] { gone += c->flood(3) ? 1 : 0; });
            }
            EXPECT_EQ(fresh_clients_answered(server, 1), 1);
        }
        for (auto& sender : senders) sender.join();
        EXPECT_EQ(gone.load(), kFlooders);
    }
}

}  // namespace
}  // namespace vl::gateway::wire
