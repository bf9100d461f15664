// In a policy folder, names that begin with a dot are not documents: the lock emacs keeps beside a file it has
// unsaved changes of (`.#team.yaml`, a link to nowhere) and the `._team.yaml` files of a folder unpacked from a Mac
// stay there without stopping a reload. A document that does not load is named in the warning. Real files, the real
// inotify watcher.

#include <gtest/gtest.h>

#include <string>

#include "gateway/src/engine/engine.h"
#include "platform/log.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string global_text(bool shell) {
    return "scope: global\ntools:\n  read_file: {allow: true}\n  shell: {allow: " +
           std::string(shell ? "true" : "false") + "}\n";
}
const std::string kTeam = "scope: team:t\ntools:\n  read_file: {allow: true}\n";

/// The head of an AppleDouble file, as macOS writes one beside each file it copies to a foreign file system.
constexpr char kAppleDoubleBytes[] = "\0\x05\x16\x07\0\x02\0\0Mac OS X        \0\x02\0\0\0\x09\0\0\0\x32\0\0\x0e\x20";
const std::string kAppleDouble(kAppleDoubleBytes, sizeof kAppleDoubleBytes - 1);

/// An emacs lock: a symbolic link whose target names the user, host and process that hold the buffer.
void emacs_lock(const fs::path& dir, const std::string& file) {
    fs::create_symlink("root@build-host.4711:1700000000", dir / (".#" + file));
}

/// An edit as `sed -i` makes it: a new file beside the old one, renamed over it.
void sed_in_place(const fs::path& file, const std::string& text) {
    const auto temp = file.parent_path() / ".sedXq3Rz1";
    write_file(temp, text);
    fs::rename(temp, file);
}

bool shell_allowed(const PolicyEngine& engine) {
    return engine.evaluate(context(zezuz(1), "t"), tool_call("shell")).result.is_allow();
}

std::unique_ptr<PolicyEngine> load_dir(const fs::path& dir) {
    auto clock = manual_clock();
    return expect_engine(
        PolicyEngine::load_cascade_from_dir_with_budget(dir, make_tracker(clock), quiet_options(clock, true)));
}

TEST(HiddenFileTest, LitterBesideTheDocumentsDoesNotHoldAnEdit) {
    for (const bool at_start : {false, true}) {
        SCOPED_TRACE(at_start ? "litter there at start" : "litter arriving while it runs");
        TempDir dir;
        write_file(dir / "global.yaml", global_text(true));
        write_file(dir / "team.yaml", kTeam);
        const auto litter = [&] {
            write_file(dir / "._global.yaml", kAppleDouble);
            write_file(dir / "._team.yaml", kAppleDouble);
            emacs_lock(dir.path(), "team.yaml");
        };
        if (at_start) litter();
        auto engine = load_dir(dir.path());
        ASSERT_TRUE(engine);
        EXPECT_TRUE(shell_allowed(*engine));
        platform::log::CaptureForTest capture;
        if (!at_start) litter();

        // Emacs opens the global document (its lock appears), and the tightening edit is saved.
        emacs_lock(dir.path(), "global.yaml");
        sed_in_place(dir / "global.yaml", global_text(false));
        EXPECT_TRUE(eventually([&] { return !shell_allowed(*engine); }));
        EXPECT_FALSE(capture.contains("policy reload failed"));
        EXPECT_FALSE(capture.contains("policy file missing"));
    }
}

TEST(HiddenFileTest, ADocumentThatDoesNotLoadIsNamedInTheWarning) {
    TempDir dir;
    write_file(dir / "global.yaml", global_text(true));
    write_file(dir / "team.yaml", kTeam);
    auto engine = load_dir(dir.path());
    ASSERT_TRUE(engine);
    struct Bad {
        const char* name;
        std::string text;
    };
    for (const Bad& bad :
         {Bad{"team.yaml", kAppleDouble}, Bad{"extra.yaml", "scope: team:u\nrulez: 1\n"}, Bad{"blank.yaml", "  \n"}}) {
        SCOPED_TRACE(bad.name);
        platform::log::CaptureForTest capture;
        write_file(dir / bad.name, bad.text);
        EXPECT_TRUE(eventually([&] { return capture.contains("policy reload failed"); }));
        EXPECT_TRUE(capture.contains("policy validation failed in " + (dir / bad.name).string() + ":"));
        EXPECT_TRUE(shell_allowed(*engine));
        fs::remove(dir / bad.name);
        write_file(dir / "team.yaml", kTeam);
    }
}

}  // namespace
}  // namespace vl::gateway::engine
