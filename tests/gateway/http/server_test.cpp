// The HTTP server core over loopback, driven by libcurl and by hand-made requests.

// Request options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "gateway/src/http/error_text.h"
#include "gateway/src/http/server.h"
#include "tests/gateway/http/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace vl::testing {
namespace {

namespace http = gateway::http;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Answers every request it is routed with a 200 plain-text "hello"; the five-byte body is what the
// HEAD test expects as content-length.
asio::awaitable<http::Response> hello(const http::Request&, const http::Extensions&) {
    co_return http::make_response(bhttp::status::ok, "text/plain", "hello");
}

/// A handler that holds its request until the test lets it go, or for `hold` at most.
struct Gate {
    // Counts handler calls that have started; tests poll it to know a request is inside the server
    // before they act on it.
    std::atomic<int> entered{0};
    // Set by the test to let every waiting handler return; handlers check it every 10 ms.
    std::atomic<bool> open{false};
};

// Builds a handler that answers "done" once the gate opens or `hold` has passed since the call,
// whichever comes first; every call shares the one Gate.
http::Handler slow_handler(std::shared_ptr<Gate> gate, std::chrono::milliseconds hold) {
    return [gate, hold](const http::Request&, const http::Extensions&) -> asio::awaitable<http::Response> {
        // Copies the capture into the coroutine frame: the lambda object may be gone once the
        // coroutine first suspends, and this copy keeps the Gate alive. `hold` is read on the next
        // line, before any suspension.
        std::shared_ptr<Gate> g = gate;
        const auto deadline = std::chrono::steady_clock::now() + hold;
        ++g->entered;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        // Polls rather than waiting on a signal, so the 10 ms tick bounds how late the handler
        // notices the gate; with a 10 s hold the loop runs at most about 1000 times.
        while (!g->open && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return http::make_response(bhttp::status::ok, "text/plain", "done");
    };
}

// GET and POST /hello reach `hello`; GET /boom always throws, which gives the 500 case.
std::shared_ptr<const http::Router> hello_router() {
    auto router = std::make_shared<http::Router>();
    router->route(bhttp::verb::get, "/hello", hello);
    router->route(bhttp::verb::post, "/hello", hello);
    router->route(bhttp::verb::get, "/boom",
                  [](const http::Request&, const http::Extensions&) -> asio::awaitable<http::Response> {
                      // The co_return below makes the lambda a coroutine, so this exception leaves
                      // through the awaitable when the server awaits it, not when the lambda is
                      // called.
                      throw std::runtime_error("handler failed");
                      co_return http::make_response(bhttp::status::ok, {}, {});
                  });
    return router;
}

// Polls `condition` every 5 ms. Returns true as soon as it holds, and false once more than `limit`
// has passed without it holding.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer server(hello_router());
    HttpClient client;
    for (int i = 0; i < 3; ++i) {
        const auto reply = client.request(server.url("/hello"));
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "hello");
        EXPECT_EQ(reply.header("content-type"), "text/plain");
        // The one client reuses its connection: curl opens one for the first request and none for
        // the next two, which shows keep-alive.
        EXPECT_EQ(reply.new_connections, i == 0 ? 1 : 0) << "request " << i;
    }
}

TEST(HttpServer, HeadAnswersTheGetHeadersWithoutBody) {
    TestServer server(hello_router());
    HttpOptions head;
    head.head = true;
    const auto reply = http_request(server.url("/hello"), head);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    // HEAD is answered by the GET route: content-length carries the five bytes of "hello", while
    // no body is sent.
    EXPECT_EQ(reply.header("content-length"), "5");
    EXPECT_EQ(reply.body, "");
}

