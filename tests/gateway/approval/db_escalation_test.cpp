/*
 * Tests the SQLite-backed escalation scheduler end to end: schema migrations, scheduling and
 * cancelling rows, ticks that claim due rows in batches, how a claimed row reaches the approval
 * queue, audit sink, broadcast and log, rollback after a failed claim, the final tick on
 * cancellation, start-up wiring, and two processes claiming from one file. Each test builds a
 * Gateway over a database file in a fresh temporary directory. The Gateway wires a fixed clock, a
 * recording sink and a broadcast into one DbEscalationScheduler. Coroutines run on the fixture's
 * runtime through on_runtime, which hands the result back to the test thread.
 */
#include "gateway/src/approval/db_escalation.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "gateway/src/approval/startup.h"
#include "gateway/src/storage/sqlite_migrator.h"
#include "platform/log.h"
#include "tests/support/run_on.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::approval {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using storage::SqlValue;

// The scheduler's only time source in these tests. A row is due once its escalate_at is at or
// below now_secs(), so tests make rows due by inserting them at kNow or by moving the clock with
// set(). The value is atomic because ticks read it on runtime threads while the test thread may
// set it.
class FixedClock final : public Clock {
public:
    explicit FixedClock(std::uint64_t now) : now_(now) {}
    std::uint64_t now_secs() const override { return now_.load(); }
    void set(std::uint64_t now) { now_ = now; }

private:
    std::atomic<std::uint64_t> now_;
};

// Keeps every audit event the scheduler emits. emit may run on a runtime thread while the test
// reads, so both sides take the mutex, and events() returns a copy rather than a reference.
class RecordingSink final : public AuditEventSink {
public:
    void emit(core::AuditEventType type, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(type, std::move(payload));
    }
    std::vector<std::pair<core::AuditEventType, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<core::AuditEventType, std::string>> events_;
};

// A fixed start time for the clock; rows in these tests are placed relative to it.
constexpr std::uint64_t kNow = 1'800'000'000;

/// A gateway's view of one database file: its pool, queue and scheduler.
struct Gateway {
    // Default member initializers (clock, sink, events) run before this body, so the scheduler
    // receives them already built. The order is open, then migrate, then queue, then scheduler:
    // the scheduler is built on a pool whose tables already exist.
    Gateway(asio::any_io_executor executor, const fs::path& db, std::shared_ptr<platform::BlockingPool> blocking) {
        auto opened = storage::SqlitePool::open(db.string());
        EXPECT_TRUE(opened) << opened.error().to_string();
        pool = *opened;
        auto migrated = DbEscalationScheduler::migrate(*pool);
        EXPECT_TRUE(migrated) << migrated.error().to_string();
        queue = runtime::ApprovalQueue::create(std::move(executor));
        // The scheduler shares its clock, sink, pool, queue and events with this struct, so a test
        // can move the clock, read audit events or query rows through the same objects the
        // scheduler uses.
        scheduler =
            DbEscalationScheduler::create(clock, sink, pool, queue, events, kEscalationTickPeriod, std::move(blocking));
    }
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(kNow);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<platform::Broadcast<EscalationEvent>> events =
        platform::Broadcast<EscalationEvent>::create(kEscalationBroadcastCapacity);
    std::shared_ptr<storage::SqlitePool> pool;
    std::shared_ptr<runtime::ApprovalQueue> queue;
    std::shared_ptr<DbEscalationScheduler> scheduler;
};

