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

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "audit_support.h"
#include "gateway/src/audit/file_sink.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"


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

std::uint64_t count_lines_with(const platform::log::CaptureForTest& capture, std::string_view text) {
    std::uint64_t n = 0;
    for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
    return n;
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

// A store that refuses every transaction (its table is gone): the lines are written and the callers answered
// all the same; the refusals are logged, a line a second at most; once the table is back, every row is stored
// from its line.
TEST(AuditWriter, RowsTheStoreRefusedAreStoredOnceItTakesThemAgain) {
    TempDir root;
    SyncRunner runner;
    auto store = open_store(runner, root.path() / "store.db");
    {
        auto lease = store->pool()->acquire();
        ASSERT_TRUE(lease->execute("DROP TABLE audit_events"));
    }
    platform::log::CaptureForTest capture;
    auto started = runner.run(au::spawn_audit_writer(
        store, runner.blocking(), {.dir = root.path(), .storage_gather = std::chrono::milliseconds(0)}));
    ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(started));
    auto handle = std::get<au::AuditWriterHandle>(std::move(started));
    for (int i = 0; i < 40; ++i) {
        auto ticket = handle.producer.submit_tracked(unchained_entry());
        ASSERT_TRUE(ticket);
        runner.run(handle.producer.written(*ticket));
    }
    EXPECT_EQ(file_lines(root.path() / "gateway-default.jsonl").size(), 40u);
    for (int i = 0; i < 200 && !capture.contains("no such table"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(capture.contains("audit storage write failed (JSONL line persisted; replay from JSONL on restart)"));
    EXPECT_LE(count_lines_with(capture, "no such table"), 3u);  // a line a second at most, however many retries

    ASSERT_TRUE(runner.run(store->migrate()));  // the table is back
    EXPECT_EQ(wait_for_rows(runner, *store, 40), 40u);
    auto counters = handle.producer.counters();
    write_and_stop(std::move(handle), 0);
    EXPECT_EQ(*runner.run(store->count_audit_events({})), 40u);
    EXPECT_EQ(counters->storage_failed, 0u);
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

// Closing the writer while a producer is still held (a task that has not ended) ends it all the same: what was
// queued is written and stored, and what comes later is refused instead of holding the writer open.
TEST(AuditWriter, ClosedWhileAProducerIsStillHeldTheWriterEnds) {
    TempDir root;
    SyncRunner runner;
    auto store = open_store(runner, root.path() / "store.db");
    au::AuditWriterHandle handle = start(runner, store, root.path());
    const au::AuditProducer held = handle.producer;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(held.submit(unchained_entry()));
    auto stopped = handle.stopped;
    handle.close();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(held.submit(unchained_entry()));
    EXPECT_FALSE(held.submit_parked(unchained_entry()));
    handle.close();  // again: nothing happens
    EXPECT_EQ(verified(root.path() / "gateway-default.jsonl").entries, 100u);
    EXPECT_EQ(*runner.run(store->count_audit_events({})), 100u);
}

// The database locked by another connection: every entry still reaches the file and every waiting caller is
// released while the lock is held (the lock is released only after that, so this checks order, not time). Once
// the lock goes, every row is stored exactly once (the primary key refuses a second copy), including those the
// backlog could not take, which come from their lines.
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
                        ASSERT_TRUE(runner.run(producer.written(*ticket)));
                        ASSERT_EQ(producer.line_state(*ticket), au::LineState::Written);
                    }
                });
            }
        }
        constexpr std::uint64_t kTotal = kThreads * kPerThread;
        EXPECT_EQ(file_lines(root.path() / "gateway-default.jsonl").size(), kTotal);
        lock.release();

        // Every row reaches the store once the lock is gone, those the backlog could not take from their lines.
        EXPECT_EQ(wait_for_rows(runner, *store, kTotal), kTotal);
        write_and_stop(std::move(handle), 0);
        EXPECT_EQ(*runner.run(store->count_audit_events({})), kTotal);
        EXPECT_EQ(counters->storage_failed, 0u);
        EXPECT_EQ(counters->written, kTotal);
        if (c.backlog == 4) {
            EXPECT_GT(counters->storage_dropped, 0u);
            EXPECT_GT(counters->storage_replayed, 0u);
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
                            ASSERT_EQ(producer.await_written_here(*ticket, std::chrono::seconds(20)),
                                      au::LineState::Written);
                            break;
                        case Wait::HereThenCoroutine:  // a wait too short to see the line: it gives up cleanly
                            if (producer.await_written_here(*ticket, std::chrono::nanoseconds(0)) ==
                                au::LineState::Pending) {
                                ASSERT_TRUE(runner.run(producer.written(*ticket)));
                            }
                            break;
                        case Wait::Coroutine: ASSERT_TRUE(runner.run(producer.written(*ticket))); break;
                    }
                    ASSERT_EQ(producer.line_state(*ticket), au::LineState::Written);
                }
            });
        }
    }
    constexpr std::uint64_t kTotal = kThreads * kPerThread;
    EXPECT_EQ(handle.producer.counters()->written, kTotal);
    write_and_stop(std::move(handle), 0);
    EXPECT_EQ(verified(root.path() / "gateway-default.jsonl").entries, kTotal);
    // Without a writer there is no line to wait for.
    EXPECT_EQ(au::AuditProducer().await_written_here(1, std::chrono::seconds(20)), au::LineState::Failed);
    EXPECT_FALSE(runner.run(au::AuditProducer().written(1)));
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
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(handle.producer.submit(unchained_entry()));
    // The rows the killed process had not stored yet are stored from their lines at this start.
    EXPECT_EQ(wait_for_rows(runner, *store, lines + 2), lines + 2);
    write_and_stop(std::move(handle), 0);

    const auto after = file_lines(file);
    ASSERT_EQ(after.size(), lines + 2);
    auto resumed = core::parse_audit_json(after[lines]);
    ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(resumed));
    EXPECT_EQ(std::get<core::AuditEntry>(resumed).seq, lines);
    EXPECT_EQ(std::get<core::AuditEntry>(resumed).previous_hash, last);
    EXPECT_EQ(*runner.run(store->count_audit_events({})), lines + 2);
    EXPECT_EQ(verified(file).entries, lines + 2);
}

