// The audit writer when its file refuses lines (a file-size limit stands for a full file system): every caller
// learns that its line is not written, the file never holds a torn line, the failure lines are few, approval steps
// are held and written once the file takes lines again, and the chain stays whole.

// Options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audit_support.h"
#include "file_size_limit.h"
#include "gateway/src/audit/file_sink.h"
#include "gateway/src/audit/file_stage.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/audit/writer.h"
#include "platform/log.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;
namespace fs = std::filesystem;

constexpr std::string_view kWriteFailed = "audit write failed";

std::uint64_t count_lines_with(const platform::log::CaptureForTest& capture, std::string_view text) {
    std::uint64_t n = 0;
    for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
    return n;
}

au::AuditWriterHandle start(SyncRunner& runner, au::AuditWriterOptions options) {
    auto started = runner.run(au::spawn_audit_writer(nullptr, runner.blocking(), std::move(options)));
    if (auto* error = std::get_if<au::AuditIoError>(&started)) ADD_FAILURE() << error->message;
    return std::get<au::AuditWriterHandle>(std::move(started));
}

/// Queues `entry` as a decision does (waiting for room in the share of `caller`); its ticket.
std::uint64_t queue(SyncRunner& runner, const au::AuditProducer& producer, core::AuditEntry entry,
                    std::uint64_t caller) {
    auto ticket = producer.try_submit(entry, caller);
    if (!ticket) ticket = runner.run(producer.submit_waiting(std::move(entry), caller));
    EXPECT_TRUE(ticket);
    return ticket.value_or(0);
}

/// The three ways a caller waits for its line, as LineState.
enum class Wait { Here, Coroutine, HereThenCoroutine };

au::LineState wait_for_line(SyncRunner& runner, const au::AuditProducer& producer, std::uint64_t ticket, Wait how) {
    switch (how) {
        case Wait::Here: return producer.await_written_here(ticket, std::chrono::seconds(60));
        case Wait::Coroutine:
            return runner.run(producer.written(ticket)) ? au::LineState::Written : au::LineState::Failed;
        case Wait::HereThenCoroutine: {
            const auto state = producer.await_written_here(ticket, std::chrono::nanoseconds(0));
            if (state != au::LineState::Pending) return state;
            return runner.run(producer.written(ticket)) ? au::LineState::Written : au::LineState::Failed;
        }
    }
    return au::LineState::Pending;
}

// Waits a bounded while (not a timing check) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

