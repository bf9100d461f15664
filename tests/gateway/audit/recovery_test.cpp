// Recovering the chain from an existing audit file: the head start-up goes on from is an entry it has checked, what
// follows it is set aside, and a chain that breaks before its end refuses the start.

// Options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/paths.h"
#include "gateway/src/audit/recovery.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "line_by_line.h"
#include "platform/log.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;
namespace st = gateway::storage;

constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();

std::string line_of(const core::AuditEntry& e) { return core::to_json_line(e) + "\n"; }

// `count` entries chained from `first` on `previous`.
std::vector<core::AuditEntry> chain(std::uint64_t count, std::uint64_t first = 0, core::AuditHash previous = {}) {
    std::vector<core::AuditEntry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        entries.push_back(chained_entry(first + i, previous));
        previous = entries.back().entry_hash;
    }
    return entries;
}

std::string text_of(const std::vector<core::AuditEntry>& entries) {
    std::string text;
    for (const auto& e : entries) text += line_of(e);
    return text;
}

// The files set aside next to `file`.
std::vector<std::filesystem::path> set_aside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().rfind(file.filename().string() + ".torn-", 0) == 0) {
            aside.push_back(entry.path());
        }
    }
    return aside;
}

// Read sizes that cut lines, characters and line ends everywhere, and the default.
constexpr std::size_t kChunks[] = {1, 2, 3, 5, 7, 64, 333, 4096, au::kAuditScanChunk};

// The scan of `text` at every read size agrees with the plain reading; returns the plain reading.
std::variant<au::AuditScan, std::string> scan_agreeing(const std::string& text) {
    const auto want = read_line_by_line(text);
    for (const std::size_t chunk : kChunks) {
        SCOPED_TRACE("read size " + std::to_string(chunk));
        auto got = au::scan_audit_text(text, chunk);
        if (const auto* refused = std::get_if<std::string>(&want)) {
            if (auto* error = std::get_if<au::AuditIoError>(&got)) {
                EXPECT_EQ(error->message, *refused);
            } else {
                ADD_FAILURE() << "not refused: " << *refused;
            }
            continue;
        }
        if (auto* error = std::get_if<au::AuditIoError>(&got)) {
            ADD_FAILURE() << error->message;
            continue;
        }
        const auto& scan = std::get<au::AuditScan>(got);
        const auto& plain = std::get<au::AuditScan>(want);
        EXPECT_EQ(scan.has_head, plain.has_head);
        EXPECT_EQ(scan.next_seq, plain.next_seq);
        EXPECT_EQ(scan.last_hash, plain.last_hash);
        EXPECT_EQ(scan.head_at, plain.head_at);
        EXPECT_EQ(scan.keep_end, plain.keep_end);
        EXPECT_EQ(scan.size, plain.size);
        EXPECT_EQ(scan.complete_head, plain.complete_head);
        EXPECT_EQ(scan.aside_lines, plain.aside_lines);
        EXPECT_EQ(scan.lines_walked, plain.lines_walked);
        EXPECT_EQ(scan.new_file, plain.new_file);
        EXPECT_EQ(scan.past_at, plain.past_at);
    }
    return want;
}

// What start-up leaves of `text` after `scan` (the lines after the head cut, a line feed added) scans clean to the
// same head, and a next entry chained onto it becomes the head: in that file, or alone in a new one when the chain
// goes on in a new file (the kept file then scans the same again).
void repaired_goes_on(const std::string& text, const au::AuditScan& scan) {
    std::string repaired = text.substr(0, scan.keep_end) + (scan.complete_head ? "\n" : "");
    auto again = read_line_by_line(repaired);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(again)) << std::get<std::string>(again);
    const auto& clean = std::get<au::AuditScan>(again);
    EXPECT_EQ(clean.keep_end, repaired.size());
    EXPECT_EQ(clean.aside_lines, 0u);
    EXPECT_EQ(clean.next_seq, scan.next_seq);
    EXPECT_EQ(clean.last_hash, scan.last_hash);
    EXPECT_EQ(clean.new_file, scan.new_file);
    const auto next = chained_entry(scan.next_seq, scan.last_hash);
    auto after = read_line_by_line((scan.new_file ? std::string() : repaired) + line_of(next));
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(after)) << std::get<std::string>(after);
    EXPECT_EQ(std::get<au::AuditScan>(after).last_hash, next.entry_hash);
    EXPECT_FALSE(std::get<au::AuditScan>(after).new_file);
}

