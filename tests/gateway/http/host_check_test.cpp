// The Host rule of a loopback listener: every spelling a user or a page might send, then the server over loopback
// refusing foreign names with a problem body, and a server on another address checking nothing.

// Request options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "auth/problem.h"
#include "gateway/src/http/host_check.h"
#include "gateway/src/http/server.h"
#include "platform/log.h"
#include "tests/gateway/http/test_server.h"
#include "tests/support/http_client.h"

namespace vl::testing {
namespace {

namespace http = gateway::http;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// The name is judged, not the port: a forwarder or a tunnel to another local port sends its own port.
TEST(HostCheck, OnlyLoopbackNamesWithAnyPortOrNone) {
    struct Case {
        std::string host;
        bool served;
    };
    const Case cases[] = {
        {"localhost", true},
        {"localhost:7391", true},
        {"LocalHost:7391", true},
        {"LOCALHOST", true},
        {"localhost.", true},  // fully qualified: the same name
        {"localhost.:7391", true},
        {"LOCALHOST.:28704", true},
        {"127.0.0.1", true},
        {"127.0.0.1:7391", true},
        {"127.0.0.1.", true},
        {"127.1.2.3:7391", true},  // any address of 127.0.0.0/8
        {"127.1", true},           // the spellings the resolver reads as an address, never asking DNS
        {"127.1:8080", true},
        {"127.0.1", true},
        {"2130706433", true},
        {"0x7f.0.0.1", true},
        {"0177.0.0.1", true},
        {"[::1]", true},
        {"[::1]:7391", true},
        {"[0:0:0:0:0:0:0:1]:7391", true},
        {"[::ffff:127.0.0.1]:7391", true},
        // Another port: a forwarder (kubectl port-forward, ssh -L) or a proxy on this machine names its own.
        {"localhost:80", true},
        {"localhost:28704", true},
        {"127.0.0.1:7392", true},
        {"[::1]:8080", true},
        {"localhost:07391", true},
        {"localhost:", true},
        {"[::1]:", true},
        // A port that is not one.
        {"localhost:+7391", false},
        {"localhost:123456", false},
        {"localhost:80:80", false},
        {"localhost:abc", false},
        {"[::1]:x", false},
        // Names that may point anywhere, those in /etc/hosts included.
        {"evil.example", false},
        {"evil.example:7391", false},
        {"gateway.example.com:7391", false},
        {"rebind.127.0.0.1.nip.io:7391", false},
        {"myhost", false},
        {"localhost..", false},
        {".localhost", false},
        {"localhost.localdomain", false},
        {"app.localhost", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"127.0.0.1.ab", false},
        {"user@localhost", false},
        // Addresses that are not loopback, or not written as one.
        {"10.0.0.1", false},
        {"0.0.0.0:7391", false},
        {"0", false},
        {"128.0.0.1", false},
        {"[::]:7391", false},
        {"[::2]", false},
        {"126.255.255.255", false},
        {"127.0.0.1 evil", false},
        {"127.0.0.1\tx", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:7391.", false},
        {"[::1%lo]:7391", false},
        {"", false},
        {" localhost", false},
        {".", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::names_loopback(c.host), c.served) << '"' << c.host << '"';
    }
}

asio::awaitable<http::Response> hello(const http::Request&, const http::Extensions&) {
    co_return http::make_response(bhttp::status::ok, "text/plain", "hello");
}

std::shared_ptr<const http::Router> hello_router() {
    auto router = std::make_shared<http::Router>();
    router->route(bhttp::verb::get, "/hello", hello);
    return router;
}

std::string raw_answer(std::uint16_t port, const std::string& request) {
    RawConnection conn(port);
    if (!conn.connected() || !conn.send(request)) return {};
    std::string answer;
    conn.read_to_close(answer);
    return answer;
}

TEST(HostCheck, ALoopbackServerRefusesForeignNamesWithAProblemBody) {
    TestServer server(hello_router());
    const std::string port = std::to_string(server.port());
    const std::string problem =
        *auth::ProblemDetail::from_status(421).with_detail(std::string(http::kForeignHostDetail)).to_json();

    platform::log::CaptureForTest capture(platform::log::Level::warn);
    const auto began = std::chrono::steady_clock::now();
    const std::string foreign[] = {"evil.example:" + port, "attacker.test", "localhost.localdomain:" + port};
    for (const auto& host : foreign) {
        SCOPED_TRACE(host);
        const auto reply = http_request(server.url("/hello"), {.headers = {"Host: " + host}});
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, 421);
        EXPECT_EQ(reply.header("content-type"), "application/problem+json");
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.body, problem);
    }
    // Logged, at most once a second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    ASSERT_GE(capture.lines().size(), 1u);
    EXPECT_LE(capture.lines().size(), static_cast<std::size_t>(seconds.count()) + 1)
        << ::testing::PrintToString(capture.lines());
    EXPECT_NE(capture.lines().front().find("host=evil.example:" + port), std::string::npos) << capture.lines().front();

