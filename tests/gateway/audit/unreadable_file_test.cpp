// A trail file the storage stage cannot open for reading (the process is out of descriptors): at start-up, when the
// writer goes on in a new file, or at start-up and then moved away before it could be opened. The rows that come from
// the writer need no reader (the writer syncs the file through its own descriptor) and are stored meanwhile; the rows
// to be read back from the file (lines written before the start) wait, the file is tried again, and once it opens
// every row of it reaches the store; a file moved away before it could be opened is read through the descriptor the
// writer hands over as it leaves it. Against a real SQLite store; the failed opens are the writer's open_fault seam.

// Options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/writer.h"
#include "platform/log.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;
namespace fs = std::filesystem;

class UnreadableFile : public TrailWithStore {
protected:
    /// A writer whose opens of its files for reading fail while `refuse_opens_` is set.
    au::AuditWriterHandle start_quick() {
        return start({.storage_retry_min = std::chrono::milliseconds(5),
                      .storage_retry_max = std::chrono::milliseconds(50),
                      .open_fault = [refusing = refuse_opens_] {
                          return *refusing ? std::make_error_code(std::errc::too_many_files_open) : std::error_code();
                      }});
    }

    /// Appends `count` lines that go on with the chain at the file's end, as an earlier run that stored none of
    /// their rows would have left them.
    void append_unstored(std::uint64_t count) {
        const auto written = entries_of(read_file(file()));
        ASSERT_FALSE(written.empty());
        core::AuditHash previous = written.back().entry_hash;
        std::ofstream out(file(), std::ios::binary | std::ios::app);
        for (std::uint64_t seq = written.back().seq + 1; count-- > 0; ++seq) {
            const auto entry = chained_entry(seq, previous, "{\"earlier\":" + std::to_string(seq) + "}");
            previous = entry.entry_hash;
            out << core::to_json_line(entry) << '\n';
        }
    }

    std::shared_ptr<std::atomic<bool>> refuse_opens_ = std::make_shared<std::atomic<bool>>(false);

    /// The row ids of every line in the trail's files.
    std::set<std::string> line_ids() const {
        std::set<std::string> ids;
        for (const fs::path& path : {file(), dir() / "rotated.jsonl"}) {
            if (!fs::exists(path)) continue;
            for (const auto& entry : entries_of(read_file(path))) {
                ids.insert(au::audit_entry_to_storage_event(entry).event_id.to_string());
            }
        }
        return ids;
    }
};

struct Case {
    const char* name;
    /// Runs the case up to the point where every row can reach the store; returns the lines the trail holds.
    std::function<std::uint64_t()> run;
};

TEST_F(UnreadableFile, EveryRowOfAFileThatCouldNotBeOpenedReachesTheStoreOnceItOpens) {
    const std::vector<Case> cases = {
        {"at start-up",
         [this] {
             auto first = start_quick();
             EXPECT_EQ(write(first, 3), 3u);
             stop(std::move(first));
             append_unstored(4);
             *refuse_opens_ = true;
             auto handle = start_quick();
             EXPECT_EQ(write(handle, 5), 5u);
             EXPECT_EQ(wait_for_rows(runner_, *store_, 8), 8u);
             EXPECT_EQ(rows(), 8u) << "rows read back while the file could not be opened";
             *refuse_opens_ = false;
             EXPECT_EQ(wait_for_rows(runner_, *store_, 12), 12u);
             stop(std::move(handle));
             return std::uint64_t{12};
         }},
        {"at a new file of the trail",
         [this] {
             auto handle = start_quick();
             EXPECT_EQ(write(handle, 3), 3u);
             EXPECT_EQ(wait_for_rows(runner_, *store_, 3), 3u);
             fs::rename(file(), dir() / "rotated.jsonl");
             *refuse_opens_ = true;
             // The first of them finds the file moved: the writer goes on in a new one, whose rows need no reader.
             EXPECT_EQ(write(handle, 4), 4u);
             EXPECT_EQ(wait_for_rows(runner_, *store_, 7), 7u);
             *refuse_opens_ = false;
             EXPECT_EQ(wait_for_rows(runner_, *store_, 7), 7u);
             stop(std::move(handle));
             return std::uint64_t{7};
         }},
        {"at start-up, and moved away before it could be opened",
         [this] {
             auto first = start_quick();
             EXPECT_EQ(write(first, 2), 2u);
             stop(std::move(first));
             append_unstored(3);
             *refuse_opens_ = true;
             auto handle = start_quick();
             EXPECT_EQ(write(handle, 3), 3u);
             fs::rename(file(), dir() / "rotated.jsonl");
             EXPECT_EQ(write(handle, 4), 4u);
             // The first file's earlier lines are read through the descriptor the writer handed over as it left it.
             EXPECT_EQ(wait_for_rows(runner_, *store_, 12), 12u);
             *refuse_opens_ = false;
             stop(std::move(handle));
             return std::uint64_t{12};
         }},
        // A stop while the file still cannot be opened ends without waiting for it (the writer hands its descriptor
        // over as it ends: rows still in the backlog are stored, those waiting to be read back are left to the next
        // start), and the next start stores every row.
        {"stopped while it could not be opened",
         [this] {
             auto first = start_quick();
             EXPECT_EQ(write(first, 2), 2u);
             stop(std::move(first));
             *refuse_opens_ = true;
             auto handle = start_quick();
             EXPECT_EQ(write(handle, 5), 5u);
             stop(std::move(handle));
             *refuse_opens_ = false;
             auto again = start_quick();
             EXPECT_EQ(write(again, 1), 1u);
             EXPECT_EQ(wait_for_rows(runner_, *store_, 8), 8u);
             stop(std::move(again));
             return std::uint64_t{8};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_trail();
        platform::log::CaptureForTest capture;
        const std::uint64_t lines = c.run();
        EXPECT_TRUE(capture.contains("audit file not readable")) << "the file could be opened after all";
        const auto ids = line_ids();
        EXPECT_EQ(ids.size(), lines);
        EXPECT_EQ(row_ids(), ids);
    }
}

}  // namespace
}  // namespace vl::testing