TEST(AuditScan, TableOfFiles) {
    using namespace std::string_literals;
    const auto e40 = chained_entry(40, {});
    const auto e41 = chained_entry(41, e40.entry_hash);
    const auto e42 = chained_entry(42, e41.entry_hash, R"({"note":"café 日本 😀"})");
    const auto jump = chained_entry(kMaxSeq, e41.entry_hash);
    const auto before_last = chained_entry(kMaxSeq - 1, e40.entry_hash);
    const auto last = chained_entry(kMaxSeq, before_last.entry_hash);
    const std::string l40 = line_of(e40), l41 = line_of(e41), l42 = line_of(e42);
    const std::string bare40 = l40.substr(0, l40.size() - 1), bare41 = l41.substr(0, l41.size() - 1),
                      bare42 = l42.substr(0, l42.size() - 1);
    const auto e43 = chained_entry(43, e42.entry_hash);
    const auto forged42 = chained_entry(42, core::AuditHash{{7}});
    const std::string lost42 = std::string(l42.size() - 1, '\0') + "\n";  // a line a power loss left as NUL bytes
    const std::string cut41 = l41.substr(0, l41.size() / 2);
    // Cut right after the first byte of "日".
    const std::string cut42 = l42.substr(0, l42.find("日") + 1);
    struct Case {
        const char* name;
        std::string text;
        const core::AuditEntry* head;  // nullptr: none
        std::string kept;              // the text start-up keeps
        std::uint64_t aside_lines;
        bool complete_head = false;
        std::string refusal = {};  // the refusal's message, when it refuses
        std::uint64_t next_seq = 0;  // when not the head's seq + 1: the chain goes on in a new file
    };
    const std::string utf8 = "stream did not contain valid UTF-8: the audit text at byte ";
    const Case cases[] = {
        {"empty", "", nullptr, "", 0},
        {"blank lines only", "\n  \n\t\n", nullptr, "", 3},
        {"white space only, no line feed", " \t ", nullptr, "", 1},
        {"two entries", l40 + l41, &e41, l40 + l41, 0},
        {"characters of every length", l40 + l41 + l42, &e42, l40 + l41 + l42, 0},
        {"trailing empty and blank lines", l40 + l41 + "\n\n \t\n\r\n\f\v\n", &e41, l40 + l41, 5},
        {"trailing blanks without a line feed", l40 + l41 + "\n  ", &e41, l40 + l41, 2},
        {"garbage last line", l40 + l41 + "not json\n", &e41, l40 + l41, 1},
        {"unparsable lines at the end", l40 + l41 + "{\"seq\":43\n}\n[1,2]\n\0\n{}\n"s + cut41 + "\n", &e41, l40 + l41,
         6},
        {"unparsable lines between entries are kept", l40 + "{\n" + l41 + "nope\n", &e41, l40 + "{\n" + l41, 1},
        {"nothing parses", "a\nb\n{}\n", nullptr, "", 3},
        {"blanks around a line", "  " + bare40 + "  \r\n", &e40, "  " + bare40 + "  \r\n", 0},
        {"line ends in CRLF", bare41 + "\r\n" + bare42 + "\r\n", &e42, bare41 + "\r\n" + bare42 + "\r\n", 0},
        {"last entry ends in CR only", l41 + bare42 + "\r", &e42, l41 + bare42 + "\r", 0, true},
        {"torn final line", l40 + cut41, &e40, l40, 1},
        {"torn inside a character", l40 + "{\"payload\":\"caf\xc3", &e40, l40, 1},
        {"torn entry with characters", l40 + l41 + cut42, &e41, l40 + l41, 1},
        {"torn after only garbage", "junk\n" + cut41, nullptr, "", 2},
        {"invalid bytes only after the last line feed", l40 + "\xff\xfe", &e40, l40, 1},
        {"invalid bytes in an unterminated entry", l40 + bare41 + "\xff", &e40, l40, 1},
        {"final entry without line feed", l40 + bare41, &e41, l40 + bare41, 0, true},
        {"final entry without line feed, blanks after", l40 + bare41 + " \t", &e41, l40 + bare41 + " \t", 0, true},
        {"only an entry, no line feed: a chain goes on", bare42, &e42, bare42, 0, true},
        {"a last line that goes back is set aside", l41 + l40, &e41, l41, 1},
        {"a jump to the largest seq refuses", l40 + l41 + line_of(jump), nullptr, "", 0, false,
         "the audit chain cannot go on after seq 18446744073709551615 in the audit text at byte " +
             std::to_string(l40.size() + l41.size())},
        {"a later seq after a lost line goes on after it in a new file", l40 + l41 + lost42 + line_of(e43), &e41,
         l40 + l41 + lost42 + line_of(e43), 0, false, {}, 44},
        {"the next seq with a forged link goes on after it in a new file", l40 + l41 + line_of(forged42) + "junk",
         &e41, l40 + l41 + line_of(forged42) + "junk", 0, false, {}, 43},
        {"a chain that ends at the largest seq", line_of(before_last) + line_of(last), nullptr, "", 0, false,
         "the audit chain cannot go on after seq 18446744073709551615 in the audit text at byte " +
             std::to_string(line_of(before_last).size())},
        {"the same seq twice, one entry apart", l41 + l40 + l41, nullptr, "", 0, false,
         "the audit chain breaks before its end in the audit text at byte " + std::to_string(l41.size()) +
             ": seq 40 where 42 was expected"},
        {"invalid bytes in a complete line", l40 + "\xff\xfe\n" + l41, nullptr, "", 0, false,
         utf8 + std::to_string(l40.size())},
        {"invalid bytes in the first line", "\xc3\x28\n" + l40 + l41, nullptr, "", 0, false, utf8 + "0"},
        {"invalid bytes in the last complete line", l40 + l41 + "x\x80y\n", nullptr, "", 0, false,
         utf8 + std::to_string(l40.size() + l41.size() + 1)},
        {"invalid bytes in a line followed by a fragment", l40 + "\xed\xa0\x80\n" + cut41, nullptr, "", 0, false,
         utf8 + std::to_string(l40.size())},
        {"a character cut by its line feed", l40 + "caf\xc3\n" + l41, nullptr, "", 0, false,
         utf8 + std::to_string(l40.size() + 3)},
        {"an overlong form", l40 + "\xc0\xaf\n", nullptr, "", 0, false, utf8 + std::to_string(l40.size())},
        {"above U+10FFFF", l40 + "\xf4\x90\x80\x80\n", nullptr, "", 0, false, utf8 + std::to_string(l40.size())},
        {"invalid bytes in an entry's payload", l40 + l41.substr(0, 20) + "\xfe" + l41.substr(20), nullptr, "", 0,
         false, utf8 + std::to_string(l40.size() + 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = scan_agreeing(c.text);
        if (!c.refusal.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), c.refusal);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<au::AuditScan>(got)) << std::get<std::string>(got);
        const auto& scan = std::get<au::AuditScan>(got);
        EXPECT_EQ(scan.has_head, c.head != nullptr);
        EXPECT_EQ(scan.next_seq, c.next_seq > 0 ? c.next_seq : c.head ? c.head->seq + 1 : 0);
        EXPECT_EQ(scan.new_file, c.next_seq > 0);
        EXPECT_EQ(scan.last_hash, c.head ? c.head->entry_hash : core::AuditHash{});
        EXPECT_EQ(c.text.substr(0, scan.keep_end), c.kept);
        EXPECT_EQ(scan.aside_lines, c.aside_lines);
        EXPECT_EQ(scan.complete_head, c.complete_head);
        repaired_goes_on(c.text, scan);
    }
}

