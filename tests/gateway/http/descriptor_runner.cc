// Serves GET /hello on 127.0.0.1 with the gateway's HTTP server until SIGTERM or SIGINT, for a test that takes its
// descriptors away while it runs. Prints "port N" once listening. Argument: the connection bound.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gateway/src/http/server.h"
#include "platform/log.h"

namespace asio = boost::asio;
namespace http = vl::gateway::http;
namespace bhttp = boost::beast::http;

int main(int argc, char** argv) {
    vl::platform::log::init_process();
    http::ServerLimits limits;
    // The only argument is the connection bound; without it the server's default limits are kept.
    if (argc > 1) limits.max_connections = std::stoul(argv[1]);
    asio::io_context io;
    // Port 0 lets the system choose a free port, which is read back from the bound listener and
    // printed for the test to find.
    auto bound = http::bind_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    if (!bound) return 1;
    std::printf("port %u\n", static_cast<unsigned>(bound->local_endpoint().port()));
    // Flushed at once because stdout goes to a file, where it is fully buffered, and the test
    // polls that file for the port.
    std::fflush(stdout);
    auto router = std::make_shared<http::Router>();
    router->route(bhttp::verb::get, "/hello",
                  [](const http::Request&, const http::Extensions&) -> asio::awaitable<http::Response> {
                      co_return http::make_response(bhttp::status::ok, "text/plain", "hello");
                  });
    auto handle = std::make_shared<http::ServerHandle>();
    asio::signal_set signals(io, SIGTERM, SIGINT);
    // SIGTERM or SIGINT starts a graceful stop with five seconds' limit; the handler ignores its
    // error code.
    signals.async_wait([handle](boost::system::error_code, int) { handle->graceful_shutdown(std::chrono::seconds(5)); });
    int status = 0;
    asio::co_spawn(io, http::serve(std::move(bound).value(), router, handle, nullptr, limits),
                   [&](std::exception_ptr e, vl::platform::Result<void, std::error_code> served) {
                       if (e || !served) status = 1;
                       // Cancelling the signal wait leaves the io_context no pending work, so run
                       // returns in every thread.
                       signals.cancel();
                   });
    std::vector<std::thread> workers;
    // Two workers plus the main thread run the same io_context.
    for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& w : workers) w.join();
    return status;
}
