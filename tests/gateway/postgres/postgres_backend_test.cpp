// PostgreSQL-specific behaviour of the store, against a real server (the "postgres" fixture).

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "gateway/src/postgres/health.h"
#include "gateway/src/postgres/pg_exec.h"
#include "gateway/src/postgres/postgres_backend.h"
#include "gateway/src/postgres/timescale.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "sync_runner.h"
#include "test_database.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vl::testing {
namespace {

namespace st = gateway::storage;
namespace pg = gateway::postgres;
using namespace std::chrono_literals;

st::Timestamp at(std::int64_t secs) { return st::Timestamp{std::chrono::seconds{secs}}; }

class PostgresBackendTest : public ::testing::Test {
protected:
    void SetUp() override { backend_ = open(); }
    void TearDown() override { backend_.reset(); }

    std::shared_ptr<pg::PostgresBackend> open(pg::PostgresConfig config = {}) {
        config.database_url = db_.url();
        config.min_connections = 1;
        auto opened = runner_.run(pg::PostgresBackend::open(config, runner_.blocking()));
        if (!opened) throw std::runtime_error(opened.error().to_string());
        return *opened;
    }
    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        return runner_.run(std::move(aw));
    }
    void migrate() {
        auto done = run(backend_->migrate());
        ASSERT_TRUE(done) << done.error().to_string();
    }

    SyncRunner runner_;
    TestDatabase db_;
    std::shared_ptr<pg::PostgresBackend> backend_;
};

// ---- migrations ----

TEST(Migrations, TextsAreFrozen) {
    // A changed migration text is refused by every database it was applied to: add a new version instead.
    const char* expected[] = {
        "f1bf7c17caf0fd52330c413c5d089dd179a013d4c7a3da58c5cb938ad3685d0ddaca41d03d048b424cee8dbeaa313faa",
        "8491991c55712bfe3b65366bcd7248d5c407765b890bef52675258291b3649b7ed17aeab4cdbbe4bd75942ea7dfa273a",
        "fdac56fa41f00323972b718ce9082c42091baa5895b4a6d22ffa1bb7ec1e18c2b873756d0705778fe08b712c393b1580",
    };
    const auto migrations = pg::embedded_migrations();
    ASSERT_EQ(migrations.size(), 3u);
    for (std::size_t i = 0; i < migrations.size(); ++i) {
        EXPECT_EQ(migrations[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(platform::hex_encode(pg::migration_checksum(migrations[i].sql)), expected[i])
            << migrations[i].file_name;
    }
    EXPECT_EQ(migrations[0].description, "initial");
    EXPECT_EQ(migrations[1].description, "timescaledb hypertables");
    EXPECT_EQ(migrations[2].description, "timescaledb compression policies");
}

TEST_F(PostgresBackendTest, MigrationsRecordEachVersionAndRaiseNoticesWithoutTimescale) {
    auto first = run(backend_->run_migrations());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->applied, (std::vector<std::int64_t>{1, 2, 3}));
    const std::string continuation = " \\\n                      ";
    const std::vector<std::string> prefixes = {
        "TimescaleDB extension not available (",
        "TimescaleDB functions/parameters unavailable; hypertables not created (plain PostgreSQL fallback): ",
        "Skipping columnstore + compression policy setup: ",
    };
    ASSERT_EQ(first->notices.size(), 3u);
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        EXPECT_EQ(first->notices[i].rfind(prefixes[i], 0), 0u) << first->notices[i];
    }
    EXPECT_NE(first->notices[0].find("): skipping hypertable setup." + continuation +
                                     "Install the TimescaleDB extension for time-series query" + continuation +
                                     "acceleration and auto-compression."),
              std::string::npos)
        << first->notices[0];

    const auto rows = db_.query(
        "SELECT version, description, success, encode(checksum, 'hex'), execution_time >= 0 "
        "FROM _vl_schema_migrations ORDER BY version");
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& m = pg::embedded_migrations()[i];
        EXPECT_EQ(rows[i][0], std::to_string(m.version));
        EXPECT_EQ(rows[i][1], m.description);
        EXPECT_EQ(rows[i][2], "t");
        EXPECT_EQ(rows[i][3], platform::hex_encode(pg::migration_checksum(m.sql)));
        EXPECT_EQ(rows[i][4], "t");
    }
    // The tables stay ordinary tables.
    EXPECT_EQ(db_.query("SELECT count(*) FROM pg_tables WHERE tablename IN "
                        "('zezuz_registry', 'policy_versions', 'audit_events', 'metrics')")[0][0],
              "4");

    auto second = run(backend_->run_migrations());
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(second->applied.empty());
    EXPECT_TRUE(second->notices.empty());
}