// Files of entries (some forged, repeated or renumbered), blank and unparsable lines (some not UTF-8), cut
// anywhere: the scan agrees with the plain reading at every read size, and what start-up leaves goes on.
TEST(AuditScan, GeneratedFilesAgreeWithThePlainReading) {
    using namespace std::string_literals;
    std::mt19937_64 rng(20261216);
    const std::string lines[] = {"", " \t", "\r", "not json", "{}", "{\"seq\":7", "[1,2,3]", "\0"s, "caf\xc3\xa9",
                                 "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"};
    const std::string invalid[] = {"\xff", "\xc3", "\xed\xa0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80", "\x80"};
    const std::string payloads[] = {"{\"n\":1}", "{\"note\":\"caf\xc3\xa9\"}", "{\"t\":\"\xe6\x97\xa5\xf0\x9f\x98\x80\"}"};
    int refusals = 0, heads = 0, set_aside_lines = 0;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        core::AuditHash previous{};
        std::uint64_t seq = rng() % 1000;
        std::string last_line;
        const auto n = rng() % 12;
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto pick = rng() % 20;
            if (pick < 12) {
                const auto e = chained_entry(seq++, previous, payloads[rng() % std::size(payloads)]);
                previous = e.entry_hash;
                last_line = core::to_json_line(e) + (pick == 11 ? "\r\n" : "\n");
                text += last_line;
            } else if (pick < 13) {
                text += line_of(chained_entry(seq + rng() % 3, core::AuditHash{{1}}));  // a forged link
            } else if (pick < 14) {
                text += last_line;  // a repeated line
            } else if (pick < 19) {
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
        const auto got = scan_agreeing(text);
        if (const auto* scan = std::get_if<au::AuditScan>(&got)) {
            heads += scan->has_head;
            set_aside_lines += scan->aside_lines > 0;
            repaired_goes_on(text, *scan);
        } else {
            ++refusals;
        }
    }
    EXPECT_GT(refusals, 40);
    EXPECT_GT(heads, 150);
    EXPECT_GT(set_aside_lines, 100);
}

