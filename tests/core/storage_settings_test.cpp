// Which settings the configuration says were given (the file's keys, the variables), the SQLite file a mode
// opens, and the storage settings each mode leaves unused: loaded from a real ~/.vlmr/config.yaml and the
// environment.

#include "core/storage_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vl::core {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

/// HOME at a fresh directory, every variable the loader reads cleared, then `env` set.
class StorageSettings : public ::testing::Test {
protected:
    // Builds a GatewayConfig from `file` written as the fixture's ~/.vlmr/config.yaml plus the
    // variables in `env`. A ConfigError becomes a test failure and returns a default-constructed
    // config, so the caller's checks still run.
    GatewayConfig load(const std::string& file, const Env& env = {}) {
        // Each variable the loader reads is named with nullopt, so values from the shell that runs
        // the tests cannot leak into a case.
        vl::testing::ScopedEnv cleared{{"HOME", home_.path().string()},
                                       {"VL_MODE", std::nullopt},
                                       {"VLMOR_GATEWAY_PORT", std::nullopt},
                                       {"VLMOR_STORAGE_BACKEND", std::nullopt},
                                       {"VLMOR_DATABASE_URL", std::nullopt},
                                       {"VLMOR_REDIS_URL", std::nullopt},
                                       {"VLMOR_SQLITE_PATH", std::nullopt},
                                       {"VLMOR_RETENTION_HOT_DAYS", std::nullopt},
                                       {"VLMOR_RETENTION_COLD_ACTION", std::nullopt},
                                       {"VLMOR_TLS_CERT", std::nullopt},
                                       {"VLMOR_TLS_KEY", std::nullopt}};
        // Set after the clearing so that a case's own values take effect; the final argument 1
        // lets setenv overwrite any value already present.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        fs::create_directories(home_.path() / ".vlmr");
        home_.write(".vlmr/config.yaml", file);
        auto loaded = GatewayConfig::load();
        // Removed straight after loading, so variables from one load call do not reach the next
        // call within the same test.
        for (const auto& [k, v] : env) ::unsetenv(k.c_str());
        if (auto* error = std::get_if<ConfigError>(&loaded)) {
            ADD_FAILURE() << error->to_string();
            return {};
        }
        return std::get<GatewayConfig>(std::move(loaded));
    }

    // Path under the fixture's HOME, used to spell the expected result of a ~-prefixed path after
    // expansion.
    std::string home(const std::string& rest) const { return (home_.path() / rest).string(); }

    vl::testing::TempDir home_;
};

// given maps each setting's dotted name to where its value came from: the file key itself, or the
// variable that overrode it. Null values ("local:", "database_url: ~") are not given, but false
// is. local.port appears only because VLMOR_GATEWAY_PORT sets it.
TEST_F(StorageSettings, GivenNamesTheFileKeysAndTheVariablesThatSetThem) {
    const auto c = load(
        "local:\n"
        "remote:\n"
        "  listen_addr: 10.0.0.5:7391\n"
        "  database_url: ~\n"
        "storage:\n"
        "  sqlite:\n"
        "    path: ~/data/a.db\n"
        "  postgres:\n"
        "    max_connections: 5\n"
        "    timescaledb:\n"
        "      enabled: false\n"
        "  retention:\n"
        "    hot_days: 7\n",
        {{"VLMOR_DATABASE_URL", "postgresql://u:p@h/d"},
         {"VLMOR_GATEWAY_PORT", "9000"},
         {"VLMOR_RETENTION_HOT_DAYS", "8"}});
    const std::map<std::string, std::string> expected{
        {"local.port", "VLMOR_GATEWAY_PORT"},
        {"remote.listen_addr", "remote.listen_addr"},
        {"storage.postgres.database_url", "VLMOR_DATABASE_URL"},
        {"storage.postgres.max_connections", "storage.postgres.max_connections"},
        {"storage.postgres.timescaledb.enabled", "storage.postgres.timescaledb.enabled"},
        {"storage.retention.hot_days", "VLMOR_RETENTION_HOT_DAYS"},  // the variable wins, as its value does
        {"storage.sqlite.path", "storage.sqlite.path"},
    };
    EXPECT_EQ(c.given, expected);
    // The address comes from the file, but its port is replaced by VLMOR_GATEWAY_PORT, so 7391
    // becomes 9000.
    EXPECT_EQ(c.remote.listen_addr.to_string(), "10.0.0.5:9000");
    // An empty file gives no settings at all, so even a key that another case sets reports false
    // here.
    EXPECT_FALSE(load("").is_given("remote.listen_addr"));
}

