// The database catching up from the audit file: rows missing when the gateway stopped, rows that never fitted the
// backlog, gaps anywhere in the file, and rows that retention removed, against a real SQLite store.

// Options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/read_back.h"
#include "gateway/src/audit/storage_stage.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/channel.h"
#include "platform/log.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;
namespace st = gateway::storage;

constexpr std::uint64_t kDayNs = 86400ULL * 1'000'000'000ULL;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

core::AuditEntry entry_at(std::uint64_t timestamp_ns, std::uint64_t n) {
    core::ZezuzId id;
    id.bytes[0] = 7;
    core::SessionId session{};
    session[0] = 9;
    return core::AuditEntry::unchained(timestamp_ns, core::AuditEventType::PolicyViolation, id, session,
                                       "{\"n\":" + std::to_string(n) + "}");
}

/// The lines of `count` chained entries at `timestamp_ns`, as the writer writes them.
std::string chained_lines(std::uint64_t count, std::uint64_t timestamp_ns) {
    core::AuditChainHead head;
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto entry = entry_at(timestamp_ns, i);
        head.append(entry);
        core::append_json(entry, text);
        text += '\n';
    }
    return text;
}

class CatchUp : public ::testing::Test {
protected:
    CatchUp() {
        auto db = runner_.run(st::SqliteBackend::open(db_path().string(), runner_.blocking()));
        EXPECT_TRUE(db);
        store_ = *db;
        EXPECT_TRUE(runner_.run(store_->migrate()));
    }

    std::filesystem::path db_path() const { return root_.path() / "store.db"; }
    std::filesystem::path file() const { return root_.path() / "gateway-default.jsonl"; }

    au::AuditWriterHandle start(au::AuditWriterOptions options = {}) {
        options.dir = root_.path();
        auto started = runner_.run(au::spawn_audit_writer(store_, runner_.blocking(), std::move(options)));
        if (auto* error = std::get_if<au::AuditIoError>(&started)) ADD_FAILURE() << error->message;
        return std::get<au::AuditWriterHandle>(std::move(started));
    }

    static void stop(au::AuditWriterHandle handle) {
        auto stopped = handle.stopped;
        { auto gone = std::move(handle.producer); }
        stopped.wait();
    }

    /// Submits the entries and waits until each one's line is written.
    void write(au::AuditWriterHandle& handle, const std::vector<core::AuditEntry>& entries) {
        for (const auto& entry : entries) {
            auto ticket = handle.producer.submit_tracked(entry);
            ASSERT_TRUE(ticket);
            runner_.run(handle.producer.written(*ticket));
        }
    }

    /// A whole writer run with the store locked by another connection throughout: no row can be stored, so every
    /// row is left to a later start.
    void write_while_locked(const std::vector<core::AuditEntry>& entries, std::size_t backlog) {
        HeldWriteLock lock(db_path());
        auto handle = start({.storage_backlog = backlog, .storage_retry_max = std::chrono::milliseconds(100)});
        write(handle, entries);
        stop(std::move(handle));
    }

    std::uint64_t rows() { return *runner_.run(store_->count_audit_events({})); }

    std::uint64_t wait_for_rows(std::uint64_t want) { return vl::testing::wait_for_rows(runner_, *store_, want); }

