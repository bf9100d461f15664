// SQLite-only behaviour: files and modes, text encodings, row decoding errors, logging.

// Records are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "gateway/src/storage/sqlite_backend.h"
#include "gateway/src/storage/timestamp_text.h"
#include "platform/log.h"
#include "sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace st = gateway::storage;
using namespace std::chrono_literals;

// Keeps only the permission bits of `p`, so the tests can compare against 0700 or 0600 whatever
// the file type is. If stat fails, the failure is recorded and the bits of the zeroed struct, 0,
// are returned.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat s {};
    EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
    return s.st_mode & 0777;
}

// Sets an environment variable for the lifetime of the object. On destruction it puts back the
// earlier state: the old value if there was one, otherwise it removes the variable.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string before setenv runs, because the string getenv
        // points to may be overwritten once the environment changes.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Stores the caller's pointer, so the name must outlive this object; the string literal used
    // here does.
    const char* name_;
    // Empty when the variable was unset before construction, which tells the destructor to unset
    // it rather than restore it.
    std::optional<std::string> old_;
};

class SqliteBackendTest : public ::testing::Test {
protected:
    // Opens the store with the fixture's blocking pool, then migrates it. If open fails, the
    // failure is recorded and nullptr is returned, so callers assert on the result. If migrate
    // fails, the failure is recorded but the handle is still returned.
    std::shared_ptr<st::SqliteBackend> open(const std::string& path) {
        auto opened = runner_.run(st::SqliteBackend::open(path, runner_.blocking()));
        EXPECT_TRUE(opened) << opened.error().to_string();
        if (!opened) return nullptr;
        EXPECT_TRUE(runner_.run((*opened)->migrate()));
        return *opened;
    }

    // Runs raw SQL on the store's own file, bypassing the encoders.
    void raw(st::SqliteBackend& db, const std::string& sql) {
        // The connection is leased from the backend's own pool, so the SQL acts on exactly the
        // file the backend reads.
        auto lease = db.pool()->acquire();
        ASSERT_TRUE(lease);
        auto r = lease->execute(sql);
        ASSERT_TRUE(r) << r.error().to_string();
    }

    // Members are destroyed in reverse order, so the runner stops before the directory is removed.
    TempDir dir_;
    SyncRunner runner_;
};

TEST_F(SqliteBackendTest, TildePathCreatesPrivateDirectoriesAndFile) {
    // HOME points at the temp dir, so "~" expands inside it; the guard restores HOME when the test
    // ends.
    EnvVar home("HOME", dir_.path().string());
    auto db = open("~/x/y/store.db");
    ASSERT_TRUE(db);
    EXPECT_EQ(mode_of(dir_.path() / "x"), 0700u);
    EXPECT_EQ(mode_of(dir_.path() / "x" / "y"), 0700u);
    EXPECT_EQ(mode_of(dir_.path() / "x" / "y" / "store.db"), 0600u);
    // The WAL side file only appears once something has been written. This write creates it so its
    // mode can be checked as 0600 too.
    ASSERT_TRUE(runner_.run(db->append_audit_event({.ts = st::Timestamp{}, .action = "a", .decision = "d"})));
    EXPECT_EQ(mode_of(dir_.path() / "x" / "y" / "store.db-wal"), 0600u);
}

TEST_F(SqliteBackendTest, BareFileNameCreatesNoDirectory) {
    const auto cwd = std::filesystem::current_path();
    // The working directory is shared by the whole process, so it is saved and restored. The inner
    // scope closes the store before the directory is changed back.
    std::filesystem::current_path(dir_.path());
    {
        auto db = open("plain.db");
        EXPECT_TRUE(db);
    }
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "plain.db"));
    std::size_t dirs = 0;
    // Zero subdirectories shows that a bare name created only files next to it.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) dirs += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(dirs, 0u);
}

TEST_F(SqliteBackendTest, PathIsNeverReadAsAUri) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // Each name uses URI syntax or a special SQLite name. Each must still become a regular file
    // with exactly that name: not a read-only URI, not an in-memory database, not a shared cache.
    const std::string names[] = {"file:odd.db?mode=ro#frag", ":memory:", "q?mode=memory&cache=shared"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto db = open(name);
        ASSERT_TRUE(db);
        // A write makes sure the file exists on disk before the check.
        ASSERT_TRUE(runner_.run(db->upsert_zezuz({})));
        EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / name));
    }
    std::filesystem::current_path(cwd);
}

