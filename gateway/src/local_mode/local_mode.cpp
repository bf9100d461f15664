/*
 * Brings the local control plane up and down on the loopback interface. start_local checks the
 * settings, probes the port for a gateway already answering, then opens and migrates the SQLite
 * store, binds the listener, writes the pid file, prints the banner and spawns the server
 * coroutine; it returns a LocalModeHandle. run_until_shutdown consumes that handle: it waits for
 * the stop signal, sends on the shutdown channel (which stop_when_told turns into a graceful
 * shutdown), waits for serve_until_stopped to report it has finished, removes the pid file and
 * releases the store. An attached handle has no server, pid file or store, so only the signal wait
 * remains.
 */
#include "gateway/src/local_mode/local_mode.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

#include "auth/config.h"
#include "core/storage_settings.h"
#include "gateway/src/dashboard_server/dashboard_server.h"
#include "gateway/src/http/error_text.h"
#include "gateway/src/http/server.h"
#include "gateway/src/routes/routes.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/debug_quote.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/unique_fd.h"

namespace vl::gateway::local_mode {

namespace fs = std::filesystem;
using log = platform::log::Module<"vl_gateway::local_mode">;
namespace bhttp = boost::beast::http;
using platform::Err;
using platform::Result;

namespace {

/// How long the stop waits for requests in progress before closing their connections.
constexpr std::chrono::milliseconds kDrainLimit{30'000};
/// Threads of the store's blocking pool.
constexpr std::size_t kStoreThreads = 4;

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The display form of a path, debug-quoted; used only by debug_string.
std::string quoted_path(const fs::path& path) { return platform::debug_quote(http::display_path(path)); }

// libcurl write callback that appends each chunk to the std::string passed as WRITEDATA. Returning
// a count other than size * count makes libcurl abort the transfer with a write error, which
// probe_blocking reads as "no gateway here".
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    // A health answer is tiny; anything larger is not one of ours.
    if (body->size() + n > 64 * 1024) return 0;
    body->append(data, n);
    return n;
}

// Blocking health request, meant to run on the blocking pool. It returns false on each failure: no
// curl handle, transport error or timeout, a non-2xx status, a body that is not a JSON object, or
// a missing or non-string key.
bool probe_blocking(std::uint16_t port) {
    static std::once_flag curl_ready;
    // curl_global_init must run once before any easy handle is used, and must not run concurrently
    // with itself; call_once gives both guarantees even when several probes start at once.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The deleter frees the easy handle on every return path below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return false;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // 100 ms bounds the whole transfer. NOSIGNAL stops libcurl from using signals for that timeout
    // in a threaded process, and NOPROXY "*" keeps a proxy set in the environment from taking a
    // loopback request.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 100L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return false;
    // The non-throwing parse: bad JSON yields a discarded value instead of an exception.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    // These are the keys that the healthz route built by router() serves, e.g. mode "local" and
    // storage "sqlite".
    for (const char* key : {"mode", "storage", "version"}) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return false;
    }
    return true;
}

// Runs as its own coroutine so the stop can arrive while serve is still awaiting connections.
asio::awaitable<void> stop_when_told(platform::OneshotReceiver<Stop> stop, std::shared_ptr<http::ServerHandle> handle) {
    // A value or a dropped sender: either way the server stops.
    auto told = stop.wait();
    co_await std::move(told);
    handle->graceful_shutdown(kDrainLimit);
}

// Owns the listener for the server's lifetime. It shares the ServerHandle with stop_when_told, so
// that the stop can reach the running serve.
asio::awaitable<void> serve_until_stopped(tcp::acceptor listener, std::shared_ptr<const http::Router> router,
                                          http::ServerLimits limits, platform::OneshotReceiver<Stop> stop,
                                          platform::OneshotSender<Stop> done) {
    auto handle = std::make_shared<http::ServerHandle>();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, stop_when_told(std::move(stop), handle), asio::detached);
    auto serving = http::serve(std::move(listener), router, handle, nullptr, limits);
    // The outcome of serving is not reported: the mode ends on its stop signal either way.
    auto outcome = co_await std::move(serving);
    (void)outcome;
    // Sent after serve returns, whether it drained or failed. run_until_shutdown waits on this
    // before it removes the pid file.
    done.send(Stop{});
}

