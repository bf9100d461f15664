#include "core/config.h"

#include "platform/log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vl::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOverrideVars[] = {
    "VL_MODE",         "VLMOR_GATEWAY_PORT", "VLMOR_STORAGE_BACKEND",    "VLMOR_DATABASE_URL",
    "VLMOR_REDIS_URL", "VLMOR_SQLITE_PATH",  "VLMOR_RETENTION_HOT_DAYS", "VLMOR_RETENTION_COLD_ACTION",
    "VLMOR_TLS_CERT",  "VLMOR_TLS_KEY",
};

// Points HOME at a fresh temporary directory and clears the override variables; restores all of
// them afterwards.
class ConfigEnv : public ::testing::Test {
protected:
    void SetUp() override {
        save("HOME");
        for (const char* v : kOverrideVars) save(v);
        temp_.emplace();
        home_ = temp_->path();
        ASSERT_FALSE(home_.empty());
        ::setenv("HOME", home_.c_str(), 1);
        for (const char* v : kOverrideVars) ::unsetenv(v);
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ec;
        fs::permissions(home_, fs::perms::owner_all, ec);
        temp_.reset();
    }

    void write_config(const std::string& text) {
        fs::create_directories(home_ / ".vlmr");
        std::ofstream(home_ / ".vlmr" / "config.yaml", std::ios::binary) << text;
    }

    static void set_env(const std::map<std::string, std::string>& vars) {
        for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    }

    std::string home_path(const std::string& rest) const { return (home_ / rest).string(); }

    std::optional<vl::testing::TempDir> temp_;
    fs::path home_;

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

GatewayConfig ok(const ConfigResult& r) {
    if (const auto* e = std::get_if<ConfigError>(&r)) {
        ADD_FAILURE() << "unexpected error: " << e->to_string();
        return {};
    }
    return std::get<GatewayConfig>(r);
}

std::string error_text(const ConfigResult& r) {
    if (const auto* e = std::get_if<ConfigError>(&r)) return e->to_string();
    return "<no error>";
}

// ---------------------------------------------------------------------------
// Defaults

TEST_F(ConfigEnv, DefaultsWhenNoFileEmptyFileOrCommentsOnly) {
    for (const std::optional<std::string>& file :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"# nothing\n\n"}}) {
        if (file) write_config(*file);
        const GatewayConfig c = ok(GatewayConfig::load());
        EXPECT_EQ(c.mode, DeploymentMode::Local);
        EXPECT_EQ(c.local.port, 7391);
        EXPECT_TRUE(c.local.dashboard);
        EXPECT_EQ(c.local.storage_path, home_path(".vlmr/local.db"));
        EXPECT_EQ(c.remote.listen_addr.to_string(), "0.0.0.0:7391");
        EXPECT_FALSE(c.remote.tls.has_value());
        EXPECT_FALSE(c.remote.database_url.has_value());
        EXPECT_FALSE(c.remote.redis_url.has_value());
        EXPECT_EQ(c.zezuz.gateway_url, "http://127.0.0.1:7391");
        EXPECT_FALSE(c.zezuz.api_key.has_value());
        EXPECT_EQ(c.storage.backend, StorageBackendType::Sqlite);
        EXPECT_FALSE(c.storage.backend_explicit);
        EXPECT_EQ(c.storage.sqlite.path, home_path(".vlmr/local.db"));
        EXPECT_EQ(c.storage.sqlite.journal_mode, "wal");
        EXPECT_EQ(c.storage.postgres.max_connections, 20u);
        EXPECT_EQ(c.storage.postgres.min_connections, 2u);
        EXPECT_EQ(c.storage.postgres.connect_timeout_secs, 10u);
        EXPECT_TRUE(c.storage.postgres.timescaledb.enabled);
        EXPECT_EQ(c.storage.postgres.timescaledb.chunk_interval, "7 days");
        EXPECT_EQ(c.storage.postgres.timescaledb.compression_policy, "30 days");
        EXPECT_FALSE(c.storage.redis.enabled);
        EXPECT_EQ(c.storage.redis.policy_cache_ttl_secs, 30u);
        EXPECT_EQ(c.storage.redis.max_connections, 10u);
        EXPECT_EQ(c.storage.retention.hot_days, 30u);
        EXPECT_EQ(c.storage.retention.warm_days, 90u);
        EXPECT_EQ(c.storage.retention.cold_action, ColdAction::Drop);
        EXPECT_EQ(c.storage.retention.schedule, "0 0 3 * * *");
        EXPECT_FALSE(c.storage.retention.dry_run);
    }
    // The unexpanded default tree.
    const GatewayConfig d;
    EXPECT_EQ(d.local.storage_path, "~/.vlmr/local.db");
    EXPECT_EQ(ok(GatewayConfig::from_yaml_str("")), d);
}

TEST(ConfigEnums, WordsAndBytes) {
    EXPECT_EQ(static_cast<int>(DeploymentMode::Remote), 1);
    EXPECT_EQ(static_cast<int>(StorageBackendType::Postgres), 1);
    EXPECT_EQ(static_cast<int>(ColdAction::Archive), 1);
    EXPECT_EQ(to_string(DeploymentMode::Local), "local");
    EXPECT_EQ(to_string(StorageBackendType::Postgres), "postgres");
    EXPECT_EQ(to_string(ColdAction::Archive), "archive");
}

// ---------------------------------------------------------------------------
// Reading the file

struct FileCase {
    const char* name;
    const char* yaml;
    std::function<void(const GatewayConfig&)> check;  // null: expect a Yaml error containing `error`
    const char* error = "";
};

