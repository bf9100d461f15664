// Hot reload follows the path it was given to the files it names: a policy file behind a symbolic link, a folder
// behind one, and the layout of a mounted Kubernetes ConfigMap (`name -> ..data/name`, `..data -> ..<timestamp>`,
// updated by writing a new timestamped folder and renaming a new `..data` link over the old one). Real files, the
// real inotify watcher; the watch set is read back from the kernel.

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "gateway/src/engine/engine.h"
#include "gateway/src/engine/watcher.h"
#include "platform/log.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

// The allow flag decides whether tool x passes, and the timeout serves as the version marker that
// version_in_force reads back.
std::string policy_text(bool allow, int timeout) {
    return "scope: global\ntools:\n  x: {allow: " + std::string(allow ? "true" : "false") +
           "}\napproval_timeout_secs: " + std::to_string(timeout) + "\n";
}

/// Which of the written versions is in force: its approval time-out.
std::uint32_t version_in_force(const PolicyEngine& engine) { return engine.root_document()->approval_timeout_secs; }

/// A folder mounted the way Kubernetes mounts a ConfigMap, updated the way it updates one.
class ConfigMapFolder {
public:
    // Creates the root folder at once, so publish can add stamped folders and links without
    // checking for it.
    explicit ConfigMapFolder(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

    // The new version is written completely into a fresh folder before any link points at it. A
    // temporary link is then renamed over "..data", which replaces the old link in one step, so a
    // reader sees either the old version or the new one. Only afterwards is the previous folder
    // deleted, which leaves any watch held on it stale.
    void publish(const std::map<std::string, std::string>& files) {
        // The counter makes each stamped folder name unique, so a publish never writes into the
        // folder currently in force.
        const auto stamp = "..2026_12_17_10_00_00." + std::to_string(++version_);
        fs::create_directory(root_ / stamp);
        for (const auto& [name, text] : files) write_file(root_ / stamp / name, text);
        fs::create_symlink(stamp, root_ / "..data_tmp");
        fs::rename(root_ / "..data_tmp", root_ / "..data");
        if (!previous_.empty()) fs::remove_all(root_ / previous_);
        previous_ = stamp;
        for (const auto& [name, text] : files) {
            // The per-file links go through "..data" and so follow each swap by themselves; they
            // are created on the first publish only.
            if (!fs::is_symlink(root_ / name)) fs::create_symlink(fs::path("..data") / name, root_ / name);
        }
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
    int version_ = 0;
    // Empty until the first publish, so that publish has no older folder to remove.
    std::string previous_;
};

enum class Layout {
    FileLink,            // --policy conf/policy.yaml -> ../real/policy.yaml, the real file edited
    FileInLinkedDir,     // --policy current/policy.yaml, current -> releases/vN swapped
    FileConfigMap,       // --policy cm/global.yaml -> ..data/global.yaml
    DirectoryLinkedDoc,  // --policy dir, dir/global.yaml -> /elsewhere/global.yaml, the real file edited
    DirectoryLink,       // --policy current, current -> releases/vN swapped
    DirectoryConfigMap,  // --policy cm, every document a link into ..data
};

// Gives prose for SCOPED_TRACE; the enum covers every case, and the empty string is reached only
// for a value outside the enum.
const char* name_of(Layout layout) {
    switch (layout) {
        case Layout::FileLink: return "file behind a link, the real file edited";
        case Layout::FileInLinkedDir: return "file in a linked folder, the link swapped";
        case Layout::FileConfigMap: return "file of a ConfigMap, ..data swapped";
        case Layout::DirectoryLinkedDoc: return "folder with a linked document, the real file edited";
        case Layout::DirectoryLink: return "folder behind a link, the link swapped";
        case Layout::DirectoryConfigMap: return "ConfigMap folder, ..data swapped";
    }
    return "";
}

/// Builds the layout with version 1 in force; `edit(n)` puts version n in place the layout's own way.
struct Rig {
    TempDir tmp;
    fs::path policy;
    std::function<void(int)> edit;
    std::optional<ConfigMapFolder> configmap;

    explicit Rig(Layout layout) {
        // Even versions allow tool x and odd ones deny it, and the timeout is 100 + n, so version
        // 1 denies with timeout 101.
        const auto text = [](int n) { return policy_text(n % 2 == 0, 100 + n); };
        // Folder layouts get this second document, so the folder holds more than the one policy
        // file being edited.
        const auto team = std::string("scope: team:t\ntools: {}\n");
        switch (layout) {
            case Layout::FileLink: {
                fs::create_directories(tmp / "real");
                fs::create_directories(tmp / "conf");
                write_file(tmp / "real" / "policy.yaml", text(1));
                fs::create_symlink("../real/policy.yaml", tmp / "conf" / "policy.yaml");
                policy = tmp / "conf" / "policy.yaml";
                // Edited in place, then by an editor that renames its copy over it.
                edit = [this, text](int n) {
                    // Even versions rewrite the real file in place. Odd versions write a hidden
                    // copy and rename it over the original, which replaces the file itself and not
                    // just its contents. The loop in the test alternates between the two.
                    if (n % 2 == 0) {
                        write_file(tmp / "real" / "policy.yaml", text(n));
                    } else {
                        write_file(tmp / "real" / ".policy.yaml.swp", text(n));
                        fs::rename(tmp / "real" / ".policy.yaml.swp", tmp / "real" / "policy.yaml");
                    }
                };
                break;
            }
            case Layout::FileInLinkedDir:
            case Layout::DirectoryLink: {
                const bool file = layout == Layout::FileInLinkedDir;
                // Writes release vN as a folder of its own; only the folder layout adds the team
                // document.
                const auto release = [this, text, team, file](int n) {
                    const auto dir = tmp / "releases" / ("v" + std::to_string(n));
                    fs::create_directories(dir);
                    write_file(dir / "policy.yaml", text(n));
                    if (!file) write_file(dir / "team.yaml", team);
                    return dir;
                };
                // The link target is made relative to the temporary root, where the link itself
                // lives, so "current" resolves to releases/v1.
                fs::create_directory_symlink(fs::relative(release(1), tmp.path()), tmp / "current");
                policy = file ? tmp / "current" / "policy.yaml" : tmp / "current";
                // Swapped atomically, as `ln -sfn` followed by a rename does.
                edit = [this, release](int n) {
                    const auto dir = release(n);
                    fs::create_directory_symlink(fs::relative(dir, tmp.path()), tmp / "current.tmp");
                    fs::rename(tmp / "current.tmp", tmp / "current");
                    fs::remove_all(tmp / "releases" / ("v" + std::to_string(n - 1)));
                };
                break;
            }
            case Layout::FileConfigMap:
            case Layout::DirectoryConfigMap: {
                const bool file = layout == Layout::FileConfigMap;
                configmap.emplace(tmp / "cm");
                const auto files = [text, team, file](int n) {
                    std::map<std::string, std::string> out{{"global.yaml", text(n)}};
                    if (!file) out["team.yaml"] = team;
                    return out;
                };
                configmap->publish(files(1));
                policy = file ? configmap->root() / "global.yaml" : configmap->root();
                edit = [this, files](int n) { configmap->publish(files(n)); };
                break;
            }
            case Layout::DirectoryLinkedDoc: {
                fs::create_directories(tmp / "elsewhere");
                fs::create_directories(tmp / "dir");
                write_file(tmp / "elsewhere" / "global.yaml", text(1));
                write_file(tmp / "dir" / "team.yaml", team);
                // This link has an absolute target outside the policy folder; edits rewrite that
                // target file and never touch the folder itself.
                fs::create_symlink(tmp / "elsewhere" / "global.yaml", tmp / "dir" / "global.yaml");
                policy = tmp / "dir";
                edit = [this, text](int n) { write_file(tmp / "elsewhere" / "global.yaml", text(n)); };
                break;
            }
        }
    }
};

class SymlinkReloadTest : public ::testing::TestWithParam<Layout> {};

TEST_P(SymlinkReloadTest, AnEditThroughTheLinksApplies) {
    SCOPED_TRACE(name_of(GetParam()));
    // Version 1 is in force once the rig is built, and each call to rig.edit(n) installs version
    // n.
    Rig rig(GetParam());
    auto clock = manual_clock();
    auto options = quiet_options(clock, true);
    auto engine = expect_engine(PolicyEngine::load(rig.policy, make_tracker(clock), std::move(options)));
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->hot_reload_active());
    // 101 means version 1 was loaded through the links; its odd number makes tool x denied.
    EXPECT_EQ(version_in_force(*engine), 101u);
    EXPECT_TRUE(engine->evaluate(context(zezuz(1)), tool_call("x")).result.is_deny());

    // Recorded after the first load, so later growth from stale watches left by swaps would show
    // against it.
    const auto watches_at_start = inotify_watches();
    // Several edits: each swap leaves the watches on the way the path now takes.
    for (int n = 2; n <= 7; ++n) {
        rig.edit(n);
        // Reload is asynchronous, so the check polls until the new timeout appears instead of
        // reading it once.
        EXPECT_TRUE(eventually([&] { return version_in_force(*engine) == 100u + n; })) << "edit " << n;
        EXPECT_EQ(engine->evaluate(context(zezuz(1)), tool_call("x")).result.is_allow(), n % 2 == 0);
    }
    // The watch set follows the path and does not grow with the edits.
    EXPECT_LE(inotify_watches(), watches_at_start);
    EXPECT_LE(inotify_watches(), 4u);
}

// The names must follow the enum's declaration order, because the cast value indexes the array;
// they are identifiers, since GoogleTest test names cannot carry name_of's prose.
std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
    const char* const names[] = {"FileLink",           "FileInLinkedDir", "FileConfigMap",
                                 "DirectoryLinkedDoc", "DirectoryLink",   "DirectoryConfigMap"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Layouts, SymlinkReloadTest,
                         ::testing::Values(Layout::FileLink, Layout::FileInLinkedDir, Layout::FileConfigMap,
                                           Layout::DirectoryLinkedDoc, Layout::DirectoryLink,
                                           Layout::DirectoryConfigMap),
                         layout_name);

// Runs 499 publishes back to back with no wait between them, once watching the ConfigMap folder
// and once its file. Version 500 is even, so tool x ends up allowed, and the watch set must still
// have at most two entries afterwards.
TEST(SymlinkWatchTest, ASwapRepeatedWithoutPauseKeepsTheWatchSetSmall) {
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        TempDir tmp;
        ConfigMapFolder configmap(tmp / "cm");
        configmap.publish({{"global.yaml", policy_text(false, 1)}});
        auto clock = manual_clock();
        auto engine = expect_engine(PolicyEngine::load(directory ? configmap.root() : configmap.root() / "global.yaml",
                                                       make_tracker(clock), quiet_options(clock, true)));
        ASSERT_TRUE(engine);
        for (int n = 2; n <= 500; ++n) configmap.publish({{"global.yaml", policy_text(n % 2 == 0, n)}});
        EXPECT_TRUE(eventually([&] { return version_in_force(*engine) == 500u; }));
        EXPECT_TRUE(engine->evaluate(context(zezuz(1)), tool_call("x")).result.is_allow());
        EXPECT_LE(inotify_watches(), 2u);
    }
}

