#pragma once
// Local mode: a single-user HTTP control plane on the loopback interface, with an SQLite store, a
// pid file and the web dashboard. A second start while an instance already answers on the same
// port attaches to it: it starts nothing and only waits for the stop signal.
//
// Everything that can fail from the environment (the authentication settings, the SQLite file and its
// settings, the listening port, the pid file) is done before the banner: a start that prints "Listening"
// serves, and a refused one leaves no pid file.
//
// The process entry runs, for mode `local`:
//     GatewayConfig::load()  (its error is the process's error)
//     auto handle = co_await start_local(config);             // LocalModeError on failure
//     co_await run_until_shutdown(std::move(*handle));         // waits for SIGINT/SIGTERM
// or the two in one: co_await run_local_mode(config).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "auth/config.h"
#include "core/config.h"
#include "gateway/src/http/router.h"
#include "gateway/src/http/stop_signal.h"
#include "gateway/src/storage/backend.h"
#include "gateway/src/storage/error.h"
#include "platform/oneshot.h"
#include "platform/result.h"

namespace vl::platform {
class BlockingPool;
}
namespace vl::gateway::storage {
class SqlitePool;
}

namespace vl::gateway::local_mode {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// The failure of a local-mode start or wait.
struct LocalModeError {
    enum class Kind { Bind, Storage, PidFile, Signal, StorageBackend, Auth, Setting };
    Kind kind = Kind::Bind;
    std::string addr;                              ///< Bind: the address text, e.g. "127.0.0.1:7391"
    std::string text;                              ///< Auth, Setting: what is wrong, naming the setting
    std::filesystem::path path;                    ///< Storage, PidFile, StorageBackend
    std::error_code io;                            ///< Bind, Storage, PidFile, Signal
    std::optional<storage::StorageError> storage;  ///< StorageBackend

    static LocalModeError bind(std::string addr, std::error_code io);
    static LocalModeError storage_dir(std::filesystem::path path, std::error_code io);
    static LocalModeError pid_file(std::filesystem::path path, std::error_code io);
    static LocalModeError signal(std::error_code io);
    static LocalModeError storage_backend(std::filesystem::path path, storage::StorageError error);
    /// The HTTP authentication settings are invalid (the refusal's text names the variable).
    static LocalModeError auth(std::string text);
    /// A configuration setting cannot be honoured (for example two settings naming different SQLite files, or a
    /// key not read that was meant to choose the port, TLS files or authentication).
    static LocalModeError setting(std::string text);

    /// e.g. "failed to bind local gateway to 127.0.0.1:7391: Address already in use".
    std::string to_string() const;
    /// e.g. `Bind { addr: "127.0.0.1:7391", source: Os { code: 98, message: "Address already in use" } }`.
    std::string debug_string() const;
};

/// The value of the stop channel: the signal carries nothing.
struct Stop {};

/// What start_local hands to run_until_shutdown.
struct LocalModeHandle {
    tcp::endpoint addr;                                     ///< bound; the probed one when attached
    std::optional<std::filesystem::path> pid_path;          ///< absent when attached
    platform::OneshotSender<Stop> shutdown_tx;              ///< stops the server task
    std::optional<platform::OneshotReceiver<Stop>> server;  ///< completes when the server task ends
    std::shared_ptr<storage::StorageBackend> store;         ///< absent when attached
    std::shared_ptr<storage::SqlitePool> pool;              ///< absent when attached
};

/// ~/.vlmr/gateway.pid, or the relative .vlmr/gateway.pid without a home directory.
std::filesystem::path pid_file_path();

/// Creates the parent directory of `storage_path` with its missing ancestors (default mode).
/// Nothing for a bare file name or the root.
platform::Result<void, LocalModeError> ensure_storage_parent(const std::string& storage_path);

/// The six-line start-up banner.
void write_banner(const tcp::endpoint& addr, const std::string& storage_path, std::FILE* out = stderr);

/// True when a gateway answers GET /healthz on 127.0.0.1:`port` within 100 ms with 2xx and a JSON
/// object whose "mode", "storage" and "version" are strings. Runs the request on `blocking`.
asio::awaitable<bool> probe_running_instance(std::uint16_t port, platform::BlockingPool& blocking);

/// What the admin status of the local router reports.
struct AdminSettings {
    std::string storage_path;      ///< the SQLite file in use
    std::uint32_t hot_days = 30;   ///< storage.retention.hot_days
};

/// The local control plane: /healthz, /api/v1/health, /api/v1/admin/status (with a store), the
/// dashboard when enabled and found, and the authentication objects.
http::Router router(const core::LocalModeConfig& config, std::shared_ptr<storage::StorageBackend> store,
                    const auth::AuthExtensions& auth_objects, AdminSettings admin);

/// Brings the control plane up (or attaches to a running instance). In order: the refusal of a file
/// key not read that was meant to choose the port, TLS files or authentication (core::
/// unread_security_refusal), the probe (an instance answering: attach), the authentication settings, the SQLite file (storage.sqlite.path or
/// VLMOR_SQLITE_PATH when given, else local.storage_path) and a warning naming the storage settings
/// this mode does not use, the store, the listener, the pid file, and only then the banner.
asio::awaitable<platform::Result<LocalModeHandle, LocalModeError>> start_local(core::GatewayConfig config);

/// Waits for `stop` (by default SIGINT or SIGTERM), then stops the server, removes the pid file
/// and releases the store. The only error is Signal (the listeners could not be installed).
asio::awaitable<platform::Result<void, LocalModeError>> run_until_shutdown(
    LocalModeHandle handle, http::StopSignal stop = http::os_stop_signal());

/// start_local, then run_until_shutdown.
asio::awaitable<platform::Result<void, LocalModeError>> run_local_mode(core::GatewayConfig config,
                                                                       http::StopSignal stop = http::os_stop_signal());

}  // namespace vl::gateway::local_mode