TEST(HttpServer, RoutingAnswers404And405AndHandlerFailures500) {
    TestServer server(hello_router());
    EXPECT_EQ(http_request(server.url("/nothing")).status, 404);
    HttpOptions put;
    put.method = "PUT";
    const auto refused = http_request(server.url("/hello"), put);
    EXPECT_EQ(refused.status, 405);
    // HEAD appears in Allow though only GET and POST are routed, which matches the HEAD test
    // above.
    EXPECT_EQ(refused.header("allow"), "GET,HEAD,POST");
    // The query string takes no part in routing.
    EXPECT_EQ(http_request(server.url("/hello?x=1")).status, 200);
    EXPECT_EQ(http_request(server.url("/boom")).status, 500);
}

struct Refusal {
    const char* name;
    std::string request;  ///< sent as is; the connection then stays open on the client side
    std::string status_line;
};

class HttpServerRefusals : public ::testing::TestWithParam<Refusal> {};

// The limits are small so each case crosses exactly one: a 2048-byte header over 1024, bodies over
// 64 bytes, and a request left unfinished past 300 ms.
TEST_P(HttpServerRefusals, AnswerWith4xxAndClose) {
    http::ServerLimits limits;
    limits.header_limit = 1024;
    limits.body_limit = 64;
    limits.request_timeout = 300ms;
    TestServer server(hello_router(), limits);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(GetParam().request));
    std::string answer;
    // read_to_close succeeds only when the server closes, since none of these requests asks for a
    // close.
    EXPECT_TRUE(conn.read_to_close(answer)) << "the connection must be closed";
    EXPECT_TRUE(answer.starts_with(GetParam().status_line)) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // The server is still there for everyone else.
    EXPECT_EQ(http_request(server.url("/hello")).status, 200);
}

