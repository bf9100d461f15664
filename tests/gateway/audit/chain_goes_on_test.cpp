// Where the chain goes on: a new line only ever follows the entry the writer's head names, in whatever file is at the
// trail's path, and no seq is handed out twice, whatever an operator, another writer or a power loss did to the files.
// Each case ends the same way: every file of the trail on disk holds each seq at most once (one content per seq, the
// store's rows included), the file at the path verifies, starts where the case says, and a restart goes on from it.

// Options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;
namespace st = gateway::storage;
namespace fs = std::filesystem;

constexpr std::string_view kSetAside = "audit file at its path does not continue the chain — moved aside";

/// How much of the file's start is on disk, not only in the page cache: its extents from the start up to the first
/// one still waiting for its blocks (delayed allocation). Nullopt when the file system does not say. A block that
/// was on disk and has been written to since counts as on disk: this sees lines that were never synced only once
/// they fill blocks of their own.
std::optional<std::uint64_t> on_disk_prefix(const fs::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    constexpr std::uint32_t kExtents = 512;
    std::vector<std::uint64_t> buffer((sizeof(fiemap) + kExtents * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = kExtents;
    if (::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0) return std::nullopt;
    std::uint64_t end = 0;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
        const fiemap_extent& extent = map->fm_extents[i];
        if (extent.fe_logical != end) break;
        if (extent.fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN)) break;
        end = extent.fe_logical + extent.fe_length;
    }
    return std::min<std::uint64_t>(end, fs::file_size(path));
}

/// The entries of a file's text, lines that are not entries left out.
std::vector<core::AuditEntry> readable_entries(const std::string& text) {
    std::vector<core::AuditEntry> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto parsed = core::parse_audit_json(line);
        if (auto* entry = std::get_if<core::AuditEntry>(&parsed); entry && entry->entry_hash == entry->compute_hash()) {
            out.push_back(*entry);
        }
    }
    return out;
}

std::string line_of(const core::AuditEntry& e) { return core::to_json_line(e) + "\n"; }

/// A row's payload as one text, whichever form it is held in.
std::string payload_text(const st::StorageAuditEvent& event) {
    if (event.payload) return event.payload->dump();
    if (event.payload_text) return st::Json::parse(*event.payload_text).dump();
    return "";
}

class ChainGoesOn : public TrailWithStore {
protected:
    /// Every file of the trail in its directory (the one at the path, those moved aside or set aside), by name.
    std::map<std::string, std::string> trail_files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("gateway-default.jsonl", 0) == 0 && name != "gateway-default.jsonl.lock") {
                files[name] = read_file(entry.path());
            }
        }
        return files;
    }

    /// The files moved aside whole, their content.
    std::vector<std::string> set_aside() const {
        std::vector<std::string> texts;
        for (const auto& [name, text] : trail_files()) {
            if (name.find(".aside-") != std::string::npos) texts.push_back(text);
        }
        return texts;
    }

    /// No seq is held by two different entries in the files, nor by a row whose content differs from its line.
    void each_seq_once() {
        std::map<std::uint64_t, core::AuditEntry> by_seq;
        for (const auto& [name, text] : trail_files()) {
            for (const auto& entry : readable_entries(text)) {
                auto [at, fresh] = by_seq.emplace(entry.seq, entry);
                EXPECT_TRUE(fresh || at->second.entry_hash == entry.entry_hash)
                    << "seq " << entry.seq << " held twice, again in " << name;
            }
        }
        std::map<std::string, std::string> payload_of;  // by row id
        for (const auto& [seq, entry] : by_seq) {
            const auto event = au::audit_entry_to_storage_event(entry);
            payload_of[event.event_id.to_string()] = payload_text(event);
        }
        auto stored = runner_.run(store_->query_audit_events({}));
        ASSERT_TRUE(stored);
        for (const auto& row : *stored) {
            auto line = payload_of.find(row.event_id.to_string());
            if (line == payload_of.end()) continue;  // a line lost with a file (a case says so)
            EXPECT_EQ(payload_text(row), line->second) << "a row and a line differ";
        }
    }
};

