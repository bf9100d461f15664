// The audit file moved away while the writer runs (renamed, deleted, or renamed with a new file put in its place, as a
// log rotation does): no line goes into the file once it is no longer the trail, every written line is in the old file
// or the new one, seqs are never reused, the new file takes the chain up, and the rows of both files reach the store.

// Options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/log.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;
namespace st = gateway::storage;
namespace fs = std::filesystem;

constexpr std::uint64_t kBefore = 7;  // lines written before the move
constexpr std::uint64_t kAfter = 9;   // and after it

class MovedTrail : public TrailWithStore {
protected:
    au::AuditWriterHandle start(std::size_t backlog = au::kAuditStorageBacklog) {
        return TrailWithStore::start(
            {.storage_backlog = backlog, .storage_retry_max = std::chrono::milliseconds(100)});
    }
};

mode_t mode_of(const fs::path& p) {
    struct stat s {};
    EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
    return s.st_mode & 0777;
}

struct MoveCase {
    const char* name;
    /// Moves the file at `file` away; returns where the writer should say it went.
    std::function<std::string(const fs::path& file)> move;
    mode_t new_mode;     // of the file the writer goes on in
    bool store_locked;   // rows cannot be stored while lines are written: all of them come back from the files
};

TEST_F(MovedTrail, TheChainGoesOnInANewFileAtThePathAndNoLineIsLost) {
    const std::vector<MoveCase> cases{
        {"renamed",
         [](const fs::path& file) {
             fs::rename(file, file.parent_path() / "rotated.jsonl");
             return (file.parent_path() / "rotated.jsonl").string();
         },
         0600, false},
        // A log rotation with `create`: the old file renamed, an empty one of its own made in its place.
        {"renamed_and_recreated",
         [](const fs::path& file) {
             fs::rename(file, file.parent_path() / "rotated.jsonl");
             std::ofstream{file};
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
             return (file.parent_path() / "rotated.jsonl").string();
         },
         0640, false},
        {"deleted",
         [](const fs::path& file) {
             fs::remove(file);
             return std::string("deleted");
         },
         0600, true},
        {"renamed_while_the_store_is_locked",
         [](const fs::path& file) {
             fs::rename(file, file.parent_path() / "rotated.jsonl");
             return (file.parent_path() / "rotated.jsonl").string();
         },
         0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_trail();

        platform::log::CaptureForTest capture;
        std::string old_text;
        {
            std::optional<HeldWriteLock> locked;
            if (c.store_locked) locked.emplace(root_.path() / "store.db");
            // A backlog of one row: with the store locked, nearly every row is left to be read back from the files.
            auto handle = start(c.store_locked ? 1 : au::kAuditStorageBacklog);
            ASSERT_EQ(write(handle, kBefore), kBefore);
            std::ifstream old_file(file(), std::ios::binary);  // what the old file holds, wherever it goes
            const std::string went = c.move(file());
            ASSERT_EQ(write(handle, kAfter), kAfter);
            std::stringstream text;
            text << old_file.rdbuf();
            old_text = text.str();
            if (locked) locked->release();
            const std::uint64_t stored = wait_for_rows(runner_, *store_, kBefore + kAfter);
            EXPECT_EQ(stored, kBefore + kAfter);
            const auto counters = handle.producer.counters();
            stop(std::move(handle));
            if (c.store_locked) {
                // Rows of both files were read back: more rows than the new file holds came from the files.
                EXPECT_GT(counters->storage_dropped.load(), kAfter);
                EXPECT_EQ(counters->storage_replayed.load(), counters->storage_dropped.load());
            }

            std::uint64_t warned = 0;
            for (const auto& line : capture.lines()) {
                if (line.find("audit file moved away while the gateway runs") == std::string::npos) continue;
                ++warned;
                EXPECT_NE(line.find("old_file=" + went), std::string::npos) << line;
                EXPECT_NE(line.find("seq=" + std::to_string(kBefore)), std::string::npos) << line;
                EXPECT_NE(line.find("path=" + file().string()), std::string::npos) << line;
            }
            EXPECT_EQ(warned, 1u);
        }

        // Lines written before the move are in the old file, the rest in the new one: each seq once.
        const auto old_entries = entries_of(old_text);
        const auto new_entries = entries_of(read_file(file()));
        ASSERT_EQ(old_entries.size(), kBefore);
        ASSERT_EQ(new_entries.size(), kAfter);
        for (std::uint64_t i = 0; i < kBefore; ++i) EXPECT_EQ(old_entries[i].seq, i);
        for (std::uint64_t i = 0; i < kAfter; ++i) EXPECT_EQ(new_entries[i].seq, kBefore + i);
        EXPECT_EQ(new_entries.front().previous_hash, old_entries.back().entry_hash);
        EXPECT_EQ(mode_of(file()), c.new_mode);

        // Each file verifies, and the new one starts where the old one ends.
        const auto old_summary = au::verify_audit_chain(old_text);
        const auto new_summary = au::verify_audit_file(file());
        ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(old_summary));
        ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(new_summary))
            << std::get<au::AuditChainBreak>(new_summary).to_string();
        EXPECT_EQ(std::get<au::AuditChainSummary>(new_summary).start, std::get<au::AuditChainSummary>(old_summary).head);

        // Every line has its row, each once, those read back from a file that was moved away included.
        std::set<std::string> line_ids;
        for (const auto* entries : {&old_entries, &new_entries}) {
            for (const auto& entry : *entries) line_ids.insert(au::audit_entry_to_storage_event(entry).event_id.to_string());
        }
        EXPECT_EQ(row_ids(), line_ids);
        EXPECT_EQ(rows(), kBefore + kAfter);

        // The next start takes the chain up from the new file, and the store's record of how far it is stored
        // is about that file.
        capture.clear();
        auto again = start();
        EXPECT_EQ(again.resumed, (core::AuditChainHead{kBefore + kAfter, new_entries.back().entry_hash}));
        stop(std::move(again));
        EXPECT_FALSE(capture.contains("does not match")) << "the progress recorded names the old file";
        fs::remove(dir() / "rotated.jsonl");
    }
}