TEST_F(PostgresBackendTest, MigrateLogsTheMissingExtension) {
    platform::log::CaptureForTest capture;
    migrate();
    EXPECT_TRUE(
        capture.contains("TimescaleDB extension not found \xE2\x80\x94 using standard PostgreSQL tables. Install "
                         "TimescaleDB for time-series query acceleration and auto-compression."));
    bool warned = false;
    for (const auto& e : capture.entries()) warned |= e.level == platform::log::Level::warn;
    EXPECT_TRUE(warned);
    auto health = run(backend_->healthcheck());
    ASSERT_TRUE(health) << health.error().to_string();
    EXPECT_EQ(health->backend, "postgres");
    EXPECT_FALSE(health->timescale.has_value());
}

TEST_F(PostgresBackendTest, DisabledTimescaleSkipsTheProbeButStillMigrates) {
    pg::PostgresConfig config;
    config.timescaledb.enabled = false;
    auto backend = open(config);
    platform::log::CaptureForTest capture;
    auto done = run(backend->migrate());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(capture.contains("storage.postgres.timescaledb.enabled = false; skipping hypertable setup"));
    EXPECT_FALSE(capture.contains("TimescaleDB extension"));
    EXPECT_EQ(db_.query("SELECT count(*) FROM _vl_schema_migrations WHERE success")[0][0], "3");
}

TEST_F(PostgresBackendTest, RefusesAChangedOrUnknownHistory) {
    struct Case {
        const char* name;
        const char* tamper;
        const char* message;
    };
    const Case cases[] = {
        {"changed text", "UPDATE _vl_schema_migrations SET checksum = '\\x00' WHERE version = 2",
         "migration 2 was applied but its text has changed since (checksum mismatch)"},
        {"unknown version",
         "INSERT INTO _vl_schema_migrations (version, description, success, checksum, execution_time) "
         "VALUES (9, 'later', TRUE, '\\x00', 0)",
         "migration 9 was applied but is not among the embedded migrations"},
        {"partially applied", "UPDATE _vl_schema_migrations SET success = FALSE WHERE version = 3",
         "migration 3 is partially applied; repair the database before migrating"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        pg::PostgresConfig config;
        config.database_url = db.url();
        config.min_connections = 1;
        auto backend = *runner_.run(pg::PostgresBackend::open(config, runner_.blocking()));
        ASSERT_TRUE(run(backend->migrate()));
        ASSERT_EQ(db.exec(c.tamper), "");
        auto refused = run(backend->migrate());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), st::StorageErrorKind::MigrationFailed);
        EXPECT_EQ(refused.error().message(), c.message);
    }
}

TEST_F(PostgresBackendTest, ConcurrentMigratorsTakeTurns) {
    std::vector<std::shared_ptr<pg::PostgresBackend>> gateways;
    for (int i = 0; i < 4; ++i) gateways.push_back(open());
    std::vector<std::optional<st::StorageResult<void>>> results(gateways.size());
    std::vector<std::function<boost::asio::awaitable<void>()>> tasks;
    for (std::size_t i = 0; i < gateways.size(); ++i) {
        tasks.push_back(
            [&, i]() -> boost::asio::awaitable<void> { results[i].emplace(co_await gateways[i]->migrate()); });
    }
    runner_.run_all(std::move(tasks));
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(*r) << r->error().to_string();
    }
    EXPECT_EQ(db_.query("SELECT count(*) FROM _vl_schema_migrations")[0][0], "3");
}

// ---- operations ----

