// Recovering the chain from an existing audit file.

#include <sys/stat.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/paths.h"
#include "gateway/src/audit/recovery.h"
#include "line_by_line.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;
using Tail = au::AuditScan::Tail;

std::string line_of(const core::AuditEntry& e) { return core::to_json_line(e) + "\n"; }

// Read sizes that cut lines, characters and line ends everywhere, and the default.
constexpr std::size_t kChunks[] = {1, 2, 3, 5, 7, 64, 333, 4096, au::kAuditScanChunk};

// The scan of `text` at every read size agrees with the line-by-line reading; returns the scan (nullopt: the
// UTF-8 error).
std::optional<au::AuditScan> scan_agreeing(const std::string& text) {
    const auto want = read_line_by_line(text);
    std::optional<au::AuditScan> first;
    for (const std::size_t chunk : kChunks) {
        SCOPED_TRACE("read size " + std::to_string(chunk));
        auto got = au::scan_audit_text(text, chunk);
        if (!want) {
            EXPECT_TRUE(std::holds_alternative<au::AuditIoError>(got));
            if (auto* error = std::get_if<au::AuditIoError>(&got)) {
                EXPECT_EQ(error->message, "stream did not contain valid UTF-8");
            }
            continue;
        }
        if (auto* error = std::get_if<au::AuditIoError>(&got)) {
            ADD_FAILURE() << error->message;
            continue;
        }
        const auto& scan = std::get<au::AuditScan>(got);
        EXPECT_EQ(scan.next_seq, want->next_seq);
        EXPECT_EQ(scan.last_hash, want->last_hash);
        EXPECT_EQ(scan.complete_end, want->complete_end);
        EXPECT_EQ(scan.tail, want->tail);
        EXPECT_EQ(scan.tail_bytes, want->tail_bytes);
        if (!first) first = scan;
    }
    return first;
}

