#include "core/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/strict_yaml.h"
#include "platform/ascii.h"
#include "platform/debug_quote.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace vl::core {

namespace {

namespace fs = std::filesystem;
using yaml::MapEntry;
using yaml::Value;

// A configuration file larger than this is refused rather than read into memory.
constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Words and addresses

std::string_view to_string(DeploymentMode m) { return m == DeploymentMode::Local ? "local" : "remote"; }
std::string_view to_string(StorageBackendType b) { return b == StorageBackendType::Sqlite ? "sqlite" : "postgres"; }
std::string_view to_string(ColdAction a) { return a == ColdAction::Drop ? "drop" : "archive"; }

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Decimal digits with an optional leading '+', at most `max`.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    SocketAddress out;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.v6 = true;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Digits only: no sign, at most five of them.
    if (!all_digits(port) || port.size() > 5) return std::nullopt;
    const auto p = parse_unsigned_decimal(port, 65535);
    if (!p) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*p);

    const std::string host_text(host);
    char canonical[INET6_ADDRSTRLEN] = {};
    if (out.v6) {
        in6_addr a{};
        if (host_text.find('%') != std::string::npos || inet_pton(AF_INET6, host_text.c_str(), &a) != 1) {
            return std::nullopt;
        }
        if (inet_ntop(AF_INET6, &a, canonical, sizeof canonical) == nullptr) return std::nullopt;
    } else {
        in_addr a{};
        if (inet_pton(AF_INET, host_text.c_str(), &a) != 1) return std::nullopt;
        if (inet_ntop(AF_INET, &a, canonical, sizeof canonical) == nullptr) return std::nullopt;
    }
    out.ip = canonical;
    return out;
}

std::string SocketAddress::to_string() const {
    const std::string p = std::to_string(port);
    return v6 ? "[" + ip + "]:" + p : ip + ":" + p;
}

// ---------------------------------------------------------------------------
// ConfigError

ConfigError ConfigError::io(std::string message) {
    ConfigError e;
    e.kind = Kind::Io;
    e.message = std::move(message);
    return e;
}

ConfigError ConfigError::yaml(std::string message) {
    ConfigError e;
    e.kind = Kind::Yaml;
    e.message = std::move(message);
    return e;
}

namespace {

ConfigError with_raw(ConfigError::Kind kind, std::string raw) {
    ConfigError e;
    e.kind = kind;
    e.raw = std::move(raw);
    return e;
}

}  // namespace

ConfigError ConfigError::invalid_mode(std::string raw) { return with_raw(Kind::InvalidMode, std::move(raw)); }
ConfigError ConfigError::invalid_port(std::string raw) { return with_raw(Kind::InvalidPort, std::move(raw)); }
ConfigError ConfigError::invalid_storage_backend(std::string raw) {
    return with_raw(Kind::InvalidStorageBackend, std::move(raw));
}
ConfigError ConfigError::invalid_cold_action(std::string raw) {
    return with_raw(Kind::InvalidColdAction, std::move(raw));
}
ConfigError ConfigError::invalid_unsigned_int(std::string var, std::string raw) {
    ConfigError e = with_raw(Kind::InvalidUnsignedInt, std::move(raw));
    e.var = std::move(var);
    return e;
}
ConfigError ConfigError::not_utf8(std::string var) {
    ConfigError e;
    e.kind = Kind::NotUtf8;
    e.var = std::move(var);
    return e;
}
ConfigError ConfigError::archive_url_required() {
    ConfigError e;
    e.kind = Kind::ArchiveUrlRequired;
    return e;
}
ConfigError ConfigError::warm_days_not_greater_than_hot_days(std::uint32_t hot, std::uint32_t warm) {
    ConfigError e;
    e.kind = Kind::WarmDaysNotGreaterThanHotDays;
    e.hot = hot;
    e.warm = warm;
    return e;
}

std::string ConfigError::to_string() const {
    switch (kind) {
        case Kind::Io: return "failed to read config file: " + message;
        case Kind::Yaml: return "failed to parse config YAML: " + message;
        case Kind::InvalidMode: return "invalid VL_MODE value: '" + raw + "' (expected 'local' or 'remote')";
        case Kind::InvalidPort: return "invalid VLMOR_GATEWAY_PORT value: '" + raw + "' (expected u16)";
        case Kind::InvalidStorageBackend:
            return "invalid VLMOR_STORAGE_BACKEND value: '" + raw + "' (expected 'sqlite' or 'postgres')";
        case Kind::InvalidColdAction:
            return "invalid VLMOR_RETENTION_COLD_ACTION value: '" + raw + "' (expected 'drop' or 'archive')";
        case Kind::InvalidUnsignedInt:
            return "invalid " + var + " value: '" + raw + "' (expected non-negative integer)";
        case Kind::NotUtf8: return "invalid " + var + " value: not valid UTF-8";
        case Kind::ArchiveUrlRequired: return "archive_url is required when cold_action is archive";
        case Kind::WarmDaysNotGreaterThanHotDays:
            return "warm_days (" + std::to_string(warm) + ") must be greater than hot_days (" + std::to_string(hot) +
                   ")";
    }
    return "configuration error";
}

