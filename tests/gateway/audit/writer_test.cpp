// The audit writer against a real file and a real SQLite store, including a killed writer.

// Options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/file_sink.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

#include <sqlite3.h>

namespace vl::testing {
namespace {

namespace au = gateway::audit;
namespace st = gateway::storage;

mode_t mode_of(const std::filesystem::path& p) {
    struct stat s {};
    EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
    return s.st_mode & 0777;
}

std::shared_ptr<st::SqliteBackend> open_store(SyncRunner& runner, const std::filesystem::path& path) {
    auto db = runner.run(st::SqliteBackend::open(path.string(), runner.blocking()));
    EXPECT_TRUE(db);
    EXPECT_TRUE(runner.run((*db)->migrate()));
    return *db;
}

au::AuditWriterHandle start(SyncRunner& runner, std::shared_ptr<st::StorageBackend> storage,
                            const std::filesystem::path& dir) {
    auto started = runner.run(au::spawn_audit_writer(std::move(storage), runner.blocking(), {.dir = dir}));
    if (auto* error = std::get_if<au::AuditIoError>(&started)) ADD_FAILURE() << error->message;
    return std::get<au::AuditWriterHandle>(std::move(started));
}

// Submits `count` entries and stops the writer.
void write_and_stop(au::AuditWriterHandle handle, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(handle.producer.submit(unchained_entry()));
    auto stopped = handle.stopped;
    { auto gone = std::move(handle.producer); }
    stopped.wait();
}

// The whole file verifies as one chain; returns its summary.
au::AuditChainSummary verified(const std::filesystem::path& file) {
    auto result = au::verify_audit_file(file);
    if (auto* broken = std::get_if<au::AuditChainBreak>(&result)) ADD_FAILURE() << broken->to_string();
    return std::holds_alternative<au::AuditChainSummary>(result) ? std::get<au::AuditChainSummary>(result)
                                                                 : au::AuditChainSummary{};
}

TEST(AuditWriter, FirstStartCreatesPrivateDirectoryAndFile) {
    TempDir root;
    SyncRunner runner;
    const auto dir = root.path() / "a" / "audit";
    auto handle = start(runner, nullptr, dir);
    EXPECT_EQ(handle.resumed, core::AuditChainHead{});
    EXPECT_EQ(mode_of(root.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "gateway-default.jsonl"), 0600u);
    write_and_stop(std::move(handle), 0);
}

TEST(AuditWriter, DefaultDirectoryComesFromTheEnvironment) {
    TempDir root;
    SyncRunner runner;
    ::setenv("VL_AUDIT_DIR", (root.path() / "env-audit").c_str(), 1);
    auto started = runner.run(au::spawn_audit_writer(nullptr, runner.blocking()));
    ::unsetenv("VL_AUDIT_DIR");
    ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(started));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "env-audit" / "gateway-default.jsonl"));
    write_and_stop(std::get<au::AuditWriterHandle>(std::move(started)), 1);
}

TEST(AuditWriter, LinesThenRowsAndTheChainContinuesAcrossRestarts) {
    TempDir root;
    SyncRunner runner;
    auto store = open_store(runner, root.path() / "db" / "store.db");
    platform::log::CaptureForTest capture;
    write_and_stop(start(runner, store, root.path()), 5);
    EXPECT_TRUE(capture.contains("audit writer started"));
    EXPECT_TRUE(capture.contains("audit writer stopped"));

    auto again = start(runner, store, root.path());
    EXPECT_EQ(again.resumed.next_seq, 5u);
    write_and_stop(std::move(again), 3);

    const auto lines = file_lines(root.path() / "gateway-default.jsonl");
    ASSERT_EQ(lines.size(), 8u);
    core::AuditHash previous{};
    for (std::uint64_t i = 0; i < lines.size(); ++i) {
        auto parsed = core::parse_audit_json(lines[i]);
        ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(parsed));
        const auto& entry = std::get<core::AuditEntry>(parsed);
        EXPECT_EQ(entry.seq, i);
        EXPECT_EQ(entry.previous_hash, previous);
        previous = entry.entry_hash;
    }
    EXPECT_EQ(verified(root.path() / "gateway-default.jsonl").entries, 8u);
    EXPECT_EQ(*runner.run(store->count_audit_events({})), 8u);
}

TEST(AuditWriter, StorageFailureKeepsTheLineAndLogsPerEntry) {
    TempDir root;
    SyncRunner runner;
    auto store = open_store(runner, root.path() / "store.db");
    {
        auto lease = store->pool()->acquire();
        ASSERT_TRUE(lease->execute("DROP TABLE audit_events"));
    }
    platform::log::CaptureForTest capture;
    write_and_stop(start(runner, store, root.path()), 4);
    EXPECT_EQ(file_lines(root.path() / "gateway-default.jsonl").size(), 4u);
    std::size_t errors = 0;
    for (const auto& line : capture.lines()) {
        errors += line.find("audit storage write failed (JSONL line persisted; replay from JSONL on restart)") !=
                  std::string::npos;
    }
    EXPECT_EQ(errors, 4u);
}