// sqlite_file returns either the file and the setting that named it, or an error text when two
// settings name different files. With nothing given, the default is attributed to
// local.storage_path. storage.sqlite.path is reported when it and local.storage_path agree, and
// the variable counts as a third rival.
TEST_F(StorageSettings, TheSqliteFileComesFromTheSettingThatNamesIt) {
    struct Case {
        const char* name;
        std::string file;
        Env env;
        std::variant<SqliteFile, std::string> expected;
    };
    // Default file expected when no setting names one, under the fixture's HOME.
    const std::string db = home(".vlmr/local.db");
    const Case cases[] = {
        {"nothing given", "", {}, SqliteFile{db, "local.storage_path"}},
        {"local section", "local:\n  storage_path: /srv/l.db\n", {}, SqliteFile{"/srv/l.db", "local.storage_path"}},
        {"storage section", "storage:\n  sqlite:\n    path: ~/s.db\n", {}, SqliteFile{home("s.db"), "storage.sqlite.path"}},
        {"variable", "", {{"VLMOR_SQLITE_PATH", "/srv/v.db"}}, SqliteFile{"/srv/v.db", "VLMOR_SQLITE_PATH"}},
        {"both naming one file", "local:\n  storage_path: /srv/x.db\nstorage:\n  sqlite:\n    path: /srv/x.db\n",
         {}, SqliteFile{"/srv/x.db", "storage.sqlite.path"}},
        {"both naming two files", "local:\n  storage_path: /srv/l.db\nstorage:\n  sqlite:\n    path: /srv/s.db\n",
         {},
         std::string("storage.sqlite.path (/srv/s.db) and local.storage_path (/srv/l.db) name different SQLite files "
                     "— set only one of them")},
        // A key written flat is not read: it names no file and never stands against the one that does.
        {"flat key", "storage.sqlite.path: /srv/flat.db\n", {}, SqliteFile{db, "local.storage_path"}},
        {"flat key beside the storage section",
         "local.storage_path: /srv/l.db\nstorage:\n  sqlite:\n    path: /srv/s.db\n",
         {},
         SqliteFile{"/srv/s.db", "storage.sqlite.path"}},
        {"variable against the local section", "local:\n  storage_path: /srv/l.db\n",
         {{"VLMOR_SQLITE_PATH", "/srv/v.db"}},
         std::string("VLMOR_SQLITE_PATH (/srv/v.db) and local.storage_path (/srv/l.db) name different SQLite files — "
                     "set only one of them")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case calls load on its own, so it starts from the cleared environment plus only its
        // own variables.
        EXPECT_EQ(sqlite_file(load(c.file, c.env)), c.expected);
    }
}

// unused_storage_settings lists the given settings that a mode never reads. Local SQLite ignores
// the backend, journal_mode, the database URL, the postgres and redis keys and the retention
// schedule. The gRPC SQLite mode differs only by reading the schedule. Remote postgres reads
// backend and the URL but not the sqlite, min_connections, redis or schedule keys. No mode reports
// retention.hot_days.
TEST_F(StorageSettings, EachModeNamesTheStorageSettingsItDoesNotRead) {
    const std::string every_section =
        "storage:\n"
        "  backend: postgres\n"
        "  sqlite:\n"
        "    path: /srv/s.db\n"
        "    journal_mode: delete\n"
        "  postgres:\n"
        "    min_connections: 1\n"
        "  redis:\n"
        "    enabled: true\n"
        "  retention:\n"
        "    hot_days: 3\n"
        "    schedule: \"0 0 4 * * *\"\n";
    // Given as a variable, the URL is reported under the variable's name rather than a file key.
    const Env url{{"VLMOR_DATABASE_URL", "postgresql://u:secret@h/d"}};
    struct Case {
        StorageUse use;
        std::vector<std::string> unused;
    };
    const Case cases[] = {
        {StorageUse::LocalSqlite,
         {"storage.backend", "storage.sqlite.journal_mode", "VLMOR_DATABASE_URL", "storage.postgres.min_connections",
          "storage.redis.enabled", "storage.retention.schedule"}},
        {StorageUse::GrpcSqlite,
         {"storage.backend", "storage.sqlite.journal_mode", "VLMOR_DATABASE_URL", "storage.postgres.min_connections",
          "storage.redis.enabled"}},
        {StorageUse::RemotePostgres,
         {"storage.sqlite.path", "storage.sqlite.journal_mode", "storage.postgres.min_connections",
          "storage.redis.enabled", "storage.retention.schedule"}},
    };
    // One config is loaded once and checked against every mode in the table.
    const auto c = load(every_section, url);
    for (const auto& [use, unused] : cases) {
        SCOPED_TRACE(std::string(mode_name(use)));
        EXPECT_EQ(unused_storage_settings(c, use), unused);
    }

    // Values that are what the mode does anyway are not reported; nothing given, nothing reported.
    const auto same = load("storage:\n  backend: sqlite\n  sqlite:\n    journal_mode: WAL\n");
    // backend sqlite and journal_mode WAL are what local mode does anyway, so nothing is reported
    // there. Remote postgres still reports both, because it reads neither.
    EXPECT_TRUE(unused_storage_settings(same, StorageUse::LocalSqlite).empty());
    EXPECT_EQ(unused_storage_settings(same, StorageUse::RemotePostgres),
              (std::vector<std::string>{"storage.backend", "storage.sqlite.journal_mode"}));
    // An empty file gives nothing, so no mode has anything to report.
    EXPECT_TRUE(unused_storage_settings(load(""), StorageUse::RemotePostgres).empty());
}

// A warning names each unused setting by key or variable name and never by value; a config with
// nothing unused must log nothing.
TEST_F(StorageSettings, TheWarningNamesTheSettingsAndNoValue) {
    const auto c = load("storage:\n  backend: postgres\n", {{"VLMOR_DATABASE_URL", "postgresql://u:secret@h/d"}});
    // Created after the first load, so only warn-level lines logged from here on are counted,
    // including any from the load("") on the next-but-one line.
    platform::log::CaptureForTest capture(platform::log::Level::warn);
    warn_unused_storage_settings(c, StorageUse::LocalSqlite);
    warn_unused_storage_settings(load(""), StorageUse::LocalSqlite);
    const auto lines = capture.lines();
    // Exactly one line: the second call, on an empty config, must not warn.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // Names are joined with ", " in the order unused_storage_settings returns them.
    EXPECT_NE(lines[0].find("storage settings not used by local mode — ignored settings=\"storage.backend, "
                            "VLMOR_DATABASE_URL\""),
              std::string::npos)
        << lines[0];
    // The password inside the URL value must not appear anywhere in the line.
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vl::core