TEST(AuditWriteFailure, CallersLearnTheirLinesAreMissingAndTheTrailResumesWhole) {
    TempDir root;
    SyncRunner runner;
    platform::log::CaptureForTest capture;
    auto handle = start(runner, {.dir = root.path(),
                                 .write_retry_min = std::chrono::milliseconds(1),
                                 .write_retry_max = std::chrono::milliseconds(16)});
    const fs::path file = root.path() / "gateway-default.jsonl";
    au::AuditProducer producer = handle.producer;
    const auto counters = producer.counters();

    std::vector<std::uint64_t> before;
    for (int i = 0; i < 3; ++i) {
        before.push_back(queue(runner, producer, unchained_entry("{\"before\":" + std::to_string(i) + "}"), 1));
        EXPECT_EQ(wait_for_line(runner, producer, before.back(), Wait::Coroutine), au::LineState::Written);
    }
    const auto size_before = fs::file_size(file);

    constexpr int kFailed = 600;
    constexpr int kSteps = 5;
    std::uint64_t failure_lines = 0;
    {
        // Room for a part of the next line only: the first write stops part way, and what it left is cut off.
        FileSizeLimit full(size_before + 40);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kFailed; ++i) {
            SCOPED_TRACE(i);
            const auto ticket =
                queue(runner, producer, unchained_entry("{\"full\":" + std::to_string(i) + "}"), 1 + i % 4);
            EXPECT_EQ(wait_for_line(runner, producer, ticket, static_cast<Wait>(i % 3)), au::LineState::Failed);
            EXPECT_EQ(producer.line_state(ticket), au::LineState::Failed);
        }
        // Approval steps made meanwhile are not lost: they are held until the file takes lines again.
        for (int s = 0; s < kSteps; ++s) {
            EXPECT_TRUE(producer.submit_parked(unchained_entry("{\"step\":" + std::to_string(s) + "}")));
        }
        EXPECT_TRUE(eventually([&] { return counters->write_failed >= kFailed + kSteps; }));
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

        EXPECT_EQ(fs::file_size(file), size_before) << "a torn line or a line past the limit";
        EXPECT_EQ(counters->written, 3u);
        // The failure lines are rate-limited: the first at once, then one a second at most.
        failure_lines = count_lines_with(capture, kWriteFailed);
        EXPECT_GE(failure_lines, 1u);
        EXPECT_LE(failure_lines, static_cast<std::uint64_t>(seconds) + 2);
        full.lift();
    }

    // With room again, the held steps are written without anything else coming (a timer retries them).
    EXPECT_TRUE(eventually([&] { return file_lines(file).size() == 3 + kSteps; })) << file_lines(file).size();
    // Decisions are answered as written again, whichever way they wait.
    std::vector<std::uint64_t> after;
    for (int i = 0; i < 3; ++i) {
        after.push_back(queue(runner, producer, unchained_entry("{\"after\":" + std::to_string(i) + "}"), 1));
        EXPECT_EQ(wait_for_line(runner, producer, after.back(), static_cast<Wait>(i)), au::LineState::Written);
    }
    // A caller asking for a run of its tickets hears Failed when a write among them failed.
    EXPECT_EQ(producer.line_state(after.back(), after.front()), au::LineState::Written);
    EXPECT_EQ(producer.line_state(before.back(), before.front()), au::LineState::Written);
    EXPECT_EQ(producer.line_state(after.back(), before.front()), au::LineState::Failed);

    auto stopped = handle.stopped;
    handle.producer = au::AuditProducer();
    producer = au::AuditProducer();
    stopped.wait();

    // One chain, every line whole: the lines before, the held steps, the lines after; no failed entry among them.
    const auto lines = file_lines(file);
    ASSERT_EQ(lines.size(), 3u + kSteps + 3u);
    const auto verified = au::verify_audit_file(file);
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(verified))
        << std::get<au::AuditChainBreak>(verified).to_string();
    EXPECT_EQ(std::get<au::AuditChainSummary>(verified).entries, lines.size());
    for (int s = 0; s < kSteps; ++s) {
        EXPECT_NE(lines[3 + static_cast<std::size_t>(s)].find("step\\\":" + std::to_string(s)), std::string::npos)
            << lines[3 + static_cast<std::size_t>(s)];
    }
    for (const auto& line : lines) EXPECT_EQ(line.find("full"), std::string::npos) << line;
    EXPECT_EQ(counters->steps_unwritten, 0u);
    EXPECT_FALSE(capture.contains("audit steps not written at stop"));
}

// Each writer says its own first failed write at once, whatever another writer of the process (a test before this
// one, or one running beside it) logged the moment before: the rate limit of the line is the writer's, as are the
// seq range and the count of dropped entries it reports.
TEST(AuditWriteFailure, EachWriterSaysItsFirstFailedWrite) {
    TempDir root;
    SyncRunner runner;
    platform::log::CaptureForTest capture;
    std::vector<au::AuditWriterHandle> handles;
    for (int w = 0; w < 2; ++w) {
        fs::create_directories(root.path() / std::to_string(w));
        handles.push_back(start(runner, {.dir = root.path() / std::to_string(w)}));
    }
    FileSizeLimit full(0);  // not a byte, for either file
    for (std::size_t w = 0; w < handles.size(); ++w) {
        SCOPED_TRACE(w);
        const auto ticket = queue(runner, handles[w].producer, unchained_entry(), 1);
        EXPECT_EQ(wait_for_line(runner, handles[w].producer, ticket, Wait::Coroutine), au::LineState::Failed);
        // Both failures come well within a second of each other: a limit shared by the writers would hold the
        // second one's line back.
        EXPECT_EQ(count_lines_with(capture, kWriteFailed), w + 1);
    }
    full.lift();
    for (auto& handle : handles) {
        auto stopped = handle.stopped;
        handle.producer = au::AuditProducer();
        stopped.wait();
    }
}

