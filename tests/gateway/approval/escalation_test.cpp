#include "gateway/src/approval/escalation.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "runtime/approval_queue.h"
#include "tests/support/run_on.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::approval {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

/// Waits until the wall clock has reached `at` (Unix seconds), so that a timer due then is due.
void wait_until_due(std::uint64_t at) {
    while (runtime::unix_now_secs() < at) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

const Uuid kA = *Uuid::parse("0b7c4e3a-1f2d-4c5b-8a9e-0123456789ab");
const Uuid kB = *Uuid::parse("f00dbabe-0000-4000-8000-00000000000c");

class EscalationSchedulerTest : public ::testing::Test {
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

    std::shared_ptr<EscalationScheduler> make(const fs::path& path) {
        auto created = EscalationScheduler::create(path, events, kEscalationTickPeriod, blocking);
        EXPECT_TRUE(created) << created.error().to_string();
        return created ? *created : nullptr;
    }
    template <class T>
    T on_runtime(asio::awaitable<T> op) {
        return vl::testing::run_on(rt.executor(), std::move(op));
    }

    platform::Runtime rt{2, 1};
    std::shared_ptr<platform::BlockingPool> blocking = std::make_shared<platform::BlockingPool>(2);
    std::shared_ptr<platform::Broadcast<EscalationEvent>> events =
        platform::Broadcast<EscalationEvent>::create(kEscalationBroadcastCapacity);
    testing::TempDir dir;
};

TEST(EscalationFile, DocumentBytes) {
    const std::vector<PersistedEscalation> pending = {
        {kA, "payments", {"sec-lead", "cto"}, 1767225600},
        {kB, "ops", {}, 0},
    };
    EXPECT_EQ(escalations_document(pending),
              "{\n"
              "  \"pending\": [\n"
              "    {\n"
              "      \"request_id\": \"0b7c4e3a-1f2d-4c5b-8a9e-0123456789ab\",\n"
              "      \"team_id\": \"payments\",\n"
              "      \"escalation_approvers\": [\n"
              "        \"sec-lead\",\n"
              "        \"cto\"\n"
              "      ],\n"
              "      \"escalate_at\": 1767225600\n"
              "    },\n"
              "    {\n"
              "      \"request_id\": \"f00dbabe-0000-4000-8000-00000000000c\",\n"
              "      \"team_id\": \"ops\",\n"
              "      \"escalation_approvers\": [],\n"
              "      \"escalate_at\": 0\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(escalations_document({}), "{\n  \"pending\": []\n}");
}

TEST(EscalationFile, LoadRefusals) {
    struct Case {
        const char* name;
        std::string text;
        EscalationError::Kind kind;
        std::string message_start;
    };
    const std::string timer =
        R"("request_id": "0b7c4e3a-1f2d-4c5b-8a9e-0123456789ab", "team_id": "t", "escalation_approvers": [])";
    const Case cases[] = {
        {"empty file", "", EscalationError::Kind::Json, "parse error at line 1, column 1"},
        {"not json", "{pending}", EscalationError::Kind::Json, "parse error at line 1"},
        {"missing escalate_at", "{\"pending\": [{" + timer + "}]}", EscalationError::Kind::Json,
         "missing field `escalate_at`"},
        {"missing pending", "{}", EscalationError::Kind::Json, "missing field `pending`"},
        {"bad uuid",
         R"({"pending": [{"request_id": "nope", "team_id": "t", "escalation_approvers": [], "escalate_at": 1}]})",
         EscalationError::Kind::Json, "invalid UUID `nope`"},
        {"negative time", "{\"pending\": [{" + timer + ", \"escalate_at\": -5}]}", EscalationError::Kind::Json,
         "invalid type: number, expected u64"},
        {"not utf-8", "{\"pending\": [\"\xc3\"]}", EscalationError::Kind::Io, "stream did not contain valid UTF-8"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_escalations(dir.write("pending_escalations.json", c.text));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, c.kind);
        EXPECT_EQ(loaded.error().message.rfind(c.message_start, 0), 0u) << loaded.error().message;
        const std::string prefix =
            c.kind == EscalationError::Kind::Json ? "escalation JSON error: " : "escalation I/O error: ";
        EXPECT_EQ(loaded.error().to_string(), prefix + loaded.error().message);
    }
}

TEST(EscalationFile, LoadAcceptsExtraKeysAndLaterDuplicatesWin) {
    testing::TempDir dir;
    const auto path = dir.write("pending_escalations.json", R"({"version": 2, "pending": [
        {"request_id": "0B7C4E3A-1F2D-4C5B-8A9E-0123456789AB", "team_id": "t", "escalation_approvers": ["a"], "escalate_at": 5, "note": true},
        {"request_id": "0b7c4e3a-1f2d-4c5b-8a9e-0123456789ab", "team_id": "t", "escalation_approvers": ["b"], "escalate_at": 9}]})");
    auto loaded = load_escalations(path);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_EQ(loaded->size(), 2u);
    auto blocking = std::make_shared<platform::BlockingPool>(1);
    auto scheduler = EscalationScheduler::create(path, platform::Broadcast<EscalationEvent>::create(4),
                                                 kEscalationTickPeriod, blocking);
    ASSERT_TRUE(scheduler);
    const auto pending = (*scheduler)->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0], (PersistedEscalation{kA, "t", {"b"}, 9}));
}

