#pragma once

// The gateway configuration: ~/.vlmr/config.yaml, environment overrides, validation.
//
// The tree holds secrets (the agent API key, database, cache and archive URLs). Never log it
// whole, and pass any URL through redact_url() before it reaches a log line or an error text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::core {

enum class DeploymentMode : std::uint8_t { Local = 0, Remote = 1 };
enum class StorageBackendType : std::uint8_t { Sqlite = 0, Postgres = 1 };
enum class ColdAction : std::uint8_t { Drop = 0, Archive = 1 };

/// The configuration words ("local", "remote", "sqlite", "postgres", "drop", "archive").
std::string_view to_string(DeploymentMode m);
std::string_view to_string(StorageBackendType b);
std::string_view to_string(ColdAction a);

/// An IP socket address: IPv4 "a.b.c.d:port" or bracketed IPv6 "[addr]:port"; no host names.
struct SocketAddress {
    std::string ip;  // canonical text of the address, without brackets
    bool v6 = false;
    std::uint16_t port = 0;

    /// Parses the written form; nullopt for anything else (host names, missing port, bad digits).
    static std::optional<SocketAddress> parse(std::string_view text);
    /// "0.0.0.0:7391" / "[::1]:7391".
    std::string to_string() const;
    bool operator==(const SocketAddress&) const = default;
};

struct LocalModeConfig {
    std::uint16_t port = 7391;
    bool dashboard = true;
    std::string storage_path = "~/.vlmr/local.db";
    bool operator==(const LocalModeConfig&) const = default;
};

struct TlsConfig {
    std::string cert_file;
    std::string key_file;
    bool operator==(const TlsConfig&) const = default;
};

struct RemoteModeConfig {
    SocketAddress listen_addr{"0.0.0.0", false, 7391};
    std::optional<TlsConfig> tls;
    std::optional<std::string> database_url;
    std::optional<std::string> redis_url;
    bool operator==(const RemoteModeConfig&) const = default;
};

struct ZezuzConnectConfig {
    std::string gateway_url = "http://127.0.0.1:7391";
    std::optional<std::string> api_key;
    bool operator==(const ZezuzConnectConfig&) const = default;
};

struct SqliteConfig {
    std::string path = "~/.vlmr/local.db";
    std::string journal_mode = "wal";
    bool operator==(const SqliteConfig&) const = default;
};

struct TimescaleConfig {
    bool enabled = true;
    std::string chunk_interval = "7 days";
    std::string compression_policy = "30 days";
    bool operator==(const TimescaleConfig&) const = default;
};

struct PostgresConfig {
    std::optional<std::string> database_url;
    std::uint32_t max_connections = 20;
    std::uint32_t min_connections = 2;
    std::uint64_t connect_timeout_secs = 10;
    TimescaleConfig timescaledb;
    bool operator==(const PostgresConfig&) const = default;
};

struct RedisConfig {
    bool enabled = false;
    std::optional<std::string> url;
    std::uint64_t policy_cache_ttl_secs = 30;
    std::uint32_t max_connections = 10;
    bool operator==(const RedisConfig&) const = default;
};

struct RetentionConfig {
    std::uint32_t hot_days = 30;
    std::uint32_t warm_days = 90;
    ColdAction cold_action = ColdAction::Drop;
    std::optional<std::string> archive_url;
    std::string schedule = "0 0 3 * * *";  // six-field cron with seconds
    bool dry_run = false;
    bool operator==(const RetentionConfig&) const = default;
};

struct StorageConfig {
    StorageBackendType backend = StorageBackendType::Sqlite;
    /// Not a file key: true when the file's storage section has a "backend" key or
    /// VLMOR_STORAGE_BACKEND set the backend.
    bool backend_explicit = false;
    SqliteConfig sqlite;
    PostgresConfig postgres;
    RedisConfig redis;
    RetentionConfig retention;
    bool operator==(const StorageConfig&) const = default;
};

/// Why loading the configuration failed. Display texts are fixed; `to_string()` gives them.
struct ConfigError {
    enum class Kind : std::uint8_t {
        Io,
        Yaml,
        InvalidMode,
        InvalidPort,
        InvalidStorageBackend,
        InvalidColdAction,
        InvalidUnsignedInt,
        NotUtf8,
        ArchiveUrlRequired,
        WarmDaysNotGreaterThanHotDays,
    };

