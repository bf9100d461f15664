#pragma once

// Which storage settings of the configuration a deployment mode reads, so that none is ignored in silence.
//
// The SQLite file: `local.storage_path` and `storage.sqlite.path` (which VLMOR_SQLITE_PATH sets) both name it. A
// mode that opens SQLite takes `storage.sqlite.path` when it was given, else `local.storage_path`; when both
// were given and name different files it refuses to start rather than pick one:
//
//     auto file = core::sqlite_file(config);          // SqliteFile or the refusal's text
//     for (auto& name : core::unused_storage_settings(config, core::StorageUse::LocalSqlite)) ...
//
// Every other storage setting the user gave and the mode does not read is named by
// `unused_storage_settings`, the way the user set it (the key, or the variable), for one warning at start.
// Values are never part of what is returned: URLs carry passwords.

#include <string>
#include <variant>
#include <vector>

#include "core/config.h"

namespace vl::core {

/// How a deployment mode stores: which backend, and which of its settings it reads.
enum class StorageUse {
    LocalSqlite,     ///< local mode: the SQLite file; hot_days for the admin status
    GrpcSqlite,      ///< legacy-grpc mode: the SQLite file and the whole retention section
    RemotePostgres,  ///< remote mode: the PostgreSQL URL; hot_days for the admin status
};

/// The SQLite file a mode opens, and the setting that named it ("local.storage_path" when nothing else did).
struct SqliteFile {
    std::string path;
    std::string setting;
    bool operator==(const SqliteFile&) const = default;
};

/// `storage.sqlite.path` (or VLMOR_SQLITE_PATH) when given, else `local.storage_path`. When both were given with
/// different texts, the error names both settings and both paths.
std::variant<SqliteFile, std::string> sqlite_file(const GatewayConfig& config);

/// The storage settings given in the file or the environment that `use` does not read, in a fixed order, each
/// by the name the user set it with. A setting whose value is what the mode does anyway (`storage.backend`
/// naming the mode's own backend, `journal_mode` wal for SQLite) is not listed.
std::vector<std::string> unused_storage_settings(const GatewayConfig& config, StorageUse use);

/// "local mode", "legacy-grpc mode", "remote mode".
std::string_view mode_name(StorageUse use);

/// Logs one warning "storage settings not used by local mode — ignored" with the field `settings` (the names,
/// comma-separated) when unused_storage_settings finds any; nothing otherwise.
void warn_unused_storage_settings(const GatewayConfig& config, StorageUse use);

}  // namespace vl::core