// O_TRUNC replaces a pid left by an earlier run. The error from close is returned too, because a
// failed write can first be reported at close.
std::error_code write_pid_file(const fs::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) return {errno, std::system_category()};
    if (auto ec = platform::write_all(fd.get(), std::to_string(::getpid()))) return ec;
    return fd.close();
}

}  // namespace

// ---- LocalModeError ------------------------------------------------------------------------------

LocalModeError LocalModeError::bind(std::string addr, std::error_code io) {
    // Each factory sets only the fields its kind uses; the others keep their defaults.
    LocalModeError e;
    e.kind = Kind::Bind;
    e.addr = std::move(addr);
    e.io = io;
    return e;
}

LocalModeError LocalModeError::storage_dir(fs::path path, std::error_code io) {
    LocalModeError e;
    e.kind = Kind::Storage;
    e.path = std::move(path);
    e.io = io;
    return e;
}

LocalModeError LocalModeError::pid_file(fs::path path, std::error_code io) {
    LocalModeError e;
    e.kind = Kind::PidFile;
    e.path = std::move(path);
    e.io = io;
    return e;
}

LocalModeError LocalModeError::signal(std::error_code io) {
    LocalModeError e;
    e.kind = Kind::Signal;
    e.io = io;
    return e;
}

LocalModeError LocalModeError::storage_backend(fs::path path, storage::StorageError error) {
    LocalModeError e;
    e.kind = Kind::StorageBackend;
    e.path = std::move(path);
    e.storage = std::move(error);
    return e;
}

LocalModeError LocalModeError::auth(std::string text) {
    LocalModeError e;
    e.kind = Kind::Auth;
    e.text = std::move(text);
    return e;
}

LocalModeError LocalModeError::setting(std::string text) {
    LocalModeError e;
    e.kind = Kind::Setting;
    e.text = std::move(text);
    return e;
}

// A one-line message for the operator. For StorageBackend with no storage error, the text ends in
// ": ".
std::string LocalModeError::to_string() const {
    switch (kind) {
        case Kind::Bind: return "failed to bind local gateway to " + addr + ": " + io.message();
        case Kind::Storage: return "failed to open SQLite at " + http::display_path(path) + ": " + io.message();
        case Kind::PidFile: return "failed to write PID file at " + http::display_path(path) + ": " + io.message();
        case Kind::Signal: return "shutdown signal handler installation failed: " + io.message();
        case Kind::StorageBackend:
            return "storage backend error at " + http::display_path(path) + ": " +
                   (storage ? storage->to_string() : std::string());
        case Kind::Auth:
        case Kind::Setting: return text;
    }
    // Reached only for a kind value outside the enumeration.
    return {};
}

std::string LocalModeError::debug_string() const {
    switch (kind) {
        case Kind::Bind:
            return "Bind { addr: " + platform::debug_quote(addr) + ", source: " + http::io_error_debug(io) + " }";
        case Kind::Storage:
            return "Storage { path: " + quoted_path(path) + ", source: Io(" + http::io_error_debug(io) + ") }";
        case Kind::PidFile:
            return "PidFile { path: " + quoted_path(path) + ", source: " + http::io_error_debug(io) + " }";
        case Kind::Signal: return "Signal(" + http::io_error_debug(io) + ")";
        case Kind::StorageBackend:
            return "StorageBackend { path: " + quoted_path(path) +
                   ", source: " + (storage ? storage::debug_string(*storage) : std::string()) + " }";
        case Kind::Auth: return "Auth(" + platform::debug_quote(text) + ")";
        case Kind::Setting: return "Setting(" + platform::debug_quote(text) + ")";
    }
    return {};
}

// ---- pieces --------------------------------------------------------------------------------------

fs::path pid_file_path() {
    // With no home directory the path is relative, so it resolves against the current working
    // directory.
    const fs::path home = platform::home_dir();
    if (home.empty()) return fs::path(".vlmr") / "gateway.pid";
    return home / ".vlmr" / "gateway.pid";
}

