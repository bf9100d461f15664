/*
 * Checks retention configuration and the retention engine against a real SQLite store created in a
 * temporary directory. Configuration tests cover validate() and the copy from the file section.
 * Engine tests seed audit rows aged relative to the current time, run single passes with run_once,
 * and read last_stats and captured log lines. The background tests start a one-thread runtime,
 * spawn the engine with a cancellation token, and poll the task's done slot until it ends. Archive
 * settings are expected to be refused, either at the pass or at start, without deleting any rows.
 */
#include "gateway/src/retention/retention.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "gateway/src/storage/sqlite_backend.h"
#include "platform/log.h"
#include "platform/uuid.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::retention {
namespace {

using namespace std::chrono;
using storage::ColdAction;

// Only the three given fields are set, so every other field keeps its RetentionConfig default.
RetentionConfig config_with(std::string schedule, ColdAction action, std::optional<std::string> url) {
    RetentionConfig c;
    c.schedule = std::move(schedule);
    c.cold_action = action;
    c.archive_url = std::move(url);
    return c;
}

TEST(RetentionConfig, Validation) {
    struct Case {
        RetentionConfig config;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {config_with("0 0 3 * * *", ColdAction::Drop, std::nullopt), std::nullopt},
        {config_with("0 0 3 * * *", ColdAction::Archive, "s3://bucket/audit"), std::nullopt},
        {config_with("0 0 3 * * *", ColdAction::Archive, ""), std::nullopt},  // empty counts as present
        {config_with("0 0 3 * * *", ColdAction::Archive, std::nullopt),
         "cold_action=archive requires archive_url to be set"},
        // The archive check comes first even when the schedule is also wrong.
        {config_with("nonsense", ColdAction::Archive, std::nullopt),
         "cold_action=archive requires archive_url to be set"},
        {config_with("0 0 3 * *", ColdAction::Drop, std::nullopt),
         "invalid cron schedule 0 0 3 * *: expected 6 or 7 fields, found 5"},
        {config_with("61 0 3 * * *", ColdAction::Drop, std::nullopt),
         "invalid cron schedule 61 0 3 * * *: value out of range 0-59 in second field"},
    };
    for (const auto& c : cases) {
        auto err = c.config.validate();
        // Errors are compared as rendered text, and a valid config must give no error at all; the
        // schedule is printed to identify the failing case.
        EXPECT_EQ(err ? std::optional(err->to_string()) : std::nullopt, c.error) << c.config.schedule;
    }
}

// Each field of the file section must come through unchanged; the day counts are compared as
// unsigned values.
TEST(RetentionConfig, CopiesTheFileSection) {
    core::RetentionConfig section;
    section.hot_days = 7;
    section.warm_days = 14;
    section.cold_action = core::ColdAction::Archive;
    section.archive_url = "s3://b";
    section.schedule = "0 30 1 * * *";
    section.dry_run = true;
    auto c = RetentionConfig::from_section(section);
    EXPECT_EQ(c.hot_days, 7u);
    EXPECT_EQ(c.warm_days, 14u);
    EXPECT_EQ(c.cold_action, ColdAction::Archive);
    EXPECT_EQ(c.archive_url, "s3://b");
    EXPECT_EQ(c.schedule, "0 30 1 * * *");
    EXPECT_TRUE(c.dry_run);
}

class RetentionEngineTest : public ::testing::Test {
protected:
    // The store is opened with a blocking pool of two threads and migrated before any test runs. A
    // failed ASSERT here ends the test before its body runs.
    void SetUp() override {
        path_ = (dir_.path() / "store.db").string();
        auto opened = storage::SqliteBackend::open_blocking(path_, std::make_shared<platform::BlockingPool>(2));
        ASSERT_TRUE(opened) << opened.error().to_string();
        backend_ = *opened;
        ASSERT_TRUE(runner_.run(backend_->migrate()));
    }

    // Each row gets a fresh v4 event id, so repeated calls do not add events with the same id.
    void add_row(storage::Timestamp ts) {
        storage::StorageAuditEvent e;
        e.ts = ts;
        e.event_id = platform::Uuid::v4();
        e.action = "tool_call";
        e.decision = "allow";
        ASSERT_TRUE(runner_.run(backend_->append_audit_event(e)));
    }

    // One extra minute puts each row just past its whole-day age; for example, 121 becomes 121
    // days and one minute old.
    void add_rows_aged(std::initializer_list<int> ages_in_days) {
        const auto now = time_point_cast<nanoseconds>(system_clock::now());
        for (int days_old : ages_in_days) add_row(now - hours(24 * days_old) - minutes(1));
    }

    // The empty filter counts every row, and the result is dereferenced on the assumption that the
    // count succeeds.
    std::uint64_t row_count() { return *runner_.run(backend_->count_audit_events({})); }

