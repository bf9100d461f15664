// Hot reload applies only whole documents. While the global document is deleted, moved aside or half written,
// every answer comes from a whole policy (the one in force, then the new one); a removal that persists is applied
// with a warning. Real files, the real inotify watcher, checking threads throughout.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/src/engine/engine.h"
#include "platform/log.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The policy in force denies `shell` and every tool without an entry. The new one denies them too and asks a human
// for `read_file`. Its first half, read alone, is a looser policy that lists neither.
const std::string kInForce =
    "scope: global\ntools:\n  read_file: {allow: true}\n  shell: {allow: false}\n  \"*\": {allow: false}\n";
const std::string kNewHead =
    "scope: global\ntools:\n  read_file: {allow: true, requires_approval_if: 'tool == \"read_file\"'}\n";
const std::string kNewTail = "  shell: {allow: false}\n  \"*\": {allow: false}\napproval_timeout_secs: 77\n";
const std::string kNew = kNewHead + kNewTail;
// A team document beside it in directory mode: a cascade, not a lone file.
const std::string kTeam = "scope: team:t\ntools:\n  read_file: {allow: true}\n";

bool answered_by_new(const PolicyResult& read_file) { return read_file == PolicyResult::requires_approval(77); }

/// Threads that ask, until stopped, what a whole policy (the old or the new) answers: shell and an unlisted tool
/// denied, read_file allowed or held for a human. Anything else is counted.
class Checkers {
public:
    explicit Checkers(const PolicyEngine& engine) {
        for (int t = 0; t < 4; ++t) {
            threads_.emplace_back([this, &engine, t] {
                const auto who = t % 2 == 0 ? context(zezuz(1)) : context(zezuz(2), "t");
                while (!stop_.load()) {
                    const auto shell = engine.evaluate(who, tool_call("shell")).result;
                    const auto unlisted = engine.evaluate(who, tool_call("curl")).result;
                    const auto read = engine.evaluate(who, tool_call("read_file")).result;
                    if (!shell.is_deny()) shell_allowed_.fetch_add(1);
                    if (!unlisted.is_deny()) unlisted_allowed_.fetch_add(1);
                    if (!read.is_allow() && !answered_by_new(read)) other_.fetch_add(1);
                    answers_.fetch_add(3);
                }
            });
        }
    }
    ~Checkers() { stop(); }
    void stop() {
        stop_.store(true);
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    long shell_allowed() const { return shell_allowed_.load(); }
    long unlisted_allowed() const { return unlisted_allowed_.load(); }
    long other() const { return other_.load(); }
    long answers() const { return answers_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> shell_allowed_{0}, unlisted_allowed_{0}, other_{0}, answers_{0};
    std::vector<std::thread> threads_;
};

enum class Layout { File, Directory };
enum class Edit { Deleted, MovedAside, TwoPartsHeldOpen, TwoPartsClosedBetween };

const char* name_of(Edit edit) {
    switch (edit) {
        case Edit::Deleted: return "deleted, then written again";
        case Edit::MovedAside: return "moved aside to .bak, edited there, moved back";
        case Edit::TwoPartsHeldOpen: return "deleted, then written in two parts with a pause, held open";
        case Edit::TwoPartsClosedBetween: return "rewritten in two parts with a pause, closed between them";
    }
    return "";
}

// Long enough that the writer's pause never reaches it: the pause is what a slow writer does, not a race.
constexpr auto kPause = 400ms;

void append_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

/// Makes the edit, pausing where a slow writer would, and leaves the new policy whole in place.
void perform(Edit edit, const std::filesystem::path& global) {
    switch (edit) {
        case Edit::Deleted:
            std::filesystem::remove(global);
            std::this_thread::sleep_for(kPause);
            write_file(global, kNew);
            return;
        case Edit::MovedAside: {
            auto aside = global;
            aside += ".bak";
            std::filesystem::rename(global, aside);
            std::this_thread::sleep_for(kPause);
            write_file(aside, kNew);
            std::this_thread::sleep_for(kPause);
            std::filesystem::rename(aside, global);
            return;
        }
        case Edit::TwoPartsHeldOpen: {
            std::filesystem::remove(global);
            std::ofstream out(global, std::ios::binary | std::ios::trunc);
            out << kNewHead << std::flush;
            std::this_thread::sleep_for(kPause);
            out << kNewTail << std::flush;
            return;
        }
        case Edit::TwoPartsClosedBetween:
            write_file(global, kNewHead);
            std::this_thread::sleep_for(kPause);
            append_file(global, kNewTail);
            return;
    }
}

EngineOptions watch_options(const std::shared_ptr<platform::ManualClock>& clock, Edit edit) {
    auto options = quiet_options(clock, true);
    // A writer that closes the file between its parts is waited for only as long as a file written in place must
    // stay quiet: make that far longer than its pause. Every other case holds without any bound: a missing
    // document, or one still being written, is waited for here for as long as the test runs.
    options.write_settle = edit == Edit::TwoPartsClosedBetween ? 6000ms : 20ms;
    options.absence_settle = std::chrono::hours(1);
    return options;
}

struct ReloadCase {
    Layout layout;
    Edit edit;
};

class WholeReloadTest : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(WholeReloadTest, EveryAnswerComesFromAWholePolicy) {
    const auto [layout, edit] = GetParam();
    SCOPED_TRACE(std::string(layout == Layout::File ? "file: " : "directory: ") + name_of(edit));
    TempDir dir;
    const auto global = dir / "global.yaml";
    write_file(global, kInForce);
    auto clock = manual_clock();
    std::unique_ptr<PolicyEngine> engine;
    if (layout == Layout::File) {
        engine = expect_engine(
            PolicyEngine::load_from_file_with_budget(global, make_tracker(clock), watch_options(clock, edit)));
    } else {
        write_file(dir / "team.yaml", kTeam);
        engine = expect_engine(PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), make_tracker(clock),
                                                                               watch_options(clock, edit)));
    }
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->hot_reload_active());

    Checkers checkers(*engine);
    perform(edit, global);
    // The new policy is whole in place: it applies.
    EXPECT_TRUE(eventually(
        [&] { return answered_by_new(engine->evaluate(context(zezuz(1)), tool_call("read_file")).result); }));
    // And once it has, a little more checking under it.
    const long seen = checkers.answers();
    EXPECT_TRUE(eventually([&] { return checkers.answers() > seen + 300; }));
    checkers.stop();

    EXPECT_EQ(checkers.shell_allowed(), 0);
    EXPECT_EQ(checkers.unlisted_allowed(), 0);
    EXPECT_EQ(checkers.other(), 0);
    EXPECT_GT(checkers.answers(), 0);
}