// The drops the rate-limited warning `warning` accounts for since `held_before` was read: each line written, the
// `suppressed` count a line carries, and what is still held back.
std::uint64_t warned_drops(const platform::log::CaptureForTest& capture, const std::string& warning,
                           std::uint64_t held_before) {
    std::uint64_t warned = platform::log::limited().held_back(warning) - held_before;
    for (const auto& line : capture.lines()) {
        if (line.find(warning + " dropped=") != 0) continue;
        ++warned;
        if (const auto at = line.find(" suppressed="); at != std::string::npos) warned += std::stoull(line.substr(at + 12));
    }
    return warned;
}

// A queue of one entry, hammered from eight threads: an entry that finds the queue full while another is being
// written is dropped at once, counted once for every copy of the producer and logged with the caller's text.
TEST(AuditWriter, ProducersNeverWaitForRoomAndCountDrops) {
    TempDir root;
    SyncRunner runner;
    auto started = runner.run(au::spawn_audit_writer(nullptr, runner.blocking(), {.dir = root.path(), .channel_capacity = 1}));
    ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(started));
    auto handle = std::get<au::AuditWriterHandle>(std::move(started));
    std::optional<au::AuditProducer> copy = handle.producer;
    const std::string warning = "audit channel full — event dropped";
    const std::uint64_t held_before = platform::log::limited().held_back(warning);
    platform::log::CaptureForTest capture(platform::log::Level::warn);
    std::atomic<std::uint64_t> accepted{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([producer = handle.producer, &accepted, &warning] {
                // Until some entry was dropped; the bound only keeps a broken writer from looping forever.
                for (int i = 0; i < 200000 && producer.dropped() == 0; ++i) {
                    if (producer.submit(unchained_entry(), warning)) accepted.fetch_add(1);
                }
            });
        }
    }
    const std::uint64_t dropped = copy->dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(handle.producer.dropped(), dropped);  // one counter for every copy
    EXPECT_EQ(warned_drops(capture, warning, held_before), dropped);
    copy.reset();
    write_and_stop(std::move(handle), 0);
    EXPECT_EQ(verified(root.path() / "gateway-default.jsonl").entries, accepted.load());

    const au::AuditProducer unconnected;
    EXPECT_TRUE(unconnected.is_closed());
    EXPECT_FALSE(unconnected.submit(unchained_entry()));
    EXPECT_EQ(unconnected.dropped(), 0u);  // not connected is not full
    EXPECT_TRUE(capture.contains("audit channel closed — AuditWriter task has exited"));
}

/// A second connection holding the store's write lock, as another process with an exclusive transaction would.
class HeldWriteLock {
public:
    explicit HeldWriteLock(const std::filesystem::path& db) {
        EXPECT_EQ(sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    ~HeldWriteLock() { release(); }

private:
    sqlite3* db_ = nullptr;
};

std::uint64_t count_lines_with(const platform::log::CaptureForTest& capture, std::string_view text) {
    std::uint64_t n = 0;
    for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
    return n;
}

// The database locked by another connection: every entry still reaches the file and every waiting caller is
// released while the lock is held (the lock is released only after that, so this checks order, not time). Once
// the lock goes, each row is either stored or reported with the storage failure text; none is lost silently.
TEST(AuditWriter, LockedDatabaseNeverHoldsBackLinesOrWaiters) {
    struct Case {
        const char* name;
        std::size_t backlog;
    };
    for (const auto& c : {Case{"backlog large enough", au::kAuditStorageBacklog}, Case{"backlog of four", 4}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        SyncRunner runner;
        auto store = open_store(runner, root.path() / "store.db");
        platform::log::CaptureForTest capture(platform::log::Level::warn);
        auto started = runner.run(
            au::spawn_audit_writer(store, runner.blocking(), {.dir = root.path(), .storage_backlog = c.backlog}));
        ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(started));
        auto handle = std::get<au::AuditWriterHandle>(std::move(started));
        auto counters = handle.producer.counters();

        HeldWriteLock lock(root.path() / "store.db");
        constexpr int kThreads = 4;
        constexpr int kPerThread = 50;
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&runner, producer = handle.producer] {
                    for (int i = 0; i < kPerThread; ++i) {
                        auto ticket = producer.submit_tracked(unchained_entry());
                        ASSERT_TRUE(ticket);
                        runner.run(producer.written(*ticket));
                        ASSERT_TRUE(producer.is_written(*ticket));
                    }
                });
            }
        }
        constexpr std::uint64_t kTotal = kThreads * kPerThread;
        EXPECT_EQ(file_lines(root.path() / "gateway-default.jsonl").size(), kTotal);
        lock.release();

        write_and_stop(std::move(handle), 0);
        const std::uint64_t rows = *runner.run(store->count_audit_events({}));
        const std::uint64_t reported = count_lines_with(
            capture, "audit storage write failed (JSONL line persisted; replay from JSONL on restart)");
        EXPECT_EQ(rows + reported, kTotal);
        EXPECT_EQ(counters->storage_dropped + counters->storage_failed, reported);
        EXPECT_EQ(counters->written, kTotal);
        if (c.backlog == 4) {
            EXPECT_GT(counters->storage_dropped, 0u);
        }
        EXPECT_EQ(verified(root.path() / "gateway-default.jsonl").entries, kTotal);
    }
}