// A file of several reads, with characters cut by the ends of reads, read from disk as start-up reads it.
TEST(AuditRecovery, FileOfManyReadsAgreesWithThePlainReading) {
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
    // Junk after the head that spans a read of its own, so the walk back crosses reads.
    const std::string with_junk_tail = text + std::string(au::kAuditScanChunk + 77, 'j') + "\n\n{\"seq\":1}\n" +
                                       line_of(chained_entry(seq, previous)).substr(0, 99);

    TempDir dir;
    const auto path = dir.path() / "gateway-default.jsonl";
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t bad_at = 0;  // where the invalid byte is, when there is one
    };
    std::string bad_late = text;
    bad_late[2 * au::kAuditScanChunk + 700] = '\xff';
    std::string bad_at_boundary = text;
    bad_at_boundary[au::kAuditScanChunk] = '\x41';  // the second byte of the straddling character
    const Case cases[] = {
        {"entries", text},
        {"entries and a junk tail", with_junk_tail},
        {"invalid byte late in the file", bad_late, 2 * au::kAuditScanChunk + 700},
        {"character broken across reads", bad_at_boundary, au::kAuditScanChunk - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        auto got = au::recover_audit_file(path);
        const auto want = read_line_by_line(c.text, path.string());
        if (c.bad_at > 0) {
            ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(got));
            EXPECT_EQ(std::get<au::AuditIoError>(got).message, "stream did not contain valid UTF-8: " + path.string() +
                                                                   " at byte " + std::to_string(c.bad_at));
            EXPECT_EQ(std::get<au::AuditIoError>(got).message, std::get<std::string>(want));
            EXPECT_EQ(read_file(path), c.text);  // a refusal changes nothing
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<au::AuditScan>(got)) << std::get<au::AuditIoError>(got).message;
        const auto& scan = std::get<au::AuditScan>(got);
        const auto& plain = std::get<au::AuditScan>(want);
        EXPECT_EQ(scan.next_seq, plain.next_seq);
        EXPECT_EQ(scan.last_hash, plain.last_hash);
        EXPECT_EQ(scan.keep_end, plain.keep_end);
        EXPECT_EQ(scan.aside_lines, plain.aside_lines);
        EXPECT_EQ(scan.next_seq, seq);
        EXPECT_EQ(read_file(path), text);
        EXPECT_LT(scan.max_held, 4 * au::kAuditScanChunk);
    }
}