std::string case_name(const ::testing::TestParamInfo<ReloadCase>& info) {
    const char* const edits[] = {"Deleted", "MovedAside", "TwoPartsHeldOpen", "TwoPartsClosedBetween"};
    return std::string(info.param.layout == Layout::File ? "File_" : "Directory_") +
           edits[static_cast<int>(info.param.edit)];
}

INSTANTIATE_TEST_SUITE_P(FileAndDirectory, WholeReloadTest,
                         ::testing::Values(ReloadCase{Layout::File, Edit::Deleted},
                                           ReloadCase{Layout::File, Edit::MovedAside},
                                           ReloadCase{Layout::File, Edit::TwoPartsHeldOpen},
                                           ReloadCase{Layout::File, Edit::TwoPartsClosedBetween},
                                           ReloadCase{Layout::Directory, Edit::Deleted},
                                           ReloadCase{Layout::Directory, Edit::MovedAside},
                                           ReloadCase{Layout::Directory, Edit::TwoPartsHeldOpen},
                                           ReloadCase{Layout::Directory, Edit::TwoPartsClosedBetween}),
                         case_name);

bool logged_at(const platform::log::CaptureForTest& capture, std::string_view text, platform::log::Level level) {
    for (const auto& entry : capture.entries()) {
        if (entry.line.find(text) != std::string::npos && entry.level == level) return true;
    }
    return false;
}