// Callers withdrawn while the file refuses lines (a deadline while waiting for room, or for the line), and the
// writer stopped while some still wait and steps are held: nobody is told its line is written, the stop ends, and
// the steps it could not write are logged and counted.
TEST(AuditWriteFailure, WaitersWithdrawnOrLeftAtAStopWhileFailing) {
    using namespace asio::experimental::awaitable_operators;
    TempDir root;
    SyncRunner runner;
    platform::log::CaptureForTest capture;
    auto handle = start(runner, {.dir = root.path(),
                                 .channel_capacity = 8,
                                 .caller_share = 2,
                                 .write_retry_min = std::chrono::milliseconds(1),
                                 .write_retry_max = std::chrono::milliseconds(4)});
    const fs::path file = root.path() / "gateway-default.jsonl";
    auto stopped = handle.stopped;
    std::mutex producer_mutex;
    std::optional<au::AuditProducer> producer = std::move(handle.producer);
    const auto counters = producer->counters();

    FileSizeLimit full(0);  // not a byte
    constexpr int kSteps = 3;
    for (int s = 0; s < kSteps; ++s) EXPECT_TRUE(producer->submit_parked(unchained_entry("{\"step\":1}")));

    constexpr int kTasks = 8;
    constexpr int kPerTask = 200;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> failed{0};
    std::latch begun(kTasks);
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        auto body = [&, t]() -> asio::awaitable<void> {
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            const auto executor = co_await asio::this_coro::executor;
            begun.count_down();
            for (int i = 0; i < kPerTask; ++i) {
                std::optional<asio::awaitable<std::optional<std::uint64_t>>> waiting;
                std::optional<asio::awaitable<bool>> line;
                {
                    std::lock_guard lock(producer_mutex);
                    if (!producer) co_return;  // stopped
                    waiting.emplace(producer->submit_waiting(unchained_entry(), static_cast<std::uint64_t>(t % 3)));
                }
                asio::steady_timer deadline(executor, std::chrono::microseconds(random() % 300));
                auto raced = co_await (std::move(*waiting) || deadline.async_wait(asio::use_awaitable));
                if (raced.index() == 1) continue;  // withdrawn while waiting for room
                const auto ticket = std::get<0>(raced);
                if (!ticket) co_return;  // the writer has ended
                {
                    std::lock_guard lock(producer_mutex);
                    if (!producer) co_return;
                    line.emplace(producer->written(*ticket));
                }
                deadline.expires_after(std::chrono::microseconds(random() % 300));
                auto result = co_await (std::move(*line) || deadline.async_wait(asio::use_awaitable));
                if (result.index() == 1) continue;  // withdrawn while waiting for the line
                (std::get<0>(result) ? written : failed).fetch_add(1);
            }
        };
        tasks.push_back([body]() -> asio::awaitable<void> {
            const auto executor = co_await asio::this_coro::executor;
            co_await asio::co_spawn(asio::make_strand(executor), body(), asio::use_awaitable);
        });
    }
    std::jthread stopper([&] {
        begun.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(producer_mutex);
        producer.reset();  // the last producer: the writer ends although nothing can be written
    });
    runner.run_all(std::move(tasks));
    stopper = {};
    stopped.wait();

    EXPECT_EQ(written, 0u);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(counters->written, 0u);
    EXPECT_EQ(counters->steps_unwritten, static_cast<std::uint64_t>(kSteps));
    EXPECT_TRUE(capture.contains("audit steps not written at stop"));
}