// Start-up with damage after (or before) the head of a valid trail, through the writer itself: the head it goes on
// from, what it set aside and said, or the refusal naming the file and where; a new entry then verifies. A last
// entry that holds a later seq is never followed by a line that reuses it: the chain goes on after it in a new file.
TEST(AuditStartUp, DamagedHeads) {
    constexpr std::uint64_t kTrail = 40;
    const auto trail = chain(kTrail);
    const auto& top = trail.back();
    const std::string good = text_of(trail);
    auto wrong_hash = chained_entry(kTrail, top.entry_hash);
    wrong_hash.payload = "{\"n\":2}";  // content changed, hash kept
    const auto broken_first = chained_entry(kTrail - 2, core::AuditHash{{9}});
    const auto broken_second = chained_entry(kTrail - 1, broken_first.entry_hash);
    const std::string before_break = text_of(std::vector(trail.begin(), trail.end() - 2));
    const auto near_end = chain(3, kMaxSeq - 2, core::AuditHash{{3}});
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;         // the whole file
        std::string aside;        // what is set aside (nothing when it refuses)
        std::uint64_t lines = 0;  // lines set aside
        std::string refusal = {}; // the refusal after "cannot open the audit trail: ", with <path> for the file
        // When not kTrail: a last entry with a later seq, after which the chain goes on in a new file; the file is
        // kept whole until the first line, and then moved aside whole.
        std::uint64_t next_seq = kTrail;
    };
    const std::vector<Case> cases = {
        {"forged link", good + line_of(chained_entry(kTrail, core::AuditHash{{7}})), "", 0, {}, kTrail + 1},
        {"wrong hash", good + line_of(wrong_hash), line_of(wrong_hash), 1},
        {"seq jump", good + line_of(chained_entry(1'000'000'000'000'000, top.entry_hash)), "", 0, {},
         1'000'000'000'000'001},
        {"seq back", good + line_of(chained_entry(5, top.entry_hash)), line_of(chained_entry(5, top.entry_hash)), 1},
        {"seq 2^64-1 after the head", good + line_of(chained_entry(kMaxSeq, top.entry_hash)), "", 0,
         "the audit chain cannot go on after seq 18446744073709551615 in <path> at byte " +
             std::to_string(good.size())},
        {"repeated last line", good + line_of(top), line_of(top), 1},
        {"junk lines after the last entry", good + "garbage\n{\"not\":\"an entry\"}\n\n",
         "garbage\n{\"not\":\"an entry\"}\n\n", 3},
        {"a NUL block", good + std::string(4096, '\0') + "\n", std::string(4096, '\0') + "\n", 1},
        {"a NUL block without line feed", good + std::string(4096, '\0'), std::string(4096, '\0'), 1},
        {"a forged line, then junk", good + line_of(chained_entry(kTrail, core::AuditHash{{7}})) + "junk\n", "", 0, {},
         kTrail + 1},
        {"a break deeper in the chain", before_break + line_of(broken_first) + line_of(broken_second), "", 0,
         "the audit chain breaks before its end in <path> at byte " + std::to_string(before_break.size()) +
             ": previous_hash is not the entry_hash of the entry before"},
        {"seq 2^64-1 ends the chain", text_of(near_end), "", 0,
         "the audit chain cannot go on after seq 18446744073709551615 in <path> at byte " +
             std::to_string(line_of(near_end[0]).size() + line_of(near_end[1]).size())},
        {"invalid UTF-8", good + "caf\xc3\x28\n"s, "", 0,
         "stream did not contain valid UTF-8: <path> at byte " + std::to_string(good.size() + 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "gateway-default.jsonl";
        std::ofstream(path, std::ios::binary) << c.text;
        SyncRunner runner;
        platform::log::CaptureForTest capture;
        auto started = runner.run(au::spawn_audit_writer(nullptr, runner.blocking(), {.dir = dir.path()}));
        if (!c.refusal.empty()) {
            ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(started));
            std::string want = c.refusal;
            want.replace(want.find("<path>"), 6, path.string());
            EXPECT_EQ(std::get<au::AuditIoError>(started).message, want);
            EXPECT_EQ(read_file(path), c.text);  // a refusal changes nothing
            EXPECT_TRUE(set_aside(path).empty());
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(started)) << std::get<au::AuditIoError>(started).message;
        auto handle = std::get<au::AuditWriterHandle>(std::move(started));
        EXPECT_EQ(handle.resumed.next_seq, c.next_seq);
        EXPECT_EQ(handle.resumed.last_hash, top.entry_hash);
        const bool new_file = c.next_seq != kTrail;
        // What start-up did and said: the lines after the head set aside, or, when the last entry holds a later
        // seq, nothing cut and the chain to go on in a new file.
        const auto [said_text, detail] = new_file
            ? std::pair<std::string, std::string>{"audit file ends with an entry that does not follow its chain",
                                                  "next_seq=" + std::to_string(c.next_seq)}
            : std::pair<std::string, std::string>{"audit file lines after its last checked entry moved aside",
                                                  "lines=" + std::to_string(c.lines)};
        const auto warned = capture.entries();
        const auto said = std::find_if(warned.begin(), warned.end(), [&said_text = said_text](const auto& e) {
            return e.line.find(said_text) != std::string::npos;
        });
        ASSERT_NE(said, warned.end());
        EXPECT_EQ(said->level, platform::log::Level::warn);
        EXPECT_NE(said->line.find(detail), std::string::npos) << said->line;
        EXPECT_NE(said->line.find("offset=" + std::to_string(good.size())), std::string::npos) << said->line;
        if (new_file) {
            EXPECT_TRUE(set_aside(path).empty());
            EXPECT_EQ(read_file(path), c.text);
        } else {
            const auto aside = set_aside(path);
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside[0]), c.aside);
            struct stat st {};
            ASSERT_EQ(::stat(aside[0].c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_NE(said->line.find(aside[0].string()), std::string::npos) << said->line;
        }

        auto ticket = handle.producer.submit_tracked(unchained_entry());
        ASSERT_TRUE(ticket);
        EXPECT_TRUE(runner.run(handle.producer.written(*ticket)));
        auto stopped = handle.stopped;
        { auto gone = std::move(handle.producer); }
        stopped.wait();
        auto verified = au::verify_audit_file(path);
        ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(verified))
            << std::get<au::AuditChainBreak>(verified).to_string();
        if (!new_file) {
            EXPECT_EQ(std::get<au::AuditChainSummary>(verified).entries, kTrail + 1);
            continue;
        }
        // The new line started a new file; the old one was moved aside whole.
        EXPECT_EQ(std::get<au::AuditChainSummary>(verified).entries, 1u);
        EXPECT_EQ(std::get<au::AuditChainSummary>(verified).start, handle.resumed);
        std::vector<std::string> moved;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().filename().string().find(".aside-") != std::string::npos) {
                moved.push_back(read_file(entry.path()));
            }
        }
        EXPECT_EQ(moved, std::vector<std::string>{c.text});
    }
}