TEST_F(PostgresBackendTest, MetricBucketsAreWhitelisted) {
    migrate();
    struct Case {
        std::string bucket;
        std::string error;  // empty: accepted
    };
    const std::string supported = " (supported: \"1 second\", \"1 minute\", \"1 hour\", \"1 day\")";
    const Case cases[] = {
        {" 1 hour\t", ""},
        {"1 second", ""},
        {"1 day", ""},
        {"1 hours", "unsupported metric bucket interval: \"1 hours\"" + supported},
        {"  1 week ", "unsupported metric bucket interval: \"1 week\"" + supported},
        {"", "unsupported metric bucket interval: \"\"" + supported},
        {"hour'); DROP TABLE metrics; --",
         "unsupported metric bucket interval: \"hour'); DROP TABLE metrics; --\"" + supported},
        {"1 \"h\"\\\x01", "unsupported metric bucket interval: \"1 \\\"h\\\"\\\\\\u{1}\"" + supported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        auto got = run(backend_->query_metrics({.bucket = c.bucket}));
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error().to_string();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), st::StorageErrorKind::QueryFailed);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
    EXPECT_EQ(db_.query("SELECT count(*) FROM pg_tables WHERE tablename = 'metrics'")[0][0], "1");
}

TEST_F(PostgresBackendTest, MetricBucketsAverageInUtc) {
    migrate();
    const std::int64_t midnight = 1735689600;  // 2025-01-01T00:00:00Z
    core::ZezuzId who;
    const std::pair<std::int64_t, double> samples[] = {{0, 1.0}, {59, 3.0}, {61, 10.0}, {86400 + 5, 7.0}};
    for (const auto& [offset, value] : samples) {
        ASSERT_TRUE(run(backend_->record_metric({at(midnight + offset), who, "m", value, st::Json::object()})));
    }
    struct Case {
        const char* bucket;
        std::vector<st::MetricPoint> points;
    };
    const Case cases[] = {
        {"1 minute", {{at(midnight), 2.0}, {at(midnight + 60), 10.0}, {at(midnight + 86400), 7.0}}},
        {"1 day", {{at(midnight), 14.0 / 3}, {at(midnight + 86400), 7.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        auto got = run(backend_->query_metrics({.metric = "m", .bucket = c.bucket}));
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, c.points);
    }
    auto limited = run(backend_->query_metrics({.metric = "m", .bucket = "1 minute", .limit = 1}));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->size(), 1u);
}

TEST_F(PostgresBackendTest, StoredJsonDocumentsComeBackCompactOrAsRawYaml) {
    migrate();
    struct Case {
        const char* name;
        std::string saved;
        std::string returned;
    };
    const Case cases[] = {
        {"raw_yaml member saved as json", R"({"raw_yaml": "a: 1\n", "x": 2})", "a: 1\n"},
        {"raw_yaml that is no string", R"({"raw_yaml": 5})", R"({"raw_yaml":5})"},
        {"array", "[1, 2,\n 3]", "[1,2,3]"},
        {"number", " 42 ", "42"},
        {"yaml looking like a string", "\"quoted\"", "\"quoted\""},
        {"plain yaml", "rules: []\n", "rules: []\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run(backend_->save_policy({c.name, c.saved})));
        ASSERT_TRUE(run(backend_->rollback_policy(c.name, 1)));
        auto got = run(backend_->get_active_policy(c.name));
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ((*got)->document, c.returned);
    }
}

TEST_F(PostgresBackendTest, RollbackBeyondSignedRangeTouchesNothing) {
    migrate();
    ASSERT_TRUE(run(backend_->save_policy({"p", "a: 1"})));
    ASSERT_TRUE(run(backend_->rollback_policy("p", 1)));
    auto refused = run(backend_->rollback_policy("p", 2147483648u));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "query failed: version overflow: out of range integral type conversion attempted");
    auto versions = run(backend_->list_policy_versions("p"));
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_TRUE(versions->front().is_active);
}

TEST_F(PostgresBackendTest, ArchiveIsRefusedWithTheUrlRedacted) {
    migrate();
    ASSERT_TRUE(run(backend_->append_audit_event({.ts = at(1), .action = "a", .decision = "d"})));
    const std::string prefix =
        "retention error: archive cold_action not supported by PostgresBackend yet "
        "(S-D will add drop_chunks); archive_url = ";
    struct Case {
        std::optional<std::string> url;
        std::string shown;
    };
    const Case cases[] = {
        {std::nullopt, "None"},
        {"s3://bucket/audit", "Some(\"s3://bucket/audit\")"},
        {"s3://AKIA:top-secret@bucket/audit?X-Amz-Signature=abc", "Some(\"s3://***@bucket/audit?***\")"},
        {"user=a password=top-secret", "Some(\"[redacted]\")"},
    };
    for (const bool dry_run : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.shown);
            auto got = run(backend_->apply_retention({.archive_url = c.url,
                                                      .hot_days = 0,
                                                      .warm_days = 0,
                                                      .cold_action = st::ColdAction::Archive,
                                                      .dry_run = dry_run}));
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), prefix + c.shown);
        }
    }
    EXPECT_EQ(*run(backend_->count_audit_events({})), 1u);
}