// The writer hands the queue to the callers waiting on their own threads (its rounds are served and one of them
// still waits) while the only thing due is a step held by a failed write: those callers write queued lines only,
// so the retry timer must be armed then as whenever a writer steps down, and the step is written once the file
// takes lines again, without anything new coming. The caller still waiting stands for one that has not looked
// since its line was settled: it waits for a line a few tickets ahead.
TEST(AuditWriteFailure, AStepHeldWhenTheWriterHandsTheQueueOnIsWrittenWithoutNewEntries) {
    TempDir root;
    SyncRunner runner;
    const fs::path file = root.path() / "gateway-default.jsonl";
    auto opened = au::AuditFileSink::open(file);
    ASSERT_TRUE(std::holds_alternative<au::AuditFileSink>(opened));
    constexpr std::chrono::milliseconds kPause(50);
    auto counters = std::make_shared<au::AuditCounters>();
    std::promise<void> finished;
    using Stage = au::detail::AuditFileStage;
    auto stage = std::make_shared<Stage>(
        std::get<au::AuditFileSink>(std::move(opened)), core::AuditChainHead{}, 64, 64, std::nullopt, nullptr,
        runner.runtime().executor(), runner.blocking(), counters,
        std::make_shared<au::detail::Finisher>([&finished] { finished.set_value(); }), kPause, kPause,
        std::chrono::milliseconds(1000));
    const auto offer = [&](const std::string& payload, bool step) {
        core::AuditEntry entry = unchained_entry(payload);
        std::uint64_t ticket = 0;
        EXPECT_EQ(stage->offer(entry, ticket, std::nullopt, step), Stage::Offered::Taken);
        return ticket;
    };
    // The first writer's rounds, on this thread: its first write (the step) fails, and an entry is queued for its
    // second round, which comes after the pause and so writes the step again with it (both fail). After that round
    // the pause is over again, so the step is due when the writer steps down, and the file takes lines again:
    // whoever writes the step then writes it. The pauses are times to let pass (steps_due() reads the clock), not
    // an order between threads: each sleep outlasts one.
    FileSizeLimit full(0);
    const auto test_thread = std::this_thread::get_id();
    bool first_writer = true;  // read and changed on this thread only
    std::uint64_t failed_before_lift = 0;
    std::uint64_t written_before_lift = 0;
    stage->set_after_round([&](int round) {
        if (std::this_thread::get_id() != test_thread || !first_writer) return;
        if (round == 0) offer("{\"queued\":1}", false);
        std::this_thread::sleep_for(2 * kPause);
        if (round == 1) {
            failed_before_lift = counters->write_failed;
            written_before_lift = counters->written;
            full.lift();
        }
    });

    std::atomic<au::LineState> follower{au::LineState::Pending};
    std::jthread waiter([&] { follower = stage->await_here(5, std::chrono::seconds(600)); });
    // The writer hands the queue on only to a caller that waits on its own thread: this one must be in first.
    while (stage->waiting_here() == 0) std::this_thread::yield();

    EXPECT_EQ(offer("{\"step\":1}", true), 1u);
    first_writer = false;
    EXPECT_EQ(failed_before_lift, 3u);  // the step twice, the queued entry once
    EXPECT_EQ(written_before_lift, 0u);
    EXPECT_EQ(counters->write_failed, 3u);  // and nothing since the file takes lines
    // Nothing new comes: the timer writes the step.
    EXPECT_TRUE(eventually([&] { return file_lines(file).size() == 1; })) << file_lines(file).size();

    for (int i = 0; i < 3; ++i) offer("{\"after\":" + std::to_string(i) + "}", false);
    waiter = {};
    EXPECT_EQ(follower, au::LineState::Written);
    stage->close();
    stage.reset();
    finished.get_future().wait();

    const auto lines = file_lines(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("step"), std::string::npos) << lines[0];
    const auto verified = au::verify_audit_file(file);
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(verified))
        << std::get<au::AuditChainBreak>(verified).to_string();
    EXPECT_EQ(counters->steps_unwritten, 0u);
}