    Kind kind = Kind::Io;
    std::string message;  // Io: the file-system error; Yaml: the YAML reader's error
    std::string raw;      // the offending environment value
    std::string var;      // InvalidUnsignedInt, NotUtf8: the variable's name
    std::uint32_t hot = 0;
    std::uint32_t warm = 0;

    static ConfigError io(std::string message);
    static ConfigError yaml(std::string message);
    static ConfigError invalid_mode(std::string raw);
    static ConfigError invalid_port(std::string raw);
    static ConfigError invalid_storage_backend(std::string raw);
    static ConfigError invalid_cold_action(std::string raw);
    static ConfigError invalid_unsigned_int(std::string var, std::string raw);
    /// A variable naming where the gateway connects or what it protects with (VLMOR_DATABASE_URL, VLMOR_REDIS_URL,
    /// VLMOR_SQLITE_PATH, VLMOR_TLS_CERT, VLMOR_TLS_KEY) whose value is not valid UTF-8. Its value is not shown: it
    /// may hold a password.
    static ConfigError not_utf8(std::string var);
    static ConfigError archive_url_required();
    static ConfigError warm_days_not_greater_than_hot_days(std::uint32_t hot, std::uint32_t warm);

    /// The display text, e.g. "warm_days (90) must be greater than hot_days (90)".
    std::string to_string() const;
    /// The variant name and its fields by name, e.g. `InvalidPort { raw: "80a" }`.
    std::string debug_string() const;
    bool operator==(const ConfigError&) const = default;
};

/// What an unread key was recognised as: a setting that chooses where or how the gateway serves (the HTTP modes'
/// address or port, TLS, authentication), a secret (a password, key or token), or none of these.
enum class SecuritySetting : std::uint8_t { None = 0, Listen = 1, Secret = 2, Tls = 3, Auth = 4 };

/// A key of the configuration file that no reader takes, so it sets nothing: a misspelt section or key, or a
/// setting written in the wrong place (such as "remote.listen_addr" written as one top-level key, which is not the
/// `listen_addr` key of the `remote` section).
struct UnreadKey {
    std::string key;    ///< its dotted path as written: "remote.listen_addr" (one top-level key), "storage.cache_size"
    int line = 0;       ///< its line in the file (1-based; 0 when unknown)
    std::string meant;  ///< the setting it most likely stands for ("remote.listen_addr"); empty when none is clear
    /// What it was meant to set, when that is where or how the gateway serves or a secret: its own path or a key
    /// beneath it is named `remote`, `listen_addr` (Listen), `tls`, `cert_file`, `key_file` (Tls), `auth`,
    /// `authentication`, `jwt_secret`, `gateway_auth`, `api_keys_path` (Auth), in any letter case, with "-" or a
    /// blank for "_"; or a part of such a name (split at "_", "-", ".", blanks, digits and where a capital follows
    /// a small letter) speaks of a protection: `tls`, `ssl`, `https`, `cert`, `ca`, `pem` and the like (Tls),
    /// `auth`, `jwt`, `oauth`, `bearer` and the like (Auth), `secret`, `password`, `pass`, `token`, `key`,
    /// `credentials` and the like (Secret), alone or written together with one another or with `file`, `path`,
    /// `api`, `client`, `root`, `store` and the like (`tlscert`, `cafile`, `apikey`); or it is a top-level or
    /// dotted key that stands for such a setting (`port` at the top is `local.port`). The strongest of these:
    /// Auth over Tls over Secret over Listen.
    SecuritySetting security = SecuritySetting::None;

    /// "storage.cache_size (line 2)", "remote.listen_addr (line 1, meant as 'remote:' with 'listen_addr:' indented
    /// under it)".
    std::string describe() const;
    bool operator==(const UnreadKey&) const = default;
};

/// How a dotted setting is written in the file: "'remote:' with 'listen_addr:' indented under it",
/// "'storage:' with 'postgres:' indented under it and 'database_url:' under that".
std::string nested_spelling(std::string_view dotted);

struct GatewayConfig;
using ConfigResult = std::variant<GatewayConfig, ConfigError>;

