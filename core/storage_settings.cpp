#include "core/storage_settings.h"

#include <array>
#include <string_view>

#include "platform/ascii.h"
#include "platform/log.h"

namespace vl::core {

namespace {

/// Which modes read a storage setting.
enum Readers : unsigned {
    kNone = 0,
    kLocal = 1u << 0,
    kGrpc = 1u << 1,
    kRemote = 1u << 2,
    kSqliteModes = kLocal | kGrpc,
    kAll = kLocal | kGrpc | kRemote,
};

struct Setting {
    std::string_view key;
    unsigned readers;
};

// Every storage setting of the configuration, in the order of the file's sections. The pool sizes, connect
// time-out and TimescaleDB group of storage.postgres are read by no mode (remote mode opens its pool with the
// defaults); the cache store is not built at all.
constexpr std::array<Setting, 20> kSettings{{
    {"storage.backend", kNone},  // see backend_matches
    {"storage.sqlite.path", kSqliteModes},
    {"storage.sqlite.journal_mode", kNone},  // see journal_matches
    {"storage.postgres.database_url", kRemote},
    {"storage.postgres.max_connections", kNone},
    {"storage.postgres.min_connections", kNone},
    {"storage.postgres.connect_timeout_secs", kNone},
    {"storage.postgres.timescaledb.enabled", kNone},
    {"storage.postgres.timescaledb.chunk_interval", kNone},
    {"storage.postgres.timescaledb.compression_policy", kNone},
    {"storage.redis.enabled", kNone},
    {"storage.redis.url", kNone},
    {"storage.redis.policy_cache_ttl_secs", kNone},
    {"storage.redis.max_connections", kNone},
    {"storage.retention.hot_days", kAll},  // the admin status counts the rows within it
    {"storage.retention.warm_days", kGrpc},
    {"storage.retention.cold_action", kGrpc},
    {"storage.retention.archive_url", kGrpc},
    {"storage.retention.schedule", kGrpc},
    {"storage.retention.dry_run", kGrpc},
}};

unsigned reader_of(StorageUse use) {
    switch (use) {
        case StorageUse::LocalSqlite: return kLocal;
        case StorageUse::GrpcSqlite: return kGrpc;
        case StorageUse::RemotePostgres: return kRemote;
    }
    return kNone;
}

/// A setting whose value is what the mode does anyway changes nothing by being ignored.
bool matches_what_the_mode_does(const GatewayConfig& config, std::string_view key, StorageUse use) {
    const bool sqlite = use != StorageUse::RemotePostgres;
    if (key == "storage.backend") {
        return config.storage.backend == (sqlite ? StorageBackendType::Sqlite : StorageBackendType::Postgres);
    }
    if (key == "storage.sqlite.journal_mode") {
        // SQLite always runs with the WAL journal.
        return sqlite && platform::ascii_lower(config.storage.sqlite.journal_mode) == "wal";
    }
    return false;
}

}  // namespace

std::string_view mode_name(StorageUse use) {
    switch (use) {
        case StorageUse::LocalSqlite: return "local mode";
        case StorageUse::GrpcSqlite: return "legacy-grpc mode";
        case StorageUse::RemotePostgres: return "remote mode";
    }
    return "this mode";
}

std::variant<SqliteFile, std::string> sqlite_file(const GatewayConfig& config) {
    const auto sqlite = config.given.find("storage.sqlite.path");
    if (sqlite == config.given.end()) return SqliteFile{config.local.storage_path, "local.storage_path"};
    if (config.is_given("local.storage_path") && config.local.storage_path != config.storage.sqlite.path) {
        return sqlite->second + " (" + config.storage.sqlite.path + ") and local.storage_path (" +
               config.local.storage_path + ") name different SQLite files — set only one of them";
    }
    return SqliteFile{config.storage.sqlite.path, sqlite->second};
}

std::vector<std::string> unused_storage_settings(const GatewayConfig& config, StorageUse use) {
    std::vector<std::string> unused;
    const unsigned reader = reader_of(use);
    for (const Setting& s : kSettings) {
        const auto given = config.given.find(std::string(s.key));
        if (given == config.given.end()) continue;
        if ((s.readers & reader) != 0 || matches_what_the_mode_does(config, s.key, use)) continue;
        unused.push_back(given->second);
    }
    return unused;
}

void warn_unused_storage_settings(const GatewayConfig& config, StorageUse use) {
    const auto unused = unused_storage_settings(config, use);
    if (unused.empty()) return;
    std::string names;
    for (const auto& name : unused) names += (names.empty() ? "" : ", ") + name;
    // The start-up driver's line, under the gateway's own target.
    platform::log::warn("storage settings not used by " + std::string(mode_name(use)) + " — ignored",
                        {{"settings", names}});
}

}  // namespace vl::core