TEST_F(EscalationSchedulerTest, RegisterCreatesThePrivateFileAndARestartReloadsIt) {
    const auto path = dir / "home/.vl/pending_escalations.json";
    auto scheduler = make(path);
    ASSERT_TRUE(scheduler);
    EXPECT_TRUE(scheduler->pending().empty());
    EXPECT_FALSE(fs::exists(path));

    const auto before_time = std::chrono::system_clock::now();
    const std::uint64_t before = runtime::unix_now_secs();
    auto registered = on_runtime(scheduler->register_escalation(kA, "payments", {"sec-lead"}, 600));
    ASSERT_TRUE(registered) << registered.error().to_string();
    const std::uint64_t after = runtime::unix_now_secs();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(dir / "home/.vl/pending_escalations.json.tmp"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "home/.vl"), 0700u);

    const auto timers = scheduler->pending();
    ASSERT_EQ(timers.size(), 1u);
    // Never before its time-out has passed: the seconds count from the next whole second.
    EXPECT_GE(std::chrono::seconds(timers[0].escalate_at), before_time.time_since_epoch() + std::chrono::seconds(600));
    EXPECT_GE(timers[0].escalate_at, before + 600);
    EXPECT_LE(timers[0].escalate_at, after + 601);
    EXPECT_EQ(read_all(path), escalations_document(timers));

    // Registering the same id again leaves one timer with the second call's approvers.
    ASSERT_TRUE(on_runtime(scheduler->register_escalation(kA, "payments", {"cto"}, 1200)));
    ASSERT_EQ(scheduler->pending().size(), 1u);
    EXPECT_EQ(scheduler->pending()[0].escalation_approvers, std::vector<std::string>{"cto"});
    EXPECT_GE(scheduler->pending()[0].escalate_at, before + 1200);
    ASSERT_TRUE(on_runtime(scheduler->register_escalation(kB, "ops", {}, 60)));

    auto restarted = make(path);
    ASSERT_TRUE(restarted);
    auto sorted = [](std::vector<PersistedEscalation> v) {
        std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.request_id < y.request_id; });
        return v;
    };
    EXPECT_EQ(sorted(restarted->pending()), sorted(scheduler->pending()));
}

TEST_F(EscalationSchedulerTest, CancelRewritesTheFileOnlyWhenATimerExisted) {
    const auto path = dir / "pending_escalations.json";
    auto scheduler = make(path);
    ASSERT_TRUE(on_runtime(scheduler->register_escalation(kA, "payments", {"sec-lead"}, 600)));
    const auto mtime = fs::last_write_time(path);
    fs::remove(path);

    auto unknown = on_runtime(scheduler->cancel(kB));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    EXPECT_FALSE(fs::exists(path));  // not rewritten

    auto known = on_runtime(scheduler->cancel(kA));
    ASSERT_TRUE(known);
    EXPECT_TRUE(*known);
    EXPECT_EQ(read_all(path), "{\n  \"pending\": []\n}");
    EXPECT_TRUE(scheduler->pending().empty());
    (void)mtime;
}

