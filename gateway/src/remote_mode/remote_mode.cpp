/*
 * Starts the gateway in remote mode, refusing to start at the first failed check. The order is:
 * the file's unread keys, then authentication and the listen address it allows, then the TLS
 * files, then the Postgres store (opened and migrated), and only then binding and serving.
 * GatewayError carries each failure, tagged by kind, and can render it as a message, as a debug
 * form, or as a report with advice. start_remote creates a ServerHandle and shares it between a
 * detached drain task and the serve loop, so a shutdown signal drains or stops the same server
 * that start_remote_with_handle runs.
 */
#include "gateway/src/remote_mode/remote_mode.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdlib>

#include "auth/config.h"
#include "core/storage_settings.h"
#include "gateway/src/http/error_text.h"
#include "gateway/src/postgres/config.h"
#include "gateway/src/postgres/postgres_backend.h"
#include "gateway/src/routes/routes.h"
#include "platform/debug_quote.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

namespace vl::gateway::remote_mode {

using log = platform::log::Module<"vl_gateway::remote_mode">;
namespace bhttp = boost::beast::http;
using platform::Result;

namespace {

/// Threads that run the store's libpq calls.
constexpr std::size_t kStoreThreads = 4;

// Becomes a connection_failed storage error when resolve_database_url finds no URL from either the
// environment or the file.
constexpr std::string_view kMissingUrl =
    "VLMOR_DATABASE_URL is not set and storage.postgres.database_url is not configured";

// Waits for the stop signal. When the signal arrives, in-flight requests get up to kDrainLimit, in
// milliseconds, to finish. When the signal listener itself fails, the error is logged and the
// server is shut down at once instead.
asio::awaitable<void> drain_task(std::shared_ptr<http::ServerHandle> handle, http::StopSignal stop) {
    // stop() yields the awaitable that is then awaited; the signal is not observed until it is
    // awaited.
    auto waiting = stop();
    auto outcome = co_await std::move(waiting);
    if (outcome) {
        log::info("shutdown signal received — draining in-flight requests",
                  {{"secs", static_cast<std::uint64_t>(kDrainLimit.count())}});
        handle->graceful_shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainLimit));
        co_return;
    }
    const GatewayError error = GatewayError::signal(outcome.error());
    log::error("shutdown signal listener failed", {{"error", error.to_string()}});
    handle->shutdown();
}

}  // namespace

// ---- GatewayError --------------------------------------------------------------------------------

GatewayError GatewayError::tls_preflight(TlsError error) {
    // Each factory sets kind and fills only the member that kind reads (tls, io, storage, or addr
    // and text); to_string and debug_string read by kind, so a mismatched member would never be
    // shown.
    GatewayError e;
    e.kind = Kind::Tls;
    e.tls = std::move(error);
    return e;
}

GatewayError GatewayError::tls_load(std::error_code io) {
    GatewayError e;
    e.kind = Kind::TlsLoad;
    e.io = io;
    return e;
}

GatewayError GatewayError::serve(std::error_code io) {
    GatewayError e;
    e.kind = Kind::Serve;
    e.io = io;
    return e;
}

GatewayError GatewayError::signal(std::error_code io) {
    GatewayError e;
    e.kind = Kind::Signal;
    e.io = io;
    return e;
}

GatewayError GatewayError::storage_error(storage::StorageError error) {
    GatewayError e;
    e.kind = Kind::Storage;
    e.storage = std::move(error);
    return e;
}

// disabled_by is the setting that switched authentication off, or empty when authentication was
// simply not configured; to_string uses that emptiness to choose between "not configured" and
// "switched off by ...".
GatewayError GatewayError::auth_required(std::string addr, std::string disabled_by) {
    GatewayError e;
    e.kind = Kind::AuthRequired;
    e.addr = std::move(addr);
    e.text = std::move(disabled_by);
    return e;
}

GatewayError GatewayError::auth(std::string text) {
    GatewayError e;
    e.kind = Kind::Auth;
    e.text = std::move(text);
    return e;
}