// Each test gets its own runtime, blocking pool and temporary directory. db names the file that
// every Gateway in the test opens.
class DbEscalationTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    // Background loops may still have a statement or a save on the blocking pool. Stop the runtime first
    // (nothing starts new work), then let the pool finish: its completions land on the stopped but living
    // runtime, which destroys them, and the loops' frames with them, when it goes.
    void TearDown() override {
        rt.stop();
        rt.join();
        blocking->join();
    }

    // Runs an awaitable on the fixture's runtime and returns its result to the calling test
    // thread, so tests can check scheduler coroutines in straight-line code.
    template <class T>
    T on_runtime(asio::awaitable<T> op) {
        return vl::testing::run_on(rt.executor(), std::move(op));
    }
    // Reads through a pool lease of this gateway, not through the scheduler, so it counts every
    // row, due or not. The result is dereferenced unchecked.
    std::int64_t count_rows(Gateway& gw) {
        auto lease = gw.pool->acquire();
        return *lease->query_int("SELECT COUNT(*) FROM pending_escalations");
    }
    // Writes through scheduler->schedule, so rows take the scheduler's own layout with from_role
    // "TeamAdmin". An ASSERT failure here returns from the helper only; the calling test
    // continues.
    void insert(Gateway& gw, const std::string& id, std::int64_t at, const std::string& role = "OrgAdmin") {
        auto done = on_runtime(gw.scheduler->schedule(*Uuid::parse(id), "payments", role, "TeamAdmin", at));
        ASSERT_TRUE(done) << done.error().to_string();
    }
    // Bypasses the scheduler and its Uuid type, so it can store an approval_id that is not a valid
    // UUID, such as "not-a-uuid".
    void insert_raw(Gateway& gw, const std::string& id, std::int64_t at) {
        auto lease = gw.pool->acquire();
        const SqlValue params[] = {id, at};
        ASSERT_TRUE(
            lease->execute("INSERT INTO pending_escalations (approval_id, team_id, escalation_role, "
                           "escalate_at) VALUES (?, 'payments', 'OrgAdmin', ?)",
                           params));
    }

    platform::Runtime rt{2, 1};
    std::shared_ptr<platform::BlockingPool> blocking = std::make_shared<platform::BlockingPool>(2);
    testing::TempDir dir;
    fs::path db = dir / "vl_gateway.db";
};

// The Gateway constructor has already migrated once; the second migrate on the same pool must
// succeed and leave exactly two version rows, each with a 64-character checksum, plus the
// escalate_at index.
TEST_F(DbEscalationTest, MigrationsAreRecordedOnceWithTheirChecksums) {
    Gateway gw(rt.executor(), db, blocking);
    ASSERT_TRUE(DbEscalationScheduler::migrate(*gw.pool));  // a second run changes nothing
    auto lease = gw.pool->acquire();
    auto stmt = lease->prepare("SELECT version, description, length(checksum) FROM schema_migrations ORDER BY version");
    ASSERT_TRUE(stmt);
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> rows;
    while (*stmt->step()) rows.emplace_back(stmt->column_int64(0), stmt->column_text(1), stmt->column_int64(2));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              std::make_tuple(std::int64_t{20260509000000}, std::string("approval routing config"), std::int64_t{64}));
    EXPECT_EQ(rows[1],
              std::make_tuple(std::int64_t{20260510000001}, std::string("pending escalations"), std::int64_t{64}));
    EXPECT_EQ(
        *lease->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_pending_escalations_escalate_at'"), 1);
    // Defaults of the routing table.
    ASSERT_TRUE(lease->execute("INSERT INTO approval_routing_config (team_id) VALUES ('payments')"));
    auto defaults = lease->prepare(
        "SELECT approval_kind, approvers, escalation_timeout_secs, escalation_approvers FROM approval_routing_config");
    ASSERT_TRUE(*defaults->step());
    EXPECT_EQ(defaults->column_text(0), "");
    EXPECT_EQ(defaults->column_text(1), "[]");
    EXPECT_EQ(defaults->column_int64(2), 300);
    EXPECT_EQ(defaults->column_text(3), "[]");
}