TEST_F(EscalationSchedulerTest, TickFiresTimersDueNowAndKeepsLaterOnes) {
    const std::uint64_t now = runtime::unix_now_secs();
    const std::vector<PersistedEscalation> timers = {
        {kA, "payments", {"sec-lead"}, now},
        {kB, "ops", {"cto"}, now + 100},
    };
    const auto path = dir.write("pending_escalations.json", escalations_document(timers));
    auto scheduler = make(path);
    auto rx = scheduler->subscribe();
    log::CaptureForTest capture(log::Level::info);
    scheduler->tick();

    auto event = rx.try_recv();
    ASSERT_TRUE(event.is_value());
    EXPECT_EQ(event.value, (EscalationEvent{kA, "payments", {"sec-lead"}}));
    EXPECT_EQ(rx.try_recv().status, platform::BroadcastRecv<EscalationEvent>::Empty);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"approval escalation fired request_id=0b7c4e3a-1f2d-4c5b-8a9e-0123456789ab "
                                       "team_id=payments"});
    EXPECT_EQ(load_escalations(path)->size(), 1u);
    EXPECT_EQ(scheduler->pending(), std::vector<PersistedEscalation>{timers[1]});

    // Nothing due: no write, no line, no event.
    capture.clear();
    fs::remove(path);
    scheduler->tick();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(rx.try_recv().status, platform::BroadcastRecv<EscalationEvent>::Empty);
}

TEST_F(EscalationSchedulerTest, AFailedSaveStillFiresAndARestartFiresAgain) {
    const auto path = dir / "state/pending_escalations.json";
    auto scheduler = make(path);
    ASSERT_TRUE(on_runtime(scheduler->register_escalation(kA, "payments", {"sec-lead"}, 0)));
    wait_until_due(scheduler->pending().at(0).escalate_at);
    // A directory where the temporary file goes fails the save inside the tick, for root as well.
    const auto temp = dir / "state/pending_escalations.json.tmp";
    fs::create_directory(temp);
    auto rx = scheduler->subscribe();
    scheduler->tick();
    ASSERT_TRUE(fs::is_directory(temp));
    fs::remove(temp);

    auto event = rx.try_recv();
    ASSERT_TRUE(event.is_value());
    EXPECT_EQ(event.value.request_id, kA);
    EXPECT_TRUE(scheduler->pending().empty());
    // The file still holds the fired timer, so a restart before the next good save fires it again.
    auto on_disk = load_escalations(path);
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->size(), 1u);
    EXPECT_EQ((*on_disk)[0].request_id, kA);
    auto restarted = make(path);
    ASSERT_EQ(restarted->pending().size(), 1u);
    auto rx2 = restarted->subscribe();
    restarted->tick();
    EXPECT_TRUE(rx2.try_recv().is_value());
}

/// A pending approval in `queue`, with a long time-out of its own.
void submit_pending(runtime::ApprovalQueue& queue, const Uuid& id, const std::string& team) {
    runtime::ApprovalRequest request;
    request.id = id;
    request.zezuz_id = "did:key:zWaiting";
    request.team_id = team;
    request.timeout_secs = 3600;
    (void)queue.submit(std::move(request));
}

const Uuid kC = *Uuid::parse("c0ffee00-0000-4000-8000-0000000000c0");
const Uuid kD = *Uuid::parse("d0d0d0d0-0000-4000-8000-0000000000d0");