std::string ConfigError::debug_string() const {
    switch (kind) {
        case Kind::Io: return "Io { error: " + platform::debug_quote(message) + " }";
        case Kind::Yaml: return "Yaml { error: " + platform::debug_quote(message) + " }";
        case Kind::InvalidMode: return "InvalidMode { raw: " + platform::debug_quote(raw) + " }";
        case Kind::InvalidPort: return "InvalidPort { raw: " + platform::debug_quote(raw) + " }";
        case Kind::InvalidStorageBackend: return "InvalidStorageBackend { raw: " + platform::debug_quote(raw) + " }";
        case Kind::InvalidColdAction: return "InvalidColdAction { raw: " + platform::debug_quote(raw) + " }";
        case Kind::InvalidUnsignedInt:
            return "InvalidUnsignedInt { var: " + platform::debug_quote(var) + ", raw: " + platform::debug_quote(raw) +
                   " }";
        case Kind::NotUtf8: return "NotUtf8 { var: " + platform::debug_quote(var) + " }";
        case Kind::ArchiveUrlRequired: return "ArchiveUrlRequired";
        case Kind::WarmDaysNotGreaterThanHotDays:
            return "WarmDaysNotGreaterThanHotDays { hot: " + std::to_string(hot) + ", warm: " + std::to_string(warm) +
                   " }";
    }
    return "ConfigError";
}

// ---------------------------------------------------------------------------
// Typed reading of the tree