struct Case {
    const char* name;
    /// Runs the case up to its last write; returns the seq and previous hash the file at the path must start with.
    std::function<core::AuditChainHead()> run;
};

TEST_F(ChainGoesOn, ANewLineOnlyWhereTheChainContinuesAndNoSeqTwice) {
    const std::vector<Case> cases = {
        // The trail renamed away (the writer goes on in a new file at the path), then renamed back over that new
        // file: the old file ends before the head, so it is moved aside and the chain goes on in a new file. The
        // lines of the file it replaced are gone from the disk; their rows are in the store.
        {"renamed away and back",
         [this] {
             auto handle = start();
             EXPECT_EQ(write(handle, 5), 5u);
             const std::string first = read_file(file());
             fs::rename(file(), dir() / "rotated.jsonl");
             EXPECT_EQ(write(handle, 3), 3u);
             const auto replaced = entries_of(read_file(file()));
             fs::rename(dir() / "rotated.jsonl", file());
             EXPECT_EQ(write(handle, 2), 2u);
             EXPECT_EQ(wait_for_rows(runner_, *store_, 10), 10u);
             stop(std::move(handle));
             EXPECT_TRUE(set_aside() == std::vector<std::string>{first}) << set_aside().size() << " files moved aside";
             EXPECT_EQ(replaced.size(), 3u);
             return core::AuditChainHead{8, replaced.back().entry_hash};
         }},
        // A file put at the path whose last bytes are a fragment without a line feed: never glued to.
        {"a file at the path ending without a line feed",
         [this] {
             auto handle = start();
             EXPECT_EQ(write(handle, 3), 3u);
             const auto before = entries_of(read_file(file()));
             fs::rename(file(), dir() / "rotated.jsonl");
             const std::string fragment = "{\"seq\":3,\"timestamp_ns\":17";
             std::ofstream(file(), std::ios::binary) << fragment;
             EXPECT_EQ(write(handle, 2), 2u);
             stop(std::move(handle));
             EXPECT_TRUE(set_aside() == std::vector<std::string>{fragment}) << set_aside().size() << " files moved aside";
             return core::AuditChainHead{3, before.back().entry_hash};
         }},
        // Another writer appends to the trail while the gateway runs: the file no longer ends with the head.
        {"a line appended by another writer",
         [this] {
             auto handle = start();
             EXPECT_EQ(write(handle, 3), 3u);
             const auto before = entries_of(read_file(file()));
             const std::string changed = read_file(file()) + "{\"from\":\"elsewhere\"}\n";
             std::ofstream(file(), std::ios::binary | std::ios::app) << "{\"from\":\"elsewhere\"}\n";
             EXPECT_EQ(write(handle, 2), 2u);
             stop(std::move(handle));
             EXPECT_TRUE(set_aside() == std::vector<std::string>{changed}) << set_aside().size() << " files moved aside";
             return core::AuditChainHead{3, before.back().entry_hash};
         }},
        // At start-up, seq 8 turned to NUL bytes and seq 9 intact (as a power loss can leave unsynced lines): seq 9
        // is taken, so the chain goes on at 10 from seq 7, the last entry it can check, in a new file. A start that
        // writes nothing leaves the file as it was, and the next start decides the same.
        {"an unreadable line before the last entry",
         [this] {
             std::string text;
             core::AuditHash previous{};
             core::AuditHash seventh{};
             for (std::uint64_t seq = 0; seq < 10; ++seq) {
                 const auto entry = chained_entry(seq, previous, "{\"seq\":" + std::to_string(seq) + "}");
                 previous = entry.entry_hash;
                 const std::string line = line_of(entry);
                 text += seq == 8 ? std::string(line.size() - 1, '\0') + "\n" : line;
                 if (seq == 7) seventh = entry.entry_hash;
             }
             std::ofstream(file(), std::ios::binary) << text;
             for (int start_up = 0; start_up < 2; ++start_up) {
                 auto handle = start();
                 EXPECT_EQ(handle.resumed, (core::AuditChainHead{10, seventh}));
                 stop(std::move(handle));
                 EXPECT_EQ(read_file(file()), text) << "a start that writes nothing changed the file";
             }
             auto handle = start();
             EXPECT_EQ(write(handle, 2), 2u);
             stop(std::move(handle));
             EXPECT_TRUE(set_aside() == std::vector<std::string>{text}) << set_aside().size() << " files moved aside";
             return core::AuditChainHead{10, seventh};
         }},
        // A power loss right after the rows were stored: the file keeps only what is on disk. The store holds no
        // row of a line the file lost, so start-up goes on (a file really cut before the store's last row still
        // refuses: BehindTheStore).
        {"a store past the file's synced end",
         [this] {
             auto first = start();
             EXPECT_EQ(write(first, 3), 3u);
             stop(std::move(first));  // the stop syncs the file
             auto handle = start();
             EXPECT_EQ(write(handle, 60), 60u);
             EXPECT_EQ(wait_for_rows(runner_, *store_, 63), 63u);
             const auto stored = runner_.run(store_->audit_file_progress(file().string()));
             EXPECT_TRUE(stored && *stored);
             const auto on_disk = on_disk_prefix(file());
             stop(std::move(handle));
             if (!on_disk) {
                 ADD_FAILURE() << "the file system does not say which blocks are on disk";
                 return core::AuditChainHead{};
             }
             // Every stored row's line is on disk.
             EXPECT_GE(*on_disk, (*stored)->stored_end);
             EXPECT_EQ(::truncate(file().c_str(), static_cast<off_t>(*on_disk)), 0);
             // Start-up after the power loss: no refusal (a torn last line would be set aside).
             auto after = try_start();
             if (auto* refused = std::get_if<au::AuditIoError>(&after)) {
                 ADD_FAILURE() << "start-up refuses after the power loss: " << refused->message;
             } else {
                 stop(std::get<au::AuditWriterHandle>(std::move(after)));
             }
             return core::AuditChainHead{0, {}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_trail();
        platform::log::CaptureForTest capture;
        const core::AuditChainHead starts = c.run();

        each_seq_once();
        const auto at_path = readable_entries(read_file(file()));
        if (at_path.empty()) {
            ADD_FAILURE() << "no entry at the path";
            continue;
        }
        if (starts.next_seq > 0) {
            // The chain goes on where the case says, in a file of its own: what did not continue it was moved aside
            // whole, and said so.
            EXPECT_EQ(at_path.front().seq, starts.next_seq);
            EXPECT_EQ(at_path.front().previous_hash, starts.last_hash);
            EXPECT_TRUE(capture.contains(kSetAside));
            bool aside = false;
            for (const auto& [name, text] : trail_files()) aside |= name.find(".aside-") != std::string::npos;
            EXPECT_TRUE(aside);
        }
        auto verified = au::verify_audit_file(file());
        if (auto* broken = std::get_if<au::AuditChainBreak>(&verified)) {
            ADD_FAILURE() << "the file at the path does not verify: " << broken->to_string();
            continue;
        }
        const auto head = std::get<au::AuditChainSummary>(verified).head;

        // A restart goes on from the file at the path.
        auto again = try_start();
        if (auto* refused = std::get_if<au::AuditIoError>(&again)) {
            ADD_FAILURE() << "the restart refuses: " << refused->message;
            continue;
        }
        auto handle = std::get<au::AuditWriterHandle>(std::move(again));
        EXPECT_EQ(handle.resumed, head);
        EXPECT_EQ(write(handle, 1), 1u);
        stop(std::move(handle));
        each_seq_once();
        verified = au::verify_audit_file(file());
        if (auto* broken = std::get_if<au::AuditChainBreak>(&verified)) {
            ADD_FAILURE() << "the file at the path does not verify after the restart: " << broken->to_string();
            continue;
        }
        EXPECT_EQ(std::get<au::AuditChainSummary>(verified).head.next_seq, head.next_seq + 1);
    }
}

}  // namespace
}  // namespace vl::testing