// Creates ten more linked folders than kMaxWatchedFolders, so following every link would exceed
// the limit.
TEST(SymlinkWatchTest, LinksIntoMoreFoldersThanTheBoundAreWatchedUpToIt) {
    TempDir tmp;
    fs::create_directories(tmp / "dir");
    write_file(tmp / "dir" / "global.yaml", policy_text(false, 1));
    for (std::size_t i = 0; i < kMaxWatchedFolders + 10; ++i) {
        const auto folder = tmp / ("team" + std::to_string(i));
        fs::create_directories(folder);
        write_file(folder / "team.yaml", "scope: team:t" + std::to_string(i) + "\ntools: {}\n");
        fs::create_symlink(folder / "team.yaml", tmp / "dir" / ("team" + std::to_string(i) + ".yaml"));
    }
    // Created before the load, so the message logged while the watch set is built is captured.
    platform::log::CaptureForTest capture;
    auto clock = manual_clock();
    auto engine = expect_engine(PolicyEngine::load(tmp / "dir", make_tracker(clock), quiet_options(clock, true)));
    ASSERT_TRUE(engine);
    // The watch count stops exactly at the limit, and the log reports that the set is full.
    EXPECT_EQ(inotify_watches(), kMaxWatchedFolders);
    EXPECT_TRUE(capture.contains("policy watch set full"));
    // The policy folder itself is always among them.
    write_file(tmp / "dir" / "global.yaml", policy_text(true, 2));
    EXPECT_TRUE(eventually([&] { return version_in_force(*engine) == 2u; }));
}