TEST(AuditScan, TableOfFiles) {
    using namespace std::string_literals;
    const auto e40 = chained_entry(40, {});
    const auto e41 = chained_entry(41, e40.entry_hash);
    const auto e42 = chained_entry(42, e41.entry_hash, R"({"note":"café 日本 😀"})");
    const auto top = chained_entry(std::numeric_limits<std::uint64_t>::max(), {});
    const std::string l40 = line_of(e40), l41 = line_of(e41), l42 = line_of(e42);
    const std::string bare41 = l41.substr(0, l41.size() - 1), bare42 = l42.substr(0, l42.size() - 1);
    const std::string cut41 = l41.substr(0, l41.size() / 2);
    // Cut right after the first byte of "日".
    const std::string cut42 = l42.substr(0, l42.find("日") + 1);
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t next_seq;
        const core::AuditEntry* last;  // nullptr: zero hash
        Tail tail;
        bool error = false;
    };
    const Case cases[] = {
        {"empty", "", 0, nullptr, Tail::None},
        {"blank lines only", "\n  \n\t\n", 0, nullptr, Tail::None},
        {"white space only, no line feed", " \t ", 0, nullptr, Tail::Fragment},
        {"two entries", l40 + l41, 42, &e41, Tail::None},
        {"characters of every length", l40 + l41 + l42, 43, &e42, Tail::None},
        {"trailing empty and blank lines", l40 + l41 + "\n\n \t\n\r\n\f\v\n", 42, &e41, Tail::None},
        {"trailing blanks without a line feed", l40 + l41 + "\n  ", 42, &e41, Tail::Fragment},
        {"garbage last line is skipped", l40 + l41 + "not json\n", 42, &e41, Tail::None},
        {"unparsable lines at the end", l40 + l41 + "{\"seq\":43\n}\n[1,2]\n\0\n{}\n"s + cut41 + "\n", 42, &e41,
         Tail::None},
        {"unparsable lines between entries", l40 + "{\n" + l41 + "nope\n", 42, &e41, Tail::None},
        {"nothing parses", "a\nb\n{}\n", 0, nullptr, Tail::None},
        {"blanks around a line", "  " + l40.substr(0, l40.size() - 1) + "  \r\n", 41, &e40, Tail::None},
        {"line ends in CRLF", bare41 + "\r\n" + bare42 + "\r\n", 43, &e42, Tail::None},
        {"last entry ends in CR only", l41 + bare42 + "\r", 43, &e42, Tail::Entry},
        {"torn final line", l40 + cut41, 41, &e40, Tail::Fragment},
        {"torn inside a character", l40 + "{\"payload\":\"caf\xc3", 41, &e40, Tail::Fragment},
        {"torn entry with characters", l40 + l41 + cut42, 42, &e41, Tail::Fragment},
        {"torn after only garbage", "junk\n" + cut41, 0, nullptr, Tail::Fragment},
        {"invalid bytes only after the last line feed", l40 + "\xff\xfe", 41, &e40, Tail::Fragment},
        {"invalid bytes in an unterminated entry", l40 + bare41 + "\xff", 41, &e40, Tail::Fragment},
        {"final entry without line feed", l40 + bare41, 42, &e41, Tail::Entry},
        {"final entry without line feed, blanks after", l40 + bare41 + " \t", 42, &e41, Tail::Entry},
        {"only an entry, no line feed", bare42, 43, &e42, Tail::Entry},
        {"seqs out of order: the last line counts", l41 + l40, 41, &e40, Tail::None},
        {"the same seq twice", l41 + l40 + l41, 42, &e41, Tail::None},
        {"the largest seq does not wrap", l40 + line_of(top), std::numeric_limits<std::uint64_t>::max(), &top,
         Tail::None},
        {"invalid bytes in a complete line", l40 + "\xff\xfe\n" + l41, 0, nullptr, Tail::None, true},
        {"invalid bytes in the first line", "\xc3\x28\n" + l40 + l41, 0, nullptr, Tail::None, true},
        {"invalid bytes in the last complete line", l40 + l41 + "x\x80y\n", 0, nullptr, Tail::None, true},
        {"invalid bytes in a line followed by a fragment", l40 + "\xed\xa0\x80\n" + cut41, 0, nullptr, Tail::None,
         true},
        {"a character cut by its line feed", l40 + "caf\xc3\n" + l41, 0, nullptr, Tail::None, true},
        {"an overlong form", l40 + "\xc0\xaf\n", 0, nullptr, Tail::None, true},
        {"above U+10FFFF", l40 + "\xf4\x90\x80\x80\n", 0, nullptr, Tail::None, true},
        {"invalid bytes in an entry's payload", l40 + l41.substr(0, 20) + "\xfe" + l41.substr(20), 0, nullptr,
         Tail::None, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scan = scan_agreeing(c.text);
        if (c.error) {
            EXPECT_FALSE(scan);
            continue;
        }
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->next_seq, c.next_seq);
        EXPECT_EQ(scan->last_hash, c.last ? c.last->entry_hash : core::AuditHash{});
        EXPECT_EQ(scan->tail, c.tail);
    }
}

// Files of entries, blank and unparsable lines (some not UTF-8), cut anywhere: the scan agrees with the
// line-by-line reading on each.
TEST(AuditScan, GeneratedFilesAgreeWithTheLineByLineReading) {
    using namespace std::string_literals;
    std::mt19937_64 rng(20261216);
    const std::string lines[] = {"", " \t", "\r", "not json", "{}", "{\"seq\":7", "[1,2,3]", "\0"s, "caf\xc3\xa9",
                                 "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"};
    const std::string invalid[] = {"\xff", "\xc3", "\xed\xa0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80", "\x80"};
    const std::string payloads[] = {"{\"n\":1}", "{\"note\":\"caf\xc3\xa9\"}", "{\"t\":\"\xe6\x97\xa5\xf0\x9f\x98\x80\"}"};
    int errors = 0, heads = 0;
    for (int round = 0; round < 250; ++round) {
        std::string text;
        core::AuditHash previous{};
        std::uint64_t seq = rng() % 1000;
        const auto n = rng() % 10;
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto pick = rng() % 16;
            if (pick < 10) {
                const auto e = chained_entry(seq++, previous, payloads[rng() % std::size(payloads)]);
                previous = e.entry_hash;
                text += core::to_json_line(e) + (pick == 9 ? "\r\n" : "\n");
            } else if (pick < 15) {
                text += lines[rng() % std::size(lines)] + "\n";
            } else {
                text += "x" + invalid[rng() % std::size(invalid)] + (rng() % 2 ? "\n" : "");
            }
        }
        switch (rng() % 4) {
            case 0: break;
            case 1: text.resize(text.empty() ? 0 : rng() % text.size()); break;  // a cut anywhere
            case 2: text += core::to_json_line(chained_entry(seq, previous)); break;
            default:
                for (auto k = rng() % 8; k > 0; --k) text.push_back(static_cast<char>(rng() % 256));
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const auto scan = scan_agreeing(text);
        (scan ? heads : errors) += 1;
    }
    EXPECT_GT(errors, 10);
    EXPECT_GT(heads, 100);
}