// The payload number of each line of the file; fails the test on a line that does not read back.
std::vector<std::uint64_t> payload_numbers(const std::filesystem::path& file) {
    std::vector<std::uint64_t> numbers;
    for (const auto& line : file_lines(file)) {
        auto parsed = core::parse_audit_json(line);
        if (!std::holds_alternative<core::AuditEntry>(parsed)) {
            ADD_FAILURE() << line;
            continue;
        }
        const auto& payload = std::get<core::AuditEntry>(parsed).payload;
        numbers.push_back(std::stoull(payload.substr(payload.find(':') + 1)));
    }
    return numbers;
}

core::AuditEntry numbered_entry(std::uint64_t n) { return unchained_entry("{\"n\":" + std::to_string(n) + "}"); }

// Waits for room withdrawn while they are certainly parked: the writer is held, so that the queue stays full.
// Writers hand what is still queued after two rounds to a runtime worker, and every worker of the runtime is kept
// busy, so submitting from many threads gets the queue there; a submit refused to a caller with nothing queued,
// once no other thread submits, shows it. Of three callers with four waits each, every wait of the first is
// withdrawn (it stays listed with nothing left until its turn), the first of the second, none of the third.
void withdraw_parked_waits() {
    TempDir root;
    SyncRunner runner;
    auto started = runner.run(au::spawn_audit_writer(
        nullptr, runner.blocking(), {.dir = root.path(), .channel_capacity = 8, .caller_share = 2}));
    ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(started));
    auto handle = std::get<au::AuditWriterHandle>(std::move(started));
    const au::AuditProducer& producer = handle.producer;

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch busy(2);  // the runner's runtime has two workers
    for (int i = 0; i < 2; ++i) {
        asio::post(runner.runtime().executor(), [&busy, released] {
            busy.count_down();
            released.wait();
        });
    }
    busy.wait();

    std::mutex mutex;
    std::set<std::uint64_t> taken;
    std::atomic<std::uint64_t> next{0};
    bool held = false;
    for (int round = 0; round < 200 && !held; ++round) {
        {
            std::vector<std::jthread> threads;
            for (std::uint64_t t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < 100; ++i) {
                        const std::uint64_t n = next++;
                        auto entry = numbered_entry(n);
                        if (!producer.try_submit(entry, 100 + t)) continue;
                        std::lock_guard lock(mutex);
                        taken.insert(n);
                    }
                });
            }
        }
        const std::uint64_t n = next++;
        auto probe = numbered_entry(n);
        if (producer.try_submit(probe, 99)) {
            taken.insert(n);
        } else {
            held = true;
        }
    }
    if (!held) release.set_value();
    ASSERT_TRUE(held) << "no writer left the queue to the runtime";

    struct Wait {
        std::uint64_t n = 0;
        bool withdraw = false;
        asio::cancellation_signal cancel;
        bool aborted = false;
        std::optional<std::optional<std::uint64_t>> ticket;
    };
    asio::io_context waiting;
    std::deque<Wait> waits;
    for (std::uint64_t caller = 0; caller < 3; ++caller) {
        for (int i = 0; i < 4; ++i) {
            Wait& w = waits.emplace_back();
            w.n = next++;
            w.withdraw = caller == 0 || (caller == 1 && i == 0);
            asio::co_spawn(waiting, producer.submit_waiting(numbered_entry(w.n), caller),
                           asio::bind_cancellation_slot(
                               w.cancel.slot(), [&w](std::exception_ptr error, std::optional<std::uint64_t> ticket) {
                                   if (error) {
                                       w.aborted = true;
                                   } else {
                                       w.ticket = ticket;
                                   }
                               }));
        }
    }
    waiting.poll();  // each wait runs until it parks
    for (const auto& w : waits) EXPECT_FALSE(w.aborted || w.ticket) << w.n << " did not wait";
    for (auto& w : waits) {
        if (w.withdraw) w.cancel.emit(asio::cancellation_type::terminal);
    }
    waiting.poll();
    for (const auto& w : waits) EXPECT_EQ(w.aborted, w.withdraw) << w.n;

    release.set_value();  // the writer writes the queue and lets the waits that stayed in, one per caller in turn
    waiting.run();
    for (const auto& w : waits) {
        if (w.withdraw) continue;
        EXPECT_TRUE(w.ticket && *w.ticket) << w.n << " was not taken";
        taken.insert(w.n);
    }
    auto stopped = handle.stopped;
    { auto gone = std::move(handle.producer); }
    stopped.wait();

    const auto file = root.path() / "gateway-default.jsonl";
    const auto numbers = payload_numbers(file);
    const std::set<std::uint64_t> written(numbers.begin(), numbers.end());
    EXPECT_EQ(written.size(), numbers.size()) << "an entry was written twice";
    EXPECT_EQ(written, taken);  // the withdrawn entries never
    EXPECT_EQ(verified(file).entries, numbers.size());
}