// The capture starts after the load, so it sees only messages from reloads.
TEST(SymlinkWatchTest, ALinkLoopIsRefusedAndTheDocumentsInForceKept) {
    TempDir tmp;
    write_file(tmp / "global.yaml", policy_text(false, 1));
    auto clock = manual_clock();
    auto engine = expect_engine(PolicyEngine::load(tmp.path(), make_tracker(clock), quiet_options(clock, true)));
    ASSERT_TRUE(engine);
    platform::log::CaptureForTest capture;
    // a.yaml and b.yaml point at each other, so resolving either never reaches a file; the reload
    // fails, and version 1 stays in force.
    fs::create_symlink("b.yaml", tmp / "a.yaml");
    fs::create_symlink("a.yaml", tmp / "b.yaml");
    EXPECT_TRUE(eventually([&] { return capture.contains("policy reload failed"); }));
    EXPECT_EQ(version_in_force(*engine), 1u);
    // After the loop is removed, a plain edit must reload again, showing that a failed reload does
    // not stop the watcher.
    fs::remove(tmp / "a.yaml");
    fs::remove(tmp / "b.yaml");
    write_file(tmp / "global.yaml", policy_text(true, 2));
    EXPECT_TRUE(eventually([&] { return version_in_force(*engine) == 2u; }));
}

}  // namespace
}  // namespace vl::gateway::engine