// More lines after the last entries than start-up looks at refuse the start rather than set them all aside.
TEST(AuditRecovery, AFileThatNeedsALongWalkRefuses) {
    const auto trail = chain(3);
    std::string junk;
    for (std::size_t i = 0; i < au::kAuditWalkLines; ++i) junk += "junk\n";
    // The walk looks at the junk and the three entries that decide the head.
    const std::string at_bound = text_of(trail) + junk.substr(0, junk.size() - 3 * 5);
    auto fits = au::scan_audit_text(at_bound);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(fits)) << std::get<au::AuditIoError>(fits).message;
    EXPECT_EQ(std::get<au::AuditScan>(fits).aside_lines, au::kAuditWalkLines - 3);
    EXPECT_EQ(std::get<au::AuditScan>(fits).lines_walked, au::kAuditWalkLines);
    EXPECT_EQ(std::get<au::AuditScan>(fits).next_seq, 3u);

    auto refused = au::scan_audit_text(text_of(trail) + junk);
    ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(refused));
    EXPECT_EQ(std::get<au::AuditIoError>(refused).message,
              "no audit chain head can be checked within the last 1024 lines of the audit text (from byte " +
                  std::to_string(line_of(trail[0]).size() + line_of(trail[1]).size()) +
                  "): too much after the last entries to set aside");
}