/// A writer (a queue of 8, shares of 2) that tasks submit to, each on a strand of its own as every call is in the
/// gateway: a deadline's cancellation and a wait's completion are then never run at once on two threads (Asio's
/// cancellation slots need that).
class ContendedWriter {
public:
    ContendedWriter() : handle_(start(runner_, root_.path())), producer_(std::move(handle_.producer)) {}

    std::filesystem::path file() const { return root_.path() / "gateway-default.jsonl"; }

    /// `submit(producer)` under the producer's lock; nullopt once the writer is stopped.
    template <class Submit>
    auto submit(Submit submit) -> std::optional<std::invoke_result_t<Submit, au::AuditProducer&>> {
        std::lock_guard lock(mutex_);
        if (!producer_) return std::nullopt;
        return submit(*producer_);
    }

    /// Runs `body(t)` for `tasks` tasks and returns once the writer has stopped: after every task is done or, with
    /// `stop_while_waiting`, once every task has begun, while some may still wait (their waits hold the writer, not
    /// the producer).
    void run(int tasks, bool stop_while_waiting, const std::function<asio::awaitable<void>(int)>& body) {
        std::latch begun(tasks);
        std::vector<std::function<asio::awaitable<void>()>> spawned;
        for (int t = 0; t < tasks; ++t) {
            spawned.push_back([&begun, &body, t]() -> asio::awaitable<void> {
                const auto executor = co_await asio::this_coro::executor;
                co_await asio::co_spawn(asio::make_strand(executor), begin(begun, body, t), asio::use_awaitable);
            });
        }
        std::jthread stopper;
        if (stop_while_waiting) {
            stopper = std::jthread([&] {
                begun.wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                stop();
            });
        }
        runner_.run_all(std::move(spawned));
        stopper = {};
        stop();
        handle_.stopped.wait();
    }

private:
    static au::AuditWriterHandle start(SyncRunner& runner, const std::filesystem::path& dir) {
        auto started = runner.run(
            au::spawn_audit_writer(nullptr, runner.blocking(), {.dir = dir, .channel_capacity = 8, .caller_share = 2}));
        return std::get<au::AuditWriterHandle>(std::move(started));  // throws, failing the test, if it did not start
    }
    static asio::awaitable<void> begin(std::latch& begun, const std::function<asio::awaitable<void>(int)>& body,
                                       int t) {
        begun.count_down();
        co_await body(t);
    }
    /// Drops the last producer: the writer writes what it took and ends.
    void stop() {
        std::lock_guard lock(mutex_);
        producer_.reset();
    }

    TempDir root_;
    SyncRunner runner_;
    au::AuditWriterHandle handle_;
    std::mutex mutex_;
    std::optional<au::AuditProducer> producer_;
};