    /// Waits (a bounded while) until the catch-up has looked at `lines` lines; returns how many it has.
    static std::uint64_t wait_for_lines_read(const au::AuditCounters& counters, std::uint64_t lines) {
        for (int i = 0; i < 1200 && counters.lines_read_back < lines; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return counters.lines_read_back;
    }

    void sql(const std::string& statement) {
        auto lease = store_->pool()->acquire();
        ASSERT_TRUE(lease);
        ASSERT_TRUE(lease->execute(statement)) << statement;
    }

    /// The ids of the rows the file's lines stand for, each once.
    std::set<std::string> line_ids() {
        std::set<std::string> ids;
        for (const auto& line : file_lines(file())) {
            auto parsed = core::parse_audit_json(line);
            EXPECT_TRUE(std::holds_alternative<core::AuditEntry>(parsed)) << line;
            if (!std::holds_alternative<core::AuditEntry>(parsed)) continue;
            EXPECT_TRUE(
                ids.insert(au::audit_entry_to_storage_event(std::get<core::AuditEntry>(parsed)).event_id.to_string())
                    .second);
        }
        return ids;
    }
    std::set<std::string> row_ids() { return stored_row_ids(runner_, *store_); }

    TempDir root_;
    SyncRunner runner_;
    std::shared_ptr<st::SqliteBackend> store_;
};

std::vector<core::AuditEntry> entries(std::uint64_t count, std::uint64_t first = 0, std::uint64_t at = 0) {
    std::vector<core::AuditEntry> out;
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(entry_at(at == 0 ? now_ns() : at, first + i));
    return out;
}

// Rows missing when the gateway stopped (the store was locked the whole run) are stored at the next start, each
// exactly once, and the store then records how far the file is stored.
TEST_F(CatchUp, RowsMissingAtTheStopAreStoredAtTheNextStart) {
    write_while_locked(entries(120), 8);
    const std::uint64_t before = rows();
    EXPECT_LT(before, 120u);

    auto handle = start();
    EXPECT_EQ(wait_for_rows(120), 120u);
    write(handle, entries(5, 1000));
    EXPECT_EQ(wait_for_rows(125), 125u);
    auto counters = handle.producer.counters();
    stop(std::move(handle));
    EXPECT_EQ(row_ids(), line_ids());
    EXPECT_EQ(counters->storage_replayed, 120u - before);

    const auto progress = runner_.run(store_->audit_file_progress(file().string()));
    ASSERT_TRUE(progress && *progress);
    EXPECT_EQ((*progress)->stored_end, std::filesystem::file_size(file()));
    EXPECT_EQ((*progress)->seq, 124u);
}

// Where the rows are missing decides nothing: with no progress recorded (a store from before it was kept, or one
// that lost it), every line of the file is checked, gaps in the middle included; a progress that does not match
// the file (it was replaced) is not trusted either.
TEST_F(CatchUp, GapsAnywhereAreFilledWhenNoTrustedProgressIsRecorded) {
    struct Case {
        const char* name;
        const char* progress_change;
    };
    const Case cases[] = {
        {"no progress recorded", "DELETE FROM audit_file_progress"},
        {"progress naming another line", "UPDATE audit_file_progress SET entry_hash = printf('%064d', 0)"},
        {"progress past the file's end", "UPDATE audit_file_progress SET stored_end = stored_end + 1000000"},
    };
    std::uint64_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = start();
        write(handle, entries(60, total));
        total += 60;
        stop(std::move(handle));
        ASSERT_EQ(rows(), total);
        sql("DELETE FROM audit_events WHERE rowid IN (SELECT rowid FROM audit_events ORDER BY rowid LIMIT 20 "
            "OFFSET 10)");  // the middle of the file
        sql("DELETE FROM audit_events WHERE rowid = (SELECT max(rowid) FROM audit_events)");  // and its end
        sql(c.progress_change);

        platform::log::CaptureForTest capture(platform::log::Level::warn);
        handle = start();
        EXPECT_EQ(wait_for_rows(total), total);
        stop(std::move(handle));
        EXPECT_EQ(row_ids(), line_ids());
        if (std::string(c.name) != "no progress recorded") {
            EXPECT_TRUE(capture.contains("audit row progress does not match the audit file"));
        }
    }
}

