// Hot reload never gives up on its path. The policy folder (the folder that holds the policy file, with a file)
// swapped for another by rename, deleted and copied again, gone for a while, or a folder above it replaced: the
// documents in force stay until the new ones are there, the new ones then apply, and an edit made after that applies
// too. Real files, the real inotify watcher.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gateway/src/engine/engine.h"
#include "platform/log.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

/// Version `n` of the global document: `shell` allowed or denied, told apart by its approval time-out.
std::string global_text(int n, bool shell) {
    return "scope: global\ntools:\n  read_file: {allow: true}\n  shell: {allow: " +
           std::string(shell ? "true" : "false") + "}\napproval_timeout_secs: " + std::to_string(100 + n) + "\n";
}
const std::string kTeam = "scope: team:t\ntools:\n  read_file: {allow: true}\n";

/// Which version is in force: its approval time-out.
std::uint32_t version_in_force(const PolicyEngine& engine) {
    return engine.root_document()->approval_timeout_secs - 100;
}

bool shell_allowed(const PolicyEngine& engine) {
    return engine.evaluate(context(zezuz(1), "t"), tool_call("shell")).result.is_allow();
}

/// Writes version `n` of a policy folder (the global document and a team document) at `folder`.
void fill(const fs::path& folder, int n) {
    fs::create_directories(folder);
    write_file(folder / "global.yaml", global_text(n, true));
    write_file(folder / "team.yaml", kTeam);
}

/// An edit as `sed -i` makes it: a new file beside the old one, renamed over it.
void sed_in_place(const fs::path& file, const std::string& text) {
    const auto temp = file.parent_path() / ".sedXq3Rz1";
    write_file(temp, text);
    fs::rename(temp, file);
}