struct GatewayConfig {
    DeploymentMode mode = DeploymentMode::Local;
    LocalModeConfig local;
    RemoteModeConfig remote;
    ZezuzConnectConfig zezuz;
    StorageConfig storage;
    /// Not a file key: the settings the file or the environment gave, by dotted key ("storage.sqlite.path"),
    /// each with the name the user set it by: the key itself for the file, the variable's name for the
    /// environment ("VLMOR_SQLITE_PATH"), which wins as its value does. Only a key the reader takes counts: one
    /// written elsewhere (a flat "remote.listen_addr" at the top) is not given, and neither is a key written with
    /// no value (null, or nothing). Start-up reads it to tell a value chosen on purpose from a default (an explicit
    /// listen address, the SQLite file) and to name the settings a mode does not use.
    std::map<std::string, std::string> given;

    /// True when the file or the environment gave `key`.
    bool is_given(const std::string& key) const { return given.contains(key); }
    /// Not a file key: the keys of the file that no reader took, in the order they are written. They set nothing
    /// (nor count as given); start-up names them (warn_unread_keys), and the modes that serve HTTP refuse those
    /// meant to choose where or how they serve (unread_security_refusal).
    std::vector<UnreadKey> unread;

    /// Home lookup, ~/.vlmr/config.yaml, ~ expansion, environment overrides, backend-follows-mode,
    /// validation. The file and the environment are read afresh on every call.
    static ConfigResult load();
    /// Home lookup and the file only: defaults when there is no home or no file.
    static ConfigResult load_default_path();
    /// Parses configuration text. Keys no reader takes are skipped and listed in `unread`; a duplicate key, a
    /// wrongly typed value or a YAML 1.1 spelling where a typed value is expected (yes/on for a bool) is an error.
    static ConfigResult from_yaml_str(std::string_view text);
    /// Replaces a leading "~" path component with the home directory in local.storage_path,
    /// storage.sqlite.path and remote.tls.{cert_file,key_file}. Nothing changes without a home.
    static void expand_paths(GatewayConfig& config);
    /// Same, with the home directory given (empty = unknown).
    static void expand_paths(GatewayConfig& config, const std::filesystem::path& home);
    /// Applies the VL_MODE / VLMOR_* variables in their fixed order; the first bad value wins. A variable whose
    /// value is not valid UTF-8 is skipped, except those naming a connection or a TLS file (ConfigError::not_utf8):
    /// skipped, they would have the gateway connect elsewhere, or serve without TLS, with nobody told.
    static std::optional<ConfigError> apply_env_overrides(GatewayConfig& config);

    bool operator==(const GatewayConfig&) const = default;
};

/// The configuration file under `home`: home/.vlmr/config.yaml.
std::filesystem::path config_file_path(const std::filesystem::path& home);

/// The server a start brings up: the local or remote HTTP control plane, or the gRPC server (legacy-grpc mode).
enum class ServingMode : std::uint8_t { Local, Remote, Grpc };

/// The refusal, at the start of `mode`, of a file whose unread keys were meant to choose where or how it serves, or
/// to hold a secret (UnreadKey::security): the text naming the first of them, its line and where such a setting
/// lives (its nested spelling, or the environment). Such a key must not leave a server on an address, in plain
/// text or without authentication that nobody chose. The gRPC server takes no address from the file, so a key meant
/// for the HTTP modes' address does not stop it. Nothing when there is none.
std::optional<std::string> unread_security_refusal(const GatewayConfig& config, ServingMode mode);
inline std::optional<std::string> unread_security_refusal(const GatewayConfig& config, DeploymentMode mode) {
    return unread_security_refusal(config, mode == DeploymentMode::Local ? ServingMode::Local : ServingMode::Remote);
}

/// Logs one WARN "configuration keys not read — ignored" with the field `keys` (each UnreadKey::describe, comma-
/// separated) when the file has unread keys; nothing otherwise. Values are never logged.
void warn_unread_keys(const GatewayConfig& config);

/// A URL made safe for logs and error texts: user-info and query replaced by "***", fragment
/// dropped ("postgres://***@db:5432/app?***"). Text that is not of the form scheme://... is
/// replaced whole by "[redacted]", since it may be a key=value connection string with a password.
std::string redact_url(std::string_view url);

/// Whether libpq takes the value of this connection keyword as a password: password or sslpassword, in any letter
/// case (libpq matches them exactly; hiding more is safe). The one list every display of a database connection
/// setting hides by (postgres::ConnectionText).
bool is_password_keyword(std::string_view key);

}  // namespace vl::core
