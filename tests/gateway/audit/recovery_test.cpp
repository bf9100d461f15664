// Recovering the chain from an existing audit file.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/paths.h"
#include "gateway/src/audit/recovery.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;

std::string line_of(const core::AuditEntry& e) { return core::to_json_line(e) + "\n"; }

TEST(AuditScan, TableOfFiles) {
    const auto e40 = chained_entry(40, {});
    const auto e41 = chained_entry(41, e40.entry_hash);
    const std::string l40 = line_of(e40), l41 = line_of(e41);
    const std::string cut41 = l41.substr(0, l41.size() / 2);
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t next_seq;
        const core::AuditEntry* last;  // nullptr: zero hash
        au::AuditScan::Tail tail;
        bool error = false;
    };
    const Case cases[] = {
        {"empty", "", 0, nullptr, au::AuditScan::Tail::None},
        {"blank lines only", "\n  \n\t\n", 0, nullptr, au::AuditScan::Tail::None},
        {"two entries", l40 + l41, 42, &e41, au::AuditScan::Tail::None},
        {"garbage last line is skipped", l40 + l41 + "not json\n", 42, &e41, au::AuditScan::Tail::None},
        {"blanks around a line", "  " + l40.substr(0, l40.size() - 1) + "  \r\n", 41, &e40, au::AuditScan::Tail::None},
        {"torn final line", l40 + cut41, 41, &e40, au::AuditScan::Tail::Fragment},
        {"torn inside a character", l40 + "{\"payload\":\"caf\xc3", 41, &e40, au::AuditScan::Tail::Fragment},
        {"final entry without line feed", l40 + l41.substr(0, l41.size() - 1), 42, &e41, au::AuditScan::Tail::Entry},
        {"invalid bytes in a complete line", l40 + "\xff\xfe\n" + l41, 0, nullptr, au::AuditScan::Tail::None, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = au::scan_audit_text(c.text);
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(got));
            EXPECT_EQ(std::get<au::AuditIoError>(got).message, "stream did not contain valid UTF-8");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<au::AuditScan>(got)) << std::get<au::AuditIoError>(got).message;
        const auto& scan = std::get<au::AuditScan>(got);
        EXPECT_EQ(scan.next_seq, c.next_seq);
        EXPECT_EQ(scan.last_hash, c.last ? c.last->entry_hash : core::AuditHash{});
        EXPECT_EQ(scan.tail, c.tail);
        // The scan does not depend on how the bytes arrive.
        au::AuditScanner bytewise;
        for (char ch : c.text) ASSERT_FALSE(bytewise.feed(std::string_view(&ch, 1)));
        auto split = bytewise.finish();
        EXPECT_EQ(split.next_seq, scan.next_seq);
        EXPECT_EQ(split.complete_end, scan.complete_end);
    }
}

TEST(AuditRecovery, TornTailIsMovedAsideAndLaterStartsProceed) {
    TempDir dir;
    const auto path = dir.path() / "gateway-default.jsonl";
    const auto e0 = chained_entry(0, {});
    const std::string good = line_of(e0);
    const std::string fragment = "{\"seq\":1,\"payload\":\"caf\xc3";
    std::ofstream(path, std::ios::binary) << good << fragment;

    auto first = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(first));
    EXPECT_EQ(std::get<au::AuditScan>(first).next_seq, 1u);
    EXPECT_EQ(std::get<au::AuditScan>(first).last_hash, e0.entry_hash);
    EXPECT_EQ(read_file(path), good);

    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("gateway-default.jsonl.torn-", 0) == 0)
            aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), fragment);
    struct stat st {};
    ASSERT_EQ(::stat(aside[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(second));
    EXPECT_EQ(std::get<au::AuditScan>(second).tail, au::AuditScan::Tail::None);
}

TEST(AuditRecovery, UnterminatedEntryIsCompletedAndMissingFileIsEmpty) {
    TempDir dir;
    const auto path = dir.path() / "a.jsonl";
    auto missing = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(missing));
    EXPECT_EQ(std::get<au::AuditScan>(missing).next_seq, 0u);
    EXPECT_FALSE(std::filesystem::exists(path));

    const auto e5 = chained_entry(5, {});
    const std::string json = core::to_json_line(e5);
    std::ofstream(path, std::ios::binary) << json;
    auto got = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(got));
    EXPECT_EQ(std::get<au::AuditScan>(got).next_seq, 6u);
    EXPECT_EQ(read_file(path), json + "\n");
}

TEST(AuditRecovery, InvalidBytesInTheMiddleStopStartUp) {
    TempDir dir;
    const auto path = dir.path() / "a.jsonl";
    std::ofstream(path, std::ios::binary) << line_of(chained_entry(0, {})) << "\xc3\x28\n"
                                          << line_of(chained_entry(1, {}));
    auto got = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(got));
}

TEST(AuditPaths, DirectoryFromEnvironmentOrDataDir) {
    TempDir home;
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    const struct {
        const char* value;  // nullptr: unset
        std::filesystem::path want;
    } cases[] = {
        {"/srv/audit", "/srv/audit"},
        {"", home.path() / ".local/share/vl/audit"},
        {"\xff\xfe", home.path() / ".local/share/vl/audit"},
        {nullptr, home.path() / ".local/share/vl/audit"},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("VL_AUDIT_DIR", c.value, 1);
        } else {
            ::unsetenv("VL_AUDIT_DIR");
        }
        EXPECT_EQ(au::default_audit_dir(), c.want);
    }
    ::unsetenv("VL_AUDIT_DIR");
    ::setenv("HOME", saved_home.c_str(), 1);
    EXPECT_EQ(au::audit_file_path("/d", "gateway", "default"), std::filesystem::path("/d/gateway-default.jsonl"));
}

}  // namespace
}  // namespace vl::testing