namespace {

std::string join(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Every setting and section the readers below take, by dotted path. A key the file holds anywhere else is not
// read; this list is what tells a setting written in the wrong place ("remote.listen_addr" as one top-level key)
// from a key the gateway does not have at all.
constexpr std::array<std::string_view, 41> kKnownKeys{{
    "mode",
    "local",
    "local.port",
    "local.dashboard",
    "local.storage_path",
    "remote",
    "remote.listen_addr",
    "remote.tls",
    "remote.tls.cert_file",
    "remote.tls.key_file",
    "remote.database_url",
    "remote.redis_url",
    "zezuz",
    "zezuz.gateway_url",
    "zezuz.api_key",
    "storage",
    "storage.backend",
    "storage.sqlite",
    "storage.sqlite.path",
    "storage.sqlite.journal_mode",
    "storage.postgres",
    "storage.postgres.database_url",
    "storage.postgres.max_connections",
    "storage.postgres.min_connections",
    "storage.postgres.connect_timeout_secs",
    "storage.postgres.timescaledb",
    "storage.postgres.timescaledb.enabled",
    "storage.postgres.timescaledb.chunk_interval",
    "storage.postgres.timescaledb.compression_policy",
    "storage.redis",
    "storage.redis.enabled",
    "storage.redis.url",
    "storage.redis.policy_cache_ttl_secs",
    "storage.redis.max_connections",
    "storage.retention",
    "storage.retention.hot_days",
    "storage.retention.warm_days",
    "storage.retention.cold_action",
    "storage.retention.archive_url",
    "storage.retention.schedule",
    "storage.retention.dry_run",
}};

bool is_known_key(std::string_view path) {
    return std::find(kKnownKeys.begin(), kKnownKeys.end(), path) != kKnownKeys.end();
}

/// The setting an unread key was most likely meant to be: the key's dotted name within its section or from the
/// top, or the one setting whose path ends with it ("listen_addr" at the top is "remote.listen_addr").
std::string meant_setting(std::string_view section, std::string_view key) {
    const std::string full = join(section, key);
    if (key.find('.') != std::string_view::npos) {
        if (is_known_key(full)) return full;
        if (is_known_key(key)) return std::string(key);
    }
    std::string found;
    const std::string tail = "." + std::string(key);
    for (std::string_view known : kKnownKeys) {
        if (!known.ends_with(tail) || known == full) continue;
        if (!found.empty()) return {};  // more than one: no guess
        found = std::string(known);
    }
    return found;
}

/// Names the reader recognises as settings of where and how the HTTP modes serve, wherever they are written: a key,
/// or a section holding one, with such a name was meant to set that, and cannot. Matched in any letter case, with
/// "-" or a blank read as "_". Authentication is set only by the environment, so the file has no key for it; its
/// names are recognised all the same, since a file that seems to switch it on must not serve without it.
struct SecurityName {
    std::string_view name;
    SecuritySetting kind;
};
constexpr std::array<SecurityName, 10> kSecurityNames{{
    {"remote", SecuritySetting::Listen},
    {"listen_addr", SecuritySetting::Listen},
    {"tls", SecuritySetting::Tls},
    {"cert_file", SecuritySetting::Tls},
    {"key_file", SecuritySetting::Tls},
    {"auth", SecuritySetting::Auth},
    {"authentication", SecuritySetting::Auth},
    {"jwt_secret", SecuritySetting::Auth},
    {"gateway_auth", SecuritySetting::Auth},
    {"api_keys_path", SecuritySetting::Auth},
}};

/// Words that speak of a protection when they are a part of a key's name ("tls_cert", "sslMode", "VL_JWT_SECRET",
/// "db-password"), by what the key would then set. Only whole parts count: "cache" and "local" hold "ca" without
/// speaking of a certificate authority.
constexpr std::array<SecurityName, 36> kProtectionWords{{
    {"tls", SecuritySetting::Tls},
    {"ssl", SecuritySetting::Tls},
    {"https", SecuritySetting::Tls},
    {"mtls", SecuritySetting::Tls},
    {"cert", SecuritySetting::Tls},
    {"certs", SecuritySetting::Tls},
    {"certificate", SecuritySetting::Tls},
    {"certificates", SecuritySetting::Tls},
    {"crt", SecuritySetting::Tls},
    {"pem", SecuritySetting::Tls},
    {"ca", SecuritySetting::Tls},
    {"auth", SecuritySetting::Auth},
    {"authn", SecuritySetting::Auth},
    {"authz", SecuritySetting::Auth},
    {"authentication", SecuritySetting::Auth},
    {"authorization", SecuritySetting::Auth},
    {"authorisation", SecuritySetting::Auth},
    {"oauth", SecuritySetting::Auth},
    {"jwt", SecuritySetting::Auth},
    {"jwks", SecuritySetting::Auth},
    {"bearer", SecuritySetting::Auth},
    {"secret", SecuritySetting::Secret},
    {"secrets", SecuritySetting::Secret},
    {"password", SecuritySetting::Secret},
    {"passwords", SecuritySetting::Secret},
    {"passwd", SecuritySetting::Secret},
    {"pwd", SecuritySetting::Secret},
    {"pass", SecuritySetting::Secret},
    {"passphrase", SecuritySetting::Secret},
    {"token", SecuritySetting::Secret},
    {"tokens", SecuritySetting::Secret},
    {"key", SecuritySetting::Secret},
    {"keys", SecuritySetting::Secret},
    {"credential", SecuritySetting::Secret},
    {"credentials", SecuritySetting::Secret},
    {"creds", SecuritySetting::Secret},
}};

/// Words that join a protection word within one part without speaking of one themselves: "tlscert", "cafile",
/// "sslrootcert", "keystore" speak of a protection, "filepath" does not.
constexpr std::array<std::string_view, 22> kJoiningWords{{
    "file", "files", "path",   "dir",   "api",    "client", "server", "root",   "private", "priv",    "public",
    "pub",  "mode",  "verify", "chain", "bundle", "store",  "trust",  "enable", "enabled", "require", "required",
}};

/// A part longer than this is not looked into for joined words (no name of a protection is that long).
constexpr std::size_t kLongestJoinedPart = 64;

/// The more specific of two recognitions: authentication over TLS over a secret over the address.
SecuritySetting stronger(SecuritySetting a, SecuritySetting b) {
    return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

/// What one lower-case part of a name speaks of: a protection word, or protection and joining words written
/// together, the strongest of the protection words that make it up; None when it cannot be read so.
SecuritySetting recognise_part(std::string_view part) {
    for (const SecurityName& w : kProtectionWords) {
        if (part == w.name) return w.kind;
    }
    if (part.size() > kLongestJoinedPart) return SecuritySetting::None;
    // best[i]: the strongest protection among the ways of reading part[0, i) as words; -1 when there is none.
    std::array<int, kLongestJoinedPart + 1> best;
    best.fill(-1);
    best[0] = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (best[i] < 0) continue;
        const std::string_view rest = part.substr(i);
        for (const SecurityName& w : kProtectionWords) {
            if (rest.starts_with(w.name)) {
                auto& at = best[i + w.name.size()];
                at = std::max({at, best[i], static_cast<int>(w.kind)});
            }
        }
        for (std::string_view w : kJoiningWords) {
            if (rest.starts_with(w)) {
                auto& at = best[i + w.size()];
                at = std::max(at, best[i]);
            }
        }
    }
    return best[part.size()] > 0 ? static_cast<SecuritySetting>(best[part.size()]) : SecuritySetting::None;
}

/// The parts of a name, lower-cased: each run of ASCII letters whole ("cafile" of "CAfile"), and, where it is
/// written in camel case, each word of it too, split where a small letter meets a capital ("jwtSecret") and before
/// the last capital of a run of them that a small letter follows ("JWTSecret").
std::vector<std::string> name_parts(std::string_view name) {
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < name.size()) {
        if (!upper(name[i]) && !lower(name[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < name.size() && (upper(name[end]) || lower(name[end]))) ++end;
        const std::string_view run = name.substr(i, end - i);
        parts.push_back(platform::ascii_lower(run));
        std::size_t word = 0;
        const std::size_t whole = parts.size();
        for (std::size_t k = 1; k < run.size(); ++k) {
            const bool boundary =
                upper(run[k]) && (lower(run[k - 1]) || (k + 1 < run.size() && upper(run[k - 1]) && lower(run[k + 1])));
            if (!boundary) continue;
            parts.push_back(platform::ascii_lower(run.substr(word, k - word)));
            word = k;
        }
        if (parts.size() > whole) parts.push_back(platform::ascii_lower(run.substr(word)));
        i = end;
    }
    return parts;
}

SecuritySetting recognise_name(std::string_view name) {
    std::string folded = platform::ascii_lower(name);
    std::replace_if(folded.begin(), folded.end(), [](char c) { return c == '-' || c == ' '; }, '_');
    SecuritySetting found = SecuritySetting::None;
    for (const SecurityName& s : kSecurityNames) {
        if (folded == s.name) found = s.kind;
    }
    for (const std::string& part : name_parts(name)) found = stronger(found, recognise_part(part));
    return found;
}

/// The strongest recognition among the parts of a dotted path.
SecuritySetting recognise_path(std::string_view dotted) {
    SecuritySetting found = SecuritySetting::None;
    std::size_t start = 0;
    for (;;) {
        const auto dot = dotted.find('.', start);
        found = stronger(found, recognise_name(dotted.substr(start, dot == std::string_view::npos ? dotted.npos
                                                                                                   : dot - start)));
        if (dot == std::string_view::npos) return found;
        start = dot + 1;
    }
}

/// The strongest recognition among the keys under a value, at any depth.
SecuritySetting recognise_beneath(const Value& v) {
    SecuritySetting found = SecuritySetting::None;
    if (const auto* entries = v.as_mapping()) {
        for (const MapEntry& e : *entries) {
            found = stronger(found, stronger(recognise_path(yaml::key_text(e)), recognise_beneath(e.value)));
        }
    } else if (const auto* items = v.as_sequence()) {
        for (const Value& item : *items) found = stronger(found, recognise_beneath(item));
    }
    return found;
}

/// What a setting the reader reads is, when it chooses where or how an HTTP mode serves.
SecuritySetting security_of_setting(std::string_view setting) {
    if (setting == "local.port" || setting == "remote.listen_addr") return SecuritySetting::Listen;
    if (setting.starts_with("remote.tls")) return SecuritySetting::Tls;
    return SecuritySetting::None;
}

/// What the readers record besides the values: the settings given, and the keys nobody read.
struct Reading {
    std::map<std::string, std::string>& given;
    std::vector<UnreadKey>& unread;

    void not_read(std::string_view section, const MapEntry& e) {
        const std::string key = yaml::key_text(e);
        UnreadKey u;
        u.key = join(section, key);
        u.line = e.key.location().line;
        u.meant = meant_setting(section, key);
        u.security = stronger(recognise_path(u.key), recognise_beneath(e.value));
        // The setting a key stands for counts where the guess is sure: a key at the top, or a whole dotted path.
        if (section.empty() || key.find('.') != std::string::npos) {
            u.security = stronger(u.security, security_of_setting(u.meant));
        }
        unread.push_back(std::move(u));
    }
};

// Calls `on_key(key, value, field_path)` for each entry of a section; `on_key` says whether it reads the key.
// A key read with a value (not a section, not null) is recorded as given; a key not read is recorded as unread.
// A section written as nothing ("local:") keeps its defaults; anything but a mapping is an error.
template <class OnKey>
void read_section(Reading& r, const Value& v, std::string_view path, OnKey&& on_key) {
    if (v.is_blank()) return;
    for (const MapEntry& e : yaml::read_mapping(v, path.empty() ? std::string_view("top level") : path)) {
        const std::string key = yaml::key_text(e);
        const std::string field = join(path, key);
        if (!on_key(key, e.value, field)) {
            r.not_read(path, e);
            continue;
        }
        if (e.value.as_mapping() == nullptr && !e.value.is_null()) r.given[field] = field;
    }
}

std::uint16_t read_u16(const Value& v, std::string_view what) {
    return static_cast<std::uint16_t>(yaml::read_unsigned(v, what, std::numeric_limits<std::uint16_t>::max()));
}
std::uint32_t read_u32(const Value& v, std::string_view what) {
    return static_cast<std::uint32_t>(yaml::read_unsigned(v, what, std::numeric_limits<std::uint32_t>::max()));
}
std::uint64_t read_u64(const Value& v, std::string_view what) {
    return yaml::read_unsigned(v, what, std::numeric_limits<std::uint64_t>::max());
}

SocketAddress read_socket_address(const Value& v, std::string_view what) {
    if (v.kind() != Value::Kind::String) {
        yaml::fail(v, std::string(what) + ": expected a socket address such as 0.0.0.0:7391");
    }
    const auto addr = SocketAddress::parse(v.raw());
    if (!addr) {
        yaml::fail(v,
                   std::string(what) + ": invalid socket address (expected IPv4:port or [IPv6]:port, no host names)");
    }
    return *addr;
}

LocalModeConfig read_local(Reading& r, const Value& v, std::string_view path) {
    LocalModeConfig c;
    read_section(r, v, path, [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "port")
            c.port = read_u16(val, field);
        else if (key == "dashboard")
            c.dashboard = yaml::read_bool(val, field);
        else if (key == "storage_path")
            c.storage_path = yaml::read_text(val, field);
        else
            return false;
        return true;
    });
    return c;
}

std::optional<TlsConfig> read_tls(Reading& r, const Value& v, std::string_view path) {
    if (v.is_null()) return std::nullopt;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    read_section(r, v, path, [&](const std::string& k, const Value& val, const std::string& field) {
        if (k == "cert_file")
            cert = yaml::read_text(val, field);
        else if (k == "key_file")
            key = yaml::read_text(val, field);
        else
            return false;
        return true;
    });
    if (!cert) yaml::fail(v, std::string(path) + ": missing field `cert_file`");
    if (!key) yaml::fail(v, std::string(path) + ": missing field `key_file`");
    return TlsConfig{*cert, *key};
}

RemoteModeConfig read_remote(Reading& r, const Value& v, std::string_view path) {
    RemoteModeConfig c;
    read_section(r, v, path, [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "listen_addr")
            c.listen_addr = read_socket_address(val, field);
        else if (key == "tls")
            c.tls = read_tls(r, val, field);
        else if (key == "database_url")
            c.database_url = yaml::read_optional_text(val, field);
        else if (key == "redis_url")
            c.redis_url = yaml::read_optional_text(val, field);
        else
            return false;
        return true;
    });
    return c;
}

ZezuzConnectConfig read_zezuz(Reading& r, const Value& v, std::string_view path) {
    ZezuzConnectConfig c;
    read_section(r, v, path, [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "gateway_url")
            c.gateway_url = yaml::read_text(val, field);
        else if (key == "api_key")
            c.api_key = yaml::read_optional_text(val, field);
        else
            return false;
        return true;
    });
    return c;
}