// The oversized body declares 65 bytes, one over the limit, and sends none, so the refusal must
// come from the headers alone. The chunk size 50 is hex for the 80 bytes that follow. SlowClient
// never sends the blank line that ends the headers.
INSTANTIATE_TEST_SUITE_P(
    Limits, HttpServerRefusals,
    ::testing::Values(
        Refusal{"OversizedHeader", "GET /hello HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n",
                "HTTP/1.1 431 "},
        Refusal{"OversizedBody", "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65\r\n\r\n", "HTTP/1.1 413 "},
        Refusal{"OversizedChunkedBody",
                "POST /hello HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" + std::string(80, 'b') +
                    "\r\n0\r\n\r\n",
                "HTTP/1.1 413 "},
        Refusal{"MalformedRequestLine", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
        Refusal{"BadVersion", "GET /hello HTTP/9.z\r\n\r\n", "HTTP/1.1 400 "},
        Refusal{"SlowClient", "GET /hello HTTP/1.1\r\nHost: localhost\r\n", "HTTP/1.1 408 "}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is sent; after the 200 ms idle time-out the server closes and no bytes arrive.
TEST(HttpServer, IdleConnectionIsClosedWithoutAnswer) {
    http::ServerLimits limits;
    limits.idle_timeout = 200ms;
    TestServer server(hello_router(), limits);
    RawConnection conn(server.port());
    std::string answer;
    EXPECT_TRUE(conn.read_to_close(answer));
    EXPECT_EQ(answer, "");
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    TestServer server(hello_router());
    RawConnection conn(server.port());
    // Both requests go out in one write. The second asks for close, so the server answers both,
    // 200 before 404, and then closes.
    ASSERT_TRUE(
        conn.send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\nGET /nothing HTTP/1.1\r\nHost: localhost\r\nConnection: "
                  "close\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(conn.read_to_close(answer));
    const auto first = answer.find("HTTP/1.1 200 ");
    const auto second = answer.find("HTTP/1.1 404 ");
    ASSERT_NE(first, std::string::npos) << answer;
    ASSERT_NE(second, std::string::npos) << answer;
    EXPECT_LT(first, second);
}

TEST(HttpServer, GracefulShutdownFinishesRunningRequestsAndClosesIdleOnes) {
    auto gate = std::make_shared<Gate>();
    auto router = std::make_shared<http::Router>();
    router->route(bhttp::verb::get, "/slow", slow_handler(gate, 10s));
    router->route(bhttp::verb::get, "/hello", hello);
    http::ServerLimits limits;
    // The 60 s idle time-out outlasts the test, so the idle connection can only be closed by the
    // drain itself.
    limits.idle_timeout = 60s;
    TestServer server(router, limits);

    // An idle kept-alive connection must not hold the drain for its idle time-out.
    RawConnection idle(server.port(), 10000);
    // The answer is left unread in the socket until the end, where it is checked.
    ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"));

    HttpReply slow;
    std::thread client([&] { slow = http_request(server.url("/slow")); });
    // Shutdown must start only once the slow request is inside the handler; otherwise the drain
    // would have nothing running to wait for.
    ASSERT_TRUE(wait_until([&] { return gate->entered.load() == 1; }));
    server.handle().graceful_shutdown(10s);
    std::this_thread::sleep_for(100ms);
    // With a 10 s drain limit and the gate still shut, serving must not have returned after 100
    // ms.
    EXPECT_FALSE(server.stopped_within(0ms)) << "a request is still running";
    // The listener is gone, so a fresh request fails within its 2 s client time-out.
    EXPECT_NE(http_request(server.url("/hello"), {.timeout_ms = 2000}).code, CURLE_OK) << "no longer accepting";
    gate->open = true;
    client.join();
    EXPECT_EQ(slow.code, CURLE_OK);
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "done");
    // The request finished during the drain tells its client that the connection closes.
    EXPECT_EQ(slow.header("connection"), "close");
    std::string rest;
    EXPECT_TRUE(idle.read_to_close(rest));
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 ")) << rest;
    ASSERT_TRUE(server.stopped_within(5s));
    // outcome() holds a value only when serving returned without an error.
    EXPECT_TRUE(server.outcome().has_value());
}

// The handler would hold for 30 s, but the 200 ms drain limit cuts it off, so serving ends within
// 5 s and the client sees a failed transfer.
TEST(HttpServer, GracefulShutdownClosesWhatIsStillOpenAtItsLimit) {
    auto gate = std::make_shared<Gate>();
    auto router = std::make_shared<http::Router>();
    router->route(bhttp::verb::get, "/slow", slow_handler(gate, 30s));
    TestServer server(router);
    HttpReply slow;
    std::thread client([&] { slow = http_request(server.url("/slow")); });
    ASSERT_TRUE(wait_until([&] { return gate->entered.load() == 1; }));
    server.handle().graceful_shutdown(200ms);
    ASSERT_TRUE(server.stopped_within(5s));
    client.join();
    EXPECT_NE(slow.code, CURLE_OK) << "the connection was closed under the request";
    // Opens the gate so that a handler still polling returns at its next tick instead of at its 30
    // s deadline.
    gate->open = true;
}

TEST(HttpServer, ImmediateShutdownClosesEverythingAtOnce) {
    auto gate = std::make_shared<Gate>();
    auto router = std::make_shared<http::Router>();
    router->route(bhttp::verb::get, "/slow", slow_handler(gate, 30s));
    TestServer server(router);
    HttpReply slow;
    std::thread client([&] { slow = http_request(server.url("/slow")); });
    ASSERT_TRUE(wait_until([&] { return gate->entered.load() == 1; }));
    // Unlike graceful_shutdown, this does not wait for the running request.
    server.handle().shutdown();
    ASSERT_TRUE(server.stopped_within(5s));
    client.join();
    EXPECT_NE(slow.code, CURLE_OK);
    gate->open = true;
}

// The stop is requested on a handle before any server sees it; handing that handle to the server
// must make serving return at once, in both forms.
TEST(HttpServer, AStopRequestedBeforeServingIsRemembered) {
    for (const bool immediate : {false, true}) {
        auto handle = std::make_shared<http::ServerHandle>();
        if (immediate) {
            handle->shutdown();
        } else {
            handle->graceful_shutdown(std::nullopt);
        }
        ASSERT_TRUE(handle->requested().has_value());
        EXPECT_EQ(handle->requested()->immediate, immediate);
        // Arguments: default limits, no TLS, two worker threads, and the handle already asked to
        // stop.
        TestServer server(hello_router(), {}, nullptr, 2, handle);
        EXPECT_TRUE(server.stopped_within(5s)) << "immediate=" << immediate;
    }
}

// Once an immediate stop is requested, a later graceful request does not turn it back.
TEST(HttpServer, ImmediateRequestOverridesAnEarlierGracefulOne) {
    http::ServerHandle handle;
    handle.graceful_shutdown(1s);
    handle.shutdown();
    handle.graceful_shutdown(2s);
    ASSERT_TRUE(handle.requested().has_value());
    EXPECT_TRUE(handle.requested()->immediate);
}

// The running TestServer holds the port, so a second bind to the same address fails.
TEST(HttpServer, BindingATakenPortFails) {
    TestServer server(hello_router());
    platform::Runtime runtime(1);
    namespace ip = asio::ip;
    auto second =
        http::bind_listener(runtime.executor(), ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), server.port()));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), std::errc::address_in_use);
    // io_error_debug renders the error with the OS error number and its message.
    EXPECT_EQ(http::io_error_debug(second.error()),
              "Os { code: " + std::to_string(EADDRINUSE) + ", message: \"Address already in use\" }");
}