// Retention removes old rows; their lines stay in the file. Reading the file back never brings them back: behind
// the recorded progress nothing is read again, and a whole-file check passes over lines older than retention keeps.
TEST_F(CatchUp, RowsRemovedByRetentionStayRemoved) {
    auto handle = start();
    write(handle, entries(20, 0, now_ns() - 200 * kDayNs));  // older than 30 + 90 days
    write(handle, entries(20, 100));
    stop(std::move(handle));
    ASSERT_EQ(rows(), 40u);
    auto applied = runner_.run(store_->apply_retention({.hot_days = 30, .warm_days = 90}));
    ASSERT_TRUE(applied);
    ASSERT_EQ(rows(), 20u);

    struct Case {
        const char* name;
        bool drop_progress;
        std::optional<std::chrono::seconds> keep;
        std::uint64_t rows;
    };
    const std::chrono::seconds kept{120 * 86400};
    const Case cases[] = {
        {"progress recorded", false, kept, 20},
        {"whole file checked, retention known", true, kept, 20},
        {"whole file checked, no retention", true, std::nullopt, 40},  // what keeps them out above
    };
    std::uint64_t recent = 0;  // each case writes one recent line of its own, which stays
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.drop_progress) sql("DELETE FROM audit_file_progress");
        handle = start({.keep_rows_for = c.keep});
        write(handle, entries(1, 500 + recent));
        ++recent;
        EXPECT_EQ(wait_for_rows(c.rows + recent), c.rows + recent);
        stop(std::move(handle));
        EXPECT_EQ(rows(), c.rows + recent);
    }
}

// The gateway lets the lines of earlier runs be read back only once it listens: until then only new rows are
// stored; then the rest follow.
TEST_F(CatchUp, EarlierLinesWaitForStartCatchUp) {
    write_while_locked(entries(30), 4);
    const std::uint64_t before = rows();
    ASSERT_LT(before, 30u);
    auto handle = start({.catch_up_at_start = false});
    write(handle, entries(3, 100));
    EXPECT_EQ(wait_for_rows(before + 3), before + 3);
    EXPECT_EQ(rows(), before + 3);  // the earlier lines wait
    handle.start_catch_up();
    EXPECT_EQ(wait_for_rows(33), 33u);
    stop(std::move(handle));
    EXPECT_EQ(row_ids(), line_ids());
}

// A line that does not read back as an entry is logged once with where it is and counted; the lines around it
// are stored.
TEST_F(CatchUp, AnUnreadableLineIsCountedAndTheOthersStored) {
    auto handle = start();
    write(handle, entries(10));
    stop(std::move(handle));
    // Damage the middle of the file (the same length, so the chain's head is still found at the end) and forget
    // every row, as a store set up afresh would.
    auto text = read_file(file());
    const auto fifth = [&] {
        std::size_t at = 0;
        for (int i = 0; i < 5; ++i) at = text.find('\n', at) + 1;
        return at;
    }();
    text[fifth] = 'X';
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    sql("DELETE FROM audit_events");
    sql("DELETE FROM audit_file_progress");

    platform::log::CaptureForTest capture;
    handle = start();
    EXPECT_EQ(wait_for_rows(9), 9u);
    auto counters = handle.producer.counters();
    stop(std::move(handle));
    EXPECT_EQ(rows(), 9u);
    EXPECT_EQ(counters->storage_failed, 1u);
    std::size_t lines = 0;
    for (const auto& line : capture.lines()) {
        if (line.find("the line does not read as an audit entry") == std::string::npos) continue;
        ++lines;
        EXPECT_NE(line.find("offset=" + std::to_string(fifth)), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u);
}

// A flood the store cannot keep up with (a backlog of four, the store locked): rows go to the file only, and what
// is logged about them is a line a second at most, naming the seqs it stands for; once the lock goes every row is
// stored.
TEST_F(CatchUp, RowsTheBacklogCannotTakeAreLoggedByTheSecondAndStoredLater) {
    platform::log::CaptureForTest capture;
    auto handle = start({.storage_backlog = 4, .storage_retry_max = std::chrono::milliseconds(100)});
    auto counters = handle.producer.counters();
    {
        HeldWriteLock lock(db_path());
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([this, producer = handle.producer, t] {
                for (std::uint64_t i = 0; i < 150; ++i) {
                    auto ticket = producer.submit_tracked(entry_at(now_ns(), static_cast<std::uint64_t>(t) * 1000 + i));
                    ASSERT_TRUE(ticket);
                    runner_.run(producer.written(*ticket));
                }
            });
        }
    }
    EXPECT_EQ(wait_for_rows(1200), 1200u);
    stop(std::move(handle));
    EXPECT_GT(counters->storage_dropped, 100u);
    std::uint64_t deferral_lines = 0;
    for (const auto& line : capture.lines()) {
        if (line.find("storage backlog full") == std::string::npos) continue;
        ++deferral_lines;
        EXPECT_NE(line.find("seq_from="), std::string::npos) << line;
        EXPECT_NE(line.find("seq_to="), std::string::npos) << line;
    }
    // The limiter is the process's: an earlier test's line may hold this one's first line back, so only the bound
    // is checked.
    EXPECT_LT(deferral_lines * 20, counters->storage_dropped.load());
    EXPECT_EQ(row_ids(), line_ids());
}