SqliteConfig read_sqlite(Reading& r, const Value& v, std::string_view path) {
    SqliteConfig c;
    read_section(r, v, path, [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "path")
            c.path = yaml::read_text(val, field);
        else if (key == "journal_mode")
            c.journal_mode = yaml::read_text(val, field);
        else
            return false;
        return true;
    });
    return c;
}

TimescaleConfig read_timescale(Reading& r, const Value& v, std::string_view path) {
    TimescaleConfig c;
    read_section(r, v, path, [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "enabled")
            c.enabled = yaml::read_bool(val, field);
        else if (key == "chunk_interval")
            c.chunk_interval = yaml::read_text(val, field);
        else if (key == "compression_policy")
            c.compression_policy = yaml::read_text(val, field);
        else
            return false;
        return true;
    });
    return c;
}

PostgresConfig read_postgres(Reading& r, const Value& v, std::string_view path) {
    PostgresConfig c;
    read_section(r, v, path, [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "database_url")
            c.database_url = yaml::read_optional_text(val, field);
        else if (key == "max_connections")
            c.max_connections = read_u32(val, field);
        else if (key == "min_connections")
            c.min_connections = read_u32(val, field);
        else if (key == "connect_timeout_secs")
            c.connect_timeout_secs = read_u64(val, field);
        else if (key == "timescaledb")
            c.timescaledb = read_timescale(r, val, field);
        else
            return false;
        return true;
    });
    return c;
}

