#pragma once
// Remote mode: the networked HTTP(S) control plane backed by PostgreSQL. A drain task turns the
// stop signal (SIGINT or SIGTERM) into a graceful shutdown of at most 30 seconds.
//
// Everything that can fail from the environment (the authentication settings, the listen address they
// allow, the TLS files, the database) is checked before the start-up line is logged, and the address is
// bound before it: a start that says "starting on" serves.
//
// Without HTTP authentication (switched off, or not configured) the admin API is served only on a
// loopback address, unless remote.listen_addr in the configuration file names a non-loopback address
// explicitly: then it is served there, with a warning at start that it is unauthenticated. The default
// address 0.0.0.0:7391 is refused with the ways out. Only the key the reader takes names the address
// (`listen_addr` inside the `remote` section): a file key that is not read and names `remote`,
// `listen_addr` or `tls` (a flat "remote.listen_addr", a misspelt section, an unknown key of `remote`)
// stops the start, whatever the authentication, rather than leave the API on an address nobody chose.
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
    enum class Kind { Tls, TlsLoad, Serve, Signal, Storage, AuthRequired, Auth, Config };
    Kind kind = Kind::Serve;
    std::optional<TlsError> tls;                   ///< Tls
    std::error_code io;                            ///< TlsLoad, Serve, Signal
    std::optional<storage::StorageError> storage;  ///< Storage
    std::string addr;                              ///< AuthRequired: the listen address
    std::string text;                              ///< AuthRequired: what switched authentication off, if
                                                   ///< anything ("VL_AUTH=off"); Auth, Config: the refusal

    static GatewayError tls_preflight(TlsError error);
    static GatewayError tls_load(std::error_code io);
    static GatewayError serve(std::error_code io);
    static GatewayError signal(std::error_code io);
    static GatewayError storage_error(storage::StorageError error);
    /// `disabled_by`: the setting that switched authentication off, empty when none was configured.
    static GatewayError auth_required(std::string addr, std::string disabled_by = {});
    /// The HTTP authentication settings are invalid; `text` names the variable.
    static GatewayError auth(std::string text);
    /// The configuration file holds a key that is not read but was meant to choose the address, TLS files or
    /// authentication; `text` names it and where it belongs (core::unread_security_refusal).
    static GatewayError config(std::string text);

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

/// Where the admin API may be served with these authentication settings: nothing to say (authentication
/// is enforced, or the address is loopback), a warning to log (authentication is off and the address was
/// named explicitly), or the refusal (authentication is off and the address is the default one).
struct ListenCheck {
    std::optional<std::string> warning;
    std::optional<GatewayError> refusal;
};
ListenCheck check_listen_address(const auth::AuthConfig& auth, const core::SocketAddress& addr, bool explicit_addr);

/// The remote control plane: /healthz and /api/v1/admin/status, with the authentication objects
/// given; "audit_events_hot" counts the rows within `hot_days`.
http::Router router(std::shared_ptr<storage::StorageBackend> store, std::optional<std::string> database_url,
                    const auth::AuthExtensions& auth_objects, std::uint32_t hot_days = 30);

/// In order: the configuration keys not read (a refusal for one meant for the address or TLS files, a
/// warning naming the others), the authentication settings, the listen address they allow, the TLS preflight, the
/// PostgreSQL store (opened and migrated, from resolve_database_url), the router, the bound address,
/// then the start-up line, and serving on remote.listen_addr until `handle` stops the server.
asio::awaitable<platform::Result<void, GatewayError>> start_remote_with_handle(
    core::GatewayConfig config, std::shared_ptr<http::ServerHandle> handle);

/// Starts the drain task on `stop` (by default SIGINT or SIGTERM), then start_remote_with_handle.
asio::awaitable<platform::Result<void, GatewayError>> start_remote(core::GatewayConfig config,
                                                                   http::StopSignal stop = http::os_stop_signal());

}  // namespace vl::gateway::remote_mode