TEST_F(PostgresBackendTest, UndecodableRowsNameTheColumn) {
    migrate();
    struct Case {
        const char* name;
        const char* insert;
        const char* error_prefix;
    };
    const Case cases[] = {
        {"agent id", "INSERT INTO zezuz_registry (zezuz_id) VALUES ('not-a-uuid')", "invalid zezuz_id not-a-uuid: "},
        {"metadata array",
         "INSERT INTO zezuz_registry (zezuz_id, metadata) VALUES ('10000000-0000-0000-0000-000000000001', '[1]')",
         "metadata parse: "},
        {"audit agent id",
         "INSERT INTO audit_events (ts, event_id, zezuz_id, action, decision) VALUES (now(), gen_random_uuid(), 'x', "
         "'a', 'd')",
         "invalid zezuz_id x: "},
        {"infinite ts",
         "INSERT INTO audit_events (ts, event_id, zezuz_id, action, decision) VALUES ('infinity', gen_random_uuid(), "
         "'10000000-0000-0000-0000-000000000001', 'a', 'd')",
         "ts column: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(db_.exec("TRUNCATE zezuz_registry, audit_events"), "");
        ASSERT_EQ(db_.exec(c.insert), "");
        auto agents = run(backend_->list_agents({}));
        auto events = run(backend_->query_audit_events({}));
        const auto& failed = !agents ? agents.error() : events.error();
        ASSERT_FALSE(agents && events);
        EXPECT_EQ(failed.kind(), st::StorageErrorKind::QueryFailed);
        EXPECT_EQ(failed.message().rfind(c.error_prefix, 0), 0u) << failed.message();
    }
}

TEST_F(PostgresBackendTest, AgentIdsAreReadInEveryUuidForm) {
    migrate();
    const char* forms[] = {"10000000000000000000000000000007", "{10000000-0000-0000-0000-000000000007}",
                           "urn:uuid:10000000-0000-0000-0000-000000000007", "10000000-0000-0000-0000-00000000000A"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        ASSERT_EQ(db_.exec("TRUNCATE zezuz_registry"), "");
        ASSERT_EQ(db_.exec(std::string("INSERT INTO zezuz_registry (zezuz_id) VALUES ('") + form + "')"), "");
        auto agents = run(backend_->list_agents({}));
        ASSERT_TRUE(agents) << agents.error().to_string();
        ASSERT_EQ(agents->size(), 1u);
        EXPECT_EQ(agents->front().zezuz_id.bytes[0], 0x10);
        EXPECT_EQ(agents->front().enforcement_mode, "enforce");
    }
}

TEST_F(PostgresBackendTest, LargeBatchesAreStoredWhole) {
    migrate();
    std::vector<st::StorageAuditEvent> events;
    for (int i = 0; i < 1234; ++i) {
        st::StorageAuditEvent e{.ts = at(1735732800 + i), .action = "a", .decision = "d"};
        e.event_id = platform::Uuid::v4();
        e.payload = st::Json{{"i", i}};
        events.push_back(std::move(e));
    }
    auto results = run(backend_->append_audit_events(events));
    ASSERT_EQ(results.size(), events.size());
    for (const auto& r : results) EXPECT_TRUE(r);
    EXPECT_EQ(*run(backend_->count_audit_events({})), 1234u);
    auto one = run(backend_->query_audit_events({.limit = 1}));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->front(), events.back());
}

TEST_F(PostgresBackendTest, FailedBatchAnswersEachRowOnItsOwnConnection) {
    migrate();
    // With a pool of one, the per-row answers of a failed batch must not wait for a second connection.
    pg::PostgresConfig config;
    config.max_connections = 1;
    config.connect_timeout_secs = 2;
    backend_ = open(config);
    std::vector<st::StorageAuditEvent> events;
    for (int i = 0; i < 3; ++i) {
        st::StorageAuditEvent e{.ts = at(1735732800 + i), .action = "a", .decision = "d"};
        e.event_id = platform::Uuid::v4();
        events.push_back(std::move(e));
    }
    events.push_back(events[1]);  // same (ts, event_id): the batch fails as a whole
    auto results = run(backend_->append_audit_events(events));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0] && results[1] && results[2]);
    ASSERT_FALSE(results[3]);
    EXPECT_EQ(results[3].error().message().find("timed out"), std::string::npos) << results[3].error().message();
    EXPECT_EQ(*run(backend_->count_audit_events({})), 3u);
}