// Many producers on many threads, a channel of two: whatever is dropped, the file is one chain
// numbered without a gap, and every entry that was accepted is in it.
TEST(AuditWriter, ConcurrentProducersWithATinyChannelWriteOneChain) {
    TempDir root;
    SyncRunner runner;
    auto store = open_store(runner, root.path() / "store.db");
    auto started = runner.run(
        au::spawn_audit_writer(store, runner.blocking(), {.dir = root.path(), .max_group = 3, .channel_capacity = 2}));
    ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(started));
    auto handle = std::get<au::AuditWriterHandle>(std::move(started));

    constexpr int kProducers = 8;
    constexpr int kPerProducer = 400;
    std::atomic<std::uint64_t> accepted{0};
    // The warning is rate-limited under its text (earlier tests of this process may have used the same key).
    const std::string warning = "audit channel full — entry dropped";
    const std::uint64_t held_before = platform::log::limited().held_back(warning);
    platform::log::CaptureForTest capture(platform::log::Level::warn);
    {
        std::vector<std::jthread> threads;
        for (int p = 0; p < kProducers; ++p) {
            threads.emplace_back([producer = handle.producer, p, &accepted] {
                for (int i = 0; i < kPerProducer; ++i) {
                    auto payload = "{\"i\":" + std::to_string(i) + ",\"p\":" + std::to_string(p) + "}";
                    if (producer.submit(unchained_entry(std::move(payload), static_cast<std::uint8_t>(p)))) {
                        accepted.fetch_add(1);
                    }
                    if (i % 16 == 0) std::this_thread::yield();
                }
            });
        }
    }
    const auto dropped = handle.producer.dropped();
    write_and_stop(std::move(handle), 0);

    EXPECT_EQ(accepted.load() + dropped, std::uint64_t{kProducers * kPerProducer});
    EXPECT_EQ(warned_drops(capture, warning, held_before), dropped);
    const auto file = root.path() / "gateway-default.jsonl";
    const auto summary = verified(file);
    EXPECT_EQ(summary.entries, accepted.load());
    EXPECT_EQ(summary.head.next_seq, accepted.load());
    EXPECT_EQ(*runner.run(store->count_audit_events({})), accepted.load());

    // A restart continues the same chain.
    write_and_stop(start(runner, store, root.path()), 3);
    EXPECT_EQ(verified(file).entries, accepted.load() + 3);
}

// Callers that wait for their lines on their own threads, beside callers that wait as coroutines: the writer
// steps down to the former after its rounds and one of them writes on. Whatever the mix, every waiter sees its
// line written, none waits for ever (a hand-over nobody takes shows here as a wait that times out), and the file
// is one chain holding every entry.
TEST(AuditWriter, CallersWaitingOnTheirOwnThreadsWriteOnAndEveryLineLands) {
    TempDir root;
    SyncRunner runner;
    auto started = runner.run(au::spawn_audit_writer(nullptr, runner.blocking(), {.dir = root.path()}));
    ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(started));
    auto handle = std::get<au::AuditWriterHandle>(std::move(started));

    enum class Wait { Here, HereThenCoroutine, Coroutine };
    constexpr int kThreads = 16;
    constexpr int kPerThread = 300;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&runner, producer = handle.producer, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    auto entry = unchained_entry("{\"i\":" + std::to_string(i) + ",\"t\":" + std::to_string(t) + "}",
                                                 static_cast<std::uint8_t>(t));
                    auto ticket = producer.try_submit(entry, static_cast<std::uint64_t>(t));
                    if (!ticket) ticket = runner.run(producer.submit_waiting(std::move(entry), static_cast<std::uint64_t>(t)));
                    ASSERT_TRUE(ticket);
                    switch (static_cast<Wait>((i + t) % 3)) {
                        case Wait::Here:
                            ASSERT_TRUE(producer.await_written_here(*ticket, std::chrono::seconds(20)));
                            break;
                        case Wait::HereThenCoroutine:  // a wait too short to see the line: it gives up cleanly
                            if (!producer.await_written_here(*ticket, std::chrono::nanoseconds(0))) {
                                runner.run(producer.written(*ticket));
                            }
                            break;
                        case Wait::Coroutine: runner.run(producer.written(*ticket)); break;
                    }
                    ASSERT_TRUE(producer.is_written(*ticket));
                }
            });
        }
    }
    constexpr std::uint64_t kTotal = kThreads * kPerThread;
    EXPECT_EQ(handle.producer.counters()->written, kTotal);
    write_and_stop(std::move(handle), 0);
    EXPECT_EQ(verified(root.path() / "gateway-default.jsonl").entries, kTotal);
    // Without a writer there is nothing to wait for.
    EXPECT_TRUE(au::AuditProducer().await_written_here(1, std::chrono::seconds(20)));
}