RedisConfig read_redis(Reading& r, const Value& v, std::string_view path) {
    RedisConfig c;
    read_section(r, v, path, [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "enabled")
            c.enabled = yaml::read_bool(val, field);
        else if (key == "url")
            c.url = yaml::read_optional_text(val, field);
        else if (key == "policy_cache_ttl_secs")
            c.policy_cache_ttl_secs = read_u64(val, field);
        else if (key == "max_connections")
            c.max_connections = read_u32(val, field);
        else
            return false;
        return true;
    });
    return c;
}

RetentionConfig read_retention(Reading& r, const Value& v, std::string_view path) {
    RetentionConfig c;
    read_section(r, v, path, [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "hot_days")
            c.hot_days = read_u32(val, field);
        else if (key == "warm_days")
            c.warm_days = read_u32(val, field);
        else if (key == "cold_action")
            c.cold_action = static_cast<ColdAction>(yaml::read_choice(val, field, {"drop", "archive"}));
        else if (key == "archive_url")
            c.archive_url = yaml::read_optional_text(val, field);
        else if (key == "schedule")
            c.schedule = yaml::read_text(val, field);
        else if (key == "dry_run")
            c.dry_run = yaml::read_bool(val, field);
        else
            return false;
        return true;
    });
    return c;
}

StorageConfig read_storage(Reading& r, const Value& v, std::string_view path) {
    StorageConfig c;
    read_section(r, v, path, [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "backend")
            c.backend = static_cast<StorageBackendType>(yaml::read_choice(val, field, {"sqlite", "postgres"}));
        else if (key == "sqlite")
            c.sqlite = read_sqlite(r, val, field);
        else if (key == "postgres")
            c.postgres = read_postgres(r, val, field);
        else if (key == "redis")
            c.redis = read_redis(r, val, field);
        else if (key == "retention")
            c.retention = read_retention(r, val, field);
        else
            return false;
        return true;
    });
    return c;
}