// Callers waiting for room in their share, withdrawn (a deadline, a client gone) while others keep submitting, and
// the writer stopped while some of them still wait: the queue of waiting callers stays whole (a withdrawn caller
// once stayed listed without its entries, and the next admission read past the end of a map), every entry that was
// taken is written exactly once, and the file is one chain. First the waits withdrawn while certainly parked; then
// deadlines at random moments, which may or may not find their wait still parked.
TEST(AuditWriter, WaitersWithdrawnOrLeftAtStopNeverCorruptTheQueue) {
    using namespace asio::experimental::awaitable_operators;
    {
        SCOPED_TRACE("withdrawn while the writer is held");
        withdraw_parked_waits();
    }
    for (const bool stop_while_waiting : {false, true}) {
        SCOPED_TRACE(stop_while_waiting ? "stopped while callers wait" : "every caller done before the stop");
        ContendedWriter writer;
        constexpr int kTasks = 12;
        constexpr int kPerTask = 300;
        std::mutex mutex;
        std::set<std::uint64_t> taken;
        std::atomic<std::uint64_t> withdrawn{0};
        writer.run(kTasks, stop_while_waiting, [&](int t) -> asio::awaitable<void> {
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            const auto executor = co_await asio::this_coro::executor;
            for (int i = 0; i < kPerTask; ++i) {
                const std::uint64_t n = static_cast<std::uint64_t>(t) * kPerTask + static_cast<std::uint64_t>(i);
                // Three callers share a turn, so one caller's queue often holds several waiters at once.
                const std::uint64_t caller = static_cast<std::uint64_t>(t % 3);
                auto waiting = writer.submit(
                    [&](au::AuditProducer& producer) { return producer.submit_waiting(numbered_entry(n), caller); });
                if (!waiting) co_return;  // stopped
                std::optional<std::uint64_t> ticket;
                if (t % 4 == 3) {  // never withdrawn
                    ticket = co_await std::move(*waiting);
                } else {
                    asio::steady_timer deadline(executor, std::chrono::microseconds(random() % 200));
                    auto raced = co_await (std::move(*waiting) || deadline.async_wait(asio::use_awaitable));
                    if (raced.index() == 1) {
                        withdrawn.fetch_add(1);
                        continue;
                    }
                    ticket = std::get<0>(raced);
                }
                if (!ticket) {  // the writer has ended: nothing more is taken
                    EXPECT_TRUE(stop_while_waiting);
                    co_return;
                }
                std::lock_guard lock(mutex);
                EXPECT_TRUE(taken.insert(n).second);
            }
        });

        const auto numbers = payload_numbers(writer.file());
        const std::set<std::uint64_t> written(numbers.begin(), numbers.end());
        EXPECT_EQ(written.size(), numbers.size()) << "an entry was written twice";
        for (const auto n : taken) EXPECT_TRUE(written.contains(n)) << n;
        // A withdrawn wait may lose the race with its admission: then its entry is written though the caller was
        // told nothing. Nothing else is written.
        EXPECT_LE(numbers.size(), taken.size() + withdrawn.load());
        EXPECT_EQ(verified(writer.file()).entries, numbers.size());
    }
}