Result<void, LocalModeError> ensure_storage_parent(const std::string& storage_path) {
    const fs::path parent = fs::path(storage_path).parent_path();
    // A bare name such as "data.db" has an empty parent, and "/data.db" has the root as its
    // parent; neither needs a directory.
    if (parent.empty() || parent == parent.root_path()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    // The error names the storage file, not the directory that could not be created.
    if (ec) return LocalModeError::storage_dir(storage_path, ec);
    return {};
}

void write_banner(const tcp::endpoint& addr, const std::string& storage_path, std::FILE* out) {
    const std::string address = endpoint_text(addr);
    std::fprintf(out, "Zezuz Velmora [local mode] v%.*s\n", static_cast<int>(routes::kGatewayVersion.size()),
                 routes::kGatewayVersion.data());
    std::fprintf(out, "  Listening:  http://%s\n", address.c_str());
    std::fprintf(out, "  Dashboard:  http://%s/\n", address.c_str());
    std::fprintf(out, "  Storage:    %s (SQLite)\n", storage_path.c_str());
    std::fprintf(out, "\n");
    std::fprintf(out, "  Ctrl+C to stop.\n");
    std::fflush(out);
}

// Offloaded so the blocking curl call, up to 100 ms, does not stall an executor thread.
asio::awaitable<bool> probe_running_instance(std::uint16_t port, platform::BlockingPool& blocking) {
    auto probing = platform::offload(blocking, [port] { return probe_blocking(port); });
    co_return co_await std::move(probing);
}

http::Router router(const core::LocalModeConfig& config, std::shared_ptr<storage::StorageBackend> store,
                    const auth::AuthExtensions& auth_objects, AdminSettings admin) {
    std::optional<fs::path> dist;
    // The dashboard directory is looked up only when the dashboard is enabled; otherwise dist
    // stays empty.
    if (config.dashboard) dist = dashboard_server::find_dashboard_dist();
    const std::string version(routes::kGatewayVersion);

    http::Router r;
    http::Extensions healthz;
    // Each state records its own start instant from the steady clock when the router is built.
    healthz.insert(std::make_shared<const routes::HealthzState>(
        routes::HealthzState{"local", "sqlite", version, std::chrono::steady_clock::now()}));
    r.route(bhttp::verb::get, "/healthz", routes::healthz, std::move(healthz));

    http::Extensions api_health;
    api_health.insert(std::make_shared<const routes::ApiHealthState>(
        routes::ApiHealthState{version, std::chrono::steady_clock::now()}));
    r.route(bhttp::verb::get, "/api/v1/health", routes::api_health, std::move(api_health));

    // start_local always passes a store; without one the admin status route is left out.
    if (store) {
        http::Extensions status;
        status.insert(std::make_shared<const routes::AdminStatusState>(
            routes::AdminStatusState{"local", version, std::chrono::steady_clock::now(), std::move(admin.storage_path),
                                     std::nullopt, store, admin.hot_days}));
        r.route(bhttp::verb::get, "/api/v1/admin/status", routes::admin_status, std::move(status));
    }

    if (config.dashboard) {
        // A missing build is only a warning: the API routes are still served.
        if (!dist) {
            log::warn(
                "dashboard enabled but no dashboard/dist/ resolved (checked VLMOR_DASHBOARD_DIST, installed layout, "
                "and workspace layout); serving /healthz only — run `" +
                std::string(dashboard_server::kDashboardBuildCommand) + "` to enable the SPA");
        } else {
            r.merge(dashboard_server::dashboard_router(*dist));
        }
    }

    // Applied after every route, including the merged dashboard routes, has been added.
    r.layer(routes::auth_extensions(auth_objects));
    return r;
}

// ---- start and stop ------------------------------------------------------------------------------

asio::awaitable<Result<LocalModeHandle, LocalModeError>> start_local(core::GatewayConfig config) {
    // A copy of the local section, taken before config is passed on to the helpers below.
    const core::LocalModeConfig local = config.local;
    auto executor = co_await asio::this_coro::executor;
    // A single pool serves both the health probe and the SQLite backend.
    auto blocking = std::make_shared<platform::BlockingPool>(kStoreThreads);
    const fs::path pid_path = pid_file_path();
    // Always the IPv4 loopback address; only the port comes from the configuration.
    const tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), local.port);

    // Keys of the file that are not read: none may stand for the port, TLS files or the authentication.
    if (auto refusal = core::unread_security_refusal(config, core::DeploymentMode::Local)) {
        co_return LocalModeError::setting(std::move(*refusal));
    }

    auto probing = probe_running_instance(local.port, *blocking);
    // Attach: the receiver is dropped at once, and the handle carries no pid file, server, store
    // or pool. run_until_shutdown therefore only waits for the signal.
    if (co_await std::move(probing)) {
        auto [tx, rx] = platform::make_oneshot<Stop>();
        co_return LocalModeHandle{wanted, std::nullopt, std::move(tx), std::nullopt, nullptr, nullptr};
    }

    // The settings first: nothing is opened, bound or written for a start that cannot serve.
    auto auth_objects = auth::AuthExtensions::try_from_env();
    // Settings are checked before the directory, file or port is touched.
    if (!auth_objects) co_return LocalModeError::auth(auth_objects.error());
    auto file = core::sqlite_file(config);
    if (auto* refused = std::get_if<std::string>(&file)) co_return LocalModeError::setting(*refused);
    const std::string storage_path = std::get<core::SqliteFile>(file).path;
    core::warn_unread_keys(config);
    core::warn_unused_storage_settings(config, core::StorageUse::LocalSqlite);

    // The parent directory must exist before SQLite can create the file; the schema is migrated
    // before any route can use the store.
    if (auto made = ensure_storage_parent(storage_path); !made) co_return made.error();
    auto opening = storage::SqliteBackend::open(storage_path, blocking);
    auto opened = co_await std::move(opening);
    if (!opened) co_return LocalModeError::storage_backend(storage_path, opened.error());
    std::shared_ptr<storage::SqliteBackend> sqlite = *opened;
    auto migrating = sqlite->migrate();
    auto migrated = co_await std::move(migrating);
    if (!migrated) co_return LocalModeError::storage_backend(storage_path, migrated.error());
    std::shared_ptr<storage::StorageBackend> store = sqlite;

    auto bound = http::bind_listener(executor, wanted);
    if (!bound) co_return LocalModeError::bind(endpoint_text(wanted), bound.error());
    tcp::acceptor listener = std::move(bound).value();
    boost::system::error_code ec;
    tcp::endpoint addr = listener.local_endpoint(ec);
    // If the bound address cannot be read back, the requested one is reported instead.
    if (ec) addr = wanted;

    auto routes = std::make_shared<const http::Router>(
        router(local, store, *auth_objects, AdminSettings{storage_path, config.storage.retention.hot_days}));

    // The pid file before the banner: a start that cannot write it has printed nothing.
    if (auto failed = write_pid_file(pid_path)) {
        // The listener is closed before returning, so a refused start does not keep the port
        // bound.
        listener.close(ec);
        co_return LocalModeError::pid_file(pid_path, failed);
    }
    write_banner(addr, storage_path);

    auto [shutdown_tx, shutdown_rx] = platform::make_oneshot<Stop>();
    auto [done_tx, done_rx] = platform::make_oneshot<Stop>();
    http::ServerLimits limits;
    // Only where nothing authenticates its callers may the name they used keep them out.
    limits.loopback_host_check = auth_objects->config->disabled;
    // Detached: the only link back to this task is done_tx, which the handle receives as done_rx.
    asio::co_spawn(
        executor,
        serve_until_stopped(std::move(listener), std::move(routes), limits, std::move(shutdown_rx), std::move(done_tx)),
        asio::detached);
    co_return LocalModeHandle{addr, pid_path, std::move(shutdown_tx), std::move(done_rx), store, sqlite->pool()};
}