GatewayError GatewayError::config(std::string text) {
    GatewayError e;
    e.kind = Kind::Config;
    e.text = std::move(text);
    return e;
}

std::string GatewayError::to_string() const {
    switch (kind) {
        // The tls and storage members are optional, so a missing one renders as an empty tail
        // rather than being dereferenced.
        case Kind::Tls: return "TLS preflight failed: " + (tls ? tls->to_string() : std::string());
        case Kind::TlsLoad: return "failed to load the TLS server configuration: " + io.message();
        case Kind::Serve: return "remote gateway serve loop failed: " + io.message();
        case Kind::Signal: return "shutdown signal handler installation failed: " + io.message();
        case Kind::Storage: return "storage backend error: " + (storage ? storage->to_string() : std::string());
        case Kind::AuthRequired:
            return "refusing to serve the admin API on non-loopback address " + addr +
                   " without HTTP authentication (" + (text.empty() ? "not configured" : "switched off by " + text) +
                   "): anyone who can reach it would be an administrator";
        case Kind::Auth: return text;
        case Kind::Config: return text;
    }
    // Reached only when kind holds a value outside the enumeration.
    return {};
}

std::string GatewayError::debug_string() const {
    switch (kind) {
        case Kind::Tls: return "Tls(" + (tls ? tls->debug_string() : std::string()) + ")";
        // The io kinds use http::io_error_debug, and the text kinds quote their text, so the debug
        // form is unambiguous.
        case Kind::TlsLoad: return "TlsLoad(" + http::io_error_debug(io) + ")";
        case Kind::Serve: return "Serve(" + http::io_error_debug(io) + ")";
        case Kind::Signal: return "Signal(" + http::io_error_debug(io) + ")";
        case Kind::Storage: return "Storage(" + (storage ? storage::debug_string(*storage) : std::string()) + ")";
        case Kind::AuthRequired: return "AuthRequired(" + platform::debug_quote(addr) + ")";
        case Kind::Auth: return "Auth(" + platform::debug_quote(text) + ")";
        case Kind::Config: return "Config(" + platform::debug_quote(text) + ")";
    }
    return {};
}

// Starts from the debug form; only AuthRequired appends the plain message and three ways out, each
// naming the address and port that were refused.
std::string GatewayError::report() const {
    std::string out = debug_string();
    if (kind == Kind::AuthRequired) {
        const auto colon = addr.rfind(':');
        const std::string port = colon == std::string::npos ? std::string("7391") : addr.substr(colon + 1);
        // VL_AUTH=off wins over a secret; VL_GATEWAY_AUTH=off does not.
        const std::string unset = text.starts_with("VL_AUTH=") ? "unset VL_AUTH and " : "";
        // The "unset VL_AUTH and" step is added only when the setting that disabled authentication
        // is VL_AUTH, since a secret alone would not override it.
        out += "\n" + to_string() + ".\n" + "Either configure HTTP authentication: " + unset +
               "set VL_JWT_SECRET to a secret of at least 32 bytes (callers then present a bearer token signed with "
               "it, or an API key from ~/.vl/api-keys.json);\n"
               "or listen on loopback only, with these two lines in ~/.vlmr/config.yaml:\n"
               "  remote:\n"
               "    listen_addr: 127.0.0.1:" +
               port +
               "\n"
               "or, to serve it without authentication on purpose, name the address the same way (listen_addr: " +
               addr + ").";
    }
    return out;
}

// ---- pieces --------------------------------------------------------------------------------------

std::optional<std::string> resolve_database_url(const core::GatewayConfig& config) {
    // The environment wins only when it is set, non-empty and valid UTF-8; otherwise the lookup
    // falls through to the file. remote.database_url is returned as set, whereas the
    // storage.postgres value must also be non-empty.
    if (const char* env = std::getenv("VLMOR_DATABASE_URL");
        env != nullptr && *env != '\0' && platform::is_valid_utf8(env)) {
        return std::string(env);
    }
    if (config.remote.database_url) return config.remote.database_url;
    const auto& from_file = config.storage.postgres.database_url;
    if (from_file && !from_file->empty()) return from_file;
    return std::nullopt;
}