TEST_F(SqliteBackendTest, OpenFailuresAreConnectionFailed) {
    // A regular file sits where a directory is expected, so creating the parent directory must
    // fail.
    std::ofstream(dir_.path() / "blocker") << "x";
    auto under_file =
        runner_.run(st::SqliteBackend::open((dir_.path() / "blocker" / "db.sqlite").string(), runner_.blocking()));
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind(), st::StorageErrorKind::ConnectionFailed);
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix. The system's reason
    // after ": " is left unpinned.
    EXPECT_EQ(under_file.error().message().rfind(
                  "failed to create parent directory " + (dir_.path() / "blocker").string() + ": ", 0),
              0u)
        << under_file.error().message();

    // The file exists but is not a SQLite database. Open itself must fail, with the same
    // ConnectionFailed kind.
    std::ofstream(dir_.path() / "not-a-db") << "this is not a database file at all, just text that is long enough";
    auto garbage = runner_.run(st::SqliteBackend::open((dir_.path() / "not-a-db").string(), runner_.blocking()));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind(), st::StorageErrorKind::ConnectionFailed);
}

TEST_F(SqliteBackendTest, ReopenKeepsRowsAndUsesWal) {
    const auto path = (dir_.path() / "s.db").string();
    {
        auto db = open(path);
        ASSERT_TRUE(runner_.run(db->save_policy({"p", "a: 1\n"})));
    }
    auto db = open(path);
    EXPECT_EQ(runner_.run(db->list_policy_versions("p"))->size(), 1u);
    auto lease = db->pool()->acquire();
    ASSERT_TRUE(lease);
    // Asked on a connection from the reopened store's pool, journal_mode must report wal.
    auto stmt = lease->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), "wal");
}

TEST_F(SqliteBackendTest, StoredTextEncodings) {
    auto db = open((dir_.path() / "s.db").string());
    // team_id is left at its default, which the query below must find stored as NULL.
    st::StorageAuditEvent e{.ts = st::Timestamp{std::chrono::seconds{1740830400}} + 250ms,
                            .zezuz_id = core::ZezuzId{{0xAB, 0xCD}},
                            .action = "a",
                            .decision = "d",
                            .dry_run = true,
                            .payload = st::Json::parse(R"({"b": [1, 2], "a": "x y"})")};
    // Only the first byte is set, so the text pins lowercase hex in 8-4-4-4-12 groups. The same
    // holds for zezuz_id, {0xAB, 0xCD} giving abcd0000-….
    e.event_id.bytes[0] = 0xFF;
    ASSERT_TRUE(runner_.run(db->append_audit_event(e)));
    auto lease = db->pool()->acquire();
    auto stmt = lease->prepare("SELECT ts, event_id, zezuz_id, dry_run, payload, team_id IS NULL FROM audit_events");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    // The fraction is trimmed to three digits for 250ms, and the offset is written as +00:00
    // rather than Z.
    EXPECT_EQ(stmt->column_text(0), "2025-03-01T12:00:00.250+00:00");
    EXPECT_EQ(stmt->column_text(1), "ff000000-0000-0000-0000-000000000000");
    EXPECT_EQ(stmt->column_text(2), "abcd0000-0000-0000-0000-000000000000");
    EXPECT_EQ(stmt->column_int64(3), 1);
    // The payload is stored compact, with keys in sorted order: "b" comes before "a" in the input
    // but after it here.
    EXPECT_EQ(stmt->column_text(4), R"({"a":"x y","b":[1,2]})");
    EXPECT_EQ(stmt->column_int64(5), 1);
}

