#pragma once
// Remote mode: the networked HTTP(S) control plane backed by PostgreSQL. A drain task turns the
// stop signal (SIGINT or SIGTERM) into a graceful shutdown of at most 30 seconds.
//
// The process entry runs, for mode `remote`:
//     GatewayConfig::load()  (its error is the process's error)
//     co_await start_remote(config);  // GatewayError on failure; success after the drain

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "auth/config.h"
#include "core/config.h"
#include "gateway/src/http/router.h"
#include "gateway/src/http/server.h"
#include "gateway/src/http/stop_signal.h"
#include "gateway/src/remote_mode/tls_check.h"
#include "gateway/src/storage/backend.h"
#include "gateway/src/storage/error.h"
#include "platform/result.h"

namespace vl::gateway::remote_mode {

namespace asio = boost::asio;

/// How long a stop signal lets requests in progress finish.
inline constexpr std::chrono::seconds kDrainLimit{30};

/// The failure of a remote-mode start.
struct GatewayError {
    enum class Kind { Tls, TlsLoad, Serve, Signal, Storage, AuthRequired };
    Kind kind = Kind::Serve;
    std::optional<TlsError> tls;                   ///< Tls
    std::error_code io;                            ///< TlsLoad, Serve, Signal
    std::optional<storage::StorageError> storage;  ///< Storage
    std::string addr;                              ///< AuthRequired: the listen address

    static GatewayError tls_preflight(TlsError error);
    static GatewayError tls_load(std::error_code io);
    static GatewayError serve(std::error_code io);
    static GatewayError signal(std::error_code io);
    static GatewayError storage_error(storage::StorageError error);
    static GatewayError auth_required(std::string addr);

    /// e.g. "TLS preflight failed: TLS key_file not found: ".
    std::string to_string() const;
    /// e.g. `Storage(ConnectionFailed("..."))`, `Tls(KeyFileMissing(""))`.
    std::string debug_string() const;
    /// What the process prints after "Error: ": the debug form, and for AuthRequired what is wrong and the
    /// two ways out on the lines after it.
    std::string report() const;
};

/// The database URL remote mode connects to, the first of: VLMOR_DATABASE_URL when set and not empty,
/// remote.database_url, storage.postgres.database_url when not empty (the configuration file's value; the
/// loader puts VLMOR_DATABASE_URL there too).
std::optional<std::string> resolve_database_url(const core::GatewayConfig& config);

/// True for 127.0.0.0/8 and ::1.
bool is_loopback(const core::SocketAddress& addr);

/// Logs the start-up line with scheme, address, storage label and version.
void log_startup_banner(const core::RemoteModeConfig& remote);

/// The remote control plane: /healthz and /api/v1/admin/status, with the authentication objects
/// from the environment.
http::Router router(std::shared_ptr<storage::StorageBackend> store, std::optional<std::string> database_url);
/// The same with the authentication objects given.
http::Router router(std::shared_ptr<storage::StorageBackend> store, std::optional<std::string> database_url,
                    const auth::AuthExtensions& auth_objects);

/// Banner, PostgreSQL store (opened and migrated), router, TLS preflight, then serving on
/// remote.listen_addr until `handle` stops the server.
asio::awaitable<platform::Result<void, GatewayError>> start_remote_with_handle(
    core::RemoteModeConfig remote, std::shared_ptr<http::ServerHandle> handle);

/// Starts the drain task on `stop` (by default SIGINT or SIGTERM), then start_remote_with_handle
/// with the configuration's remote section and the database URL of resolve_database_url.
asio::awaitable<platform::Result<void, GatewayError>> start_remote(core::GatewayConfig config,
                                                                   http::StopSignal stop = http::os_stop_signal());

}  // namespace vl::gateway::remote_mode