    testing::TempDir dir_;
    std::string path_;
    testing::SyncRunner runner_;
    std::shared_ptr<storage::SqliteBackend> backend_;
};

// The defaults are hot_days 30 and warm_days 90, according to the startup log checked later. Rows
// aged 200 and 121 days are past 120 days and are dropped, and rows aged 10 and 0 days are hot.
// Four rows remain: 100, 31, 10 and 0.
TEST_F(RetentionEngineTest, PassDropsRowsPastHotPlusWarmAndCountsHotRows) {
    add_rows_aged({200, 121, 100, 31, 10, 0});
    auto engine = RetentionEngine::create(backend_, RetentionConfig{});
    // The capture must exist before run_once for it to record the summary line, which is matched
    // only up to ran_at because the time changes.
    platform::log::CaptureForTest capture;
    runner_.run(engine->run_once());
    auto stats = engine->last_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->dropped_rows, 2u);
    EXPECT_EQ(stats->hot_rows, 2u);
    EXPECT_EQ(stats->archived_rows + stats->compressed_rows + stats->freed_bytes, 0u);
    EXPECT_EQ(row_count(), 4u);
    EXPECT_TRUE(
        capture.contains("retention run complete dry_run=false hot_rows=2 compressed_rows=0 archived_rows=0 "
                         "dropped_rows=2 freed_bytes=0 ran_at="));
}

// Rows asked to be archived are kept: the pass fails as on PostgreSQL, and deletes nothing in their place.
TEST_F(RetentionEngineTest, ArchiveDeletesNothingAndNeverLeaksTheUrlsSecrets) {
    add_rows_aged({200, 1});
    // The URL carries a password and a token; the last two checks require that neither appears in
    // any log line.
    auto config = config_with("0 0 3 * * *", ColdAction::Archive, "s3://key:hunter2@bucket/audit?token=abc123");
    auto engine = RetentionEngine::create(backend_, config);
    platform::log::CaptureForTest capture;
    runner_.run(engine->run_once());
    // The failed first pass leaves no statistics, because no earlier pass succeeded.
    EXPECT_FALSE(engine->last_stats());
    EXPECT_EQ(row_count(), 2u);
    EXPECT_TRUE(capture.contains("retention run failed; loop continues error=\"retention error: archive cold_action "
                                 "not supported on SQLite backend"))
        << ::testing::PrintToString(capture.lines());
    EXPECT_FALSE(capture.contains("falling back to drop"));
    EXPECT_FALSE(capture.contains("hunter2"));
    EXPECT_FALSE(capture.contains("abc123"));
}

// A dry run still reports the two rows older than 120 days, but all three rows stay in the store.
TEST_F(RetentionEngineTest, DryRunCountsWithoutDeleting) {
    add_rows_aged({200, 121, 10});
    auto config = RetentionConfig{};
    config.dry_run = true;
    auto engine = RetentionEngine::create(backend_, config);
    runner_.run(engine->run_once());
    ASSERT_TRUE(engine->last_stats());
    EXPECT_EQ(engine->last_stats()->dropped_rows, 2u);
    EXPECT_EQ(row_count(), 3u);
}

// With hot_days 0 the hot window begins now, so only the row one hour in the future counts; the
// rows aged one minute and one day past do not.
TEST_F(RetentionEngineTest, HotDaysZeroCountsOnlyRowsFromNowOn) {
    add_rows_aged({1, 0});
    add_row(time_point_cast<nanoseconds>(system_clock::now()) + hours(1));
    auto config = RetentionConfig{};
    config.hot_days = 0;
    auto engine = RetentionEngine::create(backend_, config);
    runner_.run(engine->run_once());
    ASSERT_TRUE(engine->last_stats());
    EXPECT_EQ(engine->last_stats()->hot_rows, 1u);
}

// A successful first pass records statistics, then the table is dropped through a separate
// connection so that the second pass fails for real.
TEST_F(RetentionEngineTest, FailedPassKeepsThePreviousStatistics) {
    add_rows_aged({200, 1});
    auto engine = RetentionEngine::create(backend_, RetentionConfig{});
    runner_.run(engine->run_once());
    ASSERT_TRUE(engine->last_stats());
    const auto first = *engine->last_stats();

    // Break the store for real: the table the pass works on disappears.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The busy timeout lets the drop wait if the backend's connection still holds a lock.
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE audit_events", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    platform::log::CaptureForTest capture;
    runner_.run(engine->run_once());
    EXPECT_TRUE(capture.contains("retention run failed; loop continues error="));
    ASSERT_TRUE(engine->last_stats());
    // An unchanged ran_at shows that the failed pass did not replace the stored statistics.
    EXPECT_EQ(engine->last_stats()->ran_at, first.ran_at);
    EXPECT_EQ(engine->last_stats()->dropped_rows, first.dropped_rows);
}

// Waits (bounded) for a condition the background task brings about.
template <class F>
bool eventually(F condition) {
    // The condition is polled up to 500 times at 10 ms intervals, about five seconds in total, and
    // checked once more before giving up.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return condition();
}