// A trail that ends in one line of several hundred MB that is not an entry: start-up holds a few reads' worth,
// never the line, sets it aside and goes on from the last entry.
TEST(AuditRecovery, AHugeLastLineIsNeverHeld) {
    TempDir dir;
    const auto path = dir.path() / "gateway-default.jsonl";
    const auto trail = chain(10);
    const std::string good = text_of(trail);
    constexpr std::uint64_t kHuge = std::uint64_t{300} << 20;
    {
        std::ofstream(path, std::ios::binary) << good;
        // A hole reads as NUL bytes: the line costs no time to write.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(good.size() + kHuge)), 0);
        std::ofstream(path, std::ios::binary | std::ios::app) << "\n";
    }
    auto got = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(got)) << std::get<au::AuditIoError>(got).message;
    const auto& scan = std::get<au::AuditScan>(got);
    EXPECT_EQ(scan.next_seq, 10u);
    EXPECT_EQ(scan.last_hash, trail.back().entry_hash);
    EXPECT_EQ(scan.aside_lines, 1u);
    EXPECT_LE(scan.max_held, 2 * au::kAuditScanChunk + 8);
    EXPECT_EQ(read_file(path), good);
    const auto aside = set_aside(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(aside[0]), kHuge + 1);
    std::filesystem::remove(aside[0]);

    // The same line without its line feed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(good.size() + kHuge)), 0);
    got = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(got)) << std::get<au::AuditIoError>(got).message;
    EXPECT_EQ(std::get<au::AuditScan>(got).next_seq, 10u);
    EXPECT_LE(std::get<au::AuditScan>(got).max_held, 2 * au::kAuditScanChunk + 8);
    EXPECT_EQ(read_file(path), good);
    for (const auto& file : set_aside(path)) std::filesystem::remove(file);

    // Which long lines are read whole: only those in the writer's own form, up to the longest it writes.
    const std::string writers = "{\"seq\":10,\"timestamp_ns\":1,";
    EXPECT_TRUE(au::audit_line_may_be_entry(au::kMaxAuditLineBytes, writers));
    EXPECT_FALSE(au::audit_line_may_be_entry(au::kMaxAuditLineBytes + 1, writers));
    EXPECT_TRUE(au::audit_line_may_be_entry(au::kAuditAnyFormLineBytes, "{\"not\":1"));
    EXPECT_FALSE(au::audit_line_may_be_entry(au::kAuditAnyFormLineBytes + 1, "{\"not\":1"));
    EXPECT_FALSE(au::audit_line_may_be_entry(au::kAuditAnyFormLineBytes + 1, " {\"seq\":1"));
}

TEST(AuditRecovery, UnterminatedEntryIsCompletedAndMissingFileIsEmpty) {
    TempDir dir;
    const auto path = dir.path() / "a.jsonl";
    auto missing = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(missing));
    EXPECT_EQ(std::get<au::AuditScan>(missing).next_seq, 0u);
    EXPECT_FALSE(std::get<au::AuditScan>(missing).has_head);
    EXPECT_FALSE(std::filesystem::exists(path));

    const auto e5 = chained_entry(5, core::AuditHash{{5}});
    const std::string json = core::to_json_line(e5);
    std::ofstream(path, std::ios::binary) << json;
    auto got = au::recover_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditScan>(got));
    EXPECT_EQ(std::get<au::AuditScan>(got).next_seq, 6u);
    EXPECT_EQ(read_file(path), json + "\n");
    EXPECT_TRUE(set_aside(path).empty());
}

TEST(AuditRecovery, AnUnreadableFileStopsStartUp) {
    TempDir dir;
    // A directory opens for reading but does not read.
    const auto folder = dir.path() / "b.jsonl";
    std::filesystem::create_directory(folder);
    auto got = au::recover_audit_file(folder);
    ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(got));
    EXPECT_EQ(std::get<au::AuditIoError>(got).message, "failed to read " + folder.string() + ": Is a directory");
}

// The file missing, emptied or cut while the store holds rows of it: the numbering never goes back to seqs the
// store holds.
class BehindTheStore : public ::testing::Test {
protected:
    BehindTheStore() {
        auto db = runner_.run(st::SqliteBackend::open((dir_.path() / "store.db").string(), runner_.blocking()));
        EXPECT_TRUE(db);
        store_ = *db;
        EXPECT_TRUE(runner_.run(store_->migrate()));
    }

    std::filesystem::path file() const { return dir_.path() / "gateway-default.jsonl"; }

    std::variant<au::AuditWriterHandle, au::AuditIoError> start() {
        return runner_.run(au::spawn_audit_writer(store_, runner_.blocking(), {.dir = dir_.path()}));
    }

