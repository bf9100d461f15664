// The HTTP server's bound on open connections, over loopback: connections that send nothing make room for honest
// requests, the one that has waited longest first; connections busy with a request are never closed for it; a server
// that runs out of descriptors below its bound (in a process of its own) lets honest requests through and says so
// sparingly; and a stop ends every parked connection.

// Request options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>


#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "gateway/src/http/server.h"
#include "tests/gateway/http/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

extern char** environ;

namespace vl::testing {
namespace {

namespace http = gateway::http;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// A client connection that sends what the test says (often nothing) and tells, without waiting, whether the
/// server has closed it.
class Quiet {
public:
    explicit Quiet(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Quiet() {
        if (fd_ >= 0) ::close(fd_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// True once the server has closed the connection (end of stream or a reset), after whatever it sent last (an
    /// answer to a request it timed out), which is discarded.
    bool closed_by_server() const {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    /// The answer to a request sent on it: everything that has arrived once `until` is in it.
    std::string read_until(const std::string& until) {
        std::string got;
        char buf[4096];
        while (got.find(until) == std::string::npos) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    /// Sends a whole request and reads its answer: the connection is then kept alive and idle.
    bool round_trip() {
        return send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n") &&
               read_until("hello").starts_with("HTTP/1.1 200 ");
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

asio::awaitable<http::Response> hello(const http::Request&, const http::Extensions&) {
    co_return http::make_response(bhttp::status::ok, "text/plain", "hello");
}

/// A handler that holds its request until the test opens the gate.
struct Gate {
    std::atomic<int> entered{0};
    std::atomic<bool> open{false};
};

std::shared_ptr<const http::Router> router_with(std::shared_ptr<Gate> gate) {
    auto router = std::make_shared<http::Router>();
    router->route(bhttp::verb::get, "/hello", hello);
    router->route(bhttp::verb::get, "/slow",
                  [gate](const http::Request&, const http::Extensions&) -> asio::awaitable<http::Response> {
                      std::shared_ptr<Gate> g = gate;
                      ++g->entered;
                      auto executor = co_await asio::this_coro::executor;
                      asio::steady_timer timer(executor);
                      const auto until = std::chrono::steady_clock::now() + 60s;
                      while (!g->open && std::chrono::steady_clock::now() < until) {
                          timer.expires_after(5ms);
                          co_await timer.async_wait(asio::use_awaitable);
                      }
                      co_return http::make_response(bhttp::status::ok, "text/plain", "done");
                  });
    return router;
}

http::ServerLimits bound(std::size_t max_connections) {
    http::ServerLimits limits;
    limits.max_connections = max_connections;
    return limits;
}

// The bound counts connections, and the one closed to make room is the one that has waited longest for a request.
TEST(HttpConnectionBound, TheConnectionThatWaitedLongestMakesRoom) {
    TestServer server(router_with(std::make_shared<Gate>()), bound(4));
    std::vector<std::unique_ptr<Quiet>> kept;
    // Each waits for its next request before the next one comes (its answer may reach the client a moment before).
    const auto idle_reaches = [&](std::size_t n) { return wait_until([&] { return server.handle().counts().idle == n; }); };
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<Quiet>(server.port()));
        ASSERT_TRUE(kept.back()->round_trip()) << i;
        ASSERT_TRUE(idle_reaches(i + 1)) << i;
    }
    EXPECT_EQ(server.handle().counts().open, 4u);

    // A fifth: the first, idle the longest, goes.
    kept.push_back(std::make_unique<Quiet>(server.port()));
    ASSERT_TRUE(kept.back()->round_trip());
    ASSERT_TRUE(wait_until([&] { return kept[0]->closed_by_server(); }));
    for (int i = 1; i < 5; ++i) EXPECT_FALSE(kept[i]->closed_by_server()) << i;
    ASSERT_TRUE(idle_reaches(4));

    // The second makes a request, so the third has waited longest now.
    ASSERT_TRUE(kept[1]->round_trip());
    ASSERT_TRUE(idle_reaches(4));
    kept.push_back(std::make_unique<Quiet>(server.port()));
    ASSERT_TRUE(kept.back()->round_trip());
    ASSERT_TRUE(wait_until([&] { return kept[2]->closed_by_server(); }));
    for (int i : {1, 3, 4, 5}) EXPECT_FALSE(kept[i]->closed_by_server()) << i;
    EXPECT_EQ(server.handle().counts().closed_for_room, 2u);
    EXPECT_EQ(server.handle().counts().open, 4u);
}

// However many connections send nothing, honest requests are answered: plain and TLS (a connection in its handshake
// waits for a request too).
TEST(HttpConnectionBound, HonestRequestsAreAnsweredWhileAnyNumberOfConnectionsSendNothing) {
    TempDir dir;
    make_test_cert_days(365).write(dir / "cert.pem", dir / "key.pem");
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        std::shared_ptr<asio::ssl::context> context;
        if (tls) context = *http::load_tls_context((dir / "cert.pem").string(), (dir / "key.pem").string());
        TestServer server(router_with(std::make_shared<Gate>()), bound(16), context);
        std::vector<std::unique_ptr<Quiet>> flood;
        for (int i = 0; i < 300; ++i) {
            flood.push_back(std::make_unique<Quiet>(server.port()));
            ASSERT_TRUE(flood.back()->connected());
        }
        ASSERT_TRUE(wait_until([&] { return server.handle().counts().closed_for_room >= 300 - 16; }));
        for (int i = 0; i < 10; ++i) {
            const auto reply = http_request(server.url("/hello", tls ? "https" : "http"),
                                            {.ca_file = (dir / "cert.pem").string()});
            ASSERT_EQ(reply.code, CURLE_OK) << i << ": " << curl_easy_strerror(reply.code);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "hello");
        }
        // What is left open of the flood is within the bound.
        std::size_t open = 0;
        for (const auto& q : flood) open += q->closed_by_server() ? 0 : 1;
        EXPECT_LE(open, 16u);
        EXPECT_LE(server.handle().counts().open, 16u);
    }
}

// Connections in the middle of a request (reading it, running it) are never closed to make room: with every place
// busy, the newest connection is closed at once, and served again once a place is free.
TEST(HttpConnectionBound, BusyConnectionsStayAndTheNewestIsClosedAtOnce) {
    auto gate = std::make_shared<Gate>();
    TestServer server(router_with(gate), bound(3));
    HttpReply first, second;
    std::thread a([&] { first = http_request(server.url("/slow"), {.timeout_ms = 60'000}); });
    std::thread b([&] { second = http_request(server.url("/slow"), {.timeout_ms = 60'000}); });
    ASSERT_TRUE(wait_until([&] { return gate->entered.load() == 2; }));
    // A third sends half a request: it is reading one.
    Quiet partial(server.port());
    ASSERT_TRUE(partial.send("GET /hello HTTP/1.1\r\n"));
    ASSERT_TRUE(wait_until([&] { return server.handle().counts().open == 3 && server.handle().counts().idle == 0; }));

    for (int i = 0; i < 3; ++i) {
        Quiet newest(server.port());
        ASSERT_TRUE(wait_until([&] { return newest.closed_by_server(); })) << i;
    }
    EXPECT_EQ(server.handle().counts().closed_at_bound, 3u);
    EXPECT_EQ(server.handle().counts().closed_for_room, 0u);
    EXPECT_FALSE(partial.closed_by_server());

    ASSERT_TRUE(partial.send("Host: localhost\r\n\r\n"));
    EXPECT_TRUE(partial.read_until("hello").starts_with("HTTP/1.1 200 "));
    gate->open = true;
    a.join();
    b.join();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(http_request(server.url("/hello")).status, 200);
}

// ---- a full descriptor table -----------------------------------------------------------------------------------

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

/// The server in a process of its own (descriptor_runner.cc), its output in a file.
class RunnerProcess {
public:
    RunnerProcess(const std::filesystem::path& out, std::size_t max_connections) : out_(out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string program = VL_HTTP_DESCRIPTOR_RUNNER, bound = std::to_string(max_connections);
        char* argv[] = {program.data(), bound.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunnerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_text(out_); }
    /// The port it listens on, once it says.
    std::uint16_t port() {
        std::uint16_t port = 0;
        wait_until([&] {
            const std::string text = out();
            if (!text.starts_with("port ")) return false;
            port = static_cast<std::uint16_t>(std::stoul(text.substr(5)));
            return true;
        });
        return port;
    }
    /// Stops it with SIGTERM; its exit status.
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

// A server that runs out of descriptors below its bound (its limit lowered while it runs, as `prlimit --pid` does,
// with the bound out of the way): accept fails for want of descriptors, the idle connection that has waited longest
// gives its descriptor to the next client, honest requests are answered, and the log says so at most once a second
// however often accept fails; once the connections go, all is as before.
TEST(HttpConnectionBound, RunningOutOfDescriptorsClosesIdleConnectionsAndLogsSparingly) {
    TempDir dir;
    RunnerProcess runner(dir / "runner.log", 1'000'000);
    ASSERT_GT(runner.pid(), 0);
    const std::uint16_t port = runner.port();
    ASSERT_NE(port, 0) << runner.out();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hello";
    ASSERT_EQ(http_request(url).status, 200) << runner.out();

    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(runner.pid()) +
                                                                                "/fd")) {
        ++open_now;
    }
    rlimit lowered{};
    ASSERT_EQ(::prlimit(runner.pid(), RLIMIT_NOFILE, nullptr, &lowered), 0);
    lowered.rlim_cur = open_now + 32;
    ASSERT_EQ(::prlimit(runner.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);

    const auto began = std::chrono::steady_clock::now();
    {
        std::vector<std::unique_ptr<Quiet>> flood;
        for (int i = 0; i < 300; ++i) {
            flood.push_back(std::make_unique<Quiet>(port));
            ASSERT_TRUE(flood.back()->connected());
        }
        for (int i = 0; i < 10; ++i) {
            const auto reply = http_request(url, {.timeout_ms = 30'000});
            EXPECT_EQ(reply.status, 200) << i << ": " << curl_easy_strerror(reply.code);
        }
        std::size_t open = 0;
        for (const auto& q : flood) open += q->closed_by_server() ? 0 : 1;
        EXPECT_LT(open, flood.size()) << "idle connections gave their descriptors to others";
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const std::string log = runner.out();
    const std::size_t paused = count_of(log, "http accept paused");
    EXPECT_GE(paused, 1u) << log;
    EXPECT_LE(paused, static_cast<std::size_t>(seconds.count()) + 1) << log;
    EXPECT_NE(log.find("http connection closed to make room — it was waiting for a request reason=\"out of "
                       "descriptors\""),
              std::string::npos)
        << log;
    EXPECT_EQ(http_request(url).status, 200);
    EXPECT_EQ(runner.stop(), 0) << runner.out();
}

// ---- stops -----------------------------------------------------------------------------------------------------

// A stop, graceful or immediate, ends every parked connection: ones that sent nothing (among them some closed to make
// room as the stop came), kept-alive idle ones, one reading half a request, one in its handler; and connections keep
// arriving during the stop.
TEST(HttpConnectionBound, AStopEndsEveryParkedConnection) {
    TempDir dir;
    make_test_cert_days(365).write(dir / "cert.pem", dir / "key.pem");
    struct Case {
        const char* name;
        bool tls;
        bool immediate;
        std::optional<std::chrono::milliseconds> limit;
    };
    const Case cases[] = {
        {"graceful, no limit", false, false, std::nullopt},
        {"graceful, a limit", false, false, 200ms},
        {"immediate", false, true, std::nullopt},
        {"tls, graceful, no limit", true, false, std::nullopt},
        {"tls, immediate", true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        std::shared_ptr<asio::ssl::context> context;
        if (c.tls) context = *http::load_tls_context((dir / "cert.pem").string(), (dir / "key.pem").string());
        http::ServerLimits limits = bound(32);
        limits.request_timeout = 1s;
        TestServer server(router_with(gate), limits, context);

        std::vector<std::unique_ptr<Quiet>> parked;
        for (int i = 0; i < 64; ++i) parked.push_back(std::make_unique<Quiet>(server.port()));
        if (!c.tls) {
            for (int i = 0; i < 4; ++i) {
                parked.push_back(std::make_unique<Quiet>(server.port()));
                ASSERT_TRUE(parked.back()->round_trip());
            }
            parked.push_back(std::make_unique<Quiet>(server.port()));
            ASSERT_TRUE(parked.back()->send("GET /hello HTTP/1.1\r\n"));
        }
        HttpReply slow;
        std::thread client([&] {
            slow = http_request(server.url("/slow", c.tls ? "https" : "http"),
                                {.ca_file = (dir / "cert.pem").string(), .timeout_ms = 60'000});
        });
        ASSERT_TRUE(wait_until([&] { return gate->entered.load() == 1; }));

        std::atomic<bool> stop_flood{false};
        std::thread flood([&] {
            std::vector<std::unique_ptr<Quiet>> late;
            while (!stop_flood && late.size() < 2000) late.push_back(std::make_unique<Quiet>(server.port()));
        });
        if (c.immediate) {
            server.handle().shutdown();
        } else {
            server.handle().graceful_shutdown(c.limit);
        }
        if (!c.limit && !c.immediate) gate->open = true;  // a graceful stop without a limit waits for it
        EXPECT_TRUE(server.stopped_within(30s));
        stop_flood = true;
        flood.join();
        gate->open = true;
        client.join();
        for (std::size_t i = 0; i < parked.size(); ++i) {
            EXPECT_TRUE(wait_until([&] { return parked[i]->closed_by_server(); })) << i;
        }
        // What the stop closed leaves the count as it ends, on its own strand.
        EXPECT_TRUE(wait_until([&] { return server.handle().counts().open == 0; }));
        EXPECT_EQ(server.handle().counts().idle, 0u);
    }
}

}  // namespace
}  // namespace vl::testing