// Each case tampers with its own fresh database, so the change made by one case never reaches the
// next. The constructor migrates cleanly first; the tampering comes after, and the second migrate
// must fail with the exact message.
TEST_F(DbEscalationTest, MigrationRefusesAChangedOrUnknownRecord) {
    Gateway gw(rt.executor(), db, blocking);
    struct Case {
        const char* name;
        const char* sql;
        std::string message;
    };
    const Case cases[] = {
        {"changed checksum", "UPDATE schema_migrations SET checksum = 'x' WHERE version = 20260510000001",
         "migration failed: migration 20260510000001 was applied but its SQL has changed since"},
        {"unknown version",
         "INSERT INTO schema_migrations (version, description, checksum, installed_on) VALUES (20990101000000, 'x', "
         "'x', 0)",
         "migration failed: migration 20990101000000 was applied to the database but is not known to this build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir own;
        Gateway fresh(rt.executor(), own / "vl_gateway.db", blocking);
        {
            auto lease = fresh.pool->acquire();
            ASSERT_TRUE(lease->execute(c.sql));
        }
        auto migrated = DbEscalationScheduler::migrate(*fresh.pool);
        ASSERT_FALSE(migrated);
        EXPECT_EQ(migrated.error().to_string(), c.message);
    }
}

// Scheduling the same id twice keeps the first row: escalate_at 100 and role OrgAdmin survive the
// later call with 999 and CISO. cancel returns false for an id with no row and true when it
// deletes one.
TEST_F(DbEscalationTest, ScheduleKeepsTheFirstRowAndCancelReportsWhetherOneExisted) {
    Gateway gw(rt.executor(), db, blocking);
    const std::string id = "0b7c4e3a-1f2d-4c5b-8a9e-0123456789ab";
    insert(gw, id, 100, "OrgAdmin");
    insert(gw, id, 999, "CISO");
    {
        auto lease = gw.pool->acquire();
        auto stmt = lease->prepare("SELECT escalation_role, from_role, escalate_at FROM pending_escalations");
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(stmt->column_text(0), "OrgAdmin");
        EXPECT_EQ(stmt->column_text(1), "TeamAdmin");
        EXPECT_EQ(stmt->column_int64(2), 100);
        EXPECT_FALSE(*stmt->step());
    }
    auto unknown = on_runtime(gw.scheduler->cancel(Uuid::v4()));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    auto known = on_runtime(gw.scheduler->cancel(*Uuid::parse(id)));
    ASSERT_TRUE(known);
    EXPECT_TRUE(*known);
    EXPECT_EQ(count_rows(gw), 0);
}

// There are 121 rows: 120 due ones, with escalate_at running from kNow-881 for i=0 down to
// kNow-1000 for i=119, plus one due at kNow+1. With at most 50 claimed per tick, the counts go 121
// to 71 to 21, then to 1 once the last 20 are claimed. The one row left is the later one.
TEST_F(DbEscalationTest, TicksClaimAtMostFiftyEarliestFirst) {
    Gateway gw(rt.executor(), db, blocking);
    std::vector<Uuid> ids;
    for (int i = 0; i < 120; ++i) {
        ids.push_back(Uuid::v4());
        // Inserted in reverse time order so that the table order is not the claim order.
        insert(gw, ids.back().to_string(), static_cast<std::int64_t>(kNow) - 1000 + (119 - i));
    }
    insert(gw, Uuid::v4().to_string(), kNow + 1);  // due one second later: never claimed here
    log::CaptureForTest capture(log::Level::debug);
    std::vector<std::int64_t> remaining;
    for (int t = 0; t < 3; ++t) {
        ASSERT_TRUE(on_runtime(gw.scheduler->tick()));
        remaining.push_back(count_rows(gw));
    }
    EXPECT_EQ(remaining, (std::vector<std::int64_t>{71, 21, 1}));
    // None of these approvals is pending here: one debug line each, earliest escalate_at first.
    const auto lines = capture.lines();
    // The queue holds none of these approvals, so every claim gives one debug line and no audit
    // event. Line k naming ids[119-k] shows the claims run earliest escalate_at first, within each
    // tick and across ticks.
    ASSERT_EQ(lines.size(), 120u);
    for (int k = 0; k < 120; ++k) {
        EXPECT_EQ(lines[k], "escalation fired but approval already resolved — no event emitted approval_id=" +
                                ids[119 - k].to_string());
    }
    EXPECT_TRUE(gw.sink->events().empty());
    capture.clear();
    ASSERT_TRUE(on_runtime(gw.scheduler->tick()));  // only the later row is left: nothing happens
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(count_rows(gw), 1);
    // With the clock at kNow+1, the last row's escalate_at equals now, and one tick claims it, so
    // equality counts as due.
    gw.clock->set(kNow + 1);
    ASSERT_TRUE(on_runtime(gw.scheduler->tick()));
    EXPECT_EQ(count_rows(gw), 0);
}

// The approval is submitted and routed first, so the queue holds it pending under TeamAdmin. The
// tick must then set its status and target role, append a second history entry, emit one audit
// event with the JSON shown, broadcast one event and log it at info.
TEST_F(DbEscalationTest, APendingApprovalIsEscalatedRoutedAuditedAndBroadcast) {
    Gateway gw(rt.executor(), db, blocking);
    runtime::ApprovalRequest request;
    request.id = Uuid::v4();
    request.zezuz_id = "agent-7";
    request.team_id = "payments";
    request.timeout_secs = 3600;
    auto [id, decision] = gw.queue->submit(request);
    ASSERT_TRUE(
        gw.queue->record_routing(id, "routed_to_team_admin", std::nullopt, 10, std::nullopt,
                                 runtime::RoutingHistoryEntry{"routed", "routed_to_team_admin", std::nullopt, 10}));
    insert(gw, id.to_string(), kNow, "OrgAdmin");
    // A row whose id does not parse is logged at warn and is still removed: after one tick no row
    // is left.
    insert_raw(gw, "not-a-uuid", kNow);
    auto rx = gw.scheduler->subscribe();
    log::CaptureForTest capture(log::Level::info);
    ASSERT_TRUE(on_runtime(gw.scheduler->tick()));

    const auto view = std::get<runtime::PendingApprovalView>(*gw.queue->get_by_id(id));
    EXPECT_EQ(view.status, "escalated_to_OrgAdmin");
    EXPECT_EQ(view.target_role, "OrgAdmin");
    EXPECT_EQ(view.routed_at, 10u);
    ASSERT_EQ(view.history.size(), 2u);
    EXPECT_EQ(view.history[1].action, "escalated");
    EXPECT_EQ(view.history[1].to_role, "OrgAdmin");
    EXPECT_EQ(view.history[1].from_role, "TeamAdmin");
    EXPECT_GT(view.history[1].at, 0u);

    const auto audit = gw.sink->events();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].first, core::AuditEventType::ApprovalEscalated);
    EXPECT_EQ(audit[0].second, R"({"approval_id":")" + id.to_string() +
                                   R"(","from_role":"TeamAdmin","team_id":"payments","to_role":"OrgAdmin"})");
    auto event = rx.try_recv();
    ASSERT_TRUE(event.is_value());
    EXPECT_EQ(event.value, (EscalationEvent{id, "payments", {"OrgAdmin"}}));

    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, log::Level::info);
    EXPECT_EQ(entries[0].line, "approval escalation fired approval_id=" + id.to_string() +
                                   " team_id=payments from_role=TeamAdmin escalation_role=OrgAdmin");
    EXPECT_EQ(entries[1].level, log::Level::warn);
    EXPECT_EQ(entries[1].line, "pending_escalations row has invalid UUID — skipping approval_id=not-a-uuid");
    EXPECT_EQ(count_rows(gw), 0);
}

