// /healthz requests per second with 64 kept-alive connections, against a minimal Beast server that
// answers the same body, measured in the same run in interleaved rounds; and /api/v1/admin/status
// authenticated with a bearer token (a real SQLite store behind the health check).
//
// Counters: rps (our server), minimal_rps (the minimal server), ratio = rps / minimal_rps.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "auth/config.h"
#include "auth/jwt.h"
#include "gateway/src/http/server.h"
#include "gateway/src/routes/routes.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace http = vl::gateway::http;
namespace routes = vl::gateway::routes;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each of these connections is one coroutine that keeps a single socket open and sends its next
// request only after the previous response has arrived, so at most 64 requests are in flight at
// once.
constexpr std::size_t kConnections = 64;
constexpr std::size_t kServerThreads = 4;
constexpr std::size_t kClientThreads = 4;
// The timed window of each measure call. It follows a 200 ms warm-up, so one call lasts at least
// 1.7 s plus shutdown.
constexpr auto kRound = 1500ms;
// Rounds per server in each iteration. The reported rps is the sum over rounds divided by kRounds,
// which is the mean per round.
constexpr int kRounds = 3;
// The auth layer is configured with this key, and the admin benchmark signs its token with it, so
// the server accepts that token.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
// The minimal server returns this body for every request, whatever the target.
const std::string kHealthzBody = R"({"mode":"local","version":"0.0.1-rc.6","storage":"sqlite","uptime_secs":0})";

// ---- load generator -------------------------------------------------------------------------------

asio::awaitable<void> client_connection(tcp::endpoint server, std::string target, std::string authorization,
                                        const std::atomic<bool>* stop, std::atomic<std::uint64_t>* done,
                                        std::latch* finished) {
    // The executor is the strand the coroutine was spawned on, so this socket's handlers never run
    // concurrently.
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // as_tuple turns errors into values instead of exceptions. A failed connect skips the loop but
    // still reaches the latch count-down, so measure does not hang.
    auto [connect_ec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (!connect_ec) {
        socket.set_option(tcp::no_delay(true));
        beast::flat_buffer buffer;
        // The request is built once and reused on every write. Version 11 is HTTP/1.1, whose
        // default keep-alive lets one connection carry every request.
        bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target, 11};
        request.set(bhttp::field::host, "127.0.0.1");
        if (!authorization.empty()) request.set(bhttp::field::authorization, authorization);
        // A relaxed load is enough because the flag only has to be seen eventually. A request
        // finished after measure's second snapshot is not counted in the window.
        while (!stop->load(std::memory_order_relaxed)) {
            auto [write_ec, written] =
                co_await bhttp::async_write(socket, request, asio::as_tuple(asio::use_awaitable));
            if (write_ec) break;
            // A fresh response is created for each read. The flat_buffer lives outside the loop
            // because Beast may read bytes past one message into it.
            bhttp::response<bhttp::string_body> response;
            auto [read_ec, read] =
                co_await bhttp::async_read(socket, buffer, response, asio::as_tuple(asio::use_awaitable));
            // An error or a non-200 status ends this connection for the rest of the round. It then
            // adds nothing, which lowers the rate instead of failing the benchmark.
            if (read_ec || response.result() != bhttp::status::ok) break;
            done->fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Both the connected path and the failed-connect path end here, once per coroutine, matching
    // the latch count of kConnections.
    finished->count_down();
}

/// Requests per second over one round with kConnections kept-alive connections.
double measure(std::uint16_t port, const std::string& target, const std::string& authorization) {
    asio::io_context io;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    // measure waits on this latch so that no coroutine still touches stop, done or finished, which
    // live in this stack frame, after measure returns.
    std::latch finished(kConnections);
    const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
    for (std::size_t i = 0; i < kConnections; ++i) {
        // Each connection gets its own strand, so the kClientThreads threads can drive different
        // connections in parallel.
        asio::co_spawn(asio::make_strand(io), client_connection(server, target, authorization, &stop, &done, &finished),
                       asio::detached);
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { io.run(); });
    std::this_thread::sleep_for(200ms);  // connections open, caches warm
    // Requests completed during the warm-up are excluded by subtracting this snapshot.
    const auto before = done.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRound);
    const auto after = done.load();
    // The elapsed time is measured rather than assumed to be kRound, since the sleep may
    // overshoot. For example, 150,000 responses in 1.5 s give 100,000 rps.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each loop exits after its current request. Once every coroutine has counted down, run() has
    // no work left and the threads can be joined.
    stop = true;
    finished.wait();
    for (auto& t : threads) t.join();
    return static_cast<double>(after - before) / secs;
}

// ---- the minimal Beast server ----------------------------------------------------------------------

asio::awaitable<void> minimal_session(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request<bhttp::string_body> request;
        auto [read_ec, read] = co_await bhttp::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (read_ec) break;
        bhttp::response<bhttp::string_body> response{bhttp::status::ok, 11};
        response.set(bhttp::field::content_type, "application/json");
        response.body() = kHealthzBody;
        // The client's keep-alive is echoed back. The loop itself only stops on a read or write
        // error, such as the client closing the socket.
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        auto [write_ec, written] = co_await bhttp::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        if (write_ec) break;
    }
}