// Reading back: each stretch ends at a line end, a group holds at most the rows asked for, and the line before a
// given end is found however long it is.
TEST(AuditReadBack, ReadsWholeLinesInGroupsAndFindsTheLineBeforeAnEnd) {
    TempDir root;
    const auto path = root.path() / "lines.jsonl";
    core::AuditChainHead head;
    std::string text;
    std::vector<std::uint64_t> ends;
    for (std::uint64_t i = 0; i < 7; ++i) {
        auto entry = entry_at(1735732800000000000ULL + i, i);
        if (i == 3) entry.payload = "{\"long\":\"" + std::string(3 << 20, 'x') + "\"}";  // longer than one read
        head.append(entry);
        text += core::to_json_line(entry) + "\n";
        if (i == 4) text += "\n";  // a blank line is passed over
        ends.push_back(text.size());
    }
    std::ofstream(path, std::ios::binary) << text;
    auto reader = au::AuditReadBack::open(path);
    ASSERT_TRUE(reader);

    std::vector<std::uint64_t> seqs;
    for (std::uint64_t from = 0; from < text.size();) {
        const auto chunk = reader->read(from, text.size(), {.rows = 2}, 0);
        ASSERT_FALSE(chunk.error);
        ASSERT_GT(chunk.end, from);
        EXPECT_LE(chunk.rows.size(), 2u);
        EXPECT_TRUE(chunk.unreadable.empty());
        EXPECT_EQ(text[chunk.end - 1], '\n');
        seqs.insert(seqs.end(), chunk.seqs.begin(), chunk.seqs.end());
        from = chunk.end;
    }
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    // Older entries are passed over.
    const auto recent = reader->read(0, text.size(), {.rows = 100}, 1735732800000000000ULL + 5);
    EXPECT_EQ(recent.seqs, (std::vector<std::uint64_t>{5, 6}));
    EXPECT_EQ(recent.too_old, 5u);
    // All of them, the last one included, whose seq and hash still end the chunk.
    const auto old = reader->read(0, text.size(), {.rows = 100}, 1735732800000000000ULL + 100);
    EXPECT_TRUE(old.rows.empty());
    EXPECT_EQ(old.too_old, 7u);
    ASSERT_TRUE(old.last_line);
    EXPECT_EQ(old.last_line->first, 6u);
    EXPECT_EQ(old.last_line->second, head.last_hash);

    for (std::uint64_t i : {0, 3, 4, 6}) {
        const auto entry = reader->entry_ending_at(ends[i] - (i == 4 ? 1 : 0));
        ASSERT_TRUE(entry) << i;
        EXPECT_EQ(entry->seq, i);
    }
    EXPECT_FALSE(reader->entry_ending_at(ends[4]));  // the blank line
    EXPECT_FALSE(reader->entry_ending_at(ends[2] - 5));  // not a line end
    EXPECT_FALSE(reader->entry_ending_at(0));
}