// The trigger aborts any DELETE on the table, so the claim fails inside the tick and the error
// text carries the trigger's message. The three rows must still be there afterwards.
TEST_F(DbEscalationTest, AFailureInsideTheClaimLeavesTheRowsDueAndTheFileWritable) {
    Gateway gw(rt.executor(), db, blocking);
    for (int i = 0; i < 3; ++i) insert(gw, Uuid::v4().to_string(), kNow - 5);
    {
        auto lease = gw.pool->acquire();
        ASSERT_TRUE(
            lease->execute("CREATE TRIGGER refuse_claim BEFORE DELETE ON pending_escalations "
                           "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
    }
    auto failed = on_runtime(gw.scheduler->tick());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "query failed: injected failure");

    // Another connection with no patience at all can take the write lock at once.
    sqlite3* other = nullptr;
    // This connection sets no busy timeout, so BEGIN IMMEDIATE succeeds only if none of the
    // scheduler's connections still holds a write lock after the failed claim, that is, only if
    // its transaction ended.
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; DROP TRIGGER refuse_claim; COMMIT", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);

    EXPECT_EQ(count_rows(gw), 3);
    // Once the trigger is gone, the same rows are claimed normally: the failure left them due, not
    // marked.
    ASSERT_TRUE(on_runtime(gw.scheduler->tick()));
    EXPECT_EQ(count_rows(gw), 0);
}

// The second scheduler ticks once an hour, so within the test only its first tick and the tick on
// cancellation can run. The rows go in through gw's scheduler, but the claims come from this one
// over the same file.
TEST_F(DbEscalationTest, CancellingTheLoopRunsOneFinalTick) {
    Gateway gw(rt.executor(), db, blocking);
    auto created =
        DbEscalationScheduler::create(gw.clock, gw.sink, gw.pool, gw.queue, gw.events, std::chrono::hours(1), blocking);
    platform::CancellationToken stop;
    auto loop = asio::co_spawn(rt.executor(), created->run(stop), asio::use_future);
    // The first tick runs at once; wait until it has (the table is then empty of due rows).
    insert(gw, Uuid::v4().to_string(), kNow);
    // Polls for up to 500 × 10 ms for the first tick to consume the first row, so the second row
    // can only be claimed by the final tick.
    for (int i = 0; i < 500 && count_rows(gw) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A row due now, then cancellation: the final tick claims it before the loop ends.
    insert(gw, Uuid::v4().to_string(), kNow);
    stop.cancel();
    // Waits for run to finish; a count of zero then shows the tick on cancellation claimed the
    // second row.
    loop.get();
    EXPECT_EQ(count_rows(gw), 0);
}

// HOME points at the temporary directory. With no .vl directory inside it, start-up returns
// nullptr, logs one line and creates no directory. Once .vl exists, the database file appears
// inside it.
TEST_F(DbEscalationTest, StartUpNeedsTheStateDirectory) {
    testing::ScopedEnv env{{"HOME", dir.path().string()}};
    auto queue = runtime::ApprovalQueue::create(rt.executor());
    platform::CancellationToken stop;
    {
        log::CaptureForTest capture(log::Level::info);
        auto none = on_runtime(start_db_escalation_scheduler(queue, stop, blocking));
        EXPECT_EQ(none, nullptr);
        ASSERT_EQ(capture.entries().size(), 1u);
        EXPECT_EQ(capture.entries()[0].line.rfind(
                      "failed to open gateway SQLite DB — DB escalation scheduler disabled error=", 0),
                  0u);
        EXPECT_FALSE(fs::exists(dir / ".vl"));
    }
    fs::create_directory(dir / ".vl");
    log::CaptureForTest capture(log::Level::info);
    auto started = on_runtime(start_db_escalation_scheduler(queue, stop, blocking));
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(capture.contains("DB escalation scheduler started"));
    EXPECT_TRUE(fs::exists(dir / ".vl/vl_gateway.db"));
    // The file-backed scheduler takes its blocking pool and stop token in the opposite order from
    // the database-backed one.
    auto file_backed = on_runtime(start_escalation_scheduler(queue, blocking, stop));
    ASSERT_NE(file_backed, nullptr);
    EXPECT_TRUE(capture.contains("escalation scheduler started"));
    stop.cancel();
}

TEST_F(DbEscalationTest, BrokenEscalationFileDisablesTheFileScheduler) {
    testing::ScopedEnv env{{"HOME", dir.path().string()}};
    fs::create_directory(dir / ".vl");
    // A file holding only "{" is not valid JSON, so the file scheduler must refuse to start and
    // log one warn line quoting the JSON error.
    dir.write(".vl/pending_escalations.json", "{");
    auto queue = runtime::ApprovalQueue::create(rt.executor());
    log::CaptureForTest capture(log::Level::info);
    platform::CancellationToken stop;
    EXPECT_EQ(on_runtime(start_escalation_scheduler(queue, blocking, stop)), nullptr);
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].level, log::Level::warn);
    EXPECT_EQ(
        capture.entries()[0].line.rfind(
            "failed to start escalation scheduler — approval escalation disabled error=\"escalation JSON error: ", 0),
        0u)
        << capture.entries()[0].line;
}