// An address that does not parse as an IP literal counts as not loopback, so it gets the same
// refusal or warning as a public address.
bool is_loopback(const core::SocketAddress& addr) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(addr.ip, ec);
    return !ec && ip.is_loopback();
}

void log_startup_banner(const core::RemoteModeConfig& remote) {
    const std::string scheme = remote.tls ? "https" : "http";
    const std::string addr = remote.listen_addr.to_string();
    log::info("Zezuz Velmora [remote mode] starting on " + scheme + "://" + addr,
              {{"scheme", scheme}, {"addr", addr}, {"storage", "memory"}, {"version", routes::kGatewayVersion}});
}

// Returns an empty check when authentication is on or the address is loopback. An unauthenticated
// non-loopback address is refused when it was not given explicitly, and only warned about when it
// was. The disabling setting is passed on only for an explicit switch-off.
ListenCheck check_listen_address(const auth::AuthConfig& auth, const core::SocketAddress& addr, bool explicit_addr) {
    if (!auth.disabled || is_loopback(addr)) return {};
    if (!explicit_addr) {
        return ListenCheck{std::nullopt, GatewayError::auth_required(
                                             addr.to_string(),
                                             auth.mode == auth::AuthMode::DisabledExplicitly ? auth.disabled_by : "")};
    }
    // The warning goes into ListenCheck rather than the log; the caller logs it after the start-up
    // banner.
    return ListenCheck{"admin API is unauthenticated on " + addr.to_string() + " — HTTP authentication is " +
                           auth.disabled_reason() + ", and anyone who can reach this address is an administrator",
                       std::nullopt};
}

// Two routes, /healthz and the admin status, each with its own immutable state whose start time is
// taken when the router is built. The auth layer is added last and wraps both routes.
http::Router router(std::shared_ptr<storage::StorageBackend> store, std::optional<std::string> database_url,
                    const auth::AuthExtensions& auth_objects, std::uint32_t hot_days) {
    const std::string version(routes::kGatewayVersion);
    http::Router r;
    http::Extensions healthz;
    healthz.insert(std::make_shared<const routes::HealthzState>(
        routes::HealthzState{"remote", "postgres", version, std::chrono::steady_clock::now()}));
    r.route(bhttp::verb::get, "/healthz", routes::healthz, std::move(healthz));

    http::Extensions admin;
    admin.insert(std::make_shared<const routes::AdminStatusState>(
        routes::AdminStatusState{"remote", version, std::chrono::steady_clock::now(), std::nullopt,
                                 std::move(database_url), std::move(store), hot_days}));
    r.route(bhttp::verb::get, "/api/v1/admin/status", routes::admin_status, std::move(admin));

    r.layer(routes::auth_extensions(auth_objects));
    return r;
}

// ---- start ---------------------------------------------------------------------------------------