/// Runs `commands` with /bin/sh in `dir`, as a deploy script does: each command a process of its own.
void shell_in(const fs::path& dir, const std::string& commands) {
    const std::string line = "cd '" + dir.string() + "' && { " + commands + "; }";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

std::size_t count_logged(const platform::log::CaptureForTest& capture, std::string_view text) {
    std::size_t n = 0;
    for (const auto& entry : capture.entries()) n += entry.line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

enum class Layout { File, Directory };
enum class Swap { Renamed, DeletedAndCopied, ArrivesLater, FolderAboveReplaced };

const char* name_of(Swap swap) {
    switch (swap) {
        case Swap::Renamed: return "mv cfg cfg.old; mv cfg.new cfg";
        case Swap::DeletedAndCopied: return "rm -rf cfg; cp -r cfg.new cfg";
        case Swap::ArrivesLater: return "mv cfg cfg.old; (the path missing a while) mv cfg.new cfg";
        case Swap::FolderAboveReplaced: return "mv etc etc.old; mv etc.new etc (cfg inside)";
    }
    return "";
}

/// tmp/etc/cfg is the policy folder; with a file, tmp/etc/cfg/global.yaml is the policy path.
struct Tree {
    TempDir tmp;
    fs::path top = tmp / "etc";
    fs::path cfg = top / "cfg";
    Layout layout;

    explicit Tree(Layout l) : layout(l) { fill(cfg, 1); }
    fs::path policy() const { return layout == Layout::File ? cfg / "global.yaml" : cfg; }
};

std::unique_ptr<PolicyEngine> load(const Tree& tree, const std::shared_ptr<platform::ManualClock>& clock) {
    auto options = quiet_options(clock, true);
    // Nothing here is a file removed for good: whatever is missing is waited for as long as the test runs.
    options.absence_settle = std::chrono::hours(1);
    // A folder made in place (`cp -r`) holds files its writer opened before any watch could see them: they are read
    // once the folder has been quiet for write_settle. The gateway's own setting, so that a copy slowed down by a
    // busy machine is not read half done.
    options.write_settle = EngineOptions{}.write_settle;
    return expect_engine(PolicyEngine::load(tree.policy(), make_tracker(clock), options));
}

struct SwapCase {
    Layout layout;
    Swap swap;
};

class PathSwapTest : public ::testing::TestWithParam<SwapCase> {};

TEST_P(PathSwapTest, TheNewFolderAppliesAndSoDoesTheNextEdit) {
    const auto [layout, swap] = GetParam();
    SCOPED_TRACE(std::string(layout == Layout::File ? "file: " : "directory: ") + name_of(swap));
    Tree tree(layout);
    auto clock = manual_clock();
    platform::log::CaptureForTest capture;
    auto engine = load(tree, clock);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->hot_reload_active());
    ASSERT_EQ(version_in_force(*engine), 1u);

    switch (swap) {
        case Swap::Renamed:
            fill(tree.top / "cfg.new", 2);
            shell_in(tree.top, "mv cfg cfg.old; mv cfg.new cfg");
            break;
        case Swap::DeletedAndCopied:
            fill(tree.top / "cfg.new", 2);
            shell_in(tree.top, "rm -rf cfg; cp -r cfg.new cfg");
            break;
        case Swap::ArrivesLater:
            fill(tree.top / "cfg.new", 2);
            fs::rename(tree.cfg, tree.top / "cfg.old");
            // Missing: the documents in force stay, and it is said once, however long it lasts.
            ASSERT_TRUE(eventually([&] { return capture.contains("policy path missing"); }));
            std::this_thread::sleep_for(1200ms);  // a few looks for the path
            EXPECT_EQ(count_logged(capture, "policy path missing"), 1u);
            EXPECT_EQ(version_in_force(*engine), 1u);
            EXPECT_TRUE(shell_allowed(*engine));
            fs::rename(tree.top / "cfg.new", tree.cfg);
            break;
        case Swap::FolderAboveReplaced:
            fill(tree.tmp / "etc.new" / "cfg", 2);
            shell_in(tree.tmp.path(), "mv etc etc.old; mv etc.new etc");
            break;
    }
    EXPECT_TRUE(eventually([&] { return version_in_force(*engine) == 2u; }));
    EXPECT_TRUE(shell_allowed(*engine));

    // A tightening edit to the folder now in place applies.
    sed_in_place(tree.cfg / "global.yaml", global_text(3, false));
    EXPECT_TRUE(eventually([&] { return version_in_force(*engine) == 3u; }));
    EXPECT_FALSE(shell_allowed(*engine));
    EXPECT_LE(count_logged(capture, "policy path missing"), 1u);
    EXPECT_FALSE(capture.contains("policy reload failed"));
}

std::string case_name(const ::testing::TestParamInfo<SwapCase>& info) {
    const char* const swaps[] = {"Renamed", "DeletedAndCopied", "ArrivesLater", "FolderAboveReplaced"};
    return std::string(info.param.layout == Layout::File ? "File_" : "Directory_") +
           swaps[static_cast<int>(info.param.swap)];
}

INSTANTIATE_TEST_SUITE_P(
    FileAndDirectory, PathSwapTest,
    ::testing::Values(SwapCase{Layout::File, Swap::Renamed}, SwapCase{Layout::File, Swap::DeletedAndCopied},
                      SwapCase{Layout::File, Swap::ArrivesLater}, SwapCase{Layout::File, Swap::FolderAboveReplaced},
                      SwapCase{Layout::Directory, Swap::Renamed}, SwapCase{Layout::Directory, Swap::DeletedAndCopied},
                      SwapCase{Layout::Directory, Swap::ArrivesLater},
                      SwapCase{Layout::Directory, Swap::FolderAboveReplaced}),
    case_name);

TEST(PathSwapWatchTest, ManySwapsWithoutPauseEndOnTheLastAndKeepTheWatchSetSmall) {
    for (const auto layout : {Layout::File, Layout::Directory}) {
        SCOPED_TRACE(layout == Layout::File ? "file" : "directory");
        Tree tree(layout);
        auto clock = manual_clock();
        auto engine = load(tree, clock);
        ASSERT_TRUE(engine);
        const auto watches_at_start = inotify_watches();
        // A deploy loop gone wild: swapped by rename and by delete-and-copy, in turn, as fast as it goes.
        for (int n = 2; n <= 200; ++n) {
            const auto next = tree.top / "cfg.next";
            fill(next, n);
            if (n % 2 == 0) {
                fs::rename(tree.cfg, tree.top / "cfg.old");
                fs::rename(next, tree.cfg);
                fs::remove_all(tree.top / "cfg.old");
            } else {
                fs::remove_all(tree.cfg);
                fs::rename(next, tree.cfg);
            }
        }
        EXPECT_TRUE(eventually([&] { return version_in_force(*engine) == 200u; }));
        sed_in_place(tree.cfg / "global.yaml", global_text(201, false));
        EXPECT_TRUE(eventually([&] { return version_in_force(*engine) == 201u; }));
        EXPECT_FALSE(shell_allowed(*engine));
        EXPECT_LE(inotify_watches(), watches_at_start);
    }
}

TEST(PathSwapWatchTest, APathGoneForGoodKeepsTheDocumentsAndStopsCleanly) {
    for (const auto layout : {Layout::File, Layout::Directory}) {
        SCOPED_TRACE(layout == Layout::File ? "file" : "directory");
        Tree tree(layout);
        auto clock = manual_clock();
        platform::log::CaptureForTest capture;
        auto engine = load(tree, clock);
        ASSERT_TRUE(engine);
        // Everything up to the temporary folder goes: the watcher looks out from the nearest folder that is left.
        fs::remove_all(tree.top);
        ASSERT_TRUE(eventually([&] { return capture.contains("policy path missing"); }));
        EXPECT_EQ(version_in_force(*engine), 1u);
        EXPECT_TRUE(shell_allowed(*engine));
        // It comes back a level at a time, the document last.
        fs::create_directories(tree.top);
        fs::create_directories(tree.top / "cfg");
        write_file(tree.cfg / "team.yaml", kTeam);
        sed_in_place(tree.cfg / "global.yaml", global_text(4, false));
        EXPECT_TRUE(eventually([&] { return version_in_force(*engine) == 4u; }));
        EXPECT_FALSE(shell_allowed(*engine));
        EXPECT_EQ(count_logged(capture, "policy path missing"), 1u);
        // Gone again: stopping the engine meanwhile does not wait for it (a hang fails the test).
        fs::remove_all(tree.top);
        EXPECT_TRUE(eventually([&] { return count_logged(capture, "policy path missing") == 2u; }));
        engine.reset();
    }
}

}  // namespace
}  // namespace vl::gateway::engine