GatewayConfig read_gateway(const Value& root) {
    GatewayConfig c;
    Reading r{c.given, c.unread};
    read_section(r, root, "", [&](const std::string& key, const Value& val, const std::string& field) {
        if (key == "mode")
            c.mode = static_cast<DeploymentMode>(yaml::read_choice(val, field, {"local", "remote"}));
        else if (key == "local")
            c.local = read_local(r, val, field);
        else if (key == "remote")
            c.remote = read_remote(r, val, field);
        else if (key == "zezuz")
            c.zezuz = read_zezuz(r, val, field);
        else if (key == "storage")
            c.storage = read_storage(r, val, field);
        else
            return false;
        return true;
    });
    return c;
}

// The file names the backend when the root mapping's "storage" mapping has a "backend" key.
bool names_backend(const Value& root) {
    const Value* storage = root.find("storage");
    return storage != nullptr && storage->find("backend") != nullptr;
}

}  // namespace

ConfigResult GatewayConfig::from_yaml_str(std::string_view text) {
    const yaml::ParseResult parsed = yaml::parse(text);
    if (!parsed.ok()) return ConfigError::yaml(parsed.error->to_string());
    if (!parsed.document) return GatewayConfig{};
    try {
        GatewayConfig c = read_gateway(*parsed.document);
        c.storage.backend_explicit = names_backend(*parsed.document);
        return c;
    } catch (const yaml::ReadError& e) {
        return ConfigError::yaml(e.error().to_string());
    }
}

// ---------------------------------------------------------------------------
// Files and paths

fs::path config_file_path(const fs::path& home) { return home / ".vlmr" / "config.yaml"; }

namespace {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Reads the file; nullopt text with no error when it does not exist.
std::variant<std::optional<std::string>, ConfigError> read_config_file(const fs::path& path) {
    auto text = platform::read_file(path, {.max_bytes = kMaxConfigBytes, .regular_file_only = true});
    if (!text) {
        const std::error_code ec = text.error();
        if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
        if (ec == std::errc::not_supported) return ConfigError::io("not a regular file");
        if (ec == std::errc::file_too_large) {
            return ConfigError::io("file larger than " + std::to_string(kMaxConfigBytes) + " bytes");
        }
        return ConfigError::io(os_error_text(ec.value()));
    }
    if (!yaml::valid_utf8(*text)) return ConfigError::io("stream did not contain valid UTF-8");
    return std::optional<std::string>{std::move(*text)};
}

// "~" alone becomes "home/"; "~/rest" becomes home/rest; anything else is left alone.
void expand_one(std::string& path, const fs::path& home) {
    if (path == "~") {
        path = (home / "").string();
        return;
    }
    if (path.size() < 2 || path[0] != '~' || path[1] != '/') return;
    std::string_view rest(path);
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    path = (home / fs::path(rest)).string();
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!yaml::valid_utf8(s)) return std::nullopt;
    return s;
}

/// A variable naming a connection or a TLS file: its value, nothing when it is not set, or NotUtf8.
std::variant<std::optional<std::string>, ConfigError> env_connection_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::optional<std::string>{};
    std::string s(v);
    if (!yaml::valid_utf8(s)) return ConfigError::not_utf8(name);
    return std::optional<std::string>{std::move(s)};
}

}  // namespace

ConfigResult GatewayConfig::load_default_path() {
    const fs::path home = platform::home_dir();
    if (home.empty()) return GatewayConfig{};
    auto read = read_config_file(config_file_path(home));
    if (auto* err = std::get_if<ConfigError>(&read)) return *err;
    const auto& text = std::get<std::optional<std::string>>(read);
    if (!text) return GatewayConfig{};
    return from_yaml_str(*text);
}

void GatewayConfig::expand_paths(GatewayConfig& config) { expand_paths(config, platform::home_dir()); }

void GatewayConfig::expand_paths(GatewayConfig& config, const fs::path& home) {
    if (home.empty()) return;
    expand_one(config.local.storage_path, home);
    expand_one(config.storage.sqlite.path, home);
    if (config.remote.tls) {
        expand_one(config.remote.tls->cert_file, home);
        expand_one(config.remote.tls->key_file, home);
    }
}