// Each read stops at the first of its limits, the lines it passes over counted, and keeps a bounded list of the
// lines that do not read; a line longer than the byte limit is still read whole, so every read moves on.
TEST(AuditReadBack, EachReadLooksAtABoundedStretch) {
    TempDir root;
    const auto path = root.path() / "lines.jsonl";
    // 600 lines: old and recent entries, every tenth line unreadable, one very long line.
    const std::uint64_t kOld = 1735732800000000000ULL;
    const std::uint64_t kRecent = kOld + 1000;
    core::AuditChainHead head;
    std::string text;
    std::uint64_t unreadable = 0;
    std::uint64_t recent = 0;
    for (std::uint64_t i = 0; i < 600; ++i) {
        if (i % 10 == 9) {
            text += "not an entry\n";
            ++unreadable;
            continue;
        }
        auto entry = entry_at(i % 3 == 0 ? kRecent : kOld, i);
        if (i == 301) entry.payload = "{\"long\":\"" + std::string(100'000, 'x') + "\"}";
        head.append(entry);
        std::string line = core::to_json_line(entry);
        if (i % 10 == 4) line.insert(line.find(':') + 1, " ");  // not quite the writer's form: read whole
        text += line + "\n";
        recent += i % 3 == 0 ? 1 : 0;
    }
    std::ofstream(path, std::ios::binary) << text;
    auto reader = au::AuditReadBack::open(path);
    ASSERT_TRUE(reader);

    struct Case {
        const char* name;
        au::ReadBackLimits limits;
        std::size_t longest_line;  // a stretch may pass the byte limit by one line at most
    };
    const Case cases[] = {
        {"lines", {.rows = 1000, .lines = 50, .bytes = 1 << 30, .unreadable = 100}, 0},
        {"rows", {.rows = 7, .lines = 1000, .bytes = 1 << 30, .unreadable = 100}, 0},
        {"bytes", {.rows = 1000, .lines = 1000, .bytes = 4096, .unreadable = 100}, 100'200},
        {"unreadable kept", {.rows = 1000, .lines = 200, .bytes = 1 << 30, .unreadable = 3}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t lines = 0, rows = 0, failed = 0, too_old = 0, reads = 0;
        for (std::uint64_t from = 0; from < text.size(); ++reads) {
            const auto chunk = reader->read(from, text.size(), c.limits, kRecent);
            ASSERT_FALSE(chunk.error);
            ASSERT_GT(chunk.end, from);
            EXPECT_GE(chunk.lines, 1u);
            EXPECT_LE(chunk.lines, c.limits.lines);
            EXPECT_LE(chunk.rows.size(), c.limits.rows);
            EXPECT_LE(chunk.end - from, c.limits.bytes + std::max<std::size_t>(c.longest_line, 4096));
            EXPECT_LE(chunk.unreadable.size(), c.limits.unreadable);
            EXPECT_LE(chunk.unreadable.size(), chunk.unreadable_count);
            EXPECT_EQ(chunk.lines, chunk.rows.size() + chunk.too_old + chunk.unreadable_count);
            lines += chunk.lines;
            rows += chunk.rows.size();
            failed += chunk.unreadable_count;
            too_old += chunk.too_old;
            from = chunk.end;
        }
        EXPECT_EQ(lines, 600u);
        EXPECT_EQ(rows, recent);
        EXPECT_EQ(failed, unreadable);
        EXPECT_EQ(too_old, 600u - recent - unreadable);
        EXPECT_GE(reads, 600u / c.limits.lines);
    }
}

// The oldest line whose row is stored again: retention's cut-off plus the margin, for windows of any length.
TEST(AuditReadBack, OldestKeptLineForAnyWindow) {
    using std::chrono::seconds;
    const auto now = std::chrono::system_clock::time_point(seconds(1'797'000'000));  // December 2026
    const std::uint64_t now_ns = 1'797'000'000ULL * 1'000'000'000ULL;
    const std::uint64_t margin_ns = 3600ULL * 1'000'000'000ULL;
    struct Case {
        const char* name;
        std::optional<seconds> keep;
        std::uint64_t oldest;
    };
    const Case cases[] = {
        {"no retention", std::nullopt, 0},
        {"120 days", seconds(120 * 86400), now_ns - 120 * kDayNs + margin_ns},
        {"200,000 days", seconds(200'000LL * 86400), 0},
        {"the largest u32 day counts", seconds((2 * 4'294'967'295LL) * 86400), 0},
        {"the longest duration", seconds::max(), 0},
        {"exactly since the epoch", seconds(1'797'000'000), 0},
        {"a second less", seconds(1'796'999'999), 1'000'000'000ULL + margin_ns},
        {"nothing kept", seconds(0), now_ns + margin_ns},
        {"a negative window", seconds(-5), now_ns + margin_ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(au::oldest_kept_ns(now, c.keep), c.oldest);
    }
    EXPECT_EQ(au::oldest_kept_ns(std::chrono::system_clock::time_point(seconds(-10)), seconds(10)), 0u);
}

// A new database behind a file of lines older than retention keeps, and the store locked by another connection
// throughout: the catch-up needs no transaction for them, so it looks at each line once, in bounded reads, never
// again while the store refuses; how far it got is recorded once the store takes a transaction, and the next start
// reads nothing back.
TEST_F(CatchUp, OldLinesAreReadOnceInBoundedStepsWhileTheStoreIsLocked) {
    constexpr std::uint64_t kReadLines = 100;
    const std::uint64_t kLines = 3 * kReadLines + 23;
    std::ofstream(file(), std::ios::binary) << chained_lines(kLines, now_ns() - 365 * kDayNs);
    const std::uint64_t size = std::filesystem::file_size(file());
    const std::chrono::seconds kept{120 * 86400};

    platform::log::CaptureForTest capture(platform::log::Level::info);
    std::optional<HeldWriteLock> lock(std::in_place, db_path());
    auto handle = start(
        {.keep_rows_for = kept, .read_back_lines = kReadLines, .storage_retry_max = std::chrono::milliseconds(100)});
    auto counters = handle.producer.counters();
    ASSERT_EQ(wait_for_lines_read(*counters, kLines), kLines);
    EXPECT_EQ(counters->read_backs, (kLines + kReadLines - 1) / kReadLines);
    EXPECT_TRUE(capture.contains("audit lines older than retention keeps were passed over")) << "nothing said why";

    lock.reset();
    std::optional<st::AuditFileProgress> recorded;
    for (int i = 0; i < 1200; ++i) {
        auto progress = runner_.run(store_->audit_file_progress(file().string()));
        if (progress && *progress && (*progress)->stored_end == size) {
            recorded = **progress;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(recorded) << "the progress was not recorded once the store took transactions";
    EXPECT_EQ(recorded->seq, kLines - 1);
    EXPECT_EQ(counters->lines_read_back, kLines);  // not read again for it
    stop(std::move(handle));
    EXPECT_EQ(rows(), 0u);

    handle = start({.keep_rows_for = kept});
    counters = handle.producer.counters();
    write(handle, entries(1, 10'000));
    EXPECT_EQ(wait_for_rows(1), 1u);
    stop(std::move(handle));
    EXPECT_EQ(counters->lines_read_back, 0u);
}

// A stop while the catch-up is reading (the store locked): the stage ends after the read in hand, without looking
// at the rest of the file and without waiting for the store, and leaves the rest to the next start.
TEST_F(CatchUp, AStopEndsTheReadingAfterTheStretchInHand) {
    std::ofstream(file(), std::ios::binary) << chained_lines(1000, now_ns() - 365 * kDayNs);
    const std::uint64_t size = std::filesystem::file_size(file());
    HeldWriteLock lock(db_path());

    auto [sender, receiver] = platform::make_channel<au::detail::StorageItem>(16);
    std::optional<platform::Sender<au::detail::StorageItem>> held(std::move(sender));
    auto feed = std::make_shared<au::detail::RowFeed>();
    feed->catch_up_allowed = true;
    auto counters = std::make_shared<au::AuditCounters>();
    au::detail::StorageStage stage(au::detail::StorageStage::Setup{
        .rows = std::move(receiver),
        .storage = store_,
        .feed = feed,
        .counters = counters,
        .blocking = runner_.blocking(),
        .file = au::AuditReadBack::open(file()),
        .file_name = file().string(),
        .keep_rows_for = std::chrono::seconds(120 * 86400),
        .before_start = {0, size},
        .live_from = size,
    });
    stage.set_read_back_limits({.lines = 100});
    std::vector<std::size_t> reads;
    stage.set_after_read([&](const au::ReadBackChunk& chunk) {
        reads.push_back(chunk.lines);
        if (reads.size() == 3) {  // the writer stops now: its file stage ends and lets the rows' queue go
            feed->closing = true;
            held.reset();
        }
    });
    platform::log::CaptureForTest capture;
    runner_.run(stage.run());
    EXPECT_EQ(reads, (std::vector<std::size_t>{100, 100, 100}));
    EXPECT_EQ(counters->lines_read_back, 300u);
    EXPECT_FALSE(capture.contains(au::detail::kStorageFailed)) << "the store was asked for lines with no rows";
    EXPECT_TRUE(capture.contains("read back from the file at the next start"));
}

// A line of several hundred MB that is not an entry, between entries: each read back holds a read or two of it,
// never the line; it is counted as unreadable with its place, the entries on either side are stored, and a stop
// that comes while the catch-up is at it ends the reading after the stretch in hand.
TEST_F(CatchUp, AHugeLineIsPassedOverInBoundedReadsAndAStopDuringItReturns) {
    constexpr std::uint64_t kHuge = std::uint64_t{300} << 20;
    core::AuditChainHead head;
    std::string before, after;
    for (std::uint64_t i = 0; i < 13; ++i) {
        auto entry = entry_at(now_ns(), i);
        head.append(entry);
        (i < 10 ? before : after) += core::to_json_line(entry) + "\n";
    }
    std::ofstream(file(), std::ios::binary) << before;
    // A hole reads as NUL bytes: the line costs no time to write.
    ASSERT_EQ(::truncate(file().c_str(), static_cast<off_t>(before.size() + kHuge)), 0);
    std::ofstream(file(), std::ios::binary | std::ios::app) << "\n" << after;
    const std::uint64_t size = std::filesystem::file_size(file());

    auto reader = au::AuditReadBack::open(file());
    ASSERT_TRUE(reader);
    std::size_t rows_read = 0, unreadable = 0, reads = 0;
    for (std::uint64_t from = 0; from < size; ++reads) {
        const auto chunk = reader->read(from, size, {}, 0);
        ASSERT_FALSE(chunk.error);
        EXPECT_LE(chunk.max_held, std::size_t{3} << 20);
        rows_read += chunk.rows.size();
        unreadable += chunk.unreadable_count;
        if (chunk.unreadable_count > 0) {
            ASSERT_EQ(chunk.unreadable.size(), 1u);
            EXPECT_EQ(chunk.unreadable[0].first, before.size());
            EXPECT_EQ(chunk.unreadable[0].second,
                      "longer than 1048576 bytes and not begun as the writer begins its lines");
        }
        from = chunk.end;
    }
    EXPECT_EQ(rows_read, 13u);
    EXPECT_EQ(unreadable, 1u);
    EXPECT_LE(reads, 3u);
    EXPECT_FALSE(reader->entry_ending_at(before.size() + kHuge + 1));

    // The stage reading back from the start is stopped right after the read that passed over the line.
    auto [sender, receiver] = platform::make_channel<au::detail::StorageItem>(16);
    std::optional<platform::Sender<au::detail::StorageItem>> held(std::move(sender));
    auto feed = std::make_shared<au::detail::RowFeed>();
    feed->catch_up_allowed = true;
    auto counters = std::make_shared<au::AuditCounters>();
    au::detail::StorageStage stage(au::detail::StorageStage::Setup{
        .rows = std::move(receiver),
        .storage = store_,
        .feed = feed,
        .counters = counters,
        .blocking = runner_.blocking(),
        .file = au::AuditReadBack::open(file()),
        .file_name = file().string(),
        .before_start = {0, size},
        .live_from = size,
    });
    std::vector<std::size_t> held_by_read;
    stage.set_after_read([&](const au::ReadBackChunk& chunk) {
        held_by_read.push_back(chunk.max_held);
        if (chunk.unreadable_count > 0) {
            feed->closing = true;
            held.reset();
        }
    });
    runner_.run(stage.run());
    ASSERT_EQ(held_by_read.size(), 1u);
    EXPECT_LE(held_by_read[0], std::size_t{3} << 20);
    EXPECT_EQ(counters->storage_failed, 1u);

    // The next start stores what is left, and every entry has its row.
    auto handle = start();
    EXPECT_EQ(handle.resumed.next_seq, 13u);
    EXPECT_EQ(wait_for_rows(13), 13u);
    stop(std::move(handle));
    EXPECT_EQ(rows(), 13u);
}

// A window longer than the time since the epoch (200,000 days): retention removes nothing, so every line is
// stored again, those of time 0 included.
TEST_F(CatchUp, AWindowLongerThanTheEpochKeepsEveryLine) {
    auto handle = start();
    write(handle, {entry_at(0, 1), entry_at(now_ns() - 20'000 * kDayNs, 2), entry_at(now_ns() - 200 * kDayNs, 3),
                   entry_at(now_ns(), 4)});
    stop(std::move(handle));
    sql("DELETE FROM audit_events");
    sql("DELETE FROM audit_file_progress");

    handle = start({.keep_rows_for = std::chrono::seconds(200'000LL * 86400)});
    EXPECT_EQ(wait_for_rows(4), 4u);
    stop(std::move(handle));
    EXPECT_EQ(row_ids(), line_ids());
}

// Lines close to retention's cut-off are passed over: a retention run between the read of such a line and the
// store of its row removes the row first, and the store would bring it back. Here the catch-up's window is 20
// minutes longer than the run's, as if the run came 20 minutes after the read: the line 10 minutes past the
// run's cut-off, whose row the run removed, stays removed.
TEST_F(CatchUp, LinesAtRetentionsCutOffAreNotStoredAgainAfterARetentionRun) {
    const std::uint64_t minute = 60ULL * 1'000'000'000ULL;
    const std::uint64_t cut_off = now_ns() - 120 * kDayNs;  // 30 + 90 days
    auto handle = start();
    write(handle, {entry_at(cut_off - 100 * kDayNs, 1), entry_at(cut_off - 10 * minute, 2),
                   entry_at(cut_off + 3 * 60 * minute, 3), entry_at(now_ns(), 4)});
    stop(std::move(handle));
    ASSERT_EQ(rows(), 4u);
    ASSERT_TRUE(runner_.run(store_->apply_retention({.hot_days = 30, .warm_days = 90})));
    ASSERT_EQ(rows(), 2u);
    const auto kept = row_ids();
    sql("DELETE FROM audit_file_progress");  // the whole file is checked

    handle = start({.keep_rows_for = std::chrono::seconds(120 * 86400 + 20 * 60)});
    write(handle, entries(1, 100));
    EXPECT_EQ(wait_for_lines_read(*handle.producer.counters(), 4), 4u);  // every earlier line looked at
    EXPECT_EQ(wait_for_rows(3), 3u);
    stop(std::move(handle));
    EXPECT_EQ(rows(), 3u);
    auto now_kept = row_ids();
    for (const auto& id : kept) EXPECT_TRUE(now_kept.contains(id));
}

}  // namespace
}  // namespace vl::testing