asio::awaitable<Result<void, GatewayError>> start_remote_with_handle(core::GatewayConfig config,
                                                                     std::shared_ptr<http::ServerHandle> handle) {
    auto executor = co_await asio::this_coro::executor;
    core::RemoteModeConfig remote = config.remote;
    // The resolved URL replaces the configured one, so the storage step and the admin status both
    // see the URL actually used.
    remote.database_url = resolve_database_url(config);

    // 1. Keys of the file that are not read: none may stand for the address, the TLS files or the authentication.
    if (auto refusal = core::unread_security_refusal(config, core::DeploymentMode::Remote)) {
        co_return GatewayError::config(std::move(*refusal));
    }
    core::warn_unread_keys(config);

    // 2. Authentication, and the address it allows.
    auto auth_objects = auth::AuthExtensions::try_from_env();
    if (!auth_objects) co_return GatewayError::auth(auth_objects.error());
    const ListenCheck listen =
        check_listen_address(*auth_objects->config, remote.listen_addr, config.is_given("remote.listen_addr"));
    if (listen.refusal) co_return *listen.refusal;

    // 3. TLS: the files, the certificate's dates, and the key that goes with it.
    std::shared_ptr<asio::ssl::context> tls_context;
    if (remote.tls) {
        // A certificate that is expiring or already expired is only logged; start-up goes on. Only
        // a failed check or a failed load stops it.
        auto checked = validate(*remote.tls);
        if (!checked) co_return GatewayError::tls_preflight(checked.error());
        switch (checked->kind) {
            case CertValidity::Kind::Valid: break;
            case CertValidity::Kind::ExpiringSoon:
                log::warn("⚠ TLS cert expires within 30 days — rotate before notAfter",
                          {{"days_until_expiry", checked->days}});
                break;
            case CertValidity::Kind::Expired:
                log::error("TLS cert has already expired — new TLS clients will reject the chain",
                           {{"expired_days_ago", checked->days}});
                break;
        }
        auto loaded = http::load_tls_context(remote.tls->cert_file, remote.tls->key_file);
        if (!loaded) co_return GatewayError::tls_load(loaded.error());
        tls_context = *loaded;
    }

    // 4. Storage.
    core::warn_unused_storage_settings(config, core::StorageUse::RemotePostgres);
    // No store is opened without a URL, and this is checked before any thread pool is created.
    if (!remote.database_url) {
        co_return GatewayError::storage_error(storage::StorageError::connection_failed(std::string(kMissingUrl)));
    }
    postgres::PostgresConfig pg;
    pg.database_url = remote.database_url;
    // The backend runs its blocking libpq calls on this pool of kStoreThreads threads, off the
    // coroutine's executor.
    auto blocking = std::make_shared<platform::BlockingPool>(kStoreThreads);
    auto opening = postgres::PostgresBackend::open(pg, blocking);
    auto opened = co_await std::move(opening);
    if (!opened) co_return GatewayError::storage_error(opened.error());
    std::shared_ptr<postgres::PostgresBackend> backend = *opened;
    // Migrations complete before the router is built and before anything is bound, so no request
    // reaches an unmigrated schema.
    auto migrating = backend->migrate();
    auto migrated = co_await std::move(migrating);
    if (!migrated) co_return GatewayError::storage_error(migrated.error());
    std::shared_ptr<storage::StorageBackend> store = backend;
    auto routes = std::make_shared<const http::Router>(
        router(store, remote.database_url, *auth_objects, config.storage.retention.hot_days));

    // 5. The address, then the start-up line: what it announces is being served.
    boost::system::error_code ec;
    // The address is parsed again here; a listen address that is not an IP literal fails as a
    // Serve error.
    const auto ip = asio::ip::make_address(remote.listen_addr.ip, ec);
    if (ec) co_return GatewayError::serve(std::error_code(ec));
    auto bound = http::bind_listener(executor, http::tcp::endpoint(ip, remote.listen_addr.port));
    if (!bound) co_return GatewayError::serve(bound.error());
    // The banner is logged only after the bind succeeds, so it never announces an address that
    // failed to bind.
    log_startup_banner(remote);
    if (listen.warning) log::warn(*listen.warning);
    if (!remote.tls) log::warn("⚠ TLS not configured — running over plain HTTP");

    http::ServerLimits limits;
    // Only where nothing authenticates its callers may the name they used keep them out.
    limits.loopback_host_check = auth_objects->config->disabled;
    // Runs until the shared handle shuts the server down or serving fails; only a failure becomes
    // an error here.
    auto serving = http::serve(std::move(bound).value(), routes, handle, tls_context, limits);
    auto served = co_await std::move(serving);
    if (!served) co_return GatewayError::serve(served.error());
    co_return Result<void, GatewayError>{};
}

// The drain task is spawned before start-up, sharing the handle with the serve loop. It is
// detached, so start_remote never waits on it, only on the start-up and serve result.
asio::awaitable<Result<void, GatewayError>> start_remote(core::GatewayConfig config, http::StopSignal stop) {
    auto handle = std::make_shared<http::ServerHandle>();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, drain_task(handle, std::move(stop)), asio::detached);
    auto starting = start_remote_with_handle(std::move(config), handle);
    co_return co_await std::move(starting);
}

}  // namespace vl::gateway::remote_mode