std::optional<ConfigError> GatewayConfig::apply_env_overrides(GatewayConfig& config) {
    if (auto v = env_text("VL_MODE")) {
        if (*v == "local") {
            config.mode = DeploymentMode::Local;
            config.given["mode"] = "VL_MODE";
        } else if (*v == "remote") {
            config.mode = DeploymentMode::Remote;
            config.given["mode"] = "VL_MODE";
        } else if (platform::ascii_lower(*v) != "legacy-grpc")
            // The process accepts legacy-grpc in any letter case as its gRPC mode, which this file does not
            // describe: the configured mode is then left as it is.
            return ConfigError::invalid_mode(*v);
    }
    if (auto v = env_text("VLMOR_GATEWAY_PORT")) {
        const auto port = parse_unsigned_decimal(*v, std::numeric_limits<std::uint16_t>::max());
        if (!port) return ConfigError::invalid_port(*v);
        config.local.port = static_cast<std::uint16_t>(*port);
        config.remote.listen_addr.port = static_cast<std::uint16_t>(*port);
        // Only the port: the listen address stays as given, or not given.
        config.given["local.port"] = "VLMOR_GATEWAY_PORT";
    }
    if (auto v = env_text("VLMOR_STORAGE_BACKEND")) {
        if (*v == "sqlite")
            config.storage.backend = StorageBackendType::Sqlite;
        else if (*v == "postgres")
            config.storage.backend = StorageBackendType::Postgres;
        else
            return ConfigError::invalid_storage_backend(*v);
        config.storage.backend_explicit = true;
        config.given["storage.backend"] = "VLMOR_STORAGE_BACKEND";
    }
    const auto connection = [](const char* name, std::optional<std::string>& out) -> std::optional<ConfigError> {
        auto read = env_connection_text(name);
        if (auto* error = std::get_if<ConfigError>(&read)) return *error;
        out = std::get<std::optional<std::string>>(std::move(read));
        return std::nullopt;
    };
    std::optional<std::string> v;
    if (auto error = connection("VLMOR_DATABASE_URL", v)) return error;
    if (v) {
        config.storage.postgres.database_url = *v;
        config.given["storage.postgres.database_url"] = "VLMOR_DATABASE_URL";
    }
    if (auto error = connection("VLMOR_REDIS_URL", v)) return error;
    if (v) {
        config.storage.redis.url = *v;
        config.given["storage.redis.url"] = "VLMOR_REDIS_URL";
    }
    if (auto error = connection("VLMOR_SQLITE_PATH", v)) return error;
    if (v) {
        config.storage.sqlite.path = *v;
        config.given["storage.sqlite.path"] = "VLMOR_SQLITE_PATH";
    }
    if (auto v = env_text("VLMOR_RETENTION_HOT_DAYS")) {
        const auto days = parse_unsigned_decimal(*v, std::numeric_limits<std::uint32_t>::max());
        if (!days) return ConfigError::invalid_unsigned_int("VLMOR_RETENTION_HOT_DAYS", *v);
        config.storage.retention.hot_days = static_cast<std::uint32_t>(*days);
        config.given["storage.retention.hot_days"] = "VLMOR_RETENTION_HOT_DAYS";
    }
    if (auto v = env_text("VLMOR_RETENTION_COLD_ACTION")) {
        if (*v == "drop")
            config.storage.retention.cold_action = ColdAction::Drop;
        else if (*v == "archive")
            config.storage.retention.cold_action = ColdAction::Archive;
        else
            return ConfigError::invalid_cold_action(*v);
        config.given["storage.retention.cold_action"] = "VLMOR_RETENTION_COLD_ACTION";
    }
    std::optional<std::string> cert;
    std::optional<std::string> key;
    if (auto error = connection("VLMOR_TLS_CERT", cert)) return error;
    if (auto error = connection("VLMOR_TLS_KEY", key)) return error;
    if (cert || key) {
        if (!config.remote.tls) config.remote.tls = TlsConfig{};
        if (cert) {
            config.remote.tls->cert_file = *cert;
            config.given["remote.tls.cert_file"] = "VLMOR_TLS_CERT";
        }
        if (key) {
            config.remote.tls->key_file = *key;
            config.given["remote.tls.key_file"] = "VLMOR_TLS_KEY";
        }
    }
    return std::nullopt;
}

ConfigResult GatewayConfig::load() {
    ConfigResult loaded = load_default_path();
    if (std::holds_alternative<ConfigError>(loaded)) return loaded;
    GatewayConfig config = std::get<GatewayConfig>(std::move(loaded));
    expand_paths(config);
    if (auto err = apply_env_overrides(config)) return *err;
    if (!config.storage.backend_explicit) {
        config.storage.backend =
            config.mode == DeploymentMode::Local ? StorageBackendType::Sqlite : StorageBackendType::Postgres;
    }
    const RetentionConfig& r = config.storage.retention;
    if (r.cold_action == ColdAction::Archive && !r.archive_url) return ConfigError::archive_url_required();
    if (r.warm_days <= r.hot_days) return ConfigError::warm_days_not_greater_than_hot_days(r.hot_days, r.warm_days);
    return config;
}

// ---------------------------------------------------------------------------
// Keys not read

std::string nested_spelling(std::string_view dotted) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = dotted.find('.', start);
        parts.push_back(dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::string out = "'" + std::string(parts[0]) + ":'";
    for (std::size_t i = 1; i < parts.size(); ++i) {
        out += (i == 1 ? " with '" : " and '") + std::string(parts[i]) + ":'" +
               (i == 1 ? " indented under it" : " under that");
    }
    return out;
}