// Runs in a child process: ticks its own gateway on the shared file until no row is left, writing
// every claimed approval id to `out`.
int tick_until_empty(const fs::path& db, const fs::path& out) {
    // Each child builds its own runtime, pool and Gateway after the fork rather than using any
    // state from the parent.
    platform::Runtime rt(1, 1);
    rt.start();
    auto blocking = std::make_shared<platform::BlockingPool>(1);
    Gateway gw(rt.executor(), db, blocking);
    log::set_level(log::Level::off);
    log::CaptureForTest capture(log::Level::debug);
    // Each tick claims at most 50 rows, so 1000 ticks bound the loop well above 1500 rows. The
    // exit code 2 marks a failed tick and 3 a failed write of out; the parent checks it.
    for (int guard = 0; guard < 1000; ++guard) {
        auto ticked = asio::co_spawn(rt.executor(), gw.scheduler->tick(), asio::use_future).get();
        if (!ticked) return 2;
        auto lease = gw.pool->acquire();
        if (*lease->query_int("SELECT COUNT(*) FROM pending_escalations") == 0) break;
    }
    std::ofstream file(out);
    const std::string prefix = "escalation fired but approval already resolved — no event emitted approval_id=";
    // The child's queue holds none of the approvals, so each claimed row yields one "already
    // resolved" line, and its suffix is the claimed id.
    for (const auto& line : capture.lines()) {
        if (line.rfind(prefix, 0) == 0) file << line.substr(prefix.size()) << "\n";
    }
    return file ? 0 : 3;
}

