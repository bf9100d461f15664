/*
 * Tests the budget background tasks on a running platform runtime: the flush task that writes
 * tracker snapshots to a file, its error output when a save fails, and the window task that resets
 * expired windows against a manual clock. It also checks the tick period derived from a window
 * length. Each task runs as a coroutine whose future the test waits on after cancelling its token,
 * so a test ends only once its task has stopped.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "gateway/src/budget/tasks.h"
#include "platform/runtime.h"
#include "test_support.h"
#include "tests/support/stderr_capture.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const auto kNow = utc_instant(ymd(2025, 3, 14), hours{12});

/// Waits (without asserting on time) until `done` holds; false only if it never does.
bool eventually(const std::function<bool()>& done) {
    // Polls every 5 ms for up to about ten seconds, then checks once more, so a slow machine only
    // slows the test down.
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BudgetTasks : public ::testing::Test {
protected:
    void SetUp() override { runtime.start(); }
    // Stopping and joining the runtime ends any task still running before the fixture's directory
    // is removed.
    void TearDown() override {
        runtime.stop();
        runtime.join();
    }

    std::future<void> spawn(boost::asio::awaitable<void> task) {
        // With use_future, an exception thrown by the task is rethrown by get(), so done.get()
        // also fails the test on a task error.
        return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    }

    platform::Runtime runtime{2, 2};
    TempDir dir;
};

TEST_F(BudgetTasks, FlushTaskSavesAtOnceAndStopsOnCancel) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt);
    // The tasks take shared ownership of the tracker, so it is moved out of the rig.
    std::shared_ptr<BudgetTracker> tracker(std::move(rig.tracker));
    ASSERT_TRUE(tracker->reserve_spend(id_of(1), {}, "team", std::nullopt, dec("2.5")));
    const fs::path path = dir.path() / ".vl" / "budget.json";
    platform::CancellationToken token;

    // No period is given here; the test relies only on a first save appearing before cancellation.
    auto done = spawn(budget_flush_task(path, tracker, runtime.blocking().pool(), token));
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
    token.cancel();
    done.get();

    LoadResult r = load_from_disk(path);
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(r));
    EXPECT_EQ(std::get<PersistedBudget>(r).team_budgets.at(TeamKey{std::nullopt, "team"}).spent_usd, dec("2.5"));
}

TEST_F(BudgetTasks, FlushTaskKeepsSavingEveryPeriod) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt);
    std::shared_ptr<BudgetTracker> tracker(std::move(rig.tracker));
    const fs::path path = dir.path() / "budget.json";
    platform::CancellationToken token;

    // The 5 ms period lets a later save pick up the reservation made after the first file
    // appeared.
    auto done = spawn(budget_flush_task(path, tracker, runtime.blocking().pool(), token, std::chrono::milliseconds(5)));
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
    ASSERT_TRUE(tracker->reserve_spend(id_of(1), {}, "later", std::nullopt, dec("1")));
    EXPECT_TRUE(eventually([&] { return read_file(path).find("\"later\"") != std::string::npos; }));
    token.cancel();
    done.get();
}

TEST_F(BudgetTasks, FailedSavePrintsTheErrorLineAndRetries) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt);
    std::shared_ptr<BudgetTracker> tracker(std::move(rig.tracker));
    // A regular file named blocker cannot serve as a directory, so every save to
    // blocker/budget.json fails.
    std::ofstream(dir.path() / "blocker") << "a file, not a directory";
    const fs::path path = dir.path() / "blocker" / "budget.json";
    platform::CancellationToken token;
    const auto count_lines = [](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = 0;
             (at = text.find("vl-gateway budget: persistence error: budget I/O error: ", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    std::string captured;
    {
        vl::testing::StderrToFile err(dir.path() / "stderr.txt");
        auto done =
            spawn(budget_flush_task(path, tracker, runtime.blocking().pool(), token, std::chrono::milliseconds(5)));
        // Two error lines show that the task kept retrying after the first failure instead of
        // stopping.
        EXPECT_TRUE(eventually([&] { return count_lines(err.text()) >= 2; }));
        token.cancel();
        done.get();
        captured = err.text();
    }
    EXPECT_GE(count_lines(captured), 2u);
    // rfind from position 0 matches only at the start, so the captured output must begin with the
    // error line.
    EXPECT_EQ(captured.rfind("vl-gateway budget: persistence error: budget I/O error: ", 0), 0u) << captured;
    EXPECT_EQ(captured.back(), '\n');
}

TEST_F(BudgetTasks, WindowTaskResetsExpiredWindows) {
    // The 100 ms window and a 100 ms clock advance put the window end exactly at the new clock
    // time.
    TrackerRig rig(kNow, std::nullopt, std::nullopt, PersistedBudget{}, std::chrono::milliseconds(100));
    auto clock = rig.clock;
    std::shared_ptr<BudgetTracker> tracker(std::move(rig.tracker));
    ASSERT_TRUE(tracker->reserve_spend(id_of(1), {}, "team", std::nullopt, dec("3")));
    platform::CancellationToken token;

    auto done = spawn(budget_window_task(tracker, token));
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(eventually([&] { return tracker->zezuz_state(id_of(1))->spent_usd.is_zero(); }));
    EXPECT_TRUE(eventually([&] { return tracker->team_state(std::nullopt, "team")->spent_usd.is_zero(); }));
    token.cancel();
    done.get();
}

TEST(WindowTickPeriod, IsAQuarterButAtLeastFiftyMilliseconds) {
    using std::chrono::milliseconds;
    struct Case {
        std::chrono::nanoseconds window;
        std::chrono::nanoseconds tick;
    };
    const Case cases[] = {
        {milliseconds(100), milliseconds(50)},
        {milliseconds(10), milliseconds(50)},
        {milliseconds(400), milliseconds(100)},
        {hours(1), minutes(15)},
    };
    // The tick is a quarter of the window, raised to at least 50 ms: 100 ms gives 25 and 10 ms
    // gives 2.5, both raised to 50, while 400 ms gives 100 and one hour gives 15 minutes.
    for (const auto& c : cases) EXPECT_EQ(window_tick_period(c.window), c.tick) << c.window.count();
}

}  // namespace
}  // namespace vl::gateway::budget