// Given the approval queue, only approvals it still holds pending escalate: timers saved by an earlier run are
// dropped as they are loaded, and a timer whose approval has ended since it was armed fires nothing.
TEST_F(EscalationSchedulerTest, OnlyApprovalsTheQueueHoldsPendingEscalate) {
    auto queue = runtime::ApprovalQueue::create(rt.executor());
    submit_pending(*queue, kA, "payments");
    const std::uint64_t now = runtime::unix_now_secs();
    // A timer file as start-up finds it: kA stands for an approval this process holds (no restart makes one, but
    // it shows which timers are kept), kB and kC for approvals it does not hold.
    const auto path = dir.write("pending_escalations.json", escalations_document({
                                                                {kA, "payments", {"sec-lead"}, now},
                                                                {kB, "ops", {"cto"}, now},
                                                                {kC, "ops", {}, now + 100},
                                                            }));
    log::CaptureForTest capture(log::Level::debug);
    auto created = EscalationScheduler::create(path, events, kEscalationTickPeriod, blocking, queue);
    ASSERT_TRUE(created);
    auto scheduler = *created;
    EXPECT_EQ(scheduler->pending(), (std::vector<PersistedEscalation>{{kA, "payments", {"sec-lead"}, now}}));
    EXPECT_EQ(load_escalations(path).value(), scheduler->pending());
    EXPECT_TRUE(capture.contains("dropped saved escalation timers of approvals this gateway does not hold dropped=2"));

    // kD is armed while pending, then decided without its timer being cancelled.
    submit_pending(*queue, kD, "ops");
    ASSERT_TRUE(on_runtime(scheduler->register_escalation(kD, "ops", {"cfo"}, 0)));
    ASSERT_TRUE(queue->decide(kD, runtime::ApprovalDecision::approved("alice")).has_value());
    for (const auto& timer : scheduler->pending()) wait_until_due(timer.escalate_at);

    auto rx = scheduler->subscribe();
    capture.clear();
    scheduler->tick();
    auto event = rx.try_recv();
    ASSERT_TRUE(event.is_value());
    EXPECT_EQ(event.value, (EscalationEvent{kA, "payments", {"sec-lead"}}));
    EXPECT_EQ(rx.try_recv().status, platform::BroadcastRecv<EscalationEvent>::Empty);
    EXPECT_TRUE(scheduler->pending().empty());
    std::vector<std::string> lines = capture.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "approval escalation fired request_id=0b7c4e3a-1f2d-4c5b-8a9e-0123456789ab team_id=payments",
                         "escalation fired but approval already resolved — no event emitted "
                         "approval_id=d0d0d0d0-0000-4000-8000-0000000000d0"}));
    EXPECT_EQ(capture.entries().size(), 2u);
    for (const auto& entry : capture.entries()) {
        EXPECT_EQ(entry.level,
                  entry.line.starts_with("approval escalation fired") ? log::Level::info : log::Level::debug);
    }
}

// A timer file whose approvals are all of an earlier run: every timer is dropped and the file is rewritten empty;
// when it cannot be rewritten, the timers are dropped all the same and the failure is logged.
TEST_F(EscalationSchedulerTest, TimersOfAnEarlierRunAreDroppedAtStart) {
    auto queue = runtime::ApprovalQueue::create(rt.executor());
    const std::uint64_t now = runtime::unix_now_secs();
    const auto path =
        dir.write("pending_escalations.json",
                  escalations_document({{kA, "payments", {"sec-lead"}, now - 3600}, {kB, "ops", {}, now}}));
    {
        log::CaptureForTest capture(log::Level::info);
        auto created = EscalationScheduler::create(path, events, kEscalationTickPeriod, blocking, queue);
        ASSERT_TRUE(created);
        EXPECT_TRUE((*created)->pending().empty());
        EXPECT_EQ(read_all(path), "{\n  \"pending\": []\n}");
        EXPECT_TRUE(capture.contains("dropped=2"));
        auto rx = (*created)->subscribe();
        (*created)->tick();
        EXPECT_EQ(rx.try_recv().status, platform::BroadcastRecv<EscalationEvent>::Empty);
    }
    fs::create_directory(dir / "blocked");
    const auto blocked =
        dir.write("blocked/pending_escalations.json", escalations_document({{kA, "payments", {}, now}}));
    fs::create_directory(dir / "blocked/pending_escalations.json.tmp");
    log::CaptureForTest capture(log::Level::warn);
    auto created = EscalationScheduler::create(blocked, events, kEscalationTickPeriod, blocking, queue);
    ASSERT_TRUE(created);
    EXPECT_TRUE((*created)->pending().empty());
    EXPECT_TRUE(capture.contains(
        "failed to save the escalation timers without the dropped ones error=\"escalation I/O error: "));
}

