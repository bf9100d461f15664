/*
 * Exercises hot reload against real files. A single policy file and a policy directory are
 * rewritten, renamed over, broken and deleted; each valid change must show up in decisions, while
 * an invalid edit leaves the documents in force. PolicyWatcher is also tested on its own, for its
 * callback and for stopping. Two concurrency tests run evaluations on reader threads while the
 * main thread calls reload() in a loop. They check that no decision mixes two versions and that
 * none is older than a document already seen. HotRig holds the temporary directory, manual clock
 * and engine these tests share.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gateway/src/engine/engine.h"
#include "gateway/src/engine/watcher.h"
#include "platform/log.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The three tool sections give three distinct answers for tool x: allow, deny, and approval with a
// 33-second time-out. Each step of a reload test can therefore tell which text is in force.
const char* kAllowX = "tools:\n  x: {allow: true}\n";
const char* kDenyX = "tools:\n  x: {allow: false}\n";
const char* kApproveX =
    "tools:\n  x: {allow: true, requires_approval_if: 'tool == \"x\"'}\napproval_timeout_secs: 33\n";

struct HotRig {
    TempDir dir;
    std::shared_ptr<platform::ManualClock> clock = manual_clock();
    std::unique_ptr<PolicyEngine> engine;

    // Always asks as agent 1 with no team, unless another tool name is given.
    PolicyResult decide(const char* tool = "x") { return engine->evaluate(context(zezuz(1)), tool_call(tool)).result; }
};

TEST(HotReloadTest, SingleFileRewriteRenameAndInvalidEdit) {
    HotRig rig;
    const auto path = rig.dir / "policy.yaml";
    write_file(path, kAllowX);
    // quiet_options gets true here, and hot_reload_active is asserted next; the concurrency tests
    // leave that argument out and drive reload() themselves.
    rig.engine = expect_engine(
        PolicyEngine::load_from_file_with_budget(path, make_tracker(rig.clock), quiet_options(rig.clock, true)));
    ASSERT_TRUE(rig.engine);
    ASSERT_TRUE(rig.engine->hot_reload_active());
    EXPECT_TRUE(rig.decide().is_allow());

    // Rewritten in place.
    write_file(path, kDenyX);
    // eventually polls, because the watcher reloads on its own thread some time after the write.
    EXPECT_TRUE(eventually([&] { return rig.decide().is_deny(); }));

    // Saved by rename, as editors do: the watch on the directory still sees it.
    write_file(rig.dir / ".policy.yaml.swp", kApproveX);
    // The rename puts a new file under the path, which a watch on the old file alone would not
    // follow. The watch on the directory sees the move, and the .swp name itself is never loaded.
    std::filesystem::rename(rig.dir / ".policy.yaml.swp", path);
    EXPECT_TRUE(eventually([&] { return rig.decide() == PolicyResult::requires_approval(33); }));

    // A broken edit keeps the documents in force and says why.
    {
        platform::log::CaptureForTest capture;
        // An unterminated flow sequence does not parse, so the reload fails; the 33-second
        // approval from the previous version must still be the answer once the failure is logged.
        write_file(path, "tools: [unterminated\n");
        EXPECT_TRUE(eventually([&] { return capture.contains("policy reload failed"); }));
        EXPECT_EQ(rig.decide(), PolicyResult::requires_approval(33));
    }
    // A later valid write takes effect.
    write_file(path, kAllowX);
    EXPECT_TRUE(eventually([&] { return rig.decide().is_allow(); }));
    EXPECT_EQ(rig.engine->generation(), 0u);  // single-file mode keeps its generation
}

TEST(HotReloadTest, DirectoryCreateRenameDeleteAndInvalidEdit) {
    HotRig rig;
    write_file(rig.dir / "a.yaml", std::string("scope: global\n") + kAllowX);
    rig.engine = expect_engine(PolicyEngine::load_cascade_from_dir_with_budget(rig.dir.path(), make_tracker(rig.clock),
                                                                               quiet_options(rig.clock, true)));
    ASSERT_TRUE(rig.engine);
    EXPECT_TRUE(rig.decide().is_allow());

    // A new team document, renamed into place.
    write_file(rig.dir / "tmp-b", "scope: team:t\ntools:\n  x: {allow: false}\n");
    std::filesystem::rename(rig.dir / "tmp-b", rig.dir / "b.yaml");
    EXPECT_TRUE(
        eventually([&] { return rig.engine->evaluate(context(zezuz(1), "t"), tool_call("x")).result.is_deny(); }));
    // The generation after the first directory reload is kept. It shows that the failed reload
    // below leaves the generation unchanged and that the deletions advance it.
    const auto after_create = rig.engine->generation();
    EXPECT_GE(after_create, 1u);

    // An invalid document anywhere keeps every document in force.
    {
        platform::log::CaptureForTest capture;
        // c.yaml has an unknown key, so the whole reload fails and b.yaml's deny for team t stays
        // in force.
        write_file(rig.dir / "c.yaml", "scope: global\nrulez: 1\n");
        EXPECT_TRUE(eventually([&] { return capture.contains("policy reload failed"); }));
        EXPECT_EQ(rig.engine->generation(), after_create);
        EXPECT_TRUE(rig.engine->evaluate(context(zezuz(1), "t"), tool_call("x")).result.is_deny());
    }

    // Deleting documents reloads too.
    std::filesystem::remove(rig.dir / "c.yaml");
    std::filesystem::remove(rig.dir / "b.yaml");
    EXPECT_TRUE(
        eventually([&] { return rig.engine->evaluate(context(zezuz(1), "t"), tool_call("x")).result.is_allow(); }));
    EXPECT_GT(rig.engine->generation(), after_create);
}

TEST(WatcherTest, FiltersNamesAndStopsCleanly) {
    TempDir dir;
    std::atomic<int> calls{0};
    {
        // The callback only counts its calls; timings of 10 ms keep the test short.
        auto watcher = PolicyWatcher::start(
            dir.path(), PolicyWatcher::Target::Directory,
            [&](const PolicyWatcher::Unchanged&) -> std::optional<std::chrono::milliseconds> {
                calls.fetch_add(1);
                return std::nullopt;
            },
            WatchTimings{10ms, 10ms, 10ms});
        ASSERT_TRUE(watcher);
        write_file(dir / "notes.txt", "x");
        write_file(dir / "a.yaml", "x");
        EXPECT_TRUE(eventually([&] { return calls.load() >= 1; }));
    }  // destruction joins the thread
    const int seen = calls.load();
    // Once the watcher has been destroyed, a new .yaml file must not reach the callback, which
    // still refers to the local counter.
    write_file(dir / "b.yaml", "x");
    EXPECT_EQ(calls.load(), seen);
    // start returns null for a directory that does not exist, rather than waiting for it to
    // appear.
    EXPECT_EQ(PolicyWatcher::start(
                  dir / "missing", PolicyWatcher::Target::Directory,
                  [](const PolicyWatcher::Unchanged&) { return std::optional<std::chrono::milliseconds>(); },
                  WatchTimings{10ms, 10ms, 10ms}),
              nullptr);
}

// Two versions of a two-document cascade. Mixing the team document of one with the
// global document of the other gives Allow, which neither version gives.
const char* kGlobalA =
    "scope: global\ntools:\n  x: {allow: true, requires_approval_if: 'tool == \"x\"'}\napproval_timeout_secs: 100\n";
const char* kTeamA = "scope: team:t\ntools: {}\n";
const char* kGlobalB = "scope: global\ntools: {}\n";
const char* kTeamB =
    "scope: team:t\ntools:\n  x: {allow: true, requires_approval_if: 'tool == \"x\"'}\napproval_timeout_secs: 200\n";

// Eight readers evaluate team t's x while the main thread flips both files between versions A and
// B and reloads forty times. Any answer other than approval with 100 or 200 seconds means a
// decision mixed two generations. The check right after each reload catches an answer carried over
// from before it. Each of the 40 reload() calls counts one generation.
TEST(ReloadConcurrencyTest, EvaluationsNeverSeeATornStateNorAStaleDecision) {
    HotRig rig;
    write_file(rig.dir / "g.yaml", kGlobalA);
    write_file(rig.dir / "t.yaml", kTeamA);
    rig.engine = expect_engine(PolicyEngine::load_cascade_from_dir_with_budget(rig.dir.path(), make_tracker(rig.clock),
                                                                               quiet_options(rig.clock)));
    ASSERT_TRUE(rig.engine);
    const auto a = PolicyResult::requires_approval(100);
    const auto b = PolicyResult::requires_approval(200);
    const auto team = context(zezuz(1), "t");

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> evaluations{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto r = rig.engine->evaluate(team, tool_call("x")).result;
                if (r != a && r != b) torn.fetch_add(1);
                evaluations.fetch_add(1);
            }
        });
    }
    int stale = 0;
    for (int round = 0; round < 40; ++round) {
        // Even rounds switch to B and odd rounds back to A, so round 0 leaves the initial A and
        // round 39 ends on A.
        const bool to_b = round % 2 == 0;
        write_file(rig.dir / "g.yaml", to_b ? kGlobalB : kGlobalA);
        write_file(rig.dir / "t.yaml", to_b ? kTeamB : kTeamA);
        ASSERT_TRUE(rig.engine->reload());
        // Whatever the readers stored meanwhile, the new generation decides afresh.
        if (rig.engine->evaluate(team, tool_call("x")).result != (to_b ? b : a)) ++stale;
    }
    stop.store(true);
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(stale, 0);
    EXPECT_GT(evaluations.load(), 0);
    EXPECT_EQ(rig.engine->generation(), 40u);
}

// Version k answers approval with 100 + k seconds across 500 single-file reloads. Each reader
// reads the root's time-out first and evaluates afterwards.
TEST(ReloadConcurrencyTest, AnEvaluationNeverDecidesOnDocumentsOlderThanOnesAlreadySeen) {
    // Version k holds `x` for a human for 100 + k seconds: the answer names the version it was decided on.
    const auto version = [](int k) {
        return "tools:\n  x: {allow: true, requires_approval_if: 'tool == \"x\"'}\napproval_timeout_secs: " +
               std::to_string(100 + k) + "\n";
    };
    HotRig rig;
    const auto path = rig.dir / "policy.yaml";
    write_file(path, version(0));
    rig.engine = expect_engine(
        PolicyEngine::load_from_file_with_budget(path, make_tracker(rig.clock), quiet_options(rig.clock)));
    ASSERT_TRUE(rig.engine);
    std::atomic<bool> stop{false};
    std::atomic<long> older{0}, looks{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Whatever the document in force was seen to be, a decision made afterwards is made on it or later.
                const auto seen = rig.engine->root_document()->approval_timeout_secs;
                const auto decided = rig.engine->evaluate(context(zezuz(1)), tool_call("x")).result;
                const auto* held = std::get_if<PolicyResult::RequiresApproval>(&decided.value);
                // For example, a reader that saw 107 on the root and then gets approval with 106,
                // or no approval at all, counts one older decision.
                if (held == nullptr || held->timeout_secs < seen) older.fetch_add(1);
                looks.fetch_add(1);
            }
        });
    }
    for (int k = 1; k <= 500; ++k) {
        write_file(path, version(k));
        ASSERT_TRUE(rig.engine->reload());
    }
    stop.store(true);
    for (auto& r : readers) r.join();
    EXPECT_EQ(older.load(), 0) << "of " << looks.load();
}

}  // namespace
}  // namespace vl::gateway::engine