TEST(MissingPolicyFileTest, AMissingDocumentHoldsTheReloadAndSaysSoAtWarn) {
    TempDir dir;
    write_file(dir / "global.yaml", kInForce);
    write_file(dir / "team.yaml", kTeam);
    auto clock = manual_clock();
    auto options = quiet_options(clock, true);
    options.write_settle = 20ms;
    options.absence_settle = std::chrono::hours(1);
    auto engine = expect_engine(
        PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), make_tracker(clock), std::move(options)));
    ASSERT_TRUE(engine);
    platform::log::CaptureForTest capture;
    Checkers checkers(*engine);

    std::filesystem::remove(dir / "global.yaml");
    EXPECT_TRUE(eventually([&] { return logged_at(capture, "policy file missing", platform::log::Level::warn); }));
    // Another edit meanwhile is held too, and says so again: the documents in force stay whole.
    capture.clear();
    write_file(dir / "other.yaml", "scope: team:u\ntools:\n  read_file: {allow: false}\n");
    EXPECT_TRUE(eventually([&] { return logged_at(capture, "policy file missing", platform::log::Level::warn); }));
    EXPECT_EQ(engine->generation(), 0u);
    EXPECT_FALSE(capture.contains("policy reloaded"));

    // Back: the documents found then apply, the new one included.
    write_file(dir / "global.yaml", kNew);
    EXPECT_TRUE(eventually(
        [&] { return answered_by_new(engine->evaluate(context(zezuz(1)), tool_call("read_file")).result); }));
    checkers.stop();
    EXPECT_EQ(checkers.shell_allowed(), 0);
    EXPECT_EQ(checkers.unlisted_allowed(), 0);
    EXPECT_EQ(checkers.other(), 0);
    EXPECT_TRUE(engine->evaluate(context(zezuz(3), "u"), tool_call("read_file")).result.is_deny());
}

TEST(MissingPolicyFileTest, ARemovalThatPersistsIsAppliedWithAWarning) {
    TempDir dir;
    write_file(dir / "global.yaml", kInForce);
    write_file(dir / "team.yaml", kTeam);
    auto clock = manual_clock();
    auto options = quiet_options(clock, true);
    options.write_settle = 20ms;
    options.absence_settle = 200ms;
    auto engine = expect_engine(
        PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), make_tracker(clock), std::move(options)));
    ASSERT_TRUE(engine);
    platform::log::CaptureForTest capture;

    std::filesystem::remove(dir / "global.yaml");
    // With no global document left, a call no other document governs is allowed: the operator removed it.
    EXPECT_TRUE(eventually([&] { return engine->evaluate(context(zezuz(1)), tool_call("shell")).result.is_allow(); }));
    EXPECT_TRUE(logged_at(capture, "policy file missing", platform::log::Level::warn));
    EXPECT_TRUE(logged_at(capture, "policy file removed", platform::log::Level::warn));
    EXPECT_TRUE(logged_at(capture, "no global policy document", platform::log::Level::warn));
    EXPECT_EQ(engine->generation(), 1u);

    // A team document removed for good goes the same way.
    capture.clear();
    std::filesystem::remove(dir / "team.yaml");
    EXPECT_TRUE(eventually([&] { return logged_at(capture, "policy file removed", platform::log::Level::warn); }));
    EXPECT_TRUE(eventually([&] { return engine->generation() == 2u; }));
}

TEST(MissingPolicyFileTest, StoppingWhileAFileIsMissingEndsTheWait) {
    TempDir dir;
    write_file(dir / "global.yaml", kInForce);
    auto clock = manual_clock();
    auto options = quiet_options(clock, true);
    options.absence_settle = std::chrono::hours(1);
    auto engine = expect_engine(
        PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), make_tracker(clock), std::move(options)));
    ASSERT_TRUE(engine);
    platform::log::CaptureForTest capture;
    std::filesystem::remove(dir / "global.yaml");
    EXPECT_TRUE(eventually([&] { return capture.contains("policy file missing"); }));
    engine.reset();  // the watcher waits an hour for the file; stopping it does not (a hang fails the test)
    EXPECT_FALSE(engine);
}

TEST(OpenPolicyFileTest, AFileLeftOpenWithoutWritesIsReadAsItStandsWithAWarning) {
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        TempDir dir;
        const auto global = dir / "global.yaml";
        write_file(global, kInForce);
        auto clock = manual_clock();
        auto options = quiet_options(clock, true);
        options.absence_settle = 300ms;
        auto engine = expect_engine(
            directory ? PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), make_tracker(clock), options)
                      : PolicyEngine::load_from_file_with_budget(global, make_tracker(clock), options));
        ASSERT_TRUE(engine);
        platform::log::CaptureForTest capture;
        // A writer that keeps the file open after its last write (and never closes it while the test looks).
        std::ofstream out(global, std::ios::binary | std::ios::trunc);
        out << kNew << std::flush;
        EXPECT_TRUE(eventually(
            [&] { return answered_by_new(engine->evaluate(context(zezuz(1)), tool_call("read_file")).result); }));
        EXPECT_TRUE(logged_at(capture, "policy file still open for writing", platform::log::Level::warn));
    }
}

}  // namespace
}  // namespace vl::gateway::engine