class FileReading : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileReading, Table) {
    const FileCase& c = GetParam();
    const ConfigResult r = GatewayConfig::from_yaml_str(c.yaml);
    if (c.check) {
        c.check(ok(r));
        return;
    }
    ASSERT_TRUE(std::holds_alternative<ConfigError>(r)) << c.name;
    const ConfigError& e = std::get<ConfigError>(r);
    EXPECT_EQ(e.kind, ConfigError::Kind::Yaml) << c.name;
    EXPECT_EQ(e.to_string().rfind("failed to parse config YAML: ", 0), 0u) << e.to_string();
    EXPECT_NE(e.to_string().find(c.error), std::string::npos) << c.name << ": " << e.to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileReading,
    ::testing::Values(
        FileCase{"full_tree",
                 "mode: remote\n"
                 "local: {port: 8000, dashboard: false, storage_path: /srv/l.db}\n"
                 "remote:\n  listen_addr: '[::1]:9443'\n  tls: {cert_file: c.pem, key_file: k.pem}\n"
                 "  database_url: postgres://db/app\n  redis_url: ~\n"
                 "zezuz: {gateway_url: 'http://gw:1', api_key: k-123}\n"
                 "storage:\n  backend: sqlite\n  sqlite: {path: /x.db, journal_mode: delete}\n"
                 "  postgres:\n    database_url: null\n    max_connections: 5\n    min_connections: 1\n"
                 "    connect_timeout_secs: 18446744073709551615\n"
                 "    timescaledb: {enabled: false, chunk_interval: 1 day, compression_policy: 2 days}\n"
                 "  redis: {enabled: true, url: 'redis://r', policy_cache_ttl_secs: 5, max_connections: 2}\n"
                 "  retention: {hot_days: 1, warm_days: 2, cold_action: archive, archive_url: s3://b,\n"
                 "              schedule: '0 0 1 * * *', dry_run: true}\n",
                 [](const GatewayConfig& c) {
                     EXPECT_EQ(c.mode, DeploymentMode::Remote);
                     EXPECT_EQ(c.local, (LocalModeConfig{8000, false, "/srv/l.db"}));
                     EXPECT_EQ(c.remote.listen_addr.to_string(), "[::1]:9443");
                     EXPECT_EQ(c.remote.tls, (TlsConfig{"c.pem", "k.pem"}));
                     EXPECT_EQ(c.remote.database_url, "postgres://db/app");
                     EXPECT_EQ(c.remote.redis_url, std::nullopt);
                     EXPECT_EQ(c.zezuz.gateway_url, "http://gw:1");
                     EXPECT_EQ(c.zezuz.api_key, "k-123");
                     EXPECT_EQ(c.storage.backend, StorageBackendType::Sqlite);
                     EXPECT_TRUE(c.storage.backend_explicit);
                     EXPECT_EQ(c.storage.sqlite, (SqliteConfig{"/x.db", "delete"}));
                     EXPECT_EQ(c.storage.postgres.database_url, std::nullopt);
                     EXPECT_EQ(c.storage.postgres.max_connections, 5u);
                     EXPECT_EQ(c.storage.postgres.connect_timeout_secs, UINT64_MAX);
                     EXPECT_EQ(c.storage.postgres.timescaledb, (TimescaleConfig{false, "1 day", "2 days"}));
                     EXPECT_EQ(c.storage.redis.url, "redis://r");
                     EXPECT_TRUE(c.storage.redis.enabled);
                     EXPECT_EQ(c.storage.retention.cold_action, ColdAction::Archive);
                     EXPECT_EQ(c.storage.retention.archive_url, "s3://b");
                     EXPECT_EQ(c.storage.retention.schedule, "0 0 1 * * *");
                     EXPECT_TRUE(c.storage.retention.dry_run);
                 }},
        FileCase{"blank_section_takes_defaults", "local:\nstorage:\n  sqlite:\n",
                 [](const GatewayConfig& c) {
                     EXPECT_EQ(c.local, LocalModeConfig{});
                     EXPECT_EQ(c.storage, StorageConfig{});
                 }},
        FileCase{"quoted_empty_section", "local: ''\n", nullptr, "local: expected a mapping, found text"},
        FileCase{"tilde_section", "local: ~\n", nullptr, "local: expected a mapping, found null"},
        FileCase{"tls_blank_is_absent", "remote:\n  tls:\n",
                 [](const GatewayConfig& c) { EXPECT_FALSE(c.remote.tls.has_value()); }},
        FileCase{"tls_missing_key", "remote:\n  tls:\n    cert_file: c.pem\n", nullptr,
                 "remote.tls: missing field `key_file`"},
        FileCase{"unknown_keys_skipped", "storage:\n  cache_size: [1, {a: b}]\nextra: !weird 1\n",
                 [](const GatewayConfig& c) { EXPECT_EQ(c.storage, StorageConfig{}); }},
        FileCase{"mode_is_case_sensitive", "mode: Local\n", nullptr, "mode: expected 'local' or 'remote'"},
        FileCase{"backend_word", "storage: {backend: mysql}\n", nullptr, "storage.backend: expected 'sqlite' or"},
        FileCase{"cold_action_word", "storage: {retention: {cold_action: Drop}}\n", nullptr,
                 "storage.retention.cold_action: expected 'drop' or 'archive'"},
        FileCase{"duplicate_key", "mode: local\nlocal: {port: 1}\nmode: remote\n", nullptr,
                 "duplicate key 'mode' (first defined at line 1, column 1) at line 3, column 1"},
        FileCase{"duplicate_nested_key", "storage:\n  sqlite:\n    path: a\n    \"path\": b\n", nullptr,
                 "duplicate key 'path'"},
        // YAML 1.1 spellings: text targets keep the literal, typed targets refuse.
        FileCase{"yaml11_text_kept",
                 "storage:\n  sqlite: {journal_mode: on, path: 0x10}\n"
                 "  postgres: {timescaledb: {chunk_interval: yes}}\n",
                 [](const GatewayConfig& c) {
                     EXPECT_EQ(c.storage.sqlite.journal_mode, "on");
                     EXPECT_EQ(c.storage.sqlite.path, "0x10");
                     EXPECT_EQ(c.storage.postgres.timescaledb.chunk_interval, "yes");
                 }},
        FileCase{"bool_yes_refused", "local: {dashboard: yes}\n", nullptr,
                 "local.dashboard: expected a boolean (true or false), found text 'yes' at line 1, column 20"},
        FileCase{"bool_on_refused", "storage: {redis: {enabled: on}}\n", nullptr, "storage.redis.enabled"},
        FileCase{"bool_quoted_refused", "storage: {retention: {dry_run: 'false'}}\n", nullptr,
                 "storage.retention.dry_run"},
        FileCase{"bool_one_refused", "local: {dashboard: 1}\n", nullptr, "local.dashboard"},
        FileCase{"port_core_hex", "local: {port: 0x1F90}\n",
                 [](const GatewayConfig& c) { EXPECT_EQ(c.local.port, 8080); }},
        FileCase{"port_leading_zero", "local: {port: 010}\n", nullptr, "local.port: expected a non-negative integer"},
        FileCase{"port_quoted", "local: {port: '8080'}\n", nullptr, "local.port"},
        FileCase{"port_too_big", "local: {port: 65536}\n", nullptr, "local.port: integer '65536' out of range"},
        FileCase{"port_negative", "local: {port: -1}\n", nullptr, "local.port"},
        FileCase{"u32_float", "storage: {retention: {hot_days: 1e3}}\n", nullptr, "storage.retention.hot_days"},
        FileCase{"u32_overflow", "storage: {postgres: {max_connections: 4294967296}}\n", nullptr,
                 "storage.postgres.max_connections"},
        FileCase{"required_text_null", "storage: {sqlite: {path: ~}}\n", nullptr,
                 "storage.sqlite.path: expected text, found null"},
        FileCase{"listen_hostname", "remote: {listen_addr: 'localhost:80'}\n", nullptr,
                 "remote.listen_addr: invalid socket address"},
        FileCase{"listen_number", "remote: {listen_addr: 7391}\n", nullptr, "remote.listen_addr"},
        FileCase{"root_not_mapping", "- a\n- b\n", nullptr, "top level: expected a mapping, found a sequence"},
        FileCase{"root_explicit_null", "~\n", nullptr, "top level: expected a mapping, found null"},
        FileCase{"root_blank_document", "---\n", [](const GatewayConfig& c) { EXPECT_EQ(c, GatewayConfig{}); }},
        FileCase{"two_documents", "mode: local\n---\nmode: remote\n", nullptr, "more than one document"},
        FileCase{"syntax_error", "local: {port: 1\n", nullptr, "at line"},
        FileCase{"aliases_followed", "d: &d {port: 9}\nlocal: *d\n",
                 [](const GatewayConfig& c) { EXPECT_EQ(c.local.port, 9); }},
        FileCase{"backend_explicit_any_value", "mode: remote\nstorage:\n  backend: postgres\n",
                 [](const GatewayConfig& c) { EXPECT_TRUE(c.storage.backend_explicit); }},
        FileCase{"backend_not_named", "mode: remote\nstorage: {sqlite: {path: /a}}\n",
                 [](const GatewayConfig& c) { EXPECT_FALSE(c.storage.backend_explicit); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigYaml, SecretsNeverQuotedInErrors) {
    const ConfigResult r =
        GatewayConfig::from_yaml_str("storage: {redis: {max_connections: 'redis://admin:hunter2@cache:6379/0?x=y'}}\n");
    const std::string text = error_text(r);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("redis://***@cache:6379/0?***"), std::string::npos) << text;
}

// Any bytes: an error or a tree, never a crash.
TEST(ConfigYaml, ArbitraryBytesNeverCrash) {
    std::vector<std::string> inputs = {
        std::string("\0\0\0", 3),
        "\xFF\xFE"
        "a\0:\0",
        "\xEF\xBB\xBF",
        "[[[[[[",
        "{{{{",
        "&a *a",
        "a: *a\nb: &a 1",
        "? [a]\n: b",
        "!!binary aGVsbG8=",
        "- - - - -",
        "%YAML 1.1\n---\na: 1",
        "%TAG ! tag:x,2000:\n--- !a 1",
        "a: |\n  x\n b",
        "\t- a",
        "a: 'unterminated",
        "\"\\x\"",
        "...",
        "--- |\n",
        "local: {port: !!int x}",
    };
    std::mt19937 rng(12345);
    const std::string alphabet = "ab:-[]{}&*!|>'\"#?,~ \n\t0x1.\\%@`\xC3\xA9\xFF";
    for (int i = 0; i < 1500; ++i) {
        std::string s(rng() % 64, ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        inputs.push_back(std::move(s));
    }
    for (const std::string& in : inputs) {
        const ConfigResult r = GatewayConfig::from_yaml_str(in);
        if (const auto* e = std::get_if<ConfigError>(&r)) {
            EXPECT_EQ(e->kind, ConfigError::Kind::Yaml);
        }
    }
}

// ---------------------------------------------------------------------------
// load(): files, expansion, overrides, validation

TEST_F(ConfigEnv, IoErrors) {
    // A directory where the file should be.
    fs::create_directories(home_ / ".vlmr" / "config.yaml");
    ConfigResult r = GatewayConfig::load();
    EXPECT_EQ(error_text(r), "failed to read config file: Is a directory (os error 21)");
    fs::remove(home_ / ".vlmr" / "config.yaml");

    write_config("mode: local\nname: \xC3\x28\n");
    r = GatewayConfig::load();
    EXPECT_EQ(error_text(r), "failed to read config file: stream did not contain valid UTF-8");

    if (::geteuid() != 0) {  // root reads anything
        write_config("mode: local\n");
        fs::permissions(home_ / ".vlmr" / "config.yaml", fs::perms::none);
        r = GatewayConfig::load();
        EXPECT_EQ(error_text(r), "failed to read config file: Permission denied (os error 13)");
    }
}

TEST_F(ConfigEnv, YamlErrorEndsLoad) {
    write_config("mode: local\nmode: remote\n");
    const ConfigResult r = GatewayConfig::load();
    EXPECT_EQ(error_text(r),
              "failed to parse config YAML: duplicate key 'mode' (first defined at line 1, column 1) "
              "at line 2, column 1");
}

TEST_F(ConfigEnv, PathExpansion) {
    write_config(
        "local: {storage_path: ~/data/x.db}\nstorage: {sqlite: {path: ~other/x.db}}\n"
        "remote: {tls: {cert_file: '~', key_file: a/~/k.pem}}\n");
    const GatewayConfig c = ok(GatewayConfig::load());
    EXPECT_EQ(c.local.storage_path, home_path("data/x.db"));
    EXPECT_EQ(c.storage.sqlite.path, "~other/x.db");
    EXPECT_EQ(c.remote.tls->cert_file, home_.string() + "/");
    EXPECT_EQ(c.remote.tls->key_file, "a/~/k.pem");
}

TEST(ConfigPaths, ExpandPathsTable) {
    struct Case {
        const char* in;
        const char* home;
        const char* out;
    };
    const Case cases[] = {
        {"~/x", "/h", "/h/x"},  {"~", "/h", "/h/"},           {"~/", "/h", "/h/"},
        {"~//x", "/h", "/h/x"}, {"~user/x", "/h", "~user/x"}, {"x/~/y", "/h", "x/~/y"},
        {"~x", "/h", "~x"},     {"~/x", "/h/", "/h/x"},       {"~/x", "", "~/x"},
    };
    for (const Case& c : cases) {
        GatewayConfig cfg;
        cfg.local.storage_path = c.in;
        cfg.storage.sqlite.path = c.in;
        cfg.remote.tls = TlsConfig{c.in, c.in};
        GatewayConfig::expand_paths(cfg, c.home);
        EXPECT_EQ(cfg.local.storage_path, c.out) << c.in << " home " << c.home;
        EXPECT_EQ(cfg.storage.sqlite.path, c.out);
        EXPECT_EQ(cfg.remote.tls->cert_file, c.out);
        EXPECT_EQ(cfg.remote.tls->key_file, c.out);
    }
}

struct EnvCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* file;  // nullptr: no file
    std::function<void(const GatewayConfig&)> check;
    const char* error = "";  // when check is null: the exact display text
};

class EnvOverrides : public ConfigEnv, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvOverrides, Table) {
    const EnvCase& c = GetParam();
    if (c.file) write_config(c.file);
    set_env(c.env);
    const ConfigResult r = GatewayConfig::load();
    if (c.check) {
        const GatewayConfig cfg = ok(r);
        c.check(cfg);
        // Paths from the environment are never expanded; the file's are.
        if (c.env.count("VLMOR_SQLITE_PATH")) {
            EXPECT_EQ(cfg.storage.sqlite.path, c.env.at("VLMOR_SQLITE_PATH"));
        }
        return;
    }
    EXPECT_EQ(error_text(r), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvOverrides,
    ::testing::Values(
        EnvCase{"mode_remote_no_file",
                {{"VL_MODE", "remote"}},
                nullptr,
                [](const GatewayConfig& c) {
                    EXPECT_EQ(c.mode, DeploymentMode::Remote);
                    EXPECT_EQ(c.storage.backend, StorageBackendType::Postgres);
                    EXPECT_FALSE(c.storage.backend_explicit);
                }},
        EnvCase{"file_mode_remote",
                {},
                "mode: remote\n",
                [](const GatewayConfig& c) { EXPECT_EQ(c.storage.backend, StorageBackendType::Postgres); }},
        EnvCase{"file_backend_kept",
                {},
                "mode: remote\nstorage:\n  backend: sqlite\n",
                [](const GatewayConfig& c) { EXPECT_EQ(c.storage.backend, StorageBackendType::Sqlite); }},
        EnvCase{"env_mode_local_over_file",
                {{"VL_MODE", "local"}},
                "mode: remote\n",
                [](const GatewayConfig& c) {
                    EXPECT_EQ(c.mode, DeploymentMode::Local);
                    EXPECT_EQ(c.storage.backend, StorageBackendType::Sqlite);
                }},
        EnvCase{"mode_upper",
                {{"VL_MODE", "LOCAL"}},
                "mode: local\n",
                nullptr,
                "invalid VL_MODE value: 'LOCAL' (expected 'local' or 'remote')"},
        // legacy-grpc is the process's gRPC mode: accepted, and the file's mode stands.
        EnvCase{"mode_legacy",
                {{"VL_MODE", "legacy-grpc"}},
                "mode: remote\n",
                [](const GatewayConfig& c) { EXPECT_EQ(c.mode, DeploymentMode::Remote); }},
        EnvCase{"mode_legacy_upper",
                {{"VL_MODE", "Legacy-GRPC"}},
                nullptr,
                [](const GatewayConfig& c) { EXPECT_EQ(c.mode, DeploymentMode::Local); }},
        EnvCase{"mode_padded",
                {{"VL_MODE", " local"}},
                nullptr,
                nullptr,
                "invalid VL_MODE value: ' local' (expected 'local' or 'remote')"},
        EnvCase{"mode_empty",
                {{"VL_MODE", ""}},
                nullptr,
                nullptr,
                "invalid VL_MODE value: '' (expected 'local' or 'remote')"},
        EnvCase{"port_plus",
                {{"VLMOR_GATEWAY_PORT", "+8080"}},
                nullptr,
                [](const GatewayConfig& c) {
                    EXPECT_EQ(c.local.port, 8080);
                    EXPECT_EQ(c.remote.listen_addr.to_string(), "0.0.0.0:8080");
                }},
        EnvCase{"port_keeps_address",
                {{"VLMOR_GATEWAY_PORT", "9000"}},
                "remote: {listen_addr: 127.0.0.1:7391}\n",
                [](const GatewayConfig& c) { EXPECT_EQ(c.remote.listen_addr.to_string(), "127.0.0.1:9000"); }},
        EnvCase{"port_ipv6",
                {{"VLMOR_GATEWAY_PORT", "0"}},
                "remote: {listen_addr: '[::1]:1'}\n",
                [](const GatewayConfig& c) { EXPECT_EQ(c.remote.listen_addr.to_string(), "[::1]:0"); }},
        EnvCase{"port_65536",
                {{"VLMOR_GATEWAY_PORT", "65536"}},
                nullptr,
                nullptr,
                "invalid VLMOR_GATEWAY_PORT value: '65536' (expected u16)"},
        EnvCase{"port_negative",
                {{"VLMOR_GATEWAY_PORT", "-1"}},
                nullptr,
                nullptr,
                "invalid VLMOR_GATEWAY_PORT value: '-1' (expected u16)"},
        EnvCase{"port_suffix",
                {{"VLMOR_GATEWAY_PORT", "80a"}},
                nullptr,
                nullptr,
                "invalid VLMOR_GATEWAY_PORT value: '80a' (expected u16)"},
        EnvCase{"port_empty",
                {{"VLMOR_GATEWAY_PORT", ""}},
                nullptr,
                nullptr,
                "invalid VLMOR_GATEWAY_PORT value: '' (expected u16)"},
        EnvCase{"port_plus_only",
                {{"VLMOR_GATEWAY_PORT", "+"}},
                nullptr,
                nullptr,
                "invalid VLMOR_GATEWAY_PORT value: '+' (expected u16)"},
        EnvCase{"port_hex",
                {{"VLMOR_GATEWAY_PORT", "0x10"}},
                nullptr,
                nullptr,
                "invalid VLMOR_GATEWAY_PORT value: '0x10' (expected u16)"},
        EnvCase{"backend_env",
                {{"VLMOR_STORAGE_BACKEND", "sqlite"}, {"VL_MODE", "remote"}},
                nullptr,
                [](const GatewayConfig& c) {
                    EXPECT_EQ(c.storage.backend, StorageBackendType::Sqlite);
                    EXPECT_TRUE(c.storage.backend_explicit);
                }},
        EnvCase{"backend_bad",
                {{"VLMOR_STORAGE_BACKEND", "Postgres"}},
                nullptr,
                nullptr,
                "invalid VLMOR_STORAGE_BACKEND value: 'Postgres' (expected 'sqlite' or 'postgres')"},
        EnvCase{"text_vars",
                {{"VLMOR_DATABASE_URL", "postgres://u:p@db/app"},
                 {"VLMOR_REDIS_URL", ""},
                 {"VLMOR_SQLITE_PATH", "~/env.db"}},
                "remote: {database_url: remote-only}\n",
                [](const GatewayConfig& c) {
                    EXPECT_EQ(c.storage.postgres.database_url, "postgres://u:p@db/app");
                    EXPECT_EQ(c.storage.redis.url, "");
                    EXPECT_EQ(c.remote.database_url, "remote-only");
                }},
        EnvCase{"hot_days",
                {{"VLMOR_RETENTION_HOT_DAYS", "+45"}},
                nullptr,
                [](const GatewayConfig& c) { EXPECT_EQ(c.storage.retention.hot_days, 45u); }},
        EnvCase{"hot_days_bad",
                {{"VLMOR_RETENTION_HOT_DAYS", "4294967296"}},
                nullptr,
                nullptr,
                "invalid VLMOR_RETENTION_HOT_DAYS value: '4294967296' (expected non-negative integer)"},
        EnvCase{"hot_days_equal_warm",
                {{"VLMOR_RETENTION_HOT_DAYS", "90"}},
                nullptr,
                nullptr,
                "warm_days (90) must be greater than hot_days (90)"},
        EnvCase{"cold_action_bad",
                {{"VLMOR_RETENTION_COLD_ACTION", "delete"}},
                nullptr,
                nullptr,
                "invalid VLMOR_RETENTION_COLD_ACTION value: 'delete' (expected 'drop' or 'archive')"},
        EnvCase{"archive_needs_url",
                {{"VLMOR_RETENTION_COLD_ACTION", "archive"}},
                nullptr,
                nullptr,
                "archive_url is required when cold_action is archive"},
        EnvCase{"archive_empty_url_ok",
                {{"VLMOR_RETENTION_COLD_ACTION", "archive"}},
                "storage: {retention: {archive_url: ''}}\n",
                [](const GatewayConfig& c) { EXPECT_EQ(c.storage.retention.archive_url, ""); }},
        EnvCase{"archive_checked_before_days",
                {},
                "storage: {retention: {cold_action: archive, warm_days: 1}}\n",
                nullptr,
                "archive_url is required when cold_action is archive"},
        EnvCase{"warm_below_hot",
                {},
                "storage: {retention: {hot_days: 10, warm_days: 5}}\n",
                nullptr,
                "warm_days (5) must be greater than hot_days (10)"},
        EnvCase{"tls_key_alone",
                {{"VLMOR_TLS_KEY", "~/k.pem"}},
                nullptr,
                [](const GatewayConfig& c) {
                    EXPECT_EQ(c.remote.tls, (TlsConfig{"", "~/k.pem"}));
                }},
        EnvCase{"tls_cert_over_file",
                {{"VLMOR_TLS_CERT", "/env/c.pem"}},
                "remote: {tls: {cert_file: ~/c.pem, key_file: ~/k.pem}}\n",
                [](const GatewayConfig& c) {
                    ASSERT_TRUE(c.remote.tls.has_value());
                    EXPECT_EQ(c.remote.tls->cert_file, "/env/c.pem");
                    EXPECT_NE(c.remote.tls->key_file.find("/k.pem"), std::string::npos);
                    EXPECT_EQ(c.remote.tls->key_file.find('~'), std::string::npos);
                }},
        EnvCase{"first_bad_wins",
                {{"VL_MODE", "x"}, {"VLMOR_GATEWAY_PORT", "y"}},
                nullptr,
                nullptr,
                "invalid VL_MODE value: 'x' (expected 'local' or 'remote')"},
        EnvCase{"port_before_backend",
                {{"VLMOR_STORAGE_BACKEND", "x"}, {"VLMOR_GATEWAY_PORT", "y"}},
                nullptr,
                nullptr,
                "invalid VLMOR_GATEWAY_PORT value: 'y' (expected u16)"},
        EnvCase{"env_error_beats_validation",
                {{"VLMOR_RETENTION_COLD_ACTION", "bad"}},
                "storage: {retention: {hot_days: 100}}\n",
                nullptr,
                "invalid VLMOR_RETENTION_COLD_ACTION value: 'bad' (expected 'drop' or 'archive')"},
        EnvCase{"non_utf8_value_skipped",
                {{"VL_MODE", "\xC3\x28"}},
                nullptr,
                [](const GatewayConfig& c) { EXPECT_EQ(c.mode, DeploymentMode::Local); }},
        // A connection or a TLS file that is not UTF-8 is refused, naming the variable and not its value: skipped,
        // the file's database (or none) would be used, or remote mode would serve without TLS.
        EnvCase{"database_url_not_utf8",
                {{"VLMOR_DATABASE_URL", "postgresql://vl:s3cr\xFFt@db/app"}},
                "storage: {postgres: {database_url: postgresql://file/db}}\n",
                nullptr,
                "invalid VLMOR_DATABASE_URL value: not valid UTF-8"},
        EnvCase{"redis_url_not_utf8",
                {{"VLMOR_REDIS_URL", "redis://\xC3\x28"}},
                nullptr,
                nullptr,
                "invalid VLMOR_REDIS_URL value: not valid UTF-8"},
        EnvCase{"sqlite_path_not_utf8",
                {{"VLMOR_SQLITE_PATH", "/srv/\xFF.db"}},
                nullptr,
                nullptr,
                "invalid VLMOR_SQLITE_PATH value: not valid UTF-8"},
        EnvCase{"tls_cert_not_utf8",
                {{"VLMOR_TLS_CERT", "/etc/\xFF.pem"}, {"VLMOR_TLS_KEY", "/etc/k.pem"}},
                nullptr,
                nullptr,
                "invalid VLMOR_TLS_CERT value: not valid UTF-8"},
        EnvCase{"tls_key_not_utf8",
                {{"VLMOR_TLS_KEY", "/etc/\xED\xA0\x80.pem"}},
                "remote: {tls: {cert_file: /c.pem, key_file: /k.pem}}\n",
                nullptr,
                "invalid VLMOR_TLS_KEY value: not valid UTF-8"},
        EnvCase{"database_url_in_utf8",
                {{"VLMOR_DATABASE_URL",
                  "postgresql://vl:s\xC3\xA9"
                  "cret@db/app"}},
                nullptr,
                [](const GatewayConfig& c) {
                    EXPECT_EQ(c.storage.postgres.database_url,
                              "postgresql://vl:s\xC3\xA9"
                              "cret@db/app");
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigEnv, FileErrorBeatsEnvironment) {
    write_config("mode: nonsense\n");
    set_env({{"VL_MODE", "bad"}});
    EXPECT_NE(error_text(GatewayConfig::load()).find("failed to parse config YAML: mode:"), std::string::npos);
}

// ---------------------------------------------------------------------------
// ConfigError texts

TEST(ConfigErrorText, EveryVariant) {
    struct Case {
        ConfigError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {ConfigError::io("Is a directory (os error 21)"), "failed to read config file: Is a directory (os error 21)",
         "Io { error: \"Is a directory (os error 21)\" }"},
        {ConfigError::yaml("bad"), "failed to parse config YAML: bad", "Yaml { error: \"bad\" }"},
        {ConfigError::invalid_mode("LOCAL"), "invalid VL_MODE value: 'LOCAL' (expected 'local' or 'remote')",
         "InvalidMode { raw: \"LOCAL\" }"},
        {ConfigError::invalid_port("80a"), "invalid VLMOR_GATEWAY_PORT value: '80a' (expected u16)",
         "InvalidPort { raw: \"80a\" }"},
        {ConfigError::invalid_storage_backend("x"),
         "invalid VLMOR_STORAGE_BACKEND value: 'x' (expected 'sqlite' or 'postgres')",
         "InvalidStorageBackend { raw: \"x\" }"},
        {ConfigError::invalid_cold_action("keep"),
         "invalid VLMOR_RETENTION_COLD_ACTION value: 'keep' (expected 'drop' or 'archive')",
         "InvalidColdAction { raw: \"keep\" }"},
        {ConfigError::invalid_unsigned_int("VLMOR_RETENTION_HOT_DAYS", "-3"),
         "invalid VLMOR_RETENTION_HOT_DAYS value: '-3' (expected non-negative integer)",
         "InvalidUnsignedInt { var: \"VLMOR_RETENTION_HOT_DAYS\", raw: \"-3\" }"},
        {ConfigError::not_utf8("VLMOR_DATABASE_URL"), "invalid VLMOR_DATABASE_URL value: not valid UTF-8",
         "NotUtf8 { var: \"VLMOR_DATABASE_URL\" }"},
        {ConfigError::archive_url_required(), "archive_url is required when cold_action is archive",
         "ArchiveUrlRequired"},
        {ConfigError::warm_days_not_greater_than_hot_days(30, 20), "warm_days (20) must be greater than hot_days (30)",
         "WarmDaysNotGreaterThanHotDays { hot: 30, warm: 20 }"},
        {ConfigError::invalid_mode("a\"b\n"), "invalid VL_MODE value: 'a\"b\n' (expected 'local' or 'remote')",
         "InvalidMode { raw: \"a\\\"b\\n\" }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
}

// ---------------------------------------------------------------------------
// Keys the reader does not take

// A key counts as given only where the reader takes it. Every other key is listed as unread, with the setting it
// most likely stands for and whether it was meant to choose where or how the HTTP modes serve.
TEST(ConfigUnreadKeys, Table) {
    using S = SecuritySetting;
    struct Case {
        const char* name;
        const char* yaml;
        std::vector<UnreadKey> unread;
        std::vector<std::string> given;
    };
    const Case cases[] = {
        {"flat listen address",
         "remote.listen_addr: 127.0.0.1:9\n",
         {{"remote.listen_addr", 1, "remote.listen_addr", S::Listen}},
         {}},
        {"flat storage setting",
         "mode: local\nstorage.sqlite.path: /srv/x.db\n",
         {{"storage.sqlite.path", 2, "storage.sqlite.path", S::None}},
         {"mode"}},
        {"dotted key inside its section",
         "storage:\n  postgres.database_url: postgresql://h/d\n",
         {{"storage.postgres.database_url", 2, "storage.postgres.database_url", S::None}},
         {}},
        {"misspelt section", "remot:\n  listen_addr: 127.0.0.1:9\n", {{"remot", 1, "", S::Listen}}, {}},
        {"section in capitals", "Remote:\n  listen_addr: 127.0.0.1:9\n", {{"Remote", 1, "", S::Listen}}, {}},
        {"unknown key of remote",
         "remote:\n  listen_address: 127.0.0.1:9\n",
         {{"remote.listen_address", 2, "", S::Listen}},
         {}},
        {"unknown key of tls",
         "remote:\n  tls:\n    cert_file: c.pem\n    key_file: k.pem\n    ca_file: a.pem\n",
         {{"remote.tls.ca_file", 5, "", S::Tls}},
         {"remote.tls.cert_file", "remote.tls.key_file"}},
        {"settings at the top",
         "listen_addr: 127.0.0.1:9\nport: 8000\n",
         {{"listen_addr", 1, "remote.listen_addr", S::Listen}, {"port", 2, "local.port", S::Listen}},
         {}},
        {"TLS files at the top",
         "cert_file: c.pem\nKey-File: k.pem\n",
         {{"cert_file", 1, "remote.tls.cert_file", S::Tls}, {"Key-File", 2, "", S::Tls}},
         {}},
        {"authentication section",
         "auth:\n  enabled: true\n  jwt_secret: abc\nremote:\n  listen_addr: 0.0.0.0:9\n",
         {{"auth", 1, "", S::Auth}},
         {"remote.listen_addr"}},
        {"authentication keys",
         "jwt_secret: abc\nremote:\n  Authentication: {enabled: true}\nlocal:\n  GATEWAY_AUTH: on\n",
         {{"jwt_secret", 1, "", S::Auth},
          {"remote.Authentication", 3, "", S::Auth},
          {"local.GATEWAY_AUTH", 5, "", S::Auth}},
         {}},
        {"authentication beneath a section", "server:\n  - api_keys_path: /k.json\n", {{"server", 1, "", S::Auth}}, {}},
        {"a port of another section",
         "storage:\n  postgres:\n    port: 5432\n",
         {{"storage.postgres.port", 3, "local.port", S::None}},
         {}},
        {"a name two settings share", "database_url: postgresql://h/d\n", {{"database_url", 1, "", S::None}}, {}},
        {"keys the gateway does not have",
         "storage:\n  cache_size: [1, {a: b}]\nextra: !weird 1\n",
         {{"storage.cache_size", 2, "", S::None}, {"extra", 3, "", S::None}},
         {}},
        {"a section holding an address",
         "defaults:\n  net: {listen_addr: 127.0.0.1:9}\n",
         {{"defaults", 1, "", S::Listen}},
         {}},
        {"anchors in a key of their own", "d: &d {port: 9}\nlocal: *d\n", {{"d", 1, "", S::None}}, {"local.port"}},
        // Names that speak of a protection by a part of them, in any case and with "_", "-" or camel case.
        {"the TLS variables written as keys",
         "VLMOR_TLS_CERT: /c.pem\nVLMOR_TLS_KEY: /k.pem\ntls_cert_file: /c.pem\ntlsKey: /k.pem\n",
         {{"VLMOR_TLS_CERT", 1, "", S::Tls},
          {"VLMOR_TLS_KEY", 2, "", S::Tls},
          {"tls_cert_file", 3, "", S::Tls},
          {"tlsKey", 4, "", S::Tls}},
         {}},
        {"ssl and https sections",
         "ssl:\n  enabled: true\nHTTPS: {port: 443}\nremote:\n  sslMode: require\n",
         {{"ssl", 1, "", S::Tls}, {"HTTPS", 3, "", S::Tls}, {"remote.sslMode", 5, "", S::Tls}},
         {}},
        {"certificate authorities",
         "ca: /ca.pem\nlocal:\n  client-ca-file: /ca.pem\n  CAfile: /ca.pem\n  sslrootcert: /r.pem\n  capath: /c\n",
         {{"ca", 1, "", S::Tls},
          {"local.client-ca-file", 3, "", S::Tls},
          {"local.CAfile", 4, "", S::Tls},
          {"local.sslrootcert", 5, "", S::Tls},
          {"local.capath", 6, "", S::Tls}},
         {}},
        {"the authentication variables written as keys",
         "VL_GATEWAY_AUTH: \"on\"\nVL_JWT_SECRET: x\nOAuth: {}\nbearer_token: t\n",
         {{"VL_GATEWAY_AUTH", 1, "", S::Auth},
          {"VL_JWT_SECRET", 2, "", S::Auth},
          {"OAuth", 3, "", S::Auth},
          {"bearer_token", 4, "", S::Auth}},
         {}},
        {"secrets",
         "storage:\n  postgres:\n    password: x\n    PassWord-File: /p\napi_key: k\napiToken: t\ncredentials: {}\n",
         {{"storage.postgres.password", 3, "", S::Secret},
          {"storage.postgres.PassWord-File", 4, "", S::Secret},
          {"api_key", 5, "zezuz.api_key", S::Secret},
          {"apiToken", 6, "", S::Secret},
          {"credentials", 7, "", S::Secret}},
         {}},
        {"a section holding a secret", "database:\n  user: vl\n  passwd: x\n", {{"database", 1, "", S::Secret}}, {}},
        // Words that hold a protection word without being one stay warnings.
        {"names that merely contain such words",
         "storage:\n  sqlite:\n    cache_size: 1\nlocalhost_only: true\ncast: 1\ncapacity: 2\nkeepalive: 1\n"
         "author: me\nbypass: 1\nmonkey: 1\ntokenizer: x\ncertain: 1\npassage: 1\n",
         {{"storage.sqlite.cache_size", 3, "", S::None},
          {"localhost_only", 4, "", S::None},
          {"cast", 5, "", S::None},
          {"capacity", 6, "", S::None},
          {"keepalive", 7, "", S::None},
          {"author", 8, "", S::None},
          {"bypass", 9, "", S::None},
          {"monkey", 10, "", S::None},
          {"tokenizer", 11, "", S::None},
          {"certain", 12, "", S::None},
          {"passage", 13, "", S::None}},
         {}},
        {"the nested spelling", "remote:\n  listen_addr: 127.0.0.1:9\n  database_url: ~\n", {}, {"remote.listen_addr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GatewayConfig config = ok(GatewayConfig::from_yaml_str(c.yaml));
        EXPECT_EQ(config.unread, c.unread);
        std::vector<std::string> given;
        for (const auto& [key, by] : config.given) given.push_back(key);
        EXPECT_EQ(given, c.given);
    }
    // What is not read sets nothing: the address stays the default.
    EXPECT_EQ(ok(GatewayConfig::from_yaml_str("remote.listen_addr: 127.0.0.1:9\n")).remote.listen_addr.to_string(),
              "0.0.0.0:7391");
}

// Both modes that serve HTTP refuse a key meant to choose where or how they serve, naming it, its line and where it
// belongs; the other keys are named in one warning.
TEST(ConfigUnreadKeys, HttpModesRefuseSecuritySettingsAndNameTheRestInOneWarning) {
    const auto refusal = [](const char* yaml, DeploymentMode mode = DeploymentMode::Remote) {
        return unread_security_refusal(ok(GatewayConfig::from_yaml_str(yaml)), mode);
    };
    const std::string head = " of ~/.vlmr/config.yaml is not read, so it sets nothing: ";
    const std::string auth =
        "HTTP authentication is set only by the environment (VL_JWT_SECRET of at least 32 bytes switches it on; "
        "VL_GATEWAY_AUTH, VL_AUTH and VL_API_KEYS_PATH), never by this file";
    EXPECT_EQ(refusal("mode: remote\nremote.listen_addr: 127.0.0.1:9\n"),
              "configuration key 'remote.listen_addr' at line 2" + head +
                  "write it nested, as 'remote:' with 'listen_addr:' indented under it");
    EXPECT_EQ(refusal("remote.tls.cert_file: c.pem\n"),
              "configuration key 'remote.tls.cert_file' at line 1" + head +
                  "write it nested, as 'remote:' with 'tls:' indented under it and 'cert_file:' under that");
    EXPECT_EQ(refusal("storage:\n  cache_size: 1\nremot:\n  listen_addr: 127.0.0.1:9\n"),
              "configuration key 'remot' at line 3" + head +
                  "remote mode takes its address only from 'remote:' with 'listen_addr:' indented under it, and its "
                  "TLS files from 'remote:' with 'tls:' indented under it");
    EXPECT_EQ(refusal("cert_file: /c.pem\nkey_file: /k.pem\n"),
              "configuration key 'cert_file' at line 1" + head +
                  "write it nested, as 'remote:' with 'tls:' indented under it and 'cert_file:' under that");
    EXPECT_EQ(refusal("remote:\n  listen_addr: 0.0.0.0:9\nauth:\n  enabled: true\n  secret: x\n"),
              "configuration key 'auth' at line 3" + head + auth);
    EXPECT_EQ(refusal("jwt_secret: 0123456789abcdef0123456789abcdef\n"),
              "configuration key 'jwt_secret' at line 1" + head + auth);
    EXPECT_EQ(refusal("port: 8443\n"),
              "configuration key 'port' at line 1" + head +
                  "write it nested, as 'local:' with 'port:' indented under it (local mode reads it; remote mode "
                  "takes its address only from 'remote:' with 'listen_addr:' indented under it)");
    // Local mode: the same keys, and where they belong for it.
    EXPECT_EQ(refusal("port: 8443\n", DeploymentMode::Local),
              "configuration key 'port' at line 1" + head + "write it nested, as 'local:' with 'port:' indented under it");
    EXPECT_EQ(refusal("cert_file: /c.pem\n", DeploymentMode::Local),
              "configuration key 'cert_file' at line 1" + head +
                  "write it nested, as 'remote:' with 'tls:' indented under it and 'cert_file:' under that (remote "
                  "mode reads it; local mode serves on 127.0.0.1, at the port of 'local:' with 'port:' indented under "
                  "it, without TLS)");
    EXPECT_EQ(refusal("local:\n  tls: {cert_file: c.pem}\n", DeploymentMode::Local),
              "configuration key 'local.tls' at line 2" + head +
                  "write it nested, as 'remote:' with 'tls:' indented under it (remote mode reads it; local mode "
                  "serves on 127.0.0.1, at the port of 'local:' with 'port:' indented under it, without TLS)");
    EXPECT_EQ(refusal("remot:\n  listen_addr: 127.0.0.1:9\n", DeploymentMode::Local),
              "configuration key 'remot' at line 1" + head +
                  "local mode takes its port only from 'local:' with 'port:' indented under it, and serves on "
                  "127.0.0.1 without TLS");
    EXPECT_EQ(refusal("auth: {enabled: true}\n", DeploymentMode::Local),
              "configuration key 'auth' at line 1" + head + auth);
    // Names that speak of a protection by a part of them.
    EXPECT_EQ(refusal("tls_cert: /c.pem\ntls_key: /k.pem\n"),
              "configuration key 'tls_cert' at line 1" + head +
                  "remote mode takes its address only from 'remote:' with 'listen_addr:' indented under it, and its "
                  "TLS files from 'remote:' with 'tls:' indented under it");
    EXPECT_EQ(refusal("VL_GATEWAY_AUTH: \"on\"\n", DeploymentMode::Local),
              "configuration key 'VL_GATEWAY_AUTH' at line 1" + head + auth);
    const std::string secret =
        "no key of this file holds a secret by that name: a database's password goes inside its URL ('remote:' with "
        "'database_url:' indented under it, 'storage:' with 'postgres:' indented under it and 'database_url:' under "
        "that, or VLMOR_DATABASE_URL), the agents' API key in 'zezuz:' with 'api_key:' indented under it, and HTTP "
        "authentication's secret only in the environment (VL_JWT_SECRET)";
    EXPECT_EQ(refusal("storage:\n  postgres:\n    password: hunter2\n"),
              "configuration key 'storage.postgres.password' at line 3" + head + secret);
    EXPECT_EQ(refusal("api_key: k\n", DeploymentMode::Local),
              "configuration key 'api_key' at line 1" + head + "write it nested, as 'zezuz:' with 'api_key:' indented under it");
    EXPECT_EQ(refusal("storage:\n  sqlite:\n    cache_size: 1\nlocalhost_only: true\n"), std::nullopt);
    EXPECT_EQ(refusal("storage.sqlite.path: /x.db\nextra: 1\nstorage:\n  postgres: {port: 5432}\n"), std::nullopt);
    EXPECT_EQ(refusal("storage.sqlite.path: /x.db\nextra: 1\n", DeploymentMode::Local), std::nullopt);
    EXPECT_EQ(refusal(""), std::nullopt);

    platform::log::CaptureForTest capture(platform::log::Level::warn);
    warn_unread_keys(ok(GatewayConfig::from_yaml_str("storage:\n  cache_size: 1\nstorage.sqlite.path: /x.db\n")));
    warn_unread_keys(ok(GatewayConfig::from_yaml_str("mode: local\n")));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("configuration keys not read — ignored keys=\"storage.cache_size (line 2), "
                            "storage.sqlite.path (line 3, meant as 'storage:' with 'sqlite:' indented under it and "
                            "'path:' under that)\""),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("/x.db"), std::string::npos) << "values are never logged";
}

// The gRPC server takes no address from the file, so a key meant for the HTTP modes' address does not stop it; a key
// meant for TLS, authentication or a secret does, saying where such a setting lives for it.
TEST(ConfigUnreadKeys, TheGrpcServerRefusesTlsAuthenticationAndSecrets) {
    const auto refusal = [](const char* yaml) {
        return unread_security_refusal(ok(GatewayConfig::from_yaml_str(yaml)), ServingMode::Grpc);
    };
    const std::string head = " of ~/.vlmr/config.yaml is not read, so it sets nothing: ";
    const std::string grpc_tls =
        "the gRPC server takes TLS only from VL_GATEWAY_GRPC_TLS_CERT, VL_GATEWAY_GRPC_TLS_KEY and "
        "VL_GATEWAY_GRPC_CLIENT_CA";
    EXPECT_EQ(refusal("grpc:\n  tls:\n    cert: /c.pem\n"),
              "configuration key 'grpc' at line 1" + head + grpc_tls +
                  ", never from this file, and remote mode its TLS files from 'remote:' with 'tls:' indented under it");
    EXPECT_EQ(refusal("cert_file: /c.pem\n"),
              "configuration key 'cert_file' at line 1" + head +
                  "write it nested, as 'remote:' with 'tls:' indented under it and 'cert_file:' under that (remote "
                  "mode reads it; " +
                  grpc_tls + ")");
    EXPECT_EQ(refusal("auth: {enabled: true}\n"),
              "configuration key 'auth' at line 1" + head +
                  "HTTP authentication is set only by the environment (VL_JWT_SECRET of at least 32 bytes switches it "
                  "on; VL_GATEWAY_AUTH, VL_AUTH and VL_API_KEYS_PATH), never by this file, and agents prove who they "
                  "are to the gRPC server by the credential token of their registration");
    EXPECT_NE(refusal("remote:\n  listen_addr: 127.0.0.1:1\ndb_password: x\n"), std::nullopt);
    // Keys meant for the HTTP modes' address set nothing the gRPC server uses: they stay warnings.
    EXPECT_EQ(refusal("remote.listen_addr: 127.0.0.1:9\nport: 8080\nremot: {listen_addr: 127.0.0.1:9}\n"),
              std::nullopt);
    EXPECT_EQ(refusal("storage:\n  cache_size: 1\n"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Helpers

TEST(SocketAddressParse, Table) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    const Case cases[] = {
        {"0.0.0.0:7391", "0.0.0.0:7391"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"[::1]:80", "[::1]:80"},
        {"[0:0::1]:80", "[::1]:80"},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
        {"localhost:80", nullptr},
        {"1.2.3.4", nullptr},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:+80", nullptr},
        {"::1:80", nullptr},
        {"[::1]80", nullptr},
        {"[::1]", nullptr},
        {"01.2.3.4:80", nullptr},
        {"1.2.3:80", nullptr},
        {"[fe80::1%eth0]:80", nullptr},
        {"[1.2.3.4]:80", nullptr},
        {" 1.2.3.4:80", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto a = SocketAddress::parse(c.in);
        if (c.out == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.in;
        } else {
            ASSERT_TRUE(a.has_value()) << c.in;
            EXPECT_EQ(a->to_string(), c.out);
        }
    }
}

TEST(RedactUrl, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"postgres://user:secret@db.example:5432/app?sslmode=require&password=x",
         "postgres://***@db.example:5432/app?***"},
        {"redis://:pw@cache:6379/0", "redis://***@cache:6379/0"},
        {"https://example.com/path", "https://example.com/path"},
        {"s3://bucket/prefix?X-Amz-Signature=abc#frag", "s3://bucket/prefix?***"},
        {"https://host/p#access_token=abc", "https://host/p"},
        {"postgres://u:pa/ss?w#rd@db/app", "postgres://***@db/app"},
        {"postgres://db", "postgres://db"},
        {"host=db password=secret", "[redacted]"},
        {"user:pw@host", "[redacted]"},
        {"://x", "[redacted]"},
        {"1http://host/", "[redacted]"},
        {"postgres://db name/app", "[redacted]"},
        {"", "[redacted]"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vl::core
