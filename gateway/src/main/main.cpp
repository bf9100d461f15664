// The process entry of vl-gateway: logging, the command line, the deployment mode, and the run of that mode on
// the shared runtime. The main thread waits while the runtime serves; in legacy-grpc mode it also carries the
// graceful stop, because the gRPC server's shutdown blocks until its calls end and they end on the runtime.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/config.h"
#include "gateway/src/local_mode/local_mode.h"
#include "gateway/src/remote_mode/remote_mode.h"
#include "gateway/src/server/boot.h"
#include "gateway/src/server/cli.h"
#include "gateway/src/server/listen.h"
#include "gateway/src/service/process_tuning.h"
#include "platform/debug_quote.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace {

namespace asio = boost::asio;
namespace server = vl::gateway::server;
namespace log = vl::platform::log;
using server_log = vl::platform::log::Module<"vl_gateway::server">;

int report(const std::string& debug_error) {
    std::fprintf(stderr, "Error: %s\n", debug_error.c_str());
    return 1;
}

template <class T, class Make>
asio::awaitable<void> deliver(Make make, std::shared_ptr<std::promise<T>> done) {
    try {
        auto operation = make();
        T value = co_await std::move(operation);
        done->set_value(std::move(value));
    } catch (...) {
        done->set_exception(std::current_exception());
    }
}

/// Runs `make()` to completion on the runtime and returns its result to this thread.
template <class T, class Make>
T run_on(vl::platform::Runtime& runtime, Make make) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(runtime.executor(), deliver<T>(std::move(make), done), asio::detached);
    return result.get();
}

/// What a second signal does before it ends the process: saves the budget state once the gateway runs.
class BeforeExit {
public:
    void set(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        action_ = std::move(action);
    }
    void run() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action = action_;
        }
        if (action) action();
    }

private:
    std::mutex mutex_;
    std::function<void()> action_;
};

/// How long a second signal waits for the budget's save before the process ends.
constexpr std::chrono::seconds kSaveBeforeExit{2};

/// The first SIGINT or SIGTERM is logged and handed to the main thread; a second one ends the process at once
/// (an operator who asks twice does not want to wait for the drain), once the budget state is saved: the spend of
/// the decisions since the last save is never spent again.
asio::awaitable<void> watch_signals(std::shared_ptr<std::promise<void>> first,
                                    std::shared_ptr<BeforeExit> before_exit) {
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    server_log::info(signal == SIGINT ? "received SIGINT, shutting down" : "received SIGTERM, shutting down");
    first->set_value();
    auto [again_ec, again] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (again_ec) co_return;
    before_exit->run();
    std::fflush(stdout);
    std::_Exit(128 + again);
}

using ModeOutcome = std::string;  // the error's debug form, empty on success

asio::awaitable<ModeOutcome> run_http_mode(server::Mode mode) {
    auto loaded = vl::core::GatewayConfig::load();
    if (auto* error = std::get_if<vl::core::ConfigError>(&loaded)) co_return error->debug_string();
    auto config = std::get<vl::core::GatewayConfig>(std::move(loaded));
    if (mode == server::Mode::Local) {
        auto running = vl::gateway::local_mode::run_local_mode(std::move(config));
        auto result = co_await std::move(running);
        co_return result.has_value() ? std::string() : result.error().debug_string();
    }
    auto running = vl::gateway::remote_mode::start_remote(std::move(config));
    auto result = co_await std::move(running);
    co_return result.has_value() ? std::string() : result.error().report();
}

int run_legacy_grpc(vl::platform::Runtime& runtime, server::Cli cli) {
    auto first_signal = std::make_shared<std::promise<void>>();
    auto signalled = first_signal->get_future();
    auto before_exit = std::make_shared<BeforeExit>();
    auto arm_signals = [&runtime, first_signal, before_exit] {
        asio::co_spawn(runtime.executor(), watch_signals(first_signal, before_exit), asio::detached);
    };
    using Booted = vl::platform::Result<std::unique_ptr<server::Gateway>, server::BootError>;
    Booted booted =
        run_on<Booted>(runtime, [&] { return server::boot_legacy_grpc(std::move(cli), runtime, arm_signals); });
    if (!booted.has_value()) return report(booted.error().debug);
    std::unique_ptr<server::Gateway> gateway = std::move(booted.value());
    // A copy of the tracker's handle: the save never reaches into the gateway, whatever the stop has let go of.
    before_exit->set([budget = gateway->budget()] { server::save_budget_before_exit(budget, kSaveBeforeExit); });
    signalled.wait();
    const server::StopEnd end = gateway->stop(std::chrono::system_clock::now() + server::kShutdownDrain);
    if (end == server::StopEnd::Unfinished) {
        // The audit writer, or a save of the budget, is blocked on the disk: its threads are not waited for.
        std::fflush(stdout);
        std::_Exit(1);
    }
    gateway.reset();
    // Status 0 says that every line written is on disk.
    return end == server::StopEnd::Settled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit (ulimit -f, systemd's LimitFSIZE=) must be a write error like a full disk, never the end of
    // the process: ignored, SIGXFSZ leaves the write that crosses the limit to fail with EFBIG, which the audit
    // trail and the store handle as any failed write. Before anything is written and before any thread starts.
    ::signal(SIGXFSZ, SIG_IGN);
    // Debian's abseil keeps mutex deadlock detection on, and gRPC's locks pay for it on every call.
    vl::gateway::service::disable_lock_deadlock_detection();
    log::init_process();
    // Every descriptor the hard limit allows: connections are capped below it (the gRPC listener) or closed
    // when idle (the HTTP server), so the rest stays for files and the database.
    (void)server::raise_descriptor_limit();

    std::vector<std::string> args(argv, argv + argc);
    auto parsed = server::parse_cli(args);
    if (auto* exit = std::get_if<server::CliExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    server::Cli cli = std::get<server::Cli>(std::move(parsed));
    if (cli.audit_dir && ::setenv("VL_AUDIT_DIR", cli.audit_dir->c_str(), 1) != 0) {
        std::fprintf(stderr, "vl-gateway: cannot set VL_AUDIT_DIR\n");
        return 1;
    }
    auto mode = server::resolve_mode(cli.mode);
    if (auto* error = std::get_if<std::string>(&mode)) return report(vl::platform::debug_quote(*error));
    if (auto refused = server::check_options_for_mode(cli, std::get<server::Mode>(mode), args)) {
        std::fputs(refused->err.c_str(), stderr);
        return refused->status;
    }

    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    vl::platform::Runtime runtime(workers);
    runtime.start();
    int status = 0;
    if (std::get<server::Mode>(mode) == server::Mode::LegacyGrpc) {
        status = run_legacy_grpc(runtime, std::move(cli));
    } else {
        const server::Mode http_mode = std::get<server::Mode>(mode);
        const ModeOutcome error = run_on<ModeOutcome>(runtime, [http_mode] { return run_http_mode(http_mode); });
        if (!error.empty()) status = report(error);
    }
    std::fflush(stdout);
    runtime.stop();
    runtime.join();
    return status;
}