TEST_F(EscalationSchedulerTest, TheLastFileWrittenHoldsTheNewestTimers) {
    // Registers and cancels from many calls at once: saves overlap on the blocking pool, and whichever
    // finishes last must not write an older snapshot than the memory the calls left behind. Saves that
    // are not ordered get this wrong in a few runs out of a hundred, so the test takes several rounds.
    auto wide = std::make_shared<platform::BlockingPool>(8);  // many saves waiting for the file at once
    auto op = [](std::shared_ptr<EscalationScheduler> s, Uuid id,
                 int n) -> asio::awaitable<std::optional<EscalationResult<void>>> {
        std::vector<std::string> approvers(1, "sec-lead");  // gcc 12 rejects a braced list in a coroutine
        auto r = co_await s->register_escalation(id, "team-" + std::to_string(n), std::move(approvers), 600);
        if (r && n % 3 == 0) {
            auto c = co_await s->cancel(id);
            if (!c) co_return EscalationResult<void>{c.error()};
        }
        co_return r;
    };
    auto sorted = [](std::vector<PersistedEscalation> v) {
        std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.request_id < y.request_id; });
        return v;
    };
    constexpr int kCalls = 64;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto path = dir / ("round-" + std::to_string(round)) / "pending_escalations.json";
        auto created = EscalationScheduler::create(path, events, kEscalationTickPeriod, wide);
        ASSERT_TRUE(created);
        auto scheduler = *created;
        std::vector<std::future<std::optional<EscalationResult<void>>>> done;
        for (int i = 0; i < kCalls; ++i) {
            done.push_back(asio::co_spawn(rt.executor(), op(scheduler, Uuid::v4(), i), asio::use_future));
        }
        for (auto& f : done) {
            auto r = f.get();
            ASSERT_TRUE(*r) << r->error().to_string();
        }
        const auto in_memory = sorted(scheduler->pending());
        EXPECT_EQ(in_memory.size(), static_cast<std::size_t>(kCalls - (kCalls + 2) / 3));
        auto on_disk = load_escalations(path);
        ASSERT_TRUE(on_disk) << on_disk.error().to_string();
        ASSERT_EQ(sorted(*on_disk), in_memory);
        EXPECT_FALSE(fs::exists(path.parent_path() / "pending_escalations.json.tmp"));
    }
    wide->join();
}

/// Counts the saves of one file: every save ends with a rename onto it, which inotify reports on the directory.
/// The watch takes both halves of a rename: inotify merges an unread event into an identical one queued right
/// before it, so renames alone would count as one until read.
class SaveCounter {
public:
    explicit SaveCounter(const fs::path& file) : name_(file.filename().string()) {
        fs::create_directories(file.parent_path());
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~SaveCounter() { ::close(fd_); }
    SaveCounter(const SaveCounter&) = delete;
    SaveCounter& operator=(const SaveCounter&) = delete;

    /// Saves seen so far. Thread-safe.
    int count() {
        std::lock_guard lock(mutex_);
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name_ == event->name) ++seen_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen_;
    }

private:
    std::string name_;
    int fd_ = -1;
    std::mutex mutex_;
    int seen_ = 0;
};

/// Holds the only thread of a one-thread pool until opened, so that everything posted meanwhile queues behind it.
class PoolGate {
public:
    explicit PoolGate(platform::BlockingPool& pool) {
        asio::post(pool.pool(), [opened = open_.get_future().share()] { opened.wait(); });
    }
    ~PoolGate() { open(); }
    void open() {
        if (!opened_) open_.set_value();
        opened_ = true;
    }

private:
    std::promise<void> open_;
    bool opened_ = false;
};

template <class Condition>
void wait_until(Condition condition) {
    while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(EscalationSchedulerTest, ChangesThatArriveTogetherShareOneSave) {
    // The pool's only thread is held while 64 calls change the timers at once, so all of them are waiting for the
    // file together. One save is queued for all of them (one each would put 64 saves ahead of anything else posted
    // to the pool), and each call returns only once a save that holds its change is in the file.
    struct Case {
        const char* name;
        bool cancel;  // register all first, then cancel them all at once
    };
    const Case cases[] = {{"registers", false}, {"cancels", true}};
    constexpr int kCalls = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto one = std::make_shared<platform::BlockingPool>(1);
        const auto path = dir / c.name / "pending_escalations.json";
        SaveCounter saves(path);
        auto created = EscalationScheduler::create(path, events, kEscalationTickPeriod, one);
        ASSERT_TRUE(created);
        auto scheduler = *created;
        std::vector<Uuid> ids;
        for (int i = 0; i < kCalls; ++i) ids.push_back(Uuid::v4());
        if (c.cancel) {
            for (const auto& id : ids) ASSERT_TRUE(on_runtime(scheduler->register_escalation(id, "t", {}, 600)));
        }
        const int saves_before = saves.count();

        // Each call reads the file right after it returns: its change must be there.
        auto call = [](std::shared_ptr<EscalationScheduler> s, Uuid id, bool cancel) -> asio::awaitable<std::string> {
            if (cancel) {
                auto cancelled = co_await s->cancel(id);
                if (!cancelled || !*cancelled) co_return "cancel failed";
            } else {
                auto registered = co_await s->register_escalation(id, "t", {}, 600);
                if (!registered) co_return registered.error().to_string();
            }
            auto on_disk = load_escalations(s->path());
            if (!on_disk) co_return on_disk.error().to_string();
            const bool present = std::any_of(on_disk->begin(), on_disk->end(),
                                             [&](const PersistedEscalation& t) { return t.request_id == id; });
            co_return present == cancel ? "returned before a save that holds its change" : "";
        };
        std::vector<std::future<std::string>> done;
        {
            PoolGate gate(*one);
            for (const auto& id : ids) {
                done.push_back(asio::co_spawn(rt.executor(), call(scheduler, id, c.cancel), asio::use_future));
            }
            wait_until([&] { return scheduler->pending().size() == (c.cancel ? 0u : std::size_t{kCalls}); });
            // A probe queued behind the changes: it runs after whatever saves they queued.
            std::promise<int> probe;
            asio::post(one->pool(), [&] { probe.set_value(saves.count()); });
            gate.open();
            EXPECT_LE(probe.get_future().get() - saves_before, 1);
        }
        for (auto& f : done) EXPECT_EQ(f.get(), "");
        one->join();
        EXPECT_LE(saves.count() - saves_before, 2);
        auto on_disk = load_escalations(path);
        ASSERT_TRUE(on_disk);
        EXPECT_EQ(on_disk->size(), c.cancel ? 0u : std::size_t{kCalls});
    }
}