    for (const std::string& host :
         std::vector<std::string>{"localhost:" + port, "127.0.0.1", "[::1]:" + port, "LOCALHOST", "localhost:1"}) {
        SCOPED_TRACE(host);
        const auto reply = http_request(server.url("/hello"), {.headers = {"Host: " + host}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "hello");
    }
    // What curl sends by itself from the URL.
    EXPECT_EQ(http_request(server.url("/hello")).status, 200);
    EXPECT_EQ(http_request("http://localhost:" + port + "/hello").status, 200);

    // By hand: no Host at all (HTTP/1.0) is served; two, or an empty one, are not.
    EXPECT_TRUE(raw_answer(server.port(), "GET /hello HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 200 "));
    EXPECT_TRUE(raw_answer(server.port(), "GET /hello HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n"
                                          "Connection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 421 "));
    EXPECT_TRUE(raw_answer(server.port(), "GET /hello HTTP/1.1\r\nHost: evil.example\r\nHost: localhost\r\n"
                                          "Connection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 421 "));
    EXPECT_TRUE(raw_answer(server.port(), "GET /hello HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 421 "));
    // A refusal ends the connection, even one kept alive: the next request on it is never read.
    const std::string kept = raw_answer(server.port(),
                                        "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                        "GET /hello HTTP/1.1\r\nHost: evil.example\r\n\r\n"
                                        "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(kept.starts_with("HTTP/1.1 200 ")) << kept;
    EXPECT_NE(kept.find("HTTP/1.1 421 "), std::string::npos) << kept;
    EXPECT_EQ(kept.find("HTTP/1.1 200 ", 1), std::string::npos) << kept;
}

// A loopback server whose callers authenticate checks no Host: a reverse proxy passing its client's name reaches it.
TEST(HostCheck, ALoopbackServerWhoseCallersAuthenticateChecksNothing) {
    http::ServerLimits limits;
    limits.loopback_host_check = false;
    TestServer server(hello_router(), limits);
    for (const char* host : {"gateway.example.com", "evil.example:443", "localhost"}) {
        SCOPED_TRACE(host);
        const auto reply = http_request(server.url("/hello"), {.headers = {std::string("Host: ") + host}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "hello");
    }
}

// A server on the wildcard address is reached from the network: whatever name a client used is served.
TEST(HostCheck, AServerOnAnotherAddressChecksNothing) {
    platform::Runtime runtime(2);
    runtime.start();
    namespace ip = asio::ip;
    auto bound = http::bind_listener(runtime.executor(), ip::tcp::endpoint(ip::make_address_v4("0.0.0.0"), 0));
    ASSERT_TRUE(bound.has_value());
    const std::uint16_t port = bound->local_endpoint().port();
    auto handle = std::make_shared<http::ServerHandle>();
    std::promise<void> done;
    asio::co_spawn(runtime.executor(), http::serve(std::move(bound).value(), hello_router(), handle),
                   [&done](std::exception_ptr, platform::Result<void, std::error_code>) { done.set_value(); });
    const auto reply = http_request("http://127.0.0.1:" + std::to_string(port) + "/hello",
                                    {.headers = {"Host: evil.example"}});
    EXPECT_EQ(reply.status, 200);
    handle->shutdown();
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    runtime.stop();
    runtime.join();
}

}  // namespace
}  // namespace vl::testing