// ---- TLS -----------------------------------------------------------------------------------------

TEST(HttpServer, ServesHttpsFromPemFiles) {
    // A self-signed certificate valid for 365 days serves both as the server certificate and,
    // below, as the CA file curl trusts.
    TempDir dir;
    const auto cert = make_test_cert_days(365);
    cert.write(dir / "cert.pem", dir / "key.pem");
    auto tls = http::load_tls_context((dir / "cert.pem").string(), (dir / "key.pem").string());
    ASSERT_TRUE(tls.has_value()) << tls.error().message();
    TestServer server(hello_router(), {}, *tls);
    HttpClient client;
    HttpOptions options;
    options.ca_file = (dir / "cert.pem").string();
    for (int i = 0; i < 2; ++i) {
        const auto reply = client.request(server.url("/hello", "https"), options);
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "hello");
        // The TLS connection is reused for the second request.
        EXPECT_EQ(reply.new_connections, i == 0 ? 1 : 0);
    }
    // Plain HTTP on the TLS port is not served.
    EXPECT_NE(http_request(server.url("/hello"), {.timeout_ms = 3000}).status, 200);
}

// A key from another pair and each missing file are refused. The last call uses the matching files
// and shows the refusals came from those changes alone.
TEST(HttpServer, TlsContextRefusesAKeyThatDoesNotMatchAndMissingFiles) {
    TempDir dir;
    const auto cert = make_test_cert_days(365);
    cert.write(dir / "cert.pem", dir / "key.pem");
    dir.write("other.pem", make_unrelated_key_pem());
    EXPECT_FALSE(http::load_tls_context((dir / "cert.pem").string(), (dir / "other.pem").string()).has_value());
    EXPECT_FALSE(http::load_tls_context((dir / "missing.pem").string(), (dir / "key.pem").string()).has_value());
    EXPECT_FALSE(http::load_tls_context((dir / "cert.pem").string(), (dir / "missing.pem").string()).has_value());
    EXPECT_TRUE(http::load_tls_context((dir / "cert.pem").string(), (dir / "key.pem").string()).has_value());
}

// The raw connection never starts a TLS handshake, so the server drops it after the 200 ms
// handshake time-out. Only the close is checked, not what was read.
TEST(HttpServer, AStalledTlsHandshakeIsDropped) {
    TempDir dir;
    make_test_cert_days(365).write(dir / "cert.pem", dir / "key.pem");
    auto tls = http::load_tls_context((dir / "cert.pem").string(), (dir / "key.pem").string());
    ASSERT_TRUE(tls.has_value());
    http::ServerLimits limits;
    limits.handshake_timeout = 200ms;
    TestServer server(hello_router(), limits, *tls);
    RawConnection conn(server.port());
    std::string answer;
    EXPECT_TRUE(conn.read_to_close(answer));
}

}  // namespace
}  // namespace vl::testing
