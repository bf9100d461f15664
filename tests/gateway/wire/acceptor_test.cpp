// The gateway's own listener in front of a real gRPC server: serving on TCP and on a Unix socket, the limit on
// open connections, idle and half-open connections closed, and accepting again after the process ran out of
// descriptors.

#include "accepted_server.h"
#include "platform/log.h"

#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/generic/async_generic_service.h>

#include <boost/asio/post.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Generous: the sanitizer build on a shared machine is slow, and nothing here asserts how fast.
constexpr auto kEventually = 60s;

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + kEventually;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

/// A plain socket to the server that sends chosen bytes and watches for the server closing it.
class RawConnection {
public:
    /// An unconnected socket of the family `target` needs.
    explicit RawConnection(const std::string& target) : target_(target) {
        fd_ = ::socket(target.starts_with("unix:") ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    ~RawConnection() { close(); }
    RawConnection(RawConnection&& other) noexcept : target_(other.target_), fd_(std::exchange(other.fd_, -1)) {}
    RawConnection(const RawConnection&) = delete;

    bool valid() const { return fd_ >= 0; }

    bool connect() {
        if (target_.starts_with("unix:")) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", target_.substr(5).c_str());
            return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target_.substr(target_.rfind(':') + 1))));
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

    void send(std::string_view bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    /// The HTTP/2 client preface and an empty SETTINGS frame: a connection that is ready and carries no call.
    void send_preface() {
        send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
        send(std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
    }

    /// True once the server has closed the connection (end of stream or reset), reading whatever it sent.
    bool closed_by_server(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) return true;
        }
    }

    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    std::string target_;
    int fd_ = -1;
};

RawConnection connected(const std::string& target) {
    RawConnection c(target);
    EXPECT_TRUE(c.valid() && c.connect()) << std::strerror(errno);
    return c;
}

TEST(Acceptor, ServesOnTcpAndUnixSocketAndRemovesItsSocketFile) {
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        fs::path socket;
        {
            AcceptedServer server(unix_socket, {});
            socket = server.socket_path();
            EXPECT_EQ(fs::is_socket(socket), unix_socket);
            auto channel = server.channel();
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.check(channel).ok());
            EXPECT_EQ(server.policy->checks.load(), 3);
            EXPECT_EQ(server.acceptor().open_connections(), 1u);
            channel.reset();
            EXPECT_TRUE(eventually([&] { return server.acceptor().open_connections() == 0; }))
                << "a connection the client closed is no longer counted";
        }
        EXPECT_FALSE(fs::exists(socket));
    }
}

TEST(Acceptor, AWildcardAddressServesBothFamilies) {
    struct Case {
        const char* bind;
        std::vector<const char*> reach;
    };
    const std::vector<Case> cases{
        {"0.0.0.0", {"127.0.0.1", "[::1]"}},
        {"::", {"127.0.0.1", "[::1]"}},
        {"::1", {"[::1]"}},
    };
    for (const auto& c : cases) {
        AcceptedServer server(false, {}, {}, c.bind);
        for (const char* host : c.reach) {
            SCOPED_TRACE(std::string(c.bind) + " reached at " + host);
            EXPECT_TRUE(server.check(server.channel(host + (":" + std::to_string(server.acceptor().port())))).ok());
        }
    }
}

TEST(Acceptor, BindFailuresAreReported) {
    AcceptedServer taken(false, {});
    vl::testing::TempDir dir;
    platform::Runtime runtime(1);
    runtime.start();
    struct Case {
        const char* name;
        std::function<platform::Result<std::unique_ptr<Acceptor>, std::string>()> bind;
        std::string error;
    };
    const std::vector<Case> cases{
        {"tcp_port_in_use",
         [&] {
             return Acceptor::bind_tcp(runtime.io(), {asio::ip::make_address("127.0.0.1"), taken.acceptor().port()},
                                       {});
         },
         "Address already in use"},
        {"unix_missing_directory",
         [&] { return Acceptor::bind_unix(runtime.io(), dir.path() / "absent" / "gw.sock", {}); },
         "No such file or directory"},
        {"unix_path_too_long",
         [&] { return Acceptor::bind_unix(runtime.io(), dir.path() / std::string(120, 's'), {}); },
         "File name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bound = c.bind();
        ASSERT_FALSE(bound.has_value());
        EXPECT_EQ(bound.error(), c.error);
    }
    EXPECT_TRUE(taken.check().ok()) << "the first listener is untouched";
    runtime.stop();
    runtime.join();
}

TEST(Acceptor, IdleAndUnfinishedConnectionsAreClosed) {
    struct Case {
        const char* name;
        std::function<void(RawConnection&)> sends;
    };
    const std::vector<Case> cases{
        {"preface_and_settings", [](RawConnection& c) { c.send_preface(); }},
        {"nothing", [](RawConnection&) {}},
        {"half_a_preface", [](RawConnection& c) { c.send("PRI * HTTP/2.0\r\n"); }},
    };
    for (const bool unix_socket : {false, true}) {
        AcceptedServer server(unix_socket,
                              {.max_connections = 1024, .idle = 200ms, .first_request = {}, .request_hold = {}});
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(unix_socket ? "unix/" : "tcp/") + c.name);
            RawConnection raw = connected(server.target());
            c.sends(raw);
            EXPECT_TRUE(raw.closed_by_server(kEventually));
        }
    }
}