std::string UnreadKey::describe() const {
    std::string out = key + " (line " + std::to_string(line);
    if (!meant.empty()) out += ", meant as " + nested_spelling(meant);
    return out + ")";
}

namespace {

/// Where a security setting that was not read is written to be read, for the mode that refuses it.
std::string where_it_belongs(const UnreadKey& k, ServingMode mode) {
    const bool remote = mode == ServingMode::Remote;
    const bool grpc = mode == ServingMode::Grpc;
    const std::string grpc_tls =
        "the gRPC server takes TLS only from VL_GATEWAY_GRPC_TLS_CERT, VL_GATEWAY_GRPC_TLS_KEY and "
        "VL_GATEWAY_GRPC_CLIENT_CA";
    if (k.security == SecuritySetting::Auth) {
        std::string text =
            "HTTP authentication is set only by the environment (VL_JWT_SECRET of at least 32 bytes switches it on; "
            "VL_GATEWAY_AUTH, VL_AUTH and VL_API_KEYS_PATH), never by this file";
        if (grpc) {
            text += ", and agents prove who they are to the gRPC server by the credential token of their registration";
        }
        return text;
    }
    const std::string address = nested_spelling("remote.listen_addr");
    const std::string port = nested_spelling("local.port");
    if (!k.meant.empty()) {
        std::string text = "write it nested, as " + nested_spelling(k.meant);
        if (grpc && k.meant.starts_with("remote.tls")) {
            text += " (remote mode reads it; " + grpc_tls + ")";
        } else if (mode == ServingMode::Local && k.meant.starts_with("remote.")) {
            text += " (remote mode reads it; local mode serves on 127.0.0.1, at the port of " + port +
                    ", without TLS)";
        } else if (remote && k.meant.starts_with("local.")) {
            text += " (local mode reads it; remote mode takes its address only from " + address + ")";
        }
        return text;
    }
    if (k.security == SecuritySetting::Secret) {
        return "no key of this file holds a secret by that name: a database's password goes inside its URL (" +
               nested_spelling("remote.database_url") + ", " + nested_spelling("storage.postgres.database_url") +
               ", or VLMOR_DATABASE_URL), the agents' API key in " + nested_spelling("zezuz.api_key") +
               ", and HTTP authentication's secret only in the environment (VL_JWT_SECRET)";
    }
    if (grpc) {
        return grpc_tls + ", never from this file, and remote mode its TLS files from " + nested_spelling("remote.tls");
    }
    if (remote) {
        return "remote mode takes its address only from " + address + ", and its TLS files from " +
               nested_spelling("remote.tls");
    }
    return "local mode takes its port only from " + port + ", and serves on 127.0.0.1 without TLS";
}

}  // namespace

std::optional<std::string> unread_security_refusal(const GatewayConfig& config, ServingMode mode) {
    for (const UnreadKey& k : config.unread) {
        if (k.security == SecuritySetting::None) continue;
        // The gRPC server's address is its command line's: a key meant for the HTTP modes' address sets nothing
        // it would use.
        if (mode == ServingMode::Grpc && k.security == SecuritySetting::Listen) continue;
        return "configuration key '" + k.key + "' at line " + std::to_string(k.line) +
               " of ~/.vlmr/config.yaml is not read, so it sets nothing: " + where_it_belongs(k, mode);
    }
    return std::nullopt;
}

void warn_unread_keys(const GatewayConfig& config) {
    if (config.unread.empty()) return;
    std::string keys;
    for (const UnreadKey& k : config.unread) keys += (keys.empty() ? "" : ", ") + k.describe();
    // The start-up driver's line, under the gateway's own target.
    platform::log::warn("configuration keys not read — ignored", {{"keys", keys}});
}

// ---------------------------------------------------------------------------
// redact_url

std::string redact_url(std::string_view url) {
    constexpr std::string_view kRedacted = "[redacted]";
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(kRedacted);
    // The last '@' ends the user-info even when an unencoded password holds '/', '?' or '#' (a URL
    // parser would read those as the start of the path, query or fragment and show the password);
    // an '@' in a path or query then hides a little more than needed, which is the safe side.
    std::string_view rest = url.substr(scheme_end + 3);
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string without_userinfo(url.substr(0, scheme_end + 3));
    without_userinfo += rest;
    auto parsed = boost::urls::parse_uri(without_userinfo);
    if (!parsed) return std::string(kRedacted);
    boost::urls::url redacted(*parsed);
    if (at != std::string_view::npos) redacted.set_encoded_userinfo("***");
    if (redacted.has_query()) redacted.set_encoded_query("***");
    redacted.remove_fragment();
    return std::string(redacted.buffer());
}

// ---------------------------------------------------------------------------
// Password keywords

bool is_password_keyword(std::string_view key) {
    const std::string lower = platform::ascii_lower(key);
    return lower == "password" || lower == "sslpassword";
}

}  // namespace vl::core