// Groups of entries that stand or fall together (the decisions of one batch), of up to two and a half times the queue
// and ten times a caller's share, from tasks that share callers, some groups withdrawn by a deadline at a random moment,
// the writer stopped while some still wait in one run: every group taken is written once and whole, its entries on
// consecutive lines in the order given with consecutive seqs; a withdrawn group is written whole or not at all (it
// may lose the race with its admission); nothing else is written, and the file is one chain.
TEST(AuditWriter, GroupsAreWrittenWholeOnConsecutiveLines) {
    using namespace asio::experimental::awaitable_operators;
    for (const bool stop_while_waiting : {false, true}) {
        SCOPED_TRACE(stop_while_waiting ? "stopped while groups wait" : "every group done before the stop");
        ContendedWriter writer;
        constexpr int kTasks = 8;
        constexpr int kPerTask = 40;
        constexpr std::uint64_t kMaxGroup = 20;
        std::mutex mutex;
        std::map<std::uint64_t, std::uint64_t> taken;      // first number of a group -> its size
        std::map<std::uint64_t, std::uint64_t> withdrawn;  // likewise
        writer.run(kTasks, stop_while_waiting, [&](int t) -> asio::awaitable<void> {
            std::minstd_rand random(static_cast<unsigned>(t) + 7);
            const auto executor = co_await asio::this_coro::executor;
            for (int i = 0; i < kPerTask; ++i) {
                // Numbers leave room for the largest group: a group's entries are numbered first, first + 1...
                const std::uint64_t first = (static_cast<std::uint64_t>(t) * kPerTask + i) * kMaxGroup;
                const std::uint64_t size = 1 + random() % kMaxGroup;
                std::vector<core::AuditEntry> group;
                for (std::uint64_t k = 0; k < size; ++k) group.push_back(numbered_entry(first + k));
                const std::uint64_t caller = static_cast<std::uint64_t>(t % 3);
                auto waiting = writer.submit(
                    [&](au::AuditProducer& producer) { return producer.submit_group(std::move(group), caller); });
                if (!waiting) co_return;  // stopped
                std::optional<au::GroupTickets> tickets;
                if (t % 4 == 3) {  // never withdrawn
                    tickets = co_await std::move(*waiting);
                } else {
                    asio::steady_timer deadline(executor, std::chrono::microseconds(random() % 300));
                    auto raced = co_await (std::move(*waiting) || deadline.async_wait(asio::use_awaitable));
                    if (raced.index() == 1) {
                        std::lock_guard lock(mutex);
                        withdrawn.emplace(first, size);
                        continue;
                    }
                    tickets = std::get<0>(raced);
                }
                if (!tickets) {  // the writer has ended: nothing more is taken
                    EXPECT_TRUE(stop_while_waiting);
                    co_return;
                }
                EXPECT_EQ(tickets->last - tickets->first + 1, size);
                std::lock_guard lock(mutex);
                taken.emplace(first, size);
            }
        });

        const auto numbers = payload_numbers(writer.file());
        std::set<std::uint64_t> written;
        for (std::size_t at = 0; at < numbers.size();) {
            const std::uint64_t first = numbers[at];
            std::uint64_t size = 0;
            if (auto group = taken.find(first); group != taken.end()) size = group->second;
            if (auto group = withdrawn.find(first); group != withdrawn.end()) size = group->second;
            if (size == 0) {
                ADD_FAILURE() << first << " is no group's first entry";
                ++at;
                continue;
            }
            for (std::uint64_t k = 0; k < size; ++k, ++at) {
                ASSERT_LT(at, numbers.size()) << "the group of " << first << " is cut short";
                EXPECT_EQ(numbers[at], first + k) << "the group of " << first << " is split";
            }
            EXPECT_TRUE(written.insert(first).second) << "the group of " << first << " was written twice";
        }
        for (const auto& [first, size] : taken) EXPECT_TRUE(written.contains(first)) << first;
        EXPECT_EQ(verified(writer.file()).entries, numbers.size());
    }
}

// Steps that must neither wait nor be lost (approvals, escalations) are parked when there is no room: a queue of
// one, eight threads parking entries while others flood their own shares, and every parked entry is in the file
// once the writer has ended, none dropped.
TEST(AuditWriter, ParkedEntriesAreNeverDroppedAndAllWrittenBeforeTheEnd) {
    TempDir root;
    SyncRunner runner;
    auto started = runner.run(au::spawn_audit_writer(
        nullptr, runner.blocking(), {.dir = root.path(), .channel_capacity = 4, .caller_share = 2}));
    ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(started));
    auto handle = std::get<au::AuditWriterHandle>(std::move(started));
    constexpr std::uint64_t kParkers = 8;
    constexpr std::uint64_t kPerParker = 200;
    {
        std::vector<std::jthread> threads;
        for (std::uint64_t t = 0; t < kParkers; ++t) {
            threads.emplace_back([producer = handle.producer, t] {
                for (std::uint64_t i = 0; i < kPerParker; ++i) {
                    EXPECT_TRUE(producer.submit_parked(numbered_entry(t * kPerParker + i)));
                }
            });
        }
        for (std::uint64_t t = 0; t < 4; ++t) {  // agents keeping their shares full
            threads.emplace_back([producer = handle.producer, t] {
                for (std::uint64_t i = 0; i < 2000; ++i) {
                    auto entry = numbered_entry(1'000'000 + t * 10'000 + i);
                    (void)producer.try_submit(entry, t);
                }
            });
        }
    }
    auto counters = handle.producer.counters();
    write_and_stop(std::move(handle), 0);
    EXPECT_EQ(counters->dropped, 0u);
    const auto numbers = payload_numbers(root.path() / "gateway-default.jsonl");
    const std::set<std::uint64_t> written(numbers.begin(), numbers.end());
    for (std::uint64_t n = 0; n < kParkers * kPerParker; ++n) EXPECT_TRUE(written.contains(n)) << n;
    verified(root.path() / "gateway-default.jsonl");
}

}  // namespace
}  // namespace vl::testing
