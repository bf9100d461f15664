/*
 * Drives one io_context on a fixed set of worker threads. start() launches them behind a work
 * guard so that run() waits while idle, stop() drops the guard and stops the context, and join()
 * reaps the workers and then the blocking pool.
 */
#include "platform/runtime.h"

#include "platform/log.h"

#include <exception>

namespace vl::platform {

namespace {
using runtime_log = log::Module<"vl_gateway::platform::runtime">;
}  // namespace

// Zero workers becomes one; io_ is declared after workers_, so its concurrency hint reads the
// clamped count.
Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers == 0 ? 1 : workers), io_(static_cast<int>(workers_)), blocking_(blocking_threads) {}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    if (!threads_.empty()) return;
    io_.restart();
    keep_alive_.emplace(io_.get_executor());
    threads_.reserve(workers_);
    for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { run_worker(); });
}

void Runtime::stop() {
    keep_alive_.reset();
    io_.stop();
}

void Runtime::join() {
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    blocking_.join();
}

void Runtime::run_worker() {
    // A handler that throws must not take the worker down with it: log and keep serving.
    for (;;) {
        try {
            io_.run();
            // run() returns only once the context is stopped or out of work, and that ends the
            // worker.
            return;
        } catch (const std::exception& e) {
            runtime_log::error("runtime handler threw", {{"error", e.what()}});
        } catch (...) {
            runtime_log::error("runtime handler threw", {{"error", "unknown exception"}});
        }
    }
}

}  // namespace vl::platform
