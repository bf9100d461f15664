// A sync of the audit file that fails: Linux reports a failed write-back once and marks the pages clean, so a later
// sync of the same file succeeds whether or not its lines reached the disk. No row is ever stored for a line that
// such a sync covered, then or after (a later sync, a new descriptor, the catch-up at the next start); the chain goes
// on in a new file at the path, whose rows are stored; and a restart after a power loss (the failed lines cut off
// the old file) starts, without handing out a seq any file holds. Against a real SQLite store; the failed sync is
// the writer's sync_fault seam, the rest is real.

// Options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/audit/writer.h"
#include "platform/log.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;
namespace fs = std::filesystem;

/// The syncs a case makes fail, shared with the writer's sync_fault (called on the threads that sync).
struct SyncFaults {
    std::atomic<bool> fail_lines{false};    ///< the next sync of the lines of the file the writer is in fails
    std::atomic<bool> keep_failing{false};  ///< every sync of data (lines, a file left, the probe) fails while set
    /// Once `hold_lines` is set, a sync of lines waits until `release` returns true (a bounded while): until the
    /// writer has left the file, is stopping, or has written more lines. `release` is set before `hold_lines`.
    std::atomic<bool> hold_lines{false};
    std::function<bool()> release;
    std::atomic<bool> fail_held{false};  ///< the next sync held fails once released
    std::atomic<int> held{0};            ///< syncs that have begun to be held
    std::atomic<int> failed{0};

    /// Waits (a bounded while) until a sync of lines is held: the lines written are then that sync's, whatever the
    /// writer does next.
    bool wait_held() const {
        for (int i = 0; i < 400 && held == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return held > 0;
    }

    std::error_code operator()(au::AuditSyncBy by) {
        bool was_held = false;
        if (by == au::AuditSyncBy::Lines && hold_lines) {
            ++held;
            for (int i = 0; i < 400 && !release(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            was_held = true;
        }
        const bool fails = (keep_failing && by != au::AuditSyncBy::Stopping) ||
                           (was_held && fail_held.exchange(false)) ||
                           (by == au::AuditSyncBy::Lines && fail_lines.exchange(false));
        if (!fails) return {};
        ++failed;
        return std::make_error_code(std::errc::io_error);
    }
};

class SyncFailure : public TrailWithStore {
protected:
    au::AuditWriterHandle start_with(std::shared_ptr<SyncFaults> faults) {
        return start({.storage_retry_min = std::chrono::milliseconds(5),
                      .storage_retry_max = std::chrono::milliseconds(50),
                      .sync_fault = [faults](au::AuditSyncBy by) { return (*faults)(by); }});
    }

    /// The trail's files other than the one at the path: those set aside, and `rotated.jsonl`.
    std::vector<fs::path> other_files() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name.find(".aside-") != std::string::npos || name == "rotated.jsonl") out.push_back(entry.path());
        }
        return out;
    }

    /// The file other than the one at the path; the one at the path when there is none (the chain did not go on in
    /// a new file).
    fs::path left_behind() const {
        auto others = other_files();
        EXPECT_EQ(others.size(), 1u);
        return others.empty() ? file() : others.front();
    }