// When no file can be made at the path (a plain file stands where the directory was), the writes fail like those to a
// full disk, rather than go on in the file moved away; once the path can take a file again the chain goes on there,
// with no seq taken by the failed lines.
TEST_F(MovedTrail, NoNewFileAtThePathFailsTheWritesUntilOneCanBeMade) {
    auto handle = start();
    ASSERT_EQ(write(handle, kBefore), kBefore);
    const fs::path moved = root_.path() / "audit-moved";
    fs::rename(dir(), moved);
    std::ofstream(dir()) << "not a directory";

    platform::log::CaptureForTest capture;
    EXPECT_EQ(write(handle, 3), 0u);
    EXPECT_TRUE(capture.contains("audit file moved away and no new one can be made at its path"));
    fs::remove(dir());
    // The writer pauses after a failure (milliseconds); a bounded number of tries, not a timing check.
    std::uint64_t written = 0;
    for (int i = 0; i < 2000 && written == 0; ++i) {
        written = write(handle, 1);
        if (written == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(written, 1u);
    ASSERT_EQ(write(handle, kAfter - 1), kAfter - 1);
    stop(std::move(handle));

    const auto old_entries = entries_of(read_file(moved / "gateway-default.jsonl"));
    const auto new_entries = entries_of(read_file(file()));
    ASSERT_EQ(old_entries.size(), kBefore);
    ASSERT_EQ(new_entries.size(), kAfter);
    EXPECT_EQ(new_entries.front().seq, kBefore);
    EXPECT_EQ(new_entries.front().previous_hash, old_entries.back().entry_hash);
    const auto verified = au::verify_audit_file(file());
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(verified))
        << std::get<au::AuditChainBreak>(verified).to_string();
    EXPECT_EQ(std::get<au::AuditChainSummary>(verified).head.next_seq, kBefore + kAfter);
    EXPECT_EQ(mode_of(dir()), 0700u);
}

}  // namespace
}  // namespace vl::testing
