#pragma once
// Helpers shared by the audit tests: chained entries, file reading, a store locked by another connection, a trail in a
// folder of its own with a store beside it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/audit.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {

inline core::AuditEntry chained_entry(std::uint64_t seq, const core::AuditHash& previous,
                                      std::string payload = "{\"n\":1}") {
    core::ZezuzId id;
    id.bytes[0] = 7;
    core::SessionId session{};
    session[0] = 9;
    return core::AuditEntry::make(seq, 1735732800000000000ULL + seq, core::AuditEventType::PolicyViolation, id, session,
                                  std::move(payload), previous);
}

// An entry as a producer submits it: the writer numbers and links it.
inline core::AuditEntry unchained_entry(std::string payload = "{\"n\":1}", std::uint8_t agent = 7) {
    core::ZezuzId id;
    id.bytes[0] = agent;
    core::SessionId session{};
    session[0] = 9;
    return core::AuditEntry::unchained(1735732800000000000ULL, core::AuditEventType::PolicyViolation, id, session,
                                       std::move(payload));
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// The entries of a file's text, in order.
inline std::vector<core::AuditEntry> entries_of(const std::string& text) {
    std::vector<core::AuditEntry> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto parsed = core::parse_audit_json(line);
        EXPECT_TRUE(std::holds_alternative<core::AuditEntry>(parsed)) << line;
        if (auto* entry = std::get_if<core::AuditEntry>(&parsed)) out.push_back(*entry);
    }
    return out;
}

inline std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::stringstream ss(read_file(p));
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
}

/// The lines of `p` that end with a line feed: what a reader may parse while the writer is still appending, since it
/// can see a line the writer is in the middle of writing (an unterminated tail, left out here).
inline std::vector<std::string> whole_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    const std::string text = read_file(p);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.emplace_back(text, start, end - start);
    }
    return lines;
}

/// A second connection holding the store's write lock, as another process with an exclusive transaction would.
class HeldWriteLock {
public:
    explicit HeldWriteLock(const std::filesystem::path& db) {
        EXPECT_EQ(sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    ~HeldWriteLock() { release(); }

private:
    sqlite3* db_ = nullptr;
};

// The event ids of every audit row the store holds.
inline std::set<std::string> stored_row_ids(SyncRunner& runner, gateway::storage::SqliteBackend& store) {
    std::set<std::string> ids;
    auto stored = runner.run(store.query_audit_events({}));
    EXPECT_TRUE(stored);
    for (const auto& row : *stored) ids.insert(row.event_id.to_string());
    return ids;
}

// Waits (a bounded while, not a timing check) until the store holds `rows` audit rows; returns what it holds.
inline std::uint64_t wait_for_rows(SyncRunner& runner, gateway::storage::SqliteBackend& store, std::uint64_t rows) {
    std::uint64_t held = 0;
    for (int i = 0; i < 1200; ++i) {
        held = *runner.run(store.count_audit_events({}));
        if (held >= rows) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return held;
}

/// A trail in the folder "audit" of a fresh directory, with a migrated SQLite store beside it: writers are started and
/// stopped on it, fed entries as decisions feed them, and look whether their file is still at its path before every
/// write, so that what a test does to the path is seen by the next write.
class TrailWithStore : public ::testing::Test {
protected:
    TrailWithStore() {
        auto db = runner_.run(gateway::storage::SqliteBackend::open((root_.path() / "store.db").string(),
                                                                    runner_.blocking()));
        EXPECT_TRUE(db);
        store_ = *db;
        EXPECT_TRUE(runner_.run(store_->migrate()));
        std::filesystem::create_directories(dir());
    }

    std::filesystem::path dir() const { return root_.path() / "audit"; }
    std::filesystem::path file() const { return dir() / "gateway-default.jsonl"; }

    std::variant<gateway::audit::AuditWriterHandle, gateway::audit::AuditIoError> try_start(
        gateway::audit::AuditWriterOptions options = {}) {
        options.dir = dir();
        options.file_check = std::chrono::milliseconds(0);
        return runner_.run(gateway::audit::spawn_audit_writer(store_, runner_.blocking(), std::move(options)));
    }
    gateway::audit::AuditWriterHandle start(gateway::audit::AuditWriterOptions options = {}) {
        auto started = try_start(std::move(options));
        if (auto* error = std::get_if<gateway::audit::AuditIoError>(&started)) ADD_FAILURE() << error->message;
        return std::get<gateway::audit::AuditWriterHandle>(std::move(started));
    }
    /// Lets the writer go and waits until it has ended.
    static void stop(gateway::audit::AuditWriterHandle handle) {
        auto stopped = handle.stopped;
        { auto gone = std::move(handle.producer); }
        stopped.wait();
    }

    /// Submits `count` entries as decisions do (each with a payload of its own) and waits for each line; how many
    /// were written.
    std::uint64_t write(gateway::audit::AuditWriterHandle& handle, std::uint64_t count) {
        std::uint64_t written = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            auto entry = unchained_entry("{\"n\":" + std::to_string(payloads_++) + ",\"pad\":\"" +
                                         std::string(200, 'p') + "\"}");
            auto ticket = handle.producer.try_submit(entry, 1);
            if (!ticket) ticket = runner_.run(handle.producer.submit_waiting(std::move(entry), 1));
            if (ticket && runner_.run(handle.producer.written(*ticket))) ++written;
        }
        return written;
    }

    std::uint64_t rows() { return *runner_.run(store_->count_audit_events({})); }

    void sql(const std::string& statement) {
        auto lease = store_->pool()->acquire();
        ASSERT_TRUE(lease);
        ASSERT_TRUE(lease->execute(statement)) << statement;
    }

    std::set<std::string> row_ids() { return stored_row_ids(runner_, *store_); }

    /// An empty trail folder and store, for the next case of a table run in one test.
    void fresh_trail() {
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        sql("DELETE FROM audit_events");
        sql("DELETE FROM audit_file_progress");
    }

    TempDir root_;
    SyncRunner runner_;
    std::shared_ptr<gateway::storage::SqliteBackend> store_;
    std::uint64_t payloads_ = 0;
};

}  // namespace vl::testing