    /// Waits (a bounded while) until a file other than the one at the path is there.
    bool wait_for_other_file() const {
        for (int i = 0; i < 400 && other_files().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return !other_files().empty();
    }

    static std::string row_id(const core::AuditEntry& entry) {
        return au::audit_entry_to_storage_event(entry).event_id.to_string();
    }
};

struct Case {
    const char* name;
    /// Runs the case with a trail whose first `kSynced` lines are synced and stored; returns the file that holds the
    /// lines the failed sync covered (the trail's first file, wherever it went).
    std::function<fs::path(std::shared_ptr<SyncFaults>)> run;
};

constexpr std::uint64_t kSynced = 5;

TEST_F(SyncFailure, NoRowForLinesAFailedSyncCoveredAndTheChainGoesOnInANewFile) {
    std::uint64_t synced_end = 0;  // the length of the first file once its first kSynced lines were stored
    const std::vector<Case> cases = {
        {"a sync before live rows",
         [&](std::shared_ptr<SyncFaults> faults) {
             auto handle = start_with(faults);
             EXPECT_EQ(write(handle, kSynced), kSynced);
             EXPECT_EQ(wait_for_rows(runner_, *store_, kSynced), kSynced);
             synced_end = fs::file_size(file());
             faults->fail_lines = true;
             EXPECT_EQ(write(handle, 10), 10u);
             EXPECT_TRUE(wait_for_other_file()) << "the chain did not go on in a new file";
             EXPECT_EQ(write(handle, 4), 4u);  // into the new file
             stop(std::move(handle));
             EXPECT_EQ(faults->failed, 1);
             return left_behind();
         }},
        {"the sync at start of an earlier run's lines, before their rows are read back",
         [&](std::shared_ptr<SyncFaults> faults) {
             auto first = start_with(faults);
             EXPECT_EQ(write(first, kSynced), kSynced);
             stop(std::move(first));
             EXPECT_EQ(rows(), kSynced);
             synced_end = fs::file_size(file());
             {
                 HeldWriteLock locked(root_.path() / "store.db");
                 auto second = start({.storage_backlog = 1, .storage_retry_max = std::chrono::milliseconds(50)});
                 EXPECT_EQ(write(second, 10), 10u);
                 stop(std::move(second));
             }
             faults->fail_lines = true;
             auto third = start_with(faults);
             EXPECT_TRUE(wait_for_other_file()) << "the chain did not go on in a new file";
             EXPECT_EQ(write(third, 4), 4u);
             stop(std::move(third));
             EXPECT_EQ(faults->failed, 1);
             return left_behind();
         }},
        {"a sync of a file moved away, ending once the writer has left it",
         [&](std::shared_ptr<SyncFaults> faults) {
             // Held until the writer has left the file and written the first line of the new one.
             const fs::path rotated = dir() / "rotated.jsonl";
             faults->release = [rotated, this] { return fs::exists(rotated) && !whole_lines(file()).empty(); };
             auto handle = start_with(faults);
             EXPECT_EQ(write(handle, kSynced), kSynced);
             EXPECT_EQ(wait_for_rows(runner_, *store_, kSynced), kSynced);
             synced_end = fs::file_size(file());
             faults->hold_lines = true;
             faults->fail_held = true;
             EXPECT_EQ(write(handle, 3), 3u);
             EXPECT_TRUE(faults->wait_held());  // the sync of the 3 lines begins before the file is moved
             fs::rename(file(), rotated);
             EXPECT_EQ(write(handle, 4), 4u);  // the first of them finds the file moved: the writer leaves it
             stop(std::move(handle));
             EXPECT_EQ(faults->failed, 1);
             return rotated;
         }},
        {"a sync that fails as the writer stops",
         [&](std::shared_ptr<SyncFaults> faults) {
             // Held until the writer is stopping, and failing then: its last sync finds the lines given up.
             auto stopping = std::make_shared<std::atomic<bool>>(false);
             faults->release = [stopping] { return stopping->load(); };
             auto handle = start_with(faults);
             EXPECT_EQ(write(handle, kSynced), kSynced);
             EXPECT_EQ(wait_for_rows(runner_, *store_, kSynced), kSynced);
             synced_end = fs::file_size(file());
             faults->hold_lines = true;
             faults->fail_held = true;
             EXPECT_EQ(write(handle, 3), 3u);
             EXPECT_TRUE(faults->wait_held());  // the sync of the 3 lines begins before the stop
             *stopping = true;
             stop(std::move(handle));
             EXPECT_EQ(faults->failed, 1);
             return left_behind();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_trail();
        platform::log::CaptureForTest capture;
        auto faults = std::make_shared<SyncFaults>();
        const fs::path left = c.run(faults);
        EXPECT_NE(left, file()) << "the chain did not go on in a new file";

        // The lines after the synced ones in the file left behind have no row; every other line has one.
        const auto left_entries = entries_of(read_file(left));
        const auto path_entries = left == file() ? std::vector<core::AuditEntry>{} : entries_of(read_file(file()));
        ASSERT_GT(left_entries.size(), kSynced);
        std::set<std::string> unsynced;
        std::set<std::string> stored;
        for (const auto& entry : left_entries) (entry.seq < kSynced ? stored : unsynced).insert(row_id(entry));
        for (const auto& entry : path_entries) stored.insert(row_id(entry));
        EXPECT_EQ(row_ids(), stored);
        EXPECT_TRUE(capture.contains("rows of its lines not known to be on disk are never stored"));
        EXPECT_TRUE(capture.contains("seq_from=" + std::to_string(kSynced)));

        // The chain goes on in the file at the path, from the last line of the one left behind.
        const std::uint64_t last_seq = left_entries.back().seq;
        if (!path_entries.empty()) {
            EXPECT_EQ(path_entries.front().seq, last_seq + 1);
            EXPECT_EQ(path_entries.front().previous_hash, left_entries.back().entry_hash);
        }
        const std::uint64_t next_seq = path_entries.empty() ? last_seq + 1 : path_entries.back().seq + 1;

        // A power loss takes the lines the failed sync covered. The next start goes on after every seq written,
        // and neither it nor its catch-up stores a row for a line of the file left behind.
        ASSERT_EQ(::truncate(left.c_str(), static_cast<off_t>(synced_end)), 0);
        auto again = try_start();
        if (auto* refused = std::get_if<au::AuditIoError>(&again)) {
            ADD_FAILURE() << "the restart refuses: " << refused->message;
            continue;
        }
        auto handle = std::get<au::AuditWriterHandle>(std::move(again));
        EXPECT_EQ(handle.resumed.next_seq, next_seq);
        EXPECT_EQ(write(handle, 1), 1u);
        EXPECT_EQ(wait_for_rows(runner_, *store_, stored.size() + 1), stored.size() + 1);
        stop(std::move(handle));
        const auto now_stored = row_ids();
        EXPECT_EQ(now_stored.size(), stored.size() + 1);
        for (const auto& id : unsynced) EXPECT_FALSE(now_stored.contains(id)) << "a row for an unsynced line";
        const auto verified = au::verify_audit_file(file());
        EXPECT_TRUE(std::holds_alternative<au::AuditChainSummary>(verified))
            << std::get<au::AuditChainBreak>(verified).to_string();
    }
}

/// Whether `path` is one of the trail's files: the one at the path or one set aside (not the page the writer writes
/// beside them to probe a failing disk, there only while it does).
bool trail_file(const fs::path& path) {
    const std::string name = path.filename().string();
    return name == "gateway-default.jsonl" || name.find(".aside-") != std::string::npos;
}

/// The trail's files (the one at the path and those set aside), as a kill -9 leaves them: copied to `to`.
void copy_files(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        if (entry.is_regular_file() && trail_file(entry.path())) {
            fs::copy_file(entry.path(), to / entry.path().filename());
        }
    }
}

/// Every entry of every file in `dir`, by seq: the files that hold it.
std::map<std::uint64_t, std::vector<std::string>> seqs_in(const fs::path& dir) {
    std::map<std::uint64_t, std::vector<std::string>> seqs;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!trail_file(entry.path())) continue;
        const std::string name = entry.path().filename().string();
        for (const auto& line : entries_of(read_file(entry.path()))) seqs[line.seq].push_back(name);
    }
    return seqs;
}

