// Runs local mode in its own process: configuration from the environment and ~/.vlmr, stop on
// SIGINT or SIGTERM, "Error: " and status 1 on failure.

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <future>
#include <variant>

#include "core/config.h"
#include "gateway/src/local_mode/local_mode.h"
#include "platform/runtime.h"

// Loads the gateway configuration, runs local mode as a coroutine on a two-thread runtime and
// blocks until that coroutine completes. The outcome becomes the exit status: 0 on success, or the
// error text on standard error with status 1. A configuration that fails to load ends the same way
// before any runtime starts.
int main() {
    namespace lm = vl::gateway::local_mode;
    auto loaded = vl::core::GatewayConfig::load();
    if (auto* error = std::get_if<vl::core::ConfigError>(&loaded)) {
        std::fprintf(stderr, "Error: %s\n", error->debug_string().c_str());
        return 1;
    }
    const auto config = std::get<vl::core::GatewayConfig>(loaded);
    vl::platform::Runtime runtime(2);
    runtime.start();
    // The promise lives on the heap and the completion handler owns it: the handler sets the value
    // once and then deletes it, while main keeps only the future.
    auto* done = new std::promise<std::string>();
    auto finished = done->get_future();
    boost::asio::co_spawn(runtime.executor(), lm::run_local_mode(config),
                          [done](std::exception_ptr e, vl::platform::Result<void, lm::LocalModeError> r) {
                              if (e) {
                                  done->set_value("exception");
                              } else {
                                  // Success is reported as the empty string, so the check below
                                  // treats any non-empty text, including "exception", as a
                                  // failure.
                                  done->set_value(r ? std::string() : r.error().debug_string());
                              }
                              delete done;
                          });
    const std::string error = finished.get();
    // The runtime is stopped and joined only after the result has arrived, so the coroutine has
    // finished before its threads go away.
    runtime.stop();
    runtime.join();
    if (!error.empty()) {
        std::fprintf(stderr, "Error: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