TEST(Acceptor, AQuietChannelIsClosedAndReconnectsForItsNextCall) {
    // Long enough that a slow client always sends its call before its new connection counts as idle: a call
    // that reaches a connection just as gRPC closes it fails with UNAVAILABLE.
    AcceptedServer server(false, {.max_connections = 1024, .idle = 2s, .first_request = {}, .request_hold = {}});
    auto channel = server.channel();
    EXPECT_TRUE(server.check(channel).ok());
    EXPECT_TRUE(eventually([&] { return server.acceptor().open_connections() == 0; }));
    EXPECT_TRUE(server.check(channel).ok());
    EXPECT_EQ(server.policy->checks.load(), 2);
}

/// A client may connect first and call later, and call seldom: a channel made ready whose first call comes well
/// after `first_request`, and one whose calls are spaced past it, are answered without waiting for a new
/// connection, and no connection is closed for carrying no request. With a short idle close, the connection
/// that carried nothing is closed by gRPC before the request hold, and its client reconnects for its call.
TEST(Acceptor, ChannelsMadeReadyCallLateAndSeldom) {
    struct Case {
        const char* name;
        ConnectionLimits limits;
        std::chrono::milliseconds first;    // from ready to the first call
        std::chrono::milliseconds between;  // calls
    };
    const std::vector<Case> cases{
        {"room", {.max_connections = 1024, .idle = 600s, .first_request = 200ms, .request_hold = 900s}, 1s, 500ms},
        // Calls well clear of gRPC's idle checks: a call that reaches a connection just as gRPC closes it fails.
        {"idle_closed_first",
         {.max_connections = 1024, .idle = 300ms, .first_request = 200ms, .request_hold = 2s},
         3s,
         1500ms},
    };
    for (const bool unix_socket : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(unix_socket ? "unix/" : "tcp/") + c.name);
            AcceptedServer server(unix_socket, c.limits);
            auto late = server.own_channel();
            auto seldom = server.own_channel();
            for (const auto& channel : {late, seldom}) {
                ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kEventually));
            }
            std::this_thread::sleep_for(c.first);
            EXPECT_TRUE(server.check(late, 60s, false).ok());
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(server.check(seldom, 60s, false).ok());
                std::this_thread::sleep_for(c.between);
            }
            EXPECT_EQ(server.policy->checks.load(), 4);
            EXPECT_EQ(server.acceptor().closed_without_request(), 0u);
        }
    }
}

/// The watch holds the connection itself: once gRPC has closed a connection and its number may have gone to
/// another socket of the process, the watch's deadlines pass and that socket is untouched.
TEST(Acceptor, TheWatchLeavesAReusedNumberAlone) {
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        AcceptedServer server(unix_socket,
                              {.max_connections = 1024, .idle = 600s, .first_request = 200ms, .request_hold = 500ms});
        {
            RawConnection client = connected(server.target());
            client.send_preface();
            ASSERT_TRUE(eventually([&] { return server.acceptor().open_connections() == 1; }));
        }
        // The client left, gRPC closed its descriptor; the lowest free numbers, that one among them, now go to
        // sockets of this process.
        ASSERT_TRUE(eventually([&] { return server.acceptor().open_connections() == 0; }));
        std::vector<std::array<int, 2>> pairs(32);
        for (auto& pair : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
        std::this_thread::sleep_for(1500ms);  // past the watch's deadlines
        for (auto& pair : pairs) {
            for (const auto& [from, to] : {std::pair{pair[0], pair[1]}, std::pair{pair[1], pair[0]}}) {
                ASSERT_EQ(::send(from, "x", 1, MSG_NOSIGNAL), 1) << std::strerror(errno);
                pollfd p{to, POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, 10'000), 1);
                char got = 0;
                EXPECT_EQ(::recv(to, &got, 1, 0), 1);
                EXPECT_EQ(got, 'x');
            }
            ::close(pair[0]);
            ::close(pair[1]);
        }
    }
}

TEST(Acceptor, AnOpenStreamIsNotIdle) {
    // Long enough that the call always reaches its new connection before that counts as idle (see above).
    AcceptedServer server(false, {.max_connections = 1024, .idle = 1s, .first_request = {}, .request_hold = {}});
    auto stub = zezuz_pb::ZezuzLifecycleService::NewStub(
        grpc::CreateChannel(server.target(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kEventually);
    auto reader = stub->ControlStream(&ctx, {});
    server.lifecycle->parked.wait_for(1);
    // Several idle periods pass while the stream is open and silent.
    std::this_thread::sleep_for(3s);
    server.lifecycle->parked.send_and_close("after the quiet");
    zezuz_pb::ControlCommand command;
    ASSERT_TRUE(reader->Read(&command));
    EXPECT_EQ(command.first().text(), "after the quiet");
    EXPECT_FALSE(reader->Read(&command));
    EXPECT_TRUE(reader->Finish().ok());
}

TEST(Acceptor, TheNewestConnectionOverTheLimitIsClosed) {
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        AcceptedServer server(unix_socket,
                              {.max_connections = 3, .idle = 600s, .first_request = {}, .request_hold = {}});
        std::vector<RawConnection> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(connected(server.target()));
            held.back().send_preface();
        }
        ASSERT_TRUE(eventually([&] { return server.acceptor().open_connections() == 3; }));
        RawConnection over = connected(server.target());
        EXPECT_TRUE(over.closed_by_server(kEventually));
        EXPECT_EQ(server.acceptor().refused_over_limit(), 1u);
        EXPECT_EQ(server.acceptor().open_connections(), 3u) << "the connections already held stay";
        // One ends; a new client gets its place.
        held.front().close();
        EXPECT_TRUE(server.check().ok());
        for (auto& c : held) c.close();
        EXPECT_TRUE(eventually([&] { return server.acceptor().open_connections() == 0; }));
    }
}

/// The descriptor of this process's listening TCP socket on `port`, or -1.
int listening_socket(std::uint16_t port) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof(listening);
        sockaddr_storage addr{};
        socklen_t addr_length = sizeof(addr);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_length) != 0) continue;
        if (addr.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) return fd;
    }
    return -1;
}