struct CrashCase {
    const char* name;
    bool keep_failing;  ///< the syncs keep failing until the crash (decisions refused meanwhile)
    bool path_gone;     ///< killed between the rename of the file and the making of the new one
};

TEST_F(SyncFailure, NoSeqIsHandedOutTwiceWhenTheGatewayDiesAfterAFailedSync) {
    const std::vector<CrashCase> cases = {
        {"one failed sync", false, false},
        {"syncs that keep failing, decisions refused", true, false},
        {"killed before the new file was made", false, true},
    };
    const fs::path crashed = root_.path() / "as-killed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_trail();
        auto faults = std::make_shared<SyncFaults>();
        auto handle = start_with(faults);
        ASSERT_EQ(write(handle, kSynced), kSynced);
        ASSERT_EQ(wait_for_rows(runner_, *store_, kSynced), kSynced);
        {
            // From here on the store takes nothing, as when the process dies before the head the new file goes on
            // from is recorded: what a kill -9 leaves is the trail's files as they are and the store as it is now.
            HeldWriteLock locked(root_.path() / "store.db");
            // The first sync of the new lines waits until all of them are in the file: the writer then leaves it
            // for a new file that is still empty.
            auto lines_in = std::make_shared<std::atomic<bool>>(false);
            faults->release = [this, lines_in] {
                if (!*lines_in && whole_lines(file()).size() >= kSynced + 5) *lines_in = true;
                return lines_in->load();
            };
            faults->hold_lines = true;
            (c.keep_failing ? faults->keep_failing : faults->fail_lines) = true;
            EXPECT_EQ(write(handle, 5), 5u);
            ASSERT_TRUE(wait_for_other_file()) << "the chain did not go on in a new file";
            for (int i = 0; i < 400 && !fs::exists(file()); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            if (c.keep_failing) {
                // Lines are refused once the syncs are seen to keep failing; those written before that are set
                // aside with their file.
                bool refused = false;
                for (int i = 0; i < 400 && !refused; ++i) {
                    refused = write(handle, 1) == 0;
                    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(25));
                }
                EXPECT_TRUE(refused) << "lines are still written while every sync fails";
                EXPECT_LE(other_files().size(), 2u);
            }
            copy_files(dir(), crashed);
            if (c.path_gone) fs::remove(crashed / file().filename());
            stop(std::move(handle));
        }
        fs::remove_all(dir());
        fs::rename(crashed, dir());
        const auto before = seqs_in(dir());
        ASSERT_FALSE(before.empty());
        const std::uint64_t highest = before.rbegin()->first;

        // The restart goes on after every seq a file of the trail holds, the files set aside included.
        auto again = try_start();
        if (auto* refused = std::get_if<au::AuditIoError>(&again))
            FAIL() << "the restart refuses: " << refused->message;
        auto restarted = std::get<au::AuditWriterHandle>(std::move(again));
        EXPECT_EQ(restarted.resumed.next_seq, highest + 1);
        EXPECT_EQ(write(restarted, 3), 3u);
        stop(std::move(restarted));
        for (const auto& [seq, files] : seqs_in(dir())) {
            EXPECT_EQ(files.size(), 1u) << "seq " << seq << " in " << files.front() << " and " << files.back();
        }
        for (const auto& entry : fs::directory_iterator(dir())) {
            if (!trail_file(entry.path())) continue;
            const auto verified = au::verify_audit_file(entry.path());
            EXPECT_TRUE(std::holds_alternative<au::AuditChainSummary>(verified))
                << entry.path() << ": " << std::get<au::AuditChainBreak>(verified).to_string();
        }
        // The chain goes on from the last entry written: the restart's lines follow it (in the file at the path,
        // after whatever that held at the crash).
        const auto path_entries = entries_of(read_file(file()));
        ASSERT_GE(path_entries.size(), 3u);
        EXPECT_EQ(path_entries[path_entries.size() - 3].seq, highest + 1);
    }
}

}  // namespace
}  // namespace vl::testing