// ---- health and TimescaleDB statistics ----

TEST(HealthStatus, DegradedAbove199Milliseconds) {
    const std::pair<std::uint32_t, st::StorageHealthStatus> cases[] = {
        {0, st::StorageHealthStatus::Ok},
        {199, st::StorageHealthStatus::Ok},
        {200, st::StorageHealthStatus::Degraded},
        {4294967295u, st::StorageHealthStatus::Degraded}};
    for (const auto& [ms, status] : cases) EXPECT_EQ(pg::status_for_latency(ms), status) << ms;
    EXPECT_EQ(pg::saturating_millis(1999999ns), 1u);
    EXPECT_EQ(pg::saturating_millis(3s + 250ms), 3250u);
    EXPECT_EQ(pg::saturating_millis(std::chrono::hours{24 * 365 * 200}), 4294967295u);
    EXPECT_EQ(pg::saturating_millis(-5ms), 0u);
}

TEST(ChunkStats, CountsSaturateAndAgeIsNeverNegative) {
    struct Case {
        std::int64_t total, compressed, age;
        st::TimescaleChunkStats expected;
    };
    const Case cases[] = {
        {0, 0, 0, {0, 0, 0, 0}},
        {12, 5, 40, {12, 5, 0, 40}},
        {4294967295LL, 4294967296LL, -3, {4294967295u, 4294967295u, 0, 0}},
        {-1, 7, 4294967296LL, {4294967295u, 7, 0, 4294967295u}},
    };
    for (const auto& c : cases) {
        const auto got = pg::chunk_stats_from_row(c.total, c.compressed, c.age);
        EXPECT_EQ(got.total_chunks, c.expected.total_chunks);
        EXPECT_EQ(got.compressed_chunks, c.expected.compressed_chunks);
        EXPECT_EQ(got.compression_ratio_tenths, 0u);
        EXPECT_EQ(got.oldest_chunk_age_days, c.expected.oldest_chunk_age_days);
    }
}

// No TimescaleDB package exists here. The catalogue row below makes the extension probe answer
// "present", and a table in the test database stands in for the chunks view; together they drive
// the probe, the statistics query and its conversion for real, but not hypertables or compression.
constexpr const char* kFakeExtension =
    "INSERT INTO pg_extension (oid, extname, extowner, extnamespace, extrelocatable, extversion) "
    "VALUES (987654, 'timescaledb', 10, 2200, false, '0.0-test')";
constexpr const char* kFakeChunksView =
    "CREATE SCHEMA timescaledb_information; "
    "CREATE TABLE timescaledb_information.chunks (hypertable_name name, is_compressed boolean, range_start "
    "timestamptz)";

TEST_F(PostgresBackendTest, ChunkStatisticsFromTheChunksView) {
    migrate();
    ASSERT_EQ(db_.exec(kFakeExtension), "");
    platform::log::CaptureForTest capture;
    migrate();
    EXPECT_TRUE(
        capture.contains("TimescaleDB extension active; hypertables governed by 0002_timescaledb_hypertables.sql"));

    // The extension without a readable view: the statistics are simply absent.
    auto without_view = run(backend_->healthcheck());
    ASSERT_TRUE(without_view) << without_view.error().to_string();
    EXPECT_FALSE(without_view->timescale.has_value());

    ASSERT_EQ(db_.exec(kFakeChunksView), "");
    auto empty = run(backend_->healthcheck());
    ASSERT_TRUE(empty && empty->timescale);
    EXPECT_EQ(empty->timescale->total_chunks, 0u);
    EXPECT_EQ(empty->timescale->oldest_chunk_age_days, 0u);

    ASSERT_EQ(db_.exec("INSERT INTO timescaledb_information.chunks VALUES "
                       "('audit_events', true, now() - interval '10 days 3 hours'), "
                       "('audit_events', false, now() - interval '3 days'), "
                       "('metrics', true, now() - interval '1 day'), "
                       "('metrics', false, now()), "
                       "('other', true, now() - interval '900 days')"),
              "");
    auto full = run(backend_->healthcheck());
    ASSERT_TRUE(full && full->timescale);
    EXPECT_EQ(full->timescale->total_chunks, 4u);
    EXPECT_EQ(full->timescale->compressed_chunks, 2u);
    EXPECT_EQ(full->timescale->compression_ratio_tenths, 0u);
    EXPECT_EQ(full->timescale->oldest_chunk_age_days, 10u);
}