TEST(Acceptor, StoppingAfterTheListenerFailedLeavesNothingQueuedBehind) {
    // The accept loop ends by itself when its listener fails; a stop() after that must not return while its own
    // step is still queued on the runtime, or that step runs on an acceptor already destroyed.
    platform::Runtime runtime(2);
    runtime.start();
    grpc::CallbackGenericService generic;
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&generic);
    auto server = builder.BuildAndStart();
    auto bound = Acceptor::bind_tcp(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0}, {});
    ASSERT_TRUE(bound.has_value());
    auto acceptor = std::move(bound.value());
    acceptor->start(*server);
    const int listener = listening_socket(acceptor->port());
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RDWR);  // accept now fails with EINVAL: the loop ends by itself
    ASSERT_TRUE(eventually([&] { return !acceptor->accepting(); }));

    // Both workers busy, so that whatever stop() queues cannot run before it returns unless it waits for it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> busy{0};
    for (int i = 0; i < 2; ++i) {
        asio::post(runtime.io(), [&busy, released] {
            ++busy;
            released.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return busy.load() == 2; }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        release.set_value();
    });
    acceptor->stop();
    acceptor.reset();
    releaser.join();
    std::promise<void> drained;
    asio::post(runtime.io(), [&] { drained.set_value(); });
    drained.get_future().wait();
    server->Shutdown(std::chrono::system_clock::now() + 5s);
    runtime.stop();
    runtime.join();
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

/// The soft descriptor limit of this process, lowered for one test and restored after it.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered{soft, saved_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST(Acceptor, AcceptsAgainOnceDescriptorsAreFree) {
    // The gateway has logged long before it can run out of descriptors, and so does this test: the first log line
    // builds the logger, and under the sanitizers a type's first checked call probes memory through a pipe, which
    // with no descriptor left misreports a sound object as a bad one.
    platform::log::warn("descriptor exhaustion test starts");
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        // The limit on connections is out of the way: only the process's descriptors run out.
        AcceptedServer server(unix_socket,
                              {.max_connections = 100000, .idle = 600s, .first_request = {}, .request_hold = {}});
        ASSERT_TRUE(server.check().ok());
        // The client sockets exist before the limit is lowered, so connecting them takes no descriptor here:
        // the server takes the few that are left and then has to wait with connections queued.
        std::vector<RawConnection> clients;
        for (int i = 0; i < 64; ++i) clients.emplace_back(server.target());
        {
            LoweredDescriptorLimit limit(static_cast<rlim_t>(open_descriptors() + 16));
            for (auto& c : clients) {
                ASSERT_TRUE(c.connect()) << std::strerror(errno);
                c.send_preface();
            }
            EXPECT_TRUE(eventually([&] { return server.acceptor().descriptor_pauses() >= 1; }));
            EXPECT_EQ(::socket(AF_INET, SOCK_STREAM, 0), -1) << "the process is out of descriptors";
            EXPECT_EQ(errno, EMFILE);
            for (auto& c : clients) c.close();
            // Still under the lowered limit: descriptors are free again, and a new client is served.
            EXPECT_TRUE(server.check().ok());
        }
        EXPECT_TRUE(eventually([&] { return server.acceptor().open_connections() == 0; }));
    }
}

}  // namespace
}  // namespace vl::gateway::wire