// Forks before this process starts any thread, so the children inherit no lock held by another thread.
TEST(DbEscalationProcesses, TwoProcessesClaimEveryRowExactlyOnce) {
    testing::TempDir dir;
    const fs::path db = dir / "vl_gateway.db";
    std::set<std::string> all;
    {
        // The parent never ticks, so the queue gets an executor that is never run, and the
        // scheduler gets no blocking pool. The pool is used directly to fill the table.
        asio::io_context idle;
        Gateway gw(idle.get_executor(), db, nullptr);
        auto lease = gw.pool->acquire();
        // All 1500 rows go in one transaction, each with escalate_at kNow - i, so every row is due
        // at the children's kNow.
        ASSERT_TRUE(lease->execute("BEGIN"));
        for (int i = 0; i < 1500; ++i) {
            const std::string id = Uuid::v4().to_string();
            all.insert(id);
            const SqlValue params[] = {id, static_cast<std::int64_t>(kNow) - i};
            ASSERT_TRUE(
                lease->execute("INSERT INTO pending_escalations (approval_id, team_id, escalation_role, "
                               "escalate_at) VALUES (?, 'payments', 'OrgAdmin', ?)",
                               params));
        }
        ASSERT_TRUE(lease->execute("COMMIT"));
    }
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        // The child leaves through _exit with tick_until_empty's code, so the parent's test state
        // is never torn down a second time in the child.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(tick_until_empty(db, dir / ("claimed-" + std::to_string(c))));
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that crashes or is killed fails here, before its claim file is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::multiset<std::string> claimed;
    std::size_t by_first = 0;
    for (int c = 0; c < 2; ++c) {
        std::ifstream in(dir / ("claimed-" + std::to_string(c)));
        for (std::string line; std::getline(in, line);) {
            claimed.insert(line);
            if (c == 0) ++by_first;
        }
    }
    // A row claimed by both children would appear twice in the multiset and make it larger than
    // all; equality of the sizes together with the set comparison means each id was claimed
    // exactly once.
    EXPECT_EQ(claimed.size(), all.size());
    EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()), all);
    // How the rows split between the children depends on timing, so it is recorded as a property
    // instead of asserted.
    RecordProperty("claimed_by_first", static_cast<int>(by_first));
}

}  // namespace
}  // namespace vl::gateway::approval