    // Writes `count` entries, waits until the store records them, stops; returns the last line's entry.
    core::AuditEntry write(au::AuditWriterHandle handle, std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i) {
            auto ticket = handle.producer.submit_tracked(unchained_entry("{\"n\":" + std::to_string(i) + "}"));
            EXPECT_TRUE(ticket);
            if (ticket) {
                EXPECT_TRUE(runner_.run(handle.producer.written(*ticket)));
            }
        }
        auto stopped = handle.stopped;
        { auto gone = std::move(handle.producer); }
        stopped.wait();
        const auto lines = whole_lines(file());
        auto last = core::parse_audit_json(lines.back());
        EXPECT_TRUE(std::holds_alternative<core::AuditEntry>(last));
        return std::get<core::AuditEntry>(last);
    }

    TempDir dir_;
    SyncRunner runner_;
    std::shared_ptr<st::SqliteBackend> store_;
};

TEST_F(BehindTheStore, AMissingOrEmptiedFileGoesOnAfterTheStoresLastSeq) {
    auto first = start();
    ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(first));
    const auto last = write(std::get<au::AuditWriterHandle>(std::move(first)), 5);
    ASSERT_EQ(last.seq, 4u);
    auto progress = runner_.run(store_->audit_file_progress(file().string()));
    ASSERT_TRUE(progress && *progress);
    ASSERT_EQ((*progress)->seq, 4u);

    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "missing" : "emptied");
        if (removed) {
            std::filesystem::remove(file());
        } else {
            std::ofstream(file(), std::ios::binary | std::ios::trunc) << "junk\n";
        }
        platform::log::CaptureForTest capture;
        auto again = start();
        ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(again)) << std::get<au::AuditIoError>(again).message;
        auto handle = std::get<au::AuditWriterHandle>(std::move(again));
        const auto stored = *runner_.run(store_->audit_file_progress(file().string()));
        ASSERT_TRUE(stored);
        const std::uint64_t store_seq = stored->seq;
        EXPECT_EQ(handle.resumed.next_seq, store_seq + 1);
        EXPECT_EQ(handle.resumed.last_hash, stored->entry_hash);
        bool said = false;
        for (const auto& e : capture.entries()) {
            if (e.line.find("audit file missing or without an entry while the store holds rows") == std::string::npos)
                continue;
            said = true;
            EXPECT_EQ(e.level, platform::log::Level::error);
            EXPECT_NE(e.line.find("path=" + file().string()), std::string::npos) << e.line;
            EXPECT_NE(e.line.find("store_last_seq=" + std::to_string(store_seq)), std::string::npos) << e.line;
            EXPECT_NE(e.line.find("file_last_seq=none"), std::string::npos) << e.line;
        }
        EXPECT_TRUE(said);
        const auto written = write(std::move(handle), 2);
        EXPECT_EQ(written.seq, store_seq + 2);
        // The new file is a chain that goes on from the store's last entry.
        auto verified = au::verify_audit_file(file());
        ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(verified))
            << std::get<au::AuditChainBreak>(verified).to_string();
        EXPECT_EQ(std::get<au::AuditChainSummary>(verified).entries, 2u);
        auto first_line = core::parse_audit_json(whole_lines(file()).front());
        ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(first_line));
        EXPECT_EQ(std::get<core::AuditEntry>(first_line).seq, store_seq + 1);
        EXPECT_EQ(std::get<core::AuditEntry>(first_line).previous_hash, stored->entry_hash);
        for (const auto& aside : set_aside(file())) std::filesystem::remove(aside);
    }
}

TEST_F(BehindTheStore, AFileCutBeforeTheStoresLastSeqRefuses) {
    auto first = start();
    ASSERT_TRUE(std::holds_alternative<au::AuditWriterHandle>(first));
    write(std::get<au::AuditWriterHandle>(std::move(first)), 6);
    const auto lines = whole_lines(file());
    const std::string cut = lines[0] + "\n" + lines[1] + "\n";
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << cut;

    auto again = start();
    ASSERT_TRUE(std::holds_alternative<au::AuditIoError>(again));
    EXPECT_EQ(std::get<au::AuditIoError>(again).message,
              "the audit file " + file().string() +
                  " ends at seq 1, before seq 5 that the store holds: restore the file, or move it away to go on "
                  "after the store's last seq");
    EXPECT_EQ(read_file(file()), cut);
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