// A file of several reads, with characters cut by the ends of reads, read from disk as start-up reads it.
TEST(AuditRecovery, FileOfManyReadsAgreesWithTheLineByLineReading) {
    std::string text;
    core::AuditHash previous{};
    std::uint64_t seq = 0;
    auto add_entries_to = [&](std::size_t size) {
        while (text.size() + 2000 < size) {
            const auto e = chained_entry(seq++, previous, "{\"note\":\"caf\xc3\xa9 " + std::string(300, 'a') + "\"}");
            previous = e.entry_hash;
            text += line_of(e);
        }
    };
    // A line that puts `character` across the end of the read that ends at `boundary`.
    auto straddle = [&](std::size_t boundary, const std::string& character) {
        text += std::string(boundary - 1 - text.size(), 'x') + character + "\n";
    };
    add_entries_to(au::kAuditScanChunk);
    straddle(au::kAuditScanChunk, "\xe6\x97\xa5");
    add_entries_to(2 * au::kAuditScanChunk);
    straddle(2 * au::kAuditScanChunk, "\xf0\x9f\x98\x80");
    add_entries_to(3 * au::kAuditScanChunk + 5000);
    const std::string with_junk_tail = text + "junk\n\n{\"seq\":1}\n" + line_of(chained_entry(seq, previous)).substr(0, 99);

    TempDir dir;
    const auto path = dir.path() / "gateway-default.jsonl";
    struct Case {
        const char* name;
        std::string text;
        bool error;
    };
    std::string bad_late = text;
    bad_late[2 * au::kAuditScanChunk + 700] = '\xff';
    std::string bad_at_boundary = text;
    bad_at_boundary[au::kAuditScanChunk] = '\x41';  // the second byte of the straddling character
    const Case cases[] = {
        {"entries", text, false},
        {"entries and a junk tail", with_junk_tail, false},
        {"invalid byte late in the file", bad_late, true},
        {"character broken across reads", bad_at_boundary, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        auto got = au::recover_audit_file(path);
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(got));
            EXPECT_EQ(std::get<au::AuditIoError>(got).message, "stream did not contain valid UTF-8");
            EXPECT_EQ(read_file(path), c.text);  // an error changes nothing
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<au::AuditScan>(got)) << std::get<au::AuditIoError>(got).message;
        const auto& scan = std::get<au::AuditScan>(got);
        const auto want = read_line_by_line(c.text);
        ASSERT_TRUE(want);
        EXPECT_EQ(scan.next_seq, want->next_seq);
        EXPECT_EQ(scan.last_hash, want->last_hash);
        EXPECT_EQ(scan.complete_end, want->complete_end);
        EXPECT_EQ(scan.tail, want->tail);
        EXPECT_EQ(scan.next_seq, seq);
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
    EXPECT_EQ(std::get<au::AuditScan>(second).last_hash, e0.entry_hash);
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

TEST(AuditRecovery, InvalidBytesOrAnUnreadableFileStopStartUp) {
    TempDir dir;
    const auto path = dir.path() / "a.jsonl";
    const std::string text = line_of(chained_entry(0, {})) + "\xc3\x28\n" + line_of(chained_entry(1, {}));
    std::ofstream(path, std::ios::binary) << text;
    auto got = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(got));
    EXPECT_EQ(std::get<au::AuditIoError>(got).message, "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(path), text);

    // A directory opens for reading but does not read.
    const auto folder = dir.path() / "b.jsonl";
    std::filesystem::create_directory(folder);
    got = au::recover_audit_file(folder);
    ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(got));
    EXPECT_EQ(std::get<au::AuditIoError>(got).message, "failed to read " + folder.string() + ": Is a directory");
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