asio::awaitable<void> minimal_accept(tcp::acceptor* acceptor) {
    for (;;) {
        // Each accepted socket gets a new strand, and its session is spawned on it. This spreads
        // sessions over the server threads while keeping each session serial.
        auto strand = asio::make_strand(acceptor->get_executor());
        auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(strand, minimal_session(std::move(socket)), asio::detached);
    }
}

struct MinimalServer {
    vl::platform::Runtime runtime{kServerThreads};
    // Port 0 lets the system pick a free port, and port() reads it back. runtime is declared
    // first, so it is built before the acceptor and destroyed after it.
    tcp::acceptor acceptor{runtime.io(), {asio::ip::make_address_v4("127.0.0.1"), 0}};

    MinimalServer() {
        runtime.start();
        asio::co_spawn(runtime.executor(), minimal_accept(&acceptor), asio::detached);
    }
    ~MinimalServer() {
        // The close runs on the runtime's executor, beside the accept coroutine. The pending
        // accept then fails, which ends minimal_accept's loop.
        asio::post(runtime.executor(), [this] { acceptor.close(); });
        runtime.stop();
        runtime.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// ---- the gateway's server ---------------------------------------------------------------------------

struct GatewayServer {
    vl::platform::Runtime runtime{kServerThreads};
    // The serve coroutine shares this handle. The destructor calls shutdown on it to end serving.
    std::shared_ptr<http::ServerHandle> handle = std::make_shared<http::ServerHandle>();
    std::uint16_t port_ = 0;
    std::promise<void> ended;

    explicit GatewayServer(std::shared_ptr<const http::Router> router) {
        runtime.start();
        // Binding happens before the constructor returns, so port() is ready before any client
        // connects.
        auto bound = http::bind_listener(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
        port_ = bound->local_endpoint().port();
        // The completion handler sets the promise whatever the outcome. The destructor waits on it
        // so that serve has finished before the runtime stops.
        auto* done = &ended;
        asio::co_spawn(runtime.executor(), http::serve(std::move(bound).value(), std::move(router), handle),
                       [done](std::exception_ptr, vl::platform::Result<void, std::error_code>) { done->set_value(); });
    }
    ~GatewayServer() {
        handle->shutdown();
        ended.get_future().wait();
        runtime.stop();
        runtime.join();
    }
    std::uint16_t port() const { return port_; }
};

vl::auth::AuthExtensions auth_objects() {
    vl::auth::AuthConfig config;
    config.jwt_secret = kSecret;
    // This limit is far above the load. For example, 100,000 rps is 6,000,000 requests a minute,
    // so the limiter does not turn requests away.
    config.rate_limit_rpm = 4'000'000'000u;
    return vl::auth::AuthExtensions::from_config(config);
}

std::shared_ptr<const http::Router> gateway_router(std::shared_ptr<vl::gateway::storage::StorageBackend> store) {
    auto router = std::make_shared<http::Router>();
    const auto now = std::chrono::steady_clock::now();
    http::Extensions healthz, admin;
    healthz.insert(std::make_shared<const routes::HealthzState>(
        routes::HealthzState{"local", "sqlite", std::string(routes::kGatewayVersion), now}));
    router->route(bhttp::verb::get, "/healthz", routes::healthz, healthz);
    // With a null store, only /healthz is routed, which is how the healthz benchmark calls this.
    if (store) {
        admin.insert(std::make_shared<const routes::AdminStatusState>(routes::AdminStatusState{
            "local", std::string(routes::kGatewayVersion), now, std::string("bench.db"), std::nullopt, store,
            routes::kDefaultHotDays}));
        router->route(bhttp::verb::get, "/api/v1/admin/status", routes::admin_status, admin);
    }
    router->layer(routes::auth_extensions(auth_objects()));
    return router;
}

void BM_HealthzAgainstMinimalBeast(benchmark::State& state) {
    double ours = 0;
    double minimal = 0;
    for (auto _ : state) {
        MinimalServer bare;
        GatewayServer gateway(gateway_router(nullptr));
        // The two servers alternate within each round, so a change in the machine's load during
        // the run affects both alike.
        for (int round = 0; round < kRounds; ++round) {
            minimal += measure(bare.port(), "/healthz", "");
            ours += measure(gateway.port(), "/healthz", "");
        }
    }
    state.counters["rps"] = ours / kRounds;
    state.counters["minimal_rps"] = minimal / kRounds;
    // Dividing the sums gives the same ratio as dividing the means: sums of 240,000 and 300,000
    // give 0.8. The check gives 0 when the minimal server served nothing.
    state.counters["ratio"] = minimal > 0 ? ours / minimal : 0;
}
BENCHMARK(BM_HealthzAgainstMinimalBeast)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_AdminStatusWithJwt(benchmark::State& state) {
    // The process id in the name keeps concurrent runs from sharing a database file.
    const auto dir = std::filesystem::temp_directory_path() / ("vl-http-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    double rps = 0;
    {
        auto blocking = std::make_shared<vl::platform::BlockingPool>(4);
        auto opened = vl::gateway::storage::SqliteBackend::open_blocking((dir / "bench.db").string(), blocking);
        if (!opened) {
            state.SkipWithError(opened.error().to_string().c_str());
            return;
        }
        std::shared_ptr<vl::gateway::storage::SqliteBackend> store = *opened;
        std::promise<void> migrated;
        {
            vl::platform::Runtime rt(1);
            rt.start();
            // Migration runs on a temporary one-thread runtime. The completion handler ignores the
            // result and only releases the wait below.
            asio::co_spawn(
                rt.executor(), store->migrate(),
                [p = &migrated](std::exception_ptr, vl::gateway::storage::StorageResult<void>) { p->set_value(); });
            migrated.get_future().wait();
            rt.stop();
            rt.join();
        }
        // iat is now and exp is an hour later, which covers the whole run of three rounds of about
        // 1.7 s each.
        const std::int64_t now = std::time(nullptr);
        const std::string token =
            vl::auth::encode_hs256(R"({"alg":"HS256","typ":"JWT"})",
                                   R"({"sub":"bench","iat":)" + std::to_string(now) + R"(,"exp":)" +
                                       std::to_string(now + 3600) + R"(,"scope":["admin"]})",
                                   kSecret)
                .value();
        for (auto _ : state) {
            GatewayServer gateway(gateway_router(store));
            for (int round = 0; round < kRounds; ++round) {
                rps += measure(gateway.port(), "/api/v1/admin/status", "Bearer " + token);
            }
        }
    }
    // This runs after the inner scope has released the store, the pool and the server that use the
    // database file.
    std::filesystem::remove_all(dir);
    state.counters["rps"] = rps / kRounds;
}
BENCHMARK(BM_AdminStatusWithJwt)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