asio::awaitable<Result<void, LocalModeError>> run_until_shutdown(LocalModeHandle handle, http::StopSignal stop) {
    auto waiting = stop();
    auto outcome = co_await std::move(waiting);
    // On this early return the handle, and its shutdown sender, are destroyed; stop_when_told
    // treats a dropped sender as a stop.
    if (!outcome) co_return LocalModeError::signal(outcome.error());
    // Order: stop the server, wait for its drain (up to kDrainLimit), and only then remove the pid
    // file and release the store. This way a new start never sees a missing pid file while the old
    // server still serves.
    handle.shutdown_tx.send(Stop{});
    if (handle.server) {
        auto drained = handle.server->wait();
        co_await std::move(drained);
    }
    if (handle.pid_path) {
        std::error_code ignored;
        fs::remove(*handle.pid_path, ignored);
    }
    // The store is released before the pool it was opened with.
    handle.store.reset();
    handle.pool.reset();
    co_return Result<void, LocalModeError>{};
}

// A start error is returned directly; otherwise the handle moves into the wait.
asio::awaitable<Result<void, LocalModeError>> run_local_mode(core::GatewayConfig config, http::StopSignal stop) {
    auto starting = start_local(config);
    auto started = co_await std::move(starting);
    if (!started) co_return started.error();
    auto running = run_until_shutdown(std::move(started).value(), std::move(stop));
    co_return co_await std::move(running);
}

}  // namespace vl::gateway::local_mode