TEST_F(EscalationSchedulerTest, EveryCallerGetsTheResultOfTheSaveThatHeldItsChange) {
    auto one = std::make_shared<platform::BlockingPool>(1);
    const auto path = dir / "state/pending_escalations.json";
    auto created = EscalationScheduler::create(path, events, kEscalationTickPeriod, one);
    ASSERT_TRUE(created);
    auto scheduler = *created;
    std::vector<std::future<std::optional<EscalationResult<void>>>> done;
    auto arm = [](std::shared_ptr<EscalationScheduler> s) -> asio::awaitable<std::optional<EscalationResult<void>>> {
        co_return co_await s->register_escalation(Uuid::v4(), "t", {}, 600);
    };
    {
        PoolGate gate(*one);
        for (int i = 0; i < 16; ++i) done.push_back(asio::co_spawn(rt.executor(), arm(scheduler), asio::use_future));
        wait_until([&] { return scheduler->pending().size() == 16u; });
        // A directory where the temporary file goes fails the save that holds all sixteen, for root as well.
        fs::create_directories(dir / "state/pending_escalations.json.tmp");
    }
    for (auto& f : done) {
        auto r = f.get();
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind, EscalationError::Kind::Io);
    }
    EXPECT_EQ(scheduler->pending().size(), 16u);  // the timers stay armed in memory
    fs::remove(dir / "state/pending_escalations.json.tmp");
    ASSERT_TRUE(on_runtime(scheduler->register_escalation(kA, "t", {}, 600)));
    EXPECT_EQ(load_escalations(path)->size(), 17u);
    one->join();
}

TEST_F(EscalationSchedulerTest, TheLoopFiresOverdueTimersAtOnce) {
    const std::uint64_t now = runtime::unix_now_secs();
    const auto path =
        dir.write("pending_escalations.json", escalations_document({{kA, "payments", {"sec-lead"}, now - 3600}}));
    auto created = EscalationScheduler::create(path, events, std::chrono::hours(1), blocking);
    ASSERT_TRUE(created);
    auto scheduler = *created;
    auto rx = scheduler->subscribe();
    platform::CancellationToken stop;
    auto loop = asio::co_spawn(rt.executor(), scheduler->run(stop), asio::use_future);
    auto first = asio::co_spawn(
        rt.executor(),
        [](platform::BroadcastReceiver<EscalationEvent> r)
            -> asio::awaitable<platform::BroadcastRecv<EscalationEvent>> {
            co_return co_await r.recv();
        }(std::move(rx)),
        asio::use_future);
    auto got = first.get();
    ASSERT_TRUE(got.is_value());
    EXPECT_EQ(got.value.request_id, kA);
    stop.cancel();
    loop.get();
}

TEST(EscalationPaths, FollowHome) {
    {
        testing::ScopedEnv env{{"HOME", "/home/ops"}};
        EXPECT_EQ(default_escalations_path(), fs::path("/home/ops/.vl/pending_escalations.json"));
    }
    testing::ScopedEnv env{{"HOME", std::nullopt}};
    EXPECT_EQ(default_escalations_path(), fs::path("./.vl/pending_escalations.json"));
}

}  // namespace
}  // namespace vl::gateway::approval