// The default schedule is the one logged at start. Cancelling right after the spawn ends the task
// before any pass, so no statistics exist.
TEST_F(RetentionEngineTest, CancellationWhileWaitingEndsTheTaskWithoutAPass) {
    platform::Runtime runtime(1);
    runtime.start();
    platform::CancellationToken token;
    platform::log::CaptureForTest capture;
    auto spawned = spawn_retention_engine(runtime.executor(), backend_, core::RetentionConfig{}, token);
    ASSERT_TRUE(std::holds_alternative<SpawnedRetention>(spawned));
    EXPECT_TRUE(capture.contains("retention engine started schedule=\"0 0 3 * * *\" hot_days=30 warm_days=90"));
    auto& started = std::get<SpawnedRetention>(spawned);
    token.cancel();
    EXPECT_TRUE(eventually([&] { return started.task.done.try_take().has_value(); }));
    EXPECT_TRUE(capture.contains("retention engine shutdown requested, exiting loop"));
    EXPECT_FALSE(started.engine->last_stats());
    runtime.stop();
    runtime.join();
}

// The seventh field limits the schedule to 2020, so no future occurrence exists and the loop ends
// without any cancellation.
TEST_F(RetentionEngineTest, ScheduleWithoutFutureOccurrenceEndsAtOnce) {
    platform::Runtime runtime(1);
    runtime.start();
    platform::log::CaptureForTest capture;
    core::RetentionConfig section;
    section.schedule = "0 0 0 1 1 * 2020";
    auto spawned = spawn_retention_engine(runtime.executor(), backend_, section, platform::CancellationToken{});
    ASSERT_TRUE(std::holds_alternative<SpawnedRetention>(spawned));
    auto& started = std::get<SpawnedRetention>(spawned);
    EXPECT_TRUE(eventually([&] { return started.task.done.try_take().has_value(); }));
    EXPECT_TRUE(capture.contains("retention schedule has no future occurrences, exiting loop"));
    runtime.stop();
    runtime.join();
}

// The schedule fires every second. Once the first statistics appear, the 200-day row has been
// dropped, and cancelling ends the task.
TEST_F(RetentionEngineTest, ScheduledPassesRunUntilCancelled) {
    add_rows_aged({200});
    platform::Runtime runtime(1);
    runtime.start();
    platform::CancellationToken token;
    core::RetentionConfig section;
    section.schedule = "* * * * * *";
    auto spawned = spawn_retention_engine(runtime.executor(), backend_, section, token);
    ASSERT_TRUE(std::holds_alternative<SpawnedRetention>(spawned));
    auto& started = std::get<SpawnedRetention>(spawned);
    EXPECT_TRUE(eventually([&] { return started.engine->last_stats().has_value(); }));
    token.cancel();
    EXPECT_TRUE(eventually([&] { return started.task.done.try_take().has_value(); }));
    EXPECT_EQ(row_count(), 0u);
    runtime.stop();
    runtime.join();
}

// Archive without a URL fails validation, so spawn returns the config error; the runtime is never
// started because no task is spawned.
TEST_F(RetentionEngineTest, RefusedConfigurationStartsNothing) {
    platform::log::CaptureForTest capture;
    core::RetentionConfig section;
    section.cold_action = core::ColdAction::Archive;
    platform::Runtime runtime(1);
    auto spawned = spawn_retention_engine(runtime.executor(), backend_, section, platform::CancellationToken{});
    ASSERT_TRUE(std::holds_alternative<RetentionConfigError>(spawned));
    EXPECT_TRUE(
        capture.contains("retention engine disabled — config rejected by validator "
                         "error=\"cold_action=archive requires archive_url to be set\""));
}

// A cold action of archive with its URL is refused at start: no backend archives rows, and none may be dropped in
// their place. Nothing starts, and no row is touched.
TEST_F(RetentionEngineTest, ArchiveIsRefusedAtStart) {
    add_rows_aged({200, 1});
    platform::log::CaptureForTest capture;
    core::RetentionConfig section;
    section.cold_action = core::ColdAction::Archive;
    section.archive_url = "s3://key:hunter2@bucket/audit";
    section.schedule = "* * * * * *";  // would run every second if it started
    platform::Runtime runtime(1);
    runtime.start();
    auto spawned = spawn_retention_engine(runtime.executor(), backend_, section, platform::CancellationToken{});
    runtime.stop();
    runtime.join();
    ASSERT_TRUE(std::holds_alternative<RetentionConfigError>(spawned));
    EXPECT_EQ(std::get<RetentionConfigError>(spawned).kind, RetentionConfigError::Kind::ArchiveUnsupported);
    EXPECT_TRUE(capture.contains(
        "retention engine disabled — config rejected by validator error=\"cold_action=archive is not supported: no "
        "storage backend archives rows, so none are archived or dropped (set cold_action to drop to delete the rows "
        "older than hot_days + warm_days)\""))
        << ::testing::PrintToString(capture.lines());
    EXPECT_FALSE(capture.contains("hunter2"));
    EXPECT_EQ(row_count(), 2u);
}

}  // namespace
}  // namespace vl::gateway::retention
