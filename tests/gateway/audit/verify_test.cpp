// Whole-trail verification: a clean chain verifies, and each way a trail can break is named with
// its line.

#include <gtest/gtest.h>

#include "audit_support.h"
#include "gateway/src/audit/verify.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;

std::string line_of(const core::AuditEntry& entry) { return core::to_json_line(entry) + "\n"; }

// Three entries linked by a chain head from the start.
std::vector<core::AuditEntry> chain_of_three() {
    core::AuditChainHead head;
    std::vector<core::AuditEntry> entries;
    for (int i = 0; i < 3; ++i) {
        entries.push_back(unchained_entry("{\"i\":" + std::to_string(i) + "}"));
        head.append(entries.back());
    }
    return entries;
}

TEST(AuditVerify, ALinkedTrailVerifiesWithItsEnd) {
    const auto entries = chain_of_three();
    std::string text;
    for (const auto& e : entries) text += line_of(e);

    auto result = au::verify_audit_chain(text);
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(result));
    const auto& summary = std::get<au::AuditChainSummary>(result);
    EXPECT_EQ(summary.entries, 3u);
    EXPECT_EQ(summary.head.next_seq, 3u);
    EXPECT_EQ(summary.head.last_hash, entries[2].entry_hash);

    // Fed in pieces of every size, the verdict is the same.
    for (std::size_t step = 1; step < 64; step += 7) {
        au::AuditChainVerifier verifier;
        for (std::size_t at = 0; at < text.size(); at += step) verifier.feed(std::string_view(text).substr(at, step));
        auto pieces = verifier.finish();
        ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(pieces)) << step;
        EXPECT_EQ(std::get<au::AuditChainSummary>(pieces).head, summary.head);
    }

    auto empty = au::verify_audit_chain("");
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(empty));
    EXPECT_EQ(std::get<au::AuditChainSummary>(empty).entries, 0u);

    // A file that goes on with the chain of an earlier one verifies from its first entry on.
    auto going_on = au::verify_audit_chain(line_of(entries[1]) + line_of(entries[2]));
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(going_on));
    EXPECT_EQ(std::get<au::AuditChainSummary>(going_on).entries, 2u);
    EXPECT_EQ(std::get<au::AuditChainSummary>(going_on).head, summary.head);
}

TEST(AuditVerify, EachBreakIsNamedWithItsLine) {
    const auto good = chain_of_three();
    auto tampered = good[1];
    tampered.payload = "{\"i\":9}";  // contents changed, hash kept
    auto relinked = good[1];
    relinked.link(1, core::AuditHash{});  // hash right, link wrong
    auto renumbered = good[2];
    renumbered.link(5, good[1].entry_hash);
    auto linked_genesis = good[0];
    linked_genesis.link(0, good[2].entry_hash);  // seq 0 with a link to something before it

    struct Case {
        const char* name;
        std::string text;
        std::uint64_t line;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"gap", line_of(good[0]) + line_of(good[2]), 2, "seq 2 where 1 was expected"},
        {"renumbered", line_of(good[0]) + line_of(good[1]) + line_of(renumbered), 3, "seq 5 where 2 was expected"},
        // Past 0 without a link: neither the start of a chain nor a continuation of one.
        {"not from zero", line_of(relinked), 1, "seq 1 where 0 was expected"},
        {"genesis with a link", line_of(linked_genesis), 1, "previous_hash is not the entry_hash of the entry before"},
        // A file that takes the chain up is held to it from its first entry on.
        {"continued then renumbered", line_of(good[1]) + line_of(renumbered), 2, "seq 5 where 2 was expected"},
        {"continued then dangling", line_of(good[1]) + line_of(relinked), 2, "seq 1 where 2 was expected"},
        {"dangling link", line_of(good[0]) + line_of(relinked), 2,
         "previous_hash is not the entry_hash of the entry before"},
        {"tampered", line_of(good[0]) + line_of(tampered), 2, "entry_hash does not match the entry"},
        {"garbage", line_of(good[0]) + "{\"seq\":1}\n", 2, "not an audit entry (missing field `timestamp_ns`)"},
        {"blank line", line_of(good[0]) + "\n", 2, "not an audit entry ("},
        {"torn end", line_of(good[0]) + line_of(good[1]).substr(0, 20), 2, "the last line has no line feed"},
    };
    for (const auto& c : cases) {
        auto result = au::verify_audit_chain(c.text);
        ASSERT_TRUE(std::holds_alternative<au::AuditChainBreak>(result)) << c.name;
        const auto& broken = std::get<au::AuditChainBreak>(result);
        EXPECT_EQ(broken.line, c.line) << c.name;
        EXPECT_EQ(broken.reason.rfind(c.reason, 0), 0u) << c.name << ": " << broken.reason;
        EXPECT_EQ(broken.to_string().rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << c.name;
    }
}

// A trail moved away while the gateway ran is followed by a file whose first entry takes the chain up: each file
// verifies on its own, and where the first one ends is where the second one starts.
TEST(AuditVerify, AFileThatTakesTheChainUpVerifiesAndSaysWhereItStarts) {
    const auto entries = chain_of_three();
    const std::string first = line_of(entries[0]);
    const std::string rest = line_of(entries[1]) + line_of(entries[2]);

    auto old_file = au::verify_audit_chain(first);
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(old_file));
    EXPECT_EQ(std::get<au::AuditChainSummary>(old_file).start, core::AuditChainHead{});

    auto new_file = au::verify_audit_chain(rest);
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(new_file))
        << std::get<au::AuditChainBreak>(new_file).to_string();
    const auto& summary = std::get<au::AuditChainSummary>(new_file);
    EXPECT_EQ(summary.entries, 2u);
    EXPECT_EQ(summary.start, std::get<au::AuditChainSummary>(old_file).head);
    EXPECT_EQ(summary.start, (core::AuditChainHead{1, entries[0].entry_hash}));
    EXPECT_EQ(summary.head, (core::AuditChainHead{3, entries[2].entry_hash}));
}

TEST(AuditVerify, FileIsReadWholeAndAMissingOneIsNamed) {
    TempDir root;
    const auto path = root.path() / "trail.jsonl";
    std::string text;
    for (const auto& e : chain_of_three()) text += line_of(e);
    std::ofstream(path, std::ios::binary) << text;
    auto result = au::verify_audit_file(path);
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(result));
    EXPECT_EQ(std::get<au::AuditChainSummary>(result).entries, 3u);

    auto missing = au::verify_audit_file(root.path() / "none.jsonl");
    ASSERT_TRUE(std::holds_alternative<au::AuditChainBreak>(missing));
    EXPECT_EQ(std::get<au::AuditChainBreak>(missing).line, 0u);
    EXPECT_EQ(std::get<au::AuditChainBreak>(missing).to_string(),
              "failed to open " + (root.path() / "none.jsonl").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vl::testing