TEST(AuditFileSink, FailedWriteLeavesNoFragmentBehind) {
    TempDir root;
    const auto path = root.path() / "sink.jsonl";
    const std::string a(100, 'a'), b(300, 'b'), c(50, 'c');
    // A file-size limit makes the second line's write stop part way.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        auto opened = au::AuditFileSink::open(path);
        auto& sink = std::get<au::AuditFileSink>(opened);
        if (sink.append_line(a)) ::_exit(2);
        rlimit small{200, 200};
        ::setrlimit(RLIMIT_FSIZE, &small);
        if (!sink.append_line(b)) ::_exit(3);  // must fail
        rlimit big{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &big);
        if (sink.append_line(c)) ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), a + "\n" + c + "\n");
}

// A writer process killed mid-stream: every complete line survives and the chain resumes after it.
TEST(AuditWriter, KilledWriterResumesFromLastCompleteLine) {
    TempDir root;
    const auto file = root.path() / "gateway-default.jsonl";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            SyncRunner runner;
            auto db = runner.run(st::SqliteBackend::open((root.path() / "store.db").string(), runner.blocking()));
            if (!db || !runner.run((*db)->migrate())) ::_exit(2);
            auto started = runner.run(au::spawn_audit_writer(*db, runner.blocking(), {.dir = root.path()}));
            if (!std::holds_alternative<au::AuditWriterHandle>(started)) ::_exit(3);
            auto handle = std::get<au::AuditWriterHandle>(std::move(started));
            for (std::uint64_t n = 0;; ++n) {
                // Entries the channel cannot take are dropped; the chain has no gap either way.
                handle.producer.submit(
                    unchained_entry("{\"payload\":\"caf\xc3\xa9 " + std::string(n % 300, 'x') + "\"}"));
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
        ::_exit(0);
    }
    // Wait for a good number of lines (no timing assertion: only a bound on how long to wait).
    for (int i = 0; i < 2000 && file_lines(file).size() < 300; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Every complete line is an entry, numbered and chained without a gap.
    const std::string text = read_file(file);
    const auto complete = text.substr(0, text.rfind('\n') + 1);
    std::uint64_t lines = 0;
    core::AuditHash last{};
    {
        std::stringstream ss(complete);
        for (std::string line; std::getline(ss, line); ++lines) {
            auto parsed = core::parse_audit_json(line);
            ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(parsed)) << "line " << lines;
            const auto& entry = std::get<core::AuditEntry>(parsed);
            ASSERT_EQ(entry.seq, lines);
            ASSERT_EQ(entry.previous_hash, last);
            last = entry.entry_hash;
        }
    }
    ASSERT_GE(lines, 300u);
    // Simulate the worst cut as well: a final line torn inside a character.
    std::ofstream(file, std::ios::binary | std::ios::app) << "{\"seq\":" << lines << ",\"payload\":\"caf\xc3";

    SyncRunner runner;
    auto store = open_store(runner, root.path() / "store.db");
    const auto rows_before = *runner.run(store->count_audit_events({}));
    EXPECT_LE(rows_before, lines);  // rows only ever follow their lines
    auto handle = start(runner, store, root.path());
    EXPECT_EQ(handle.resumed.next_seq, lines);
    EXPECT_EQ(handle.resumed.last_hash, last);
    write_and_stop(std::move(handle), 2);

    const auto after = file_lines(file);
    ASSERT_EQ(after.size(), lines + 2);
    auto resumed = core::parse_audit_json(after[lines]);
    ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(resumed));
    EXPECT_EQ(std::get<core::AuditEntry>(resumed).seq, lines);
    EXPECT_EQ(std::get<core::AuditEntry>(resumed).previous_hash, last);
    EXPECT_EQ(*runner.run(store->count_audit_events({})), rows_before + 2);
    EXPECT_EQ(verified(file).entries, lines + 2);
}

}  // namespace
}  // namespace vl::testing