TEST(TimestampText, FormatsWithFewestFractionDigits) {
    const st::Timestamp base{std::chrono::seconds{1740830400}};
    // Each case formats, then parses back to the same value, so no precision down to 1ns is lost.
    // The fraction uses 0, 3, 6 or 9 digits, the fewest that hold the value exactly. For example,
    // 123456780ns keeps nine digits with its trailing zero, because six are too few. One
    // nanosecond before the epoch rounds down to the previous second with .999999999.
    const struct {
        st::Timestamp ts;
        const char* text;
    } cases[] = {
        {base, "2025-03-01T12:00:00+00:00"},
        {base + 250ms, "2025-03-01T12:00:00.250+00:00"},
        {base + 1us, "2025-03-01T12:00:00.000001+00:00"},
        {base + 1ns, "2025-03-01T12:00:00.000000001+00:00"},
        {base + 123456780ns, "2025-03-01T12:00:00.123456780+00:00"},
        {st::Timestamp{}, "1970-01-01T00:00:00+00:00"},
        {st::Timestamp{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(st::format_timestamp_text(c.ts), c.text);
        auto back = st::parse_timestamp_text(c.text);
        ASSERT_TRUE(std::holds_alternative<st::Timestamp>(back)) << c.text;
        EXPECT_EQ(std::get<st::Timestamp>(back), c.ts) << c.text;
    }
}

TEST(TimestampText, ParsesAnyOffsetAndRefusesJunk) {
    const st::Timestamp noon{std::chrono::seconds{1740830400}};
    // Accepted: T or a space, either case of T and Z, and any ±HH:MM offset converted to UTC, so
    // 14:30 at +02:30 is noon. Extra fraction digits are dropped: .1234567899 reads as
    // 123456789ns. Refused: a day the month lacks, hour 24, a missing offset, an offset without a
    // colon, trailing space, empty text and a far-future year.
    const struct {
        const char* text;
        std::optional<st::Timestamp> want;
    } cases[] = {
        {"2025-03-01T12:00:00Z", noon},
        {"2025-03-01t12:00:00z", noon},
        {"2025-03-01 14:30:00+02:30", noon},
        {"2025-03-01T07:00:00-05:00", noon},
        {"2025-03-01T12:00:00.5Z", noon + 500ms},
        {"2025-03-01T12:00:00.1234567899Z", noon + 123456789ns},
        {"2025-02-29T12:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T12:00:00", std::nullopt},
        {"2025-03-01T12:00:00+0100", std::nullopt},
        {"2025-03-01T12:00:00Z ", std::nullopt},
        {"not-a-time", std::nullopt},
        {"", std::nullopt},
        {"2500-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        // Returns a variant: the Timestamp on success, otherwise an error string, which the assert
        // prints.
        auto got = st::parse_timestamp_text(c.text);
        if (c.want) {
            ASSERT_TRUE(std::holds_alternative<st::Timestamp>(got)) << c.text << ": " << std::get<std::string>(got);
            EXPECT_EQ(std::get<st::Timestamp>(got), *c.want) << c.text;
        } else {
            EXPECT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
        }
    }
}

TEST_F(SqliteBackendTest, UndecodableRowsNameColumnAndStep) {
    const std::string good_ts = "'2025-03-01T12:00:00+00:00'";
    const std::string good_id = "'10000000-0000-0000-0000-000000000001'";
    struct Case {
        const char* name;
        std::string insert;
        bool audit;  // else zezuz
        std::string message_prefix;
    };
    // Each row is inserted raw, bypassing the encoders. Some values are valid SQL yet undecodable:
    // '[1]' is JSON but not an object, and x'01' is a blob even though it holds 1. The braced UUID
    // in the last case must decode.
    const Case cases[] = {
        {"bad ts",
         "INSERT INTO audit_events VALUES ('not-a-time', " + good_id + ", " + good_id +
             ", NULL, 'a', 'd', 0, NULL, NULL, NULL)",
         true, "ts parse: "},
        {"bad event id",
         "INSERT INTO audit_events VALUES (" + good_ts + ", 'zz', " + good_id +
             ", NULL, 'a', 'd', 0, NULL, NULL, NULL)",
         true, "event_id parse: "},
        {"bad agent id",
         "INSERT INTO audit_events VALUES (" + good_ts + ", " + good_id +
             ", 'agent-7', NULL, 'a', 'd', 0, NULL, NULL, NULL)",
         true, "invalid zezuz_id agent-7: "},
        {"bad payload",
         "INSERT INTO audit_events VALUES (" + good_ts + ", " + good_id + ", " + good_id +
             ", NULL, 'a', 'd', 0, NULL, NULL, '{oops')",
         true, "payload parse: "},
        {"blob dry run",
         "INSERT INTO audit_events VALUES (" + good_ts + ", " + good_id + ", " + good_id +
             ", NULL, 'a', 'd', x'01', NULL, NULL, NULL)",
         true, "dry_run column: "},
        {"metadata not an object",
         "INSERT INTO zezuz_registry VALUES (" + good_id + ", NULL, NULL, '[1]', " + good_ts + ", " + good_ts +
             ", 'enforce')",
         false, "metadata parse: "},
        {"bad last seen",
         "INSERT INTO zezuz_registry VALUES (" + good_id + ", NULL, NULL, '{}', " + good_ts +
             ", 'yesterday', 'enforce')",
         false, "last_seen_at parse: "},
        {"braced agent id reads",
         "INSERT INTO zezuz_registry VALUES ('{10000000-0000-0000-0000-000000000001}', NULL, NULL, '{}', " + good_ts +
             ", " + good_ts + ", 'enforce')",
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh store, so one bad row never meets another.
        TempDir dir;
        auto db = open((dir.path() / "s.db").string());
        raw(*db, c.insert);
        std::optional<st::StorageError> error;
        if (c.audit) {
            auto rows = runner_.run(db->query_audit_events({}));
            if (!rows) error = rows.error();
        } else {
            auto rows = runner_.run(db->list_agents({}));
            if (!rows) error = rows.error();
        }
        // An empty prefix means the row must decode, so the error checks are skipped.
        if (c.message_prefix.empty()) {
            EXPECT_FALSE(error) << error->to_string();
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), st::StorageErrorKind::QueryFailed);
        // The message must start with the column's step name, such as "ts parse: ".
        EXPECT_EQ(error->message().rfind(c.message_prefix, 0), 0u) << error->message();
    }
}

TEST_F(SqliteBackendTest, IgnoredOptionsAreLoggedOncePerCall) {
    auto db = open((dir_.path() / "s.db").string());
    // Capture starts after open, so only lines from the query are counted.
    platform::log::CaptureForTest capture;
    // The bucket option is not applied here; the call still succeeds and must log its warning
    // exactly once.
    ASSERT_TRUE(runner_.run(db->query_metrics({.bucket = "1 hour"})));
    std::size_t bucket = 0;
    for (const auto& line : capture.lines()) {
        bucket +=
            line.find("query_metrics(bucket) ignored on SQLite backend; raw samples returned") != std::string::npos;
    }
    EXPECT_EQ(bucket, 1u);
}

// Rows to be archived are rows to be kept: the backend archives nothing, so it refuses and deletes nothing.
TEST_F(SqliteBackendTest, ArchiveIsRefusedAndKeepsEveryRow) {
    auto db = open((dir_.path() / "s.db").string());
    // The event is far older than hot_days plus warm_days, so it falls in the cold range the
    // archive action covers.
    const auto old = st::Timestamp{std::chrono::seconds{1'000'000'000}};  // 2001: far past any cutoff
    ASSERT_TRUE(runner_.run(db->append_audit_event({.ts = old, .action = "a", .decision = "d"})));
    platform::log::CaptureForTest capture;
    // The credentials in archive_url must appear as *** in the error message; the scheme and the
    // bucket path are kept.
    auto archived = runner_.run(db->apply_retention(
        {.archive_url = "s3://key:secret@bucket/x", .hot_days = 1, .warm_days = 2, .cold_action = st::ColdAction::Archive}));
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().kind(), st::StorageErrorKind::RetentionError);
    EXPECT_EQ(archived.error().message(),
              "archive cold_action not supported on SQLite backend; archive_url = s3://***@bucket/x");
    // One row is still there: the refusal deleted nothing.
    EXPECT_EQ(*runner_.run(db->count_audit_events({})), 1u);
    // The backend must not quietly drop rows in place of archiving them.
    EXPECT_FALSE(capture.contains("falling back to drop"));
}

TEST_F(SqliteBackendTest, TwoHandlesOnOneFileWriteConcurrently) {
    const auto path = (dir_.path() / "shared.db").string();
    auto a = open(path);
    auto b = open(path);
    std::vector<st::StorageResult<void>> results;
    std::mutex mu;
    std::vector<std::function<boost::asio::awaitable<void>()>> writers;
    // Four writers alternate between two handles and write 40 rows each, so 160 rows are expected.
    // Each row has a distinct id built from (tag, i).
    const std::pair<std::shared_ptr<st::SqliteBackend>, std::uint8_t> plan[] = {{a, 1}, {b, 2}, {a, 3}, {b, 4}};
    for (const auto& [db, tag] : plan) {
        // db and tag are copied, because the bindings refer to plan's elements. The rest is
        // captured by reference, which holds because run_all waits for every writer.
        writers.push_back([&, db = db, tag = tag]() -> boost::asio::awaitable<void> {
            for (std::uint8_t i = 0; i < 40; ++i) {
                st::StorageAuditEvent e{.ts = st::Timestamp{std::chrono::seconds{i}}, .action = "a", .decision = "d"};
                e.event_id.bytes = {tag, i};
                auto r = co_await db->append_audit_event(e);
                // Writers may run on either runtime thread, so pushes to results take mu.
                std::lock_guard lock(mu);
                results.push_back(std::move(r));
            }
        });
    }
    runner_.run_all(std::move(writers));
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().to_string();
    // Counting through one handle sees the writes made through both.
    EXPECT_EQ(*runner_.run(a->count_audit_events({})), 160u);
}

// The store under a file-size limit that leaves no room (as a full disk): with SIGXFSZ ignored, as the gateway
// runs, every write fails with EFBIG. A group of audit rows is then refused as a whole, small (the commit fails)
// or larger than the page cache (an insert spills and fails): nothing is stored, no row is given up as its own
// fault, and the same group is stored whole once the limit is lifted.
TEST_F(SqliteBackendTest, AuditRowsUnderAFileSizeLimitAreRefusedAsAGroupAndStoredLater) {
    auto db = open((dir_.path() / "limited.db").string());
    ASSERT_TRUE(db);
    const auto group = [](std::uint8_t tag, std::size_t rows) {
        std::vector<st::StorageAuditEvent> events;
        for (std::size_t i = 0; i < rows; ++i) {
            st::StorageAuditEvent e{.ts = st::Timestamp{std::chrono::seconds{static_cast<std::int64_t>(i)}},
                                    .action = "a",
                                    .decision = "d",
                                    .payload_text = "\"" + std::string(1000, 'p') + "\""};
            // The id bytes are the tag and then the high and low bytes of i, keeping up to 65536
            // rows distinct inside a group.
            e.event_id.bytes = {tag, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
            events.push_back(std::move(e));
        }
        return events;
    };
    // Four rows are stored first, so later counts show that refused groups neither lost nor added
    // rows.
    ASSERT_FALSE(runner_.run(db->store_audit_rows(group(1, 4), std::nullopt)).failed);
    std::uint64_t stored = 4;
    for (const std::size_t rows : {std::size_t{8}, std::size_t{4000}}) {
        SCOPED_TRACE(rows);
        // Tags 2 and 3 keep these ids apart from the first group's tag 1.
        const std::uint8_t tag = rows == 8 ? 2 : 3;
        const st::AuditFileProgress progress{"trail.jsonl", rows * 100, rows, {}};
        {
            // Ignoring SIGXFSZ turns going over the limit into a write error instead of a signal.
            // The soft limit drops to zero while the hard limit is kept, so the limit can be
            // raised back. Both are restored right after the call.
            const auto previous = ::signal(SIGXFSZ, SIG_IGN);
            rlimit saved{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            const rlimit none{0, saved.rlim_max};
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
            const auto refused = runner_.run(db->store_audit_rows(group(tag, rows), progress));
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
            ::signal(SIGXFSZ, previous);
            // A set failed and an empty rows list mean the whole group was refused, not each row
            // separately.
            ASSERT_TRUE(refused.failed.has_value()) << "rows refused one by one: " << refused.rows.size();
            EXPECT_TRUE(refused.rows.empty());
        }
        EXPECT_EQ(*runner_.run(db->count_audit_events({})), stored);
        // The refused group must not have recorded its file progress.
        EXPECT_NE(*runner_.run(db->audit_file_progress("trail.jsonl")), std::optional(progress));

        // The same group is retried with the limit lifted. Every row must report true, and the
        // progress is now stored with the rows.
        const auto again = runner_.run(db->store_audit_rows(group(tag, rows), progress));
        ASSERT_FALSE(again.failed) << again.failed->to_string();
        ASSERT_EQ(again.rows.size(), rows);
        for (const auto& row : again.rows) EXPECT_TRUE(row && *row);
        stored += rows;
        EXPECT_EQ(*runner_.run(db->count_audit_events({})), stored);
        EXPECT_EQ(*runner_.run(db->audit_file_progress("trail.jsonl")), std::optional(progress));
    }
}

TEST(StorageErrorText, DisplayPrefixes) {
    const struct {
        st::StorageError error;
        const char* text;
    } cases[] = {
        {st::StorageError::connection_failed("x"), "connection failed: x"},
        {st::StorageError::query_failed("begin tx: y"), "query failed: begin tx: y"},
        {st::StorageError::migration_failed("z"), "migration failed: z"},
        {st::StorageError::not_found("p@2"), "record not found: p@2"},
        {st::StorageError::conflict("p@3"), "conflict: p@3"},
        {st::StorageError::retention("w"), "retention error: w"},
    };
    // Each kind puts a fixed label and ": " in front of the message; not_found reads "record not
    // found".
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace vl::testing