// ---- pool ----

// No part of a password reaches an opening error. What libpq cannot parse, and a URL whose user-info libpq splits
// otherwise than written (an unencoded "@" or "/" in the password), is shown hidden whole, and so is every fragment
// libpq's words quote from it but a connection keyword's name; the error still says what failed.
TEST(PostgresPool, OpeningFailuresNeverShowTheCredentials) {
    struct Case {
        const char* name;
        std::optional<std::string> url;
        std::string message_prefix;
    };
    const std::string port = pg_server().port;
    const Case cases[] = {
        {"no url", std::nullopt, "database_url is not set"},
        {"bad query parameter", "postgresql://app:hunter2secret@127.0.0.1:" + port + "/x?hunter2secret=1",
         "invalid database URL postgresql://***: invalid URI query parameter: \"***\""},
        {"bad key=value text", "host=127.0.0.1 password=hunter2 secret",
         "invalid database URL ***: missing \"=\" after \"***\" in connection info string"},
        {"password without its =", "host=127.0.0.1 password hunter2secret",
         "invalid database URL ***: missing \"=\" after \"password\" in connection info string"},
        {"neither a URL nor key=value text", "app:hunter2secret@localhost:5432/velmora",
         "invalid database URL ***: missing \"=\" after \"***\" in connection info string"},
        {"a URL after a blank", " postgresql://app:hunter2secret@127.0.0.1/x",
         "invalid database URL ***: missing \"=\" after \"***\" in connection info string"},
        {"unterminated quote", "host=127.0.0.1 password='hunter2secret",
         "invalid database URL ***: unterminated quoted string in connection info string"},
        {"bad escape in the password", "postgresql://app:hunter2secret%zz@127.0.0.1/x",
         "invalid database URL postgresql://***: invalid percent-encoded token: \"***\""},
        {"unclosed IPv6 host", "postgresql://app:hunter2secret@[::1/x",
         "invalid database URL postgresql://***: end of string reached when looking for matching \"]\" in IPv6 host "
         "address in URI: \"***\""},
        {"unencoded @ in the password", "postgresql://app:hunter2@secret@127.0.0.1:" + port + "/x",
         "could not translate host name \"***\" to address"},
        {"unencoded / in the password", "postgresql://app:hunter2/secret@127.0.0.1:" + port + "/x",
         "invalid integer value \"***\" for connection option \"port\""},
        {"unknown database", "postgresql://postgres:hunter2secret@127.0.0.1:" + port + "/no_such_database_here",
         "connection to server at \"127.0.0.1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pg::PostgresConfig config;
        config.database_url = c.url;
        config.connect_timeout_secs = 5;
        auto opened = pg::PgPool::open(config);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), st::StorageErrorKind::ConnectionFailed);
        const std::string& message = opened.error().message();
        EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
}

TEST(PostgresPool, LimitsAndBrokenConnections) {
    TestDatabase db;
    pg::PostgresConfig config;
    config.database_url = db.url();
    config.min_connections = 2;
    config.max_connections = 2;
    config.connect_timeout_secs = 1;
    auto opened = pg::PgPool::open(config);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto pool = *opened;
    EXPECT_EQ(pool->size(), 2u);
    EXPECT_EQ(pool->idle(), 2u);

    std::string error;
    auto a = pool->acquire(error);
    auto b = pool->acquire(error);
    ASSERT_TRUE(a && b);
    auto c = pool->acquire(error);  // waits out the acquire time-out
    EXPECT_FALSE(c);
    EXPECT_EQ(error, "pool timed out while waiting for an open connection");

    // A connection that the server ended is not handed out again.
    const int pid = PQbackendPID(a.get());
    ASSERT_EQ(db.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"), "");
    auto dead = pg::exec(a.get(), "SELECT 1");
    EXPECT_FALSE(dead.ok());
    a = pg::PgLease{};
    EXPECT_EQ(pool->size(), 1u);
    auto fresh = pool->acquire(error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_TRUE(pg::exec(fresh.get(), "SELECT 1").ok());
    EXPECT_NE(PQbackendPID(fresh.get()), pid);
}

}  // namespace
}  // namespace vl::testing