// A group of entries that stand or fall together (a batch's decisions), queued between two single entries while the
// writer is at work, so that the three go out in one write. The file refuses that write, with room for the entry
// before the group and for more than one line of the group: the lines that fit are then written one write at a time
// and the group's lines in one, so the entry before it is written and no line of the group; the entry after it fails
// with it. The chain goes on from the entry written.
TEST(AuditWriteFailure, AGroupIsWrittenWholeOrNotAtAll) {
    TempDir root;
    SyncRunner runner;
    const fs::path file = root.path() / "gateway-default.jsonl";
    auto opened = au::AuditFileSink::open(file);
    ASSERT_TRUE(std::holds_alternative<au::AuditFileSink>(opened));
    auto counters = std::make_shared<au::AuditCounters>();
    std::promise<void> finished;
    using Stage = au::detail::AuditFileStage;
    auto stage = std::make_shared<Stage>(
        std::get<au::AuditFileSink>(std::move(opened)), core::AuditChainHead{}, 64, 64, std::nullopt, nullptr,
        runner.runtime().executor(), runner.blocking(), counters,
        std::make_shared<au::detail::Finisher>([&finished] { finished.set_value(); }), std::chrono::milliseconds(1),
        std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    // Payloads of one length: every line has the same length.
    const auto entry = [](int n) { return unchained_entry("{\"n\":" + std::to_string(n) + "}"); };
    const auto offer = [&](int n) {
        core::AuditEntry e = entry(n);
        std::uint64_t ticket = 0;
        EXPECT_EQ(stage->offer(e, ticket), Stage::Offered::Taken);
        return ticket;
    };

    std::optional<FileSizeLimit> full;
    std::uint64_t before = 0;
    std::optional<std::uint64_t> group_last;
    std::uint64_t after = 0;
    const auto test_thread = std::this_thread::get_id();
    bool queued = false;  // read and changed on this thread only
    stage->set_after_round([&](int round) {
        if (std::this_thread::get_id() != test_thread || queued || round != 0) return;
        queued = true;
        const auto line = fs::file_size(file);  // the first entry's line
        before = offer(1);
        std::vector<core::AuditEntry> group;
        for (int n = 2; n <= 4; ++n) group.push_back(entry(n));
        group_last = runner.run(Stage::offer_waiting(stage, std::move(group), 5));
        after = offer(5);
        // Room for two lines and a half after the first: the entry before the group, and one line and a half of it.
        full.emplace(line * 3 + line / 2);
    });
    EXPECT_EQ(offer(0), 1u);  // this thread writes it, then the three queued meanwhile
    ASSERT_TRUE(queued);
    ASSERT_TRUE(group_last);
    EXPECT_EQ(stage->line_state(before, 0), au::LineState::Written);
    for (std::uint64_t ticket = *group_last - 2; ticket <= *group_last; ++ticket) {
        EXPECT_EQ(stage->line_state(ticket, 0), au::LineState::Failed) << ticket;
    }
    EXPECT_EQ(stage->line_state(*group_last, *group_last - 2), au::LineState::Failed);
    EXPECT_EQ(stage->line_state(after, 0), au::LineState::Failed);
    EXPECT_EQ(file_lines(file).size(), 2u);
    full.reset();

    // Once the file takes lines again (after the writer's pause), the next entry follows the last one written.
    EXPECT_TRUE(eventually([&] { return stage->line_state(offer(6), 0) == au::LineState::Written; }));
    stage->close();
    stage.reset();
    finished.get_future().wait();
    const auto written = entries_of(read_file(file));
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].payload, "{\"n\":1}");
    EXPECT_EQ(written[2].payload, "{\"n\":6}");
    EXPECT_EQ(written[2].seq, 2u);
    const auto verified = au::verify_audit_file(file);
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(verified))
        << std::get<au::AuditChainBreak>(verified).to_string();
}

// A write the limit stops part way, of one line or of a block of lines: the part written is cut off before the
// next write, which then starts the file's next line; the sink's idea of the file's end follows.
TEST(AuditFileSink, WriteCutShortIsCutBackBeforeTheNextWrite) {
    const std::string first = std::string(100, 'a') + "\n";
    const std::string block = std::string(100, 'b') + "\n" + std::string(100, 'c') + "\n" + std::string(100, 'd') + "\n";
    const std::string next(60, 'e');
    for (const bool as_block : {false, true}) {
        SCOPED_TRACE(as_block ? "block" : "line");
        TempDir root;
        const auto path = root.path() / "sink.jsonl";
        // In a child: the limit and the ignored signal stay with it.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            auto opened = au::AuditFileSink::open(path);
            auto& sink = std::get<au::AuditFileSink>(opened);
            if (sink.append_lines(first)) ::_exit(2);
            rlimit small{first.size() + 150, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &small);
            const auto failed = as_block ? sink.append_lines(block) : sink.append_line(block.substr(0, 250));
            if (!failed) ::_exit(3);
            if (sink.end() != first.size()) ::_exit(4);
            rlimit big{RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &big);
            if (sink.append_line(next)) ::_exit(5);
            if (sink.end() != first.size() + next.size() + 1) ::_exit(6);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file(path), first + next + "\n");
    }
}

}  // namespace
}  // namespace vl::testing
