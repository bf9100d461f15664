/*
 * Fixes the byte layout that audit entries hash, the way entries chain through previous hashes,
 * the event type names, and the JSON line format entries are written in and read back from. The
 * hash tests rebuild the expected input by hand with put_be and put_text, compare it with
 * hash_input(), and check entry_hash against SHA-256 of those exact bytes. The JSON tests write
 * lines with to_json_line and parse them with parse_audit_json, which yields either an AuditEntry
 * or an AuditJsonError. One table lists the tolerant forms the reader accepts; another lists the
 * inputs it refuses, each with a reason named in the message.
 */
#include "core/audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "platform/crypto.h"
#include "platform/hex.h"

namespace vl::core {
namespace {

using security::CredentialFinding;
using security::CredentialKind;
using Bytes = std::vector<std::uint8_t>;

// Hash-input builders written out by hand so the tests state the layout independently.
void put_be(Bytes& out, std::uint64_t v, int width) {
    // Writes only the low `width` bytes of v, most significant first: v=7 with width 4 gives 00 00
    // 00 07, and any higher bytes are dropped.
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Bytes& out, std::string_view text) {
    // Text is a 4-byte big-endian length followed by the raw bytes, so "org-1" takes 4 + 5 = 9
    // bytes.
    put_be(out, text.size(), 4);
    out.insert(out.end(), text.begin(), text.end());
}
Bytes golden_prefix() {
    // seq 1, timestamp 2, PolicyViolation (1), zero agent, zero session, zero previous hash, "abc"
    Bytes b = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1};
    // Zero agent id (16 bytes), zero session id (16) and zero previous hash (32) follow the 20
    // bytes of seq, timestamp and event type.
    b.insert(b.end(), 16 + 16 + 32, 0);
    // The payload goes in raw, without a length prefix, so the total is 8 + 8 + 4 + 16 + 16 + 32 +
    // 3 = 87.
    b.insert(b.end(), {0x61, 0x62, 0x63});
    return b;
}

// Builds the entry that golden_prefix describes; only when a redaction is given does it use the
// factory that takes one, so both hashing paths can be compared against the same prefix.
AuditEntry golden(AuditLineage lineage = {}, std::optional<AuditRedaction> redaction = std::nullopt) {
    if (redaction) {
        return AuditEntry::make_with_lineage_and_redaction(1, 2, AuditEventType::PolicyViolation, ZezuzId{}, {}, "abc",
                                                           {}, std::move(lineage), std::move(*redaction));
    }
    return AuditEntry::make_with_lineage(1, 2, AuditEventType::PolicyViolation, ZezuzId{}, {}, "abc", {},
                                         std::move(lineage));
}

// The matched text is always the label "[REDACTED:<kind name>]" rather than the secret, and `end`
// is passed separately so tests can show that it is not hashed.
CredentialFinding finding(CredentialKind kind, std::uint64_t offset, std::uint64_t end) {
    return CredentialFinding{kind, offset, "[REDACTED:" + std::string(security::to_string(kind)) + "]", end};
}

// Fills the id with consecutive byte values from `first`, e.g. id_of(1) gives 1, 2, …, 16, so two
// ids built from different starts are easy to tell apart in a byte dump.
ZezuzId id_of(std::uint8_t first) {
    ZezuzId id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

// The hex digest is fixed, so any change to the layout, the field values or the hash function
// shows up here.
TEST(AuditHash, PlainEntryHashesExactly87Bytes) {
    const AuditEntry entry =
        AuditEntry::make(1, 2, AuditEventType::PolicyViolation, ZezuzId{}, SessionId{}, "abc", AuditHash{});
    const Bytes expected = golden_prefix();
    ASSERT_EQ(expected.size(), 87u);
    EXPECT_EQ(entry.hash_input(), expected);
    EXPECT_EQ(platform::hex_encode(entry.entry_hash),
              "eefce033e0f812bac1c1a6c7a1c5fbe87639b6e535ad235c1aa03b8b0d6852ae");
}

// Lineage is appended after the payload in a fixed order (root, parent, team, reason, tool, depth,
// org) whatever order the fields are set in; fields that are absent write nothing at all.
TEST(AuditHash, LineageFieldsFollowThePayloadInLayoutOrder) {
    struct Case {
        const char* what;
        AuditLineage lineage;
        Bytes tail;
    };
    std::vector<Case> cases;
    {
        Case c{"org only", {}, {}};
        c.lineage.org_id = "org-1";
        put_text(c.tail, "org-1");
        cases.push_back(c);
    }
    {
        // Org is set first here but still lands after team in the bytes.
        Case c{"team before org", {}, {}};
        c.lineage.org_id = "o";
        c.lineage.team_id = "tm";
        put_text(c.tail, "tm");
        put_text(c.tail, "o");
        cases.push_back(c);
    }
    {
        Case c{"everything: root, parent, team, reason, tool, depth, org", {}, {}};
        // Ids are written as 16 raw bytes with no length; depth is 4 bytes big-endian.
        c.lineage = AuditLineage{"team", "org", "why", "spawn_tool", 7u, id_of(1), id_of(100)};
        const ZezuzId root = id_of(1), parent = id_of(100);
        c.tail.insert(c.tail.end(), root.bytes.begin(), root.bytes.end());
        c.tail.insert(c.tail.end(), parent.bytes.begin(), parent.bytes.end());
        put_text(c.tail, "team");
        put_text(c.tail, "why");
        put_text(c.tail, "spawn_tool");
        put_be(c.tail, 7, 4);
        put_text(c.tail, "org");
        cases.push_back(c);
    }
    {
        // A present-but-empty team still writes a zero length, and depth 0 writes four zero bytes,
        // so present-and-empty hashes differently from absent.
        Case c{"empty texts still write their length", {}, {}};
        c.lineage.team_id = "";
        c.lineage.depth = 0u;
        put_text(c.tail, "");
        put_be(c.tail, 0, 4);
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        Bytes expected = golden_prefix();
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        const AuditEntry entry = golden(c.lineage);
        EXPECT_EQ(entry.hash_input(), expected) << c.what;
        EXPECT_EQ(entry.entry_hash, platform::sha256(std::span<const std::uint8_t>(expected))) << c.what;
    }
}

// The redaction tail is a 4-byte finding count, then each finding's 8-byte offset and its label as
// text, then one flag byte: 0 when there is no redacted payload, or 1 followed by the redacted
// payload as text.
TEST(AuditHash, FindingsAndRedactionAppendCountFindingsAndMarker) {
    struct Case {
        const char* what;
        AuditRedaction redaction;
        Bytes tail;
    };
    std::vector<Case> cases;
    {
        Case c{"one finding, no redacted payload", {{finding(CredentialKind::AwsAccessKey, 5, 25)}, std::nullopt}, {}};
        put_be(c.tail, 1, 4);
        put_be(c.tail, 5, 8);
        put_text(c.tail, "[REDACTED:AwsAccessKey]");
        // No redacted payload gives the single flag byte 0 and nothing after it.
        c.tail.push_back(0);
        cases.push_back(c);
    }
    {
        Case c{"no findings, redacted payload", {{}, std::string("a[X]c")}, {}};
        // With a redacted payload present, the count is still written even though it is zero.
        put_be(c.tail, 0, 4);
        c.tail.push_back(1);
        put_text(c.tail, "a[X]c");
        cases.push_back(c);
    }
    {
        Case c{"two findings and a redacted payload",
               {{finding(CredentialKind::EmailAddress, 0, 3), finding(CredentialKind::Custom, 0x0102030405060708, 9)},
                std::string("r")},
               {}};
        put_be(c.tail, 2, 4);
        put_be(c.tail, 0, 8);
        put_text(c.tail, "[REDACTED:EmailAddress]");
        // An offset whose bytes all differ checks that all eight bytes go in, big-endian.
        put_be(c.tail, 0x0102030405060708, 8);
        put_text(c.tail, "[REDACTED:Custom]");
        c.tail.push_back(1);
        put_text(c.tail, "r");
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        Bytes expected = golden_prefix();
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        const AuditEntry entry = golden({}, c.redaction);
        EXPECT_EQ(entry.hash_input(), expected) << c.what;
        EXPECT_EQ(entry.entry_hash, platform::sha256(std::span<const std::uint8_t>(expected))) << c.what;
    }
}

// With lineage and redaction both empty, all three factories give the same hash, so an empty
// redaction adds no bytes (compare the case with no findings but a redacted payload, which writes
// a zero count).
TEST(AuditHash, ConstructorsAgreeWhenTheExtraPartsAreAbsent) {
    const auto plain = AuditEntry::make(9, 10, AuditEventType::ToolDispatched, id_of(3), {}, "p", {});
    const auto with_lineage =
        AuditEntry::make_with_lineage(9, 10, AuditEventType::ToolDispatched, id_of(3), {}, "p", {}, {});
    const auto with_redaction = AuditEntry::make_with_lineage_and_redaction(9, 10, AuditEventType::ToolDispatched,
                                                                            id_of(3), {}, "p", {}, {}, {});
    EXPECT_EQ(plain.entry_hash, with_lineage.entry_hash);
    EXPECT_EQ(with_lineage.entry_hash, with_redaction.entry_hash);

    // Kind and end of a finding are not hashed; its offset and label are.
    const auto a = golden({}, AuditRedaction{{finding(CredentialKind::AwsAccessKey, 5, 25)}, std::nullopt});
    // Changing end from 25 to 99 and the kind to OpenAiKey keeps the label
    // "[REDACTED:AwsAccessKey]" and offset 5, so the hash must not change.
    auto moved = finding(CredentialKind::AwsAccessKey, 5, 99);
    moved.kind = CredentialKind::OpenAiKey;
    const auto b = golden({}, AuditRedaction{{moved}, std::nullopt});
    EXPECT_EQ(a.entry_hash, b.entry_hash);
    // Moving the offset from 5 to 6 must change the hash.
    const auto c = golden({}, AuditRedaction{{finding(CredentialKind::AwsAccessKey, 6, 25)}, std::nullopt});
    EXPECT_NE(a.entry_hash, c.entry_hash);
}

// The previous hash is both stored on the entry and fed into its hash, so the same fields with a
// zero previous hash hash differently.
TEST(AuditHash, ChainsThroughPreviousHash) {
    const auto first = AuditEntry::make(1, 1, AuditEventType::ApprovalRequested, id_of(1), {}, "{}", {});
    const auto second = AuditEntry::make(2, 2, AuditEventType::ApprovalGranted, id_of(1), {}, "{}", first.entry_hash);
    EXPECT_EQ(second.previous_hash, first.entry_hash);
    EXPECT_NE(second.entry_hash,
              AuditEntry::make(2, 2, AuditEventType::ApprovalGranted, id_of(1), {}, "{}", {}).entry_hash);
}

// What the writer does to a submitted entry equals building it with the chain fields given.
TEST(AuditHash, UnchainedEntryLinkedEqualsOneBuiltChained) {
    AuditLineage lineage;
    lineage.team_id = "t";
    lineage.depth = 2;
    AuditRedaction redaction{{finding(CredentialKind::AwsAccessKey, 5, 25)}, std::string("r")};
    // unchained() leaves seq and both hashes zero; AuditChainHead::append then sets seq from
    // next_seq, sets previous_hash from the head, computes the hash, and moves the head on.
    auto entry = AuditEntry::unchained(2, AuditEventType::CredentialLeakBlocked, id_of(3), {}, "p", lineage, redaction);
    EXPECT_EQ(entry.seq, 0u);
    EXPECT_EQ(entry.previous_hash, AuditHash{});
    EXPECT_EQ(entry.entry_hash, AuditHash{});  // not hashed until linked

    AuditHash previous{};
    previous[0] = 0xab;
    AuditChainHead head{41, previous};
    head.append(entry);
    EXPECT_EQ(entry, AuditEntry::make_with_lineage_and_redaction(41, 2, AuditEventType::CredentialLeakBlocked, id_of(3),
                                                                 {}, "p", previous, lineage, redaction));
    // The head advances from 41 to 42 and now holds the new entry's hash for the next append.
    EXPECT_EQ(head, (AuditChainHead{42, entry.entry_hash}));

    // Appending at the largest seq leaves next_seq there instead of wrapping.
    AuditChainHead last{std::numeric_limits<std::uint64_t>::max(), {}};
    last.append(entry);
    EXPECT_EQ(last.next_seq, std::numeric_limits<std::uint64_t>::max());  // saturates, never wraps to 0
}

TEST(AuditEventTypeNames, TwentyTwoNamesInIndexOrder) {
    const char* names[] = {
        "ToolCallIntercepted", "PolicyViolation",          "CredentialLeakBlocked", "ApprovalRequested",
        "ApprovalGranted",     "ApprovalDenied",           "BudgetLimitApproached", "BudgetLimitExceeded",
        "ApprovalTimedOut",    "ApprovalRouted",           "ApprovalEscalated",     "ZezuzForceDeregistered",
        "MessageBlocked",      "ToolDispatched",           "A2ACallIntercepted",    "A2AImpersonationAttempted",
        "SandboxStarted",      "SandboxFilesystemBlocked", "SandboxCpuTimeout",     "SandboxOomKilled",
        "SandboxTerminated",   "SandboxHostFnRateLimited",
    };
    // The array size must match kAuditEventTypeCount at compile time, so adding an event type
    // without a name here stops the build.
    static_assert(std::size(names) == kAuditEventTypeCount);
    for (std::size_t i = 0; i < kAuditEventTypeCount; ++i) {
        EXPECT_EQ(to_string(static_cast<AuditEventType>(i)), names[i]);
        EXPECT_EQ(parse_audit_event_type(names[i]), static_cast<AuditEventType>(i));
    }
    // Parsing is case-sensitive: the lower-case spelling of a valid name is rejected.
    EXPECT_FALSE(parse_audit_event_type("policyviolation").has_value());
}

// ---------------------------------------------------------------------------------------------
// JSON

std::string zeros(std::size_t n) {
    // Ids and hashes are written as arrays of byte numbers; zeros(3) gives "[0,0,0]".
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]";
}

std::string bytes_json(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    // Each byte is written as a decimal number, matching how the writer renders entry_hash.
    for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
}

AuditEntry full_entry() {
    // The quote in team and the newline in org force escaping in the written line.
    AuditLineage lineage{"team \"a\"", "org\n1", "because", "spawner", 3u, id_of(7), id_of(200)};
    AuditRedaction redaction{{finding(CredentialKind::GitHubPat, 4, 44), finding(CredentialKind::SsnPattern, 50, 61)},
                             std::string("x [REDACTED:GitHubPat] y")};
    return AuditEntry::make_with_lineage_and_redaction(
        18446744073709551615ull, 1700000000123456789ull, AuditEventType::SandboxHostFnRateLimited, id_of(1),
        SessionId{9, 8, 7}, "{\"k\":\"v\\u0001\xc3\xa9\"}", AuditHash{255, 1}, lineage, redaction);
}

std::string json_of(const AuditEntry& e) { return to_json_line(e); }

// Lineage and redaction members that are absent are left out, not written as null, so a plain
// entry has exactly the eight required members.
TEST(AuditJsonWriter, PlainEntryHasExactlyTheEightRequiredMembers) {
    const auto entry = AuditEntry::make(1, 2, AuditEventType::PolicyViolation, ZezuzId{}, {}, "abc", {});
    const std::string expected =
        "{\"seq\":1,\"timestamp_ns\":2,\"event_type\":\"PolicyViolation\",\"zezuz_id\":" + zeros(16) +
        ",\"session_id\":" + zeros(16) + ",\"payload\":\"abc\",\"previous_hash\":" + zeros(32) +
        ",\"entry_hash\":" + bytes_json(entry.entry_hash) + "}";
    EXPECT_EQ(json_of(entry), expected);
}

TEST(AuditJsonWriter, FullEntryWritesMembersInFieldOrder) {
    const auto entry = full_entry();
    const std::string line = json_of(entry);
    // The newline inside org is escaped, so each entry stays on one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // ordered_json keeps members in the order they were written, which is what the key list
    // checks.
    const auto doc = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "timestamp_ns", "event_type", "zezuz_id", "session_id", "payload",
                                              "previous_hash", "entry_hash", "root_zezuz_id", "parent_zezuz_id",
                                              "team_id", "org_id", "delegation_reason", "spawned_by_tool", "depth",
                                              "credential_findings", "redacted_payload"}));
    EXPECT_EQ(doc["seq"].get<std::uint64_t>(), 18446744073709551615ull);
    // Findings are written as objects with kind, offset and matched only; end is left out.
    EXPECT_EQ(doc["credential_findings"].dump(),
              R"([{"kind":"GitHubPat","offset":4,"matched":"[REDACTED:GitHubPat]"},)"
              R"({"kind":"SsnPattern","offset":50,"matched":"[REDACTED:SsnPattern]"}])");
    EXPECT_NE(line.find(R"("team_id":"team \"a\"","org_id":"org\n1")"), std::string::npos) << line;
    // In the payload, quotes and the literal backslash are escaped, while the raw non-ASCII bytes
    // stay unescaped.
    EXPECT_NE(line.find(R"("payload":"{\"k\":\"v\\u0001)"
                        "\xc3\xa9"
                        R"(\"}")"),
              std::string::npos)
        << line;
}

TEST(AuditJsonWriter, ControlCharactersAndInvalidUtf8StillGiveValidJson) {
    const std::string payload = std::string("a\x01\x1f\x7f\t", 5) + "\xff\xc3(" + "\xed\xa0\x80" + "\xf0\x9f\x98\x80";
    const auto entry = AuditEntry::make(1, 2, AuditEventType::MessageBlocked, ZezuzId{}, {}, payload, {});
    const std::string line = json_of(entry);
    EXPECT_NE(line.find(R"("a\u0001\u001f)"
                        "\x7f"
                        R"(\t)"),
              std::string::npos)
        << line;
    const auto parsed = parse_audit_json(line);
    ASSERT_TRUE(std::holds_alternative<AuditEntry>(parsed)) << std::get<AuditJsonError>(parsed).message;
    EXPECT_EQ(std::get<AuditEntry>(parsed).payload, std::string("a\x01\x1f\x7f\t", 5) + "\xef\xbf\xbd\xef\xbf\xbd(" +
                                                        "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" + "\xf0\x9f\x98\x80");
}

// Compares field by field so a failure names the field; end is not carried by JSON, so it always
// reads back as 0.
void expect_same(const AuditEntry& a, const AuditEntry& b) {
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.timestamp_ns, b.timestamp_ns);
    EXPECT_EQ(a.event_type, b.event_type);
    EXPECT_EQ(a.zezuz_id, b.zezuz_id);
    EXPECT_EQ(a.session_id, b.session_id);
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(a.previous_hash, b.previous_hash);
    EXPECT_EQ(a.entry_hash, b.entry_hash);
    EXPECT_EQ(a.root_zezuz_id, b.root_zezuz_id);
    EXPECT_EQ(a.parent_zezuz_id, b.parent_zezuz_id);
    EXPECT_EQ(a.team_id, b.team_id);
    EXPECT_EQ(a.org_id, b.org_id);
    EXPECT_EQ(a.delegation_reason, b.delegation_reason);
    EXPECT_EQ(a.spawned_by_tool, b.spawned_by_tool);
    EXPECT_EQ(a.depth, b.depth);
    EXPECT_EQ(a.redacted_payload, b.redacted_payload);
    ASSERT_EQ(a.credential_findings.size(), b.credential_findings.size());
    for (std::size_t i = 0; i < a.credential_findings.size(); ++i) {
        EXPECT_EQ(a.credential_findings[i].kind, b.credential_findings[i].kind);
        EXPECT_EQ(a.credential_findings[i].offset, b.credential_findings[i].offset);
        EXPECT_EQ(a.credential_findings[i].matched, b.credential_findings[i].matched);
        EXPECT_EQ(b.credential_findings[i].end, 0u);  // not carried by JSON
    }
}

TEST(AuditJsonReader, ReadsBackWhatTheWriterWrote) {
    for (const auto& entry : {full_entry(), golden(), golden(AuditLineage{std::nullopt, "o", {}, {}, 0u, {}, {}})}) {
        // Trailing whitespace after the single value is accepted.
        const auto parsed = parse_audit_json(json_of(entry) + " \n");
        ASSERT_TRUE(std::holds_alternative<AuditEntry>(parsed)) << std::get<AuditJsonError>(parsed).message;
        expect_same(entry, std::get<AuditEntry>(parsed));
        // The stored hash is kept, and for these entries it is also the recomputed one.
        EXPECT_EQ(std::get<AuditEntry>(parsed).compute_hash(), entry.entry_hash);
    }
}

std::string golden_json() { return json_of(golden()); }

// Replaces `"member":<old value>` in the golden line by `replacement` (an empty replacement drops it).
std::string with_member(const std::string& member, const std::string& replacement) {
    auto doc = nlohmann::ordered_json::parse(golden_json());
    std::string out = "{";
    bool first = true;
    bool replaced = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // Each member is re-serialised as it stands; a member that is not in the golden line (such
        // as "note") gets its replacement appended at the end, which is how the duplicate cases
        // inject a second copy.
        std::string part = "\"" + it.key() + "\":" + it.value().dump();
        if (it.key() == member) {
            part = replacement;
            replaced = true;
        }
        if (part.empty()) continue;
        out += (first ? "" : ",") + part;
        first = false;
    }
    if (!replaced && !replacement.empty()) out += "," + replacement;
    return out + "}";
}

std::string without(std::initializer_list<const char*> members) {
    auto doc = nlohmann::ordered_json::parse(golden_json());
    // Removes the listed members from the golden line; a name that is not present is simply
    // skipped.
    for (const char* m : members) doc.erase(m);
    return doc.dump();
}

// The reader ignores unknown members, takes null for any optional member, takes the event type as
// an object with one key and a null value, accepts members in any order, and accepts a positional
// array of 8 to 17 values in field order.
TEST(AuditJsonReader, AcceptsTheTolerantForms) {
    const struct {
        const char* what;
        std::string text;
        std::function<void(const AuditEntry&)> check;
    } cases[] = {
        {"extra member note", with_member("note", R"("note":{"a":[1,2,{"b":null}]})"),
         [](const AuditEntry& e) { EXPECT_EQ(e.payload, "abc"); }},
        {"team_id null", with_member("team_id", R"("team_id":null)"),
         [](const AuditEntry& e) { EXPECT_FALSE(e.team_id.has_value()); }},
        {"every option null",
         with_member(
             "team_id",
             R"("team_id":null,"org_id":null,"delegation_reason":null,"spawned_by_tool":null,"depth":null,)"
             R"("root_zezuz_id":null,"parent_zezuz_id":null,"credential_findings":null,"redacted_payload":null)"),
         [](const AuditEntry& e) {
             // A null credential_findings reads back as an empty list, not as an error.
             EXPECT_FALSE(e.org_id || e.depth || e.root_zezuz_id || e.redacted_payload);
             EXPECT_TRUE(e.credential_findings.empty());
         }},
        {"event type object form", with_member("event_type", R"("event_type":{"SandboxOomKilled":null})"),
         [](const AuditEntry& e) { EXPECT_EQ(e.event_type, AuditEventType::SandboxOomKilled); }},
        {"members in another order",
         R"({"entry_hash":)" + zeros(32) + R"(,"payload":"","previous_hash":)" + zeros(32) + R"(,"session_id":)" +
             zeros(16) + R"(,"zezuz_id":)" + zeros(16) + R"(,"event_type":"ToolDispatched","timestamp_ns":5,"seq":4})",
         [](const AuditEntry& e) {
             EXPECT_EQ(e.seq, 4u);
             EXPECT_EQ(e.event_type, AuditEventType::ToolDispatched);
         }},
        {"finding in array form and depth at its limit",
         with_member("depth",
                     R"("depth":4294967295,"credential_findings":[["EmailAddress",3,"[REDACTED:EmailAddress]"]])"),
         [](const AuditEntry& e) {
             // 4294967295 is the largest 32-bit value, the upper limit for depth.
             EXPECT_EQ(e.depth, 4294967295u);
             ASSERT_EQ(e.credential_findings.size(), 1u);
             EXPECT_EQ(e.credential_findings[0].kind, CredentialKind::EmailAddress);
         }},
        {"array form with the eight required values",
         R"([7,8,"ApprovalRouted",)" + zeros(16) + "," + zeros(16) + R"(,"p",)" + zeros(32) + "," + zeros(32) + "]",
         [](const AuditEntry& e) {
             EXPECT_EQ(e.seq, 7u);
             EXPECT_EQ(e.payload, "p");
             EXPECT_FALSE(e.team_id.has_value());
         }},
        {"array form with all seventeen values",
         R"([7,8,"ApprovalRouted",)" + zeros(16) + "," + zeros(16) + R"(,"p",)" + zeros(32) + "," + zeros(32) + "," +
             zeros(16) + R"(,null,"t","o","r","s",2,[],"rp"])",
         [](const AuditEntry& e) {
             EXPECT_EQ(e.root_zezuz_id, ZezuzId{});
             EXPECT_FALSE(e.parent_zezuz_id.has_value());
             EXPECT_EQ(e.team_id, "t");
             EXPECT_EQ(e.spawned_by_tool, "s");
             EXPECT_EQ(e.depth, 2u);
             EXPECT_EQ(e.redacted_payload, "rp");
         }},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_audit_json(c.text);
        ASSERT_TRUE(std::holds_alternative<AuditEntry>(parsed))
            << c.what << ": " << std::get<AuditJsonError>(parsed).message;
        c.check(std::get<AuditEntry>(parsed));
    }
}

// Each refusal must carry the listed text; where a field is at fault, the message names it.
TEST(AuditJsonReader, RefusesViolationsWithANamedReason) {
    const struct {
        const char* what;
        std::string text;
        const char* message_part;
    } cases[] = {
        {"missing payload", with_member("payload", ""), "missing field `payload`"},
        {"first missing is named", without({"payload", "seq"}), "missing field `seq`"},
        {"duplicate member", with_member("note", R"("payload":"again")"), "duplicate field `payload`"},
        {"duplicate optional member", with_member("team_id", R"("team_id":"a","team_id":"b")"),
         "duplicate field `team_id`"},
        {"duplicate inside a finding",
         with_member("credential_findings",
                     R"("credential_findings":[{"kind":"Custom","offset":1,"offset":2,"matched":"m"}])"),
         "duplicate field `offset`"},
        {"unknown event type", with_member("event_type", R"("event_type":"Nope")"), "`ToolCallIntercepted`"},
        {"event type in lower case", with_member("event_type", R"("event_type":"policyviolation")"),
         "unknown variant `policyviolation`"},
        {"event type object with a value", with_member("event_type", R"("event_type":{"PolicyViolation":1})"),
         "`event_type`"},
        {"negative seq", with_member("seq", R"("seq":-1)"), "`seq`"},
        {"fractional seq", with_member("seq", R"("seq":1.5)"), "`seq`"},
        {"seq beyond 64 bits", with_member("seq", R"("seq":18446744073709551616)"), "`seq`"},
        {"seq as text", with_member("seq", R"("seq":"1")"), "`seq`"},
        {"depth beyond 32 bits", with_member("depth", R"("depth":4294967296)"), "`depth`"},
        {"short agent id", with_member("zezuz_id", R"("zezuz_id":[1,2,3])"), "`zezuz_id`"},
        {"byte above 255", with_member("session_id", R"("session_id":[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])"),
         "`session_id`"},
        {"hash of 31 bytes", with_member("entry_hash", "\"entry_hash\":" + zeros(31)), "`entry_hash`"},
        {"null required member", with_member("payload", R"("payload":null)"), "`payload`"},
        {"unknown finding kind",
         with_member("credential_findings", R"("credential_findings":[{"kind":"Nope","offset":1,"matched":"m"}])"),
         "unknown variant `Nope`"},
        {"finding without matched",
         with_member("credential_findings", R"("credential_findings":[{"kind":"Custom","offset":1}])"),
         "missing field `matched`"},
        {"finding array of two", with_member("credential_findings", R"("credential_findings":[["Custom",1]])"),
         "credential_findings[0]"},
        {"trailing text", golden_json() + " x", "parse error"},
        {"two values", golden_json() + golden_json(), "parse error"},
        {"empty input", "", "parse error"},
        {"only blanks", " \n", "parse error"},
        {"a string", R"("entry")", "invalid type: string"},
        {"a number", "12", "invalid type: number"},
        {"null", "null", "invalid type: null"},
        {"array of seven", R"([1,2,"PolicyViolation",[],[],"p",[]])", "invalid length 7"},
        {"empty array", "[]", "invalid length 0"},
        {"invalid UTF-8 in a string", with_member("payload", "\"payload\":\"\xff\""), "parse error"},
        {"invalid UTF-8 outside strings", "\xc3\xa9", "parse error"},
        {"truncated", golden_json().substr(0, 40), "parse error"},
        {"comment", "/*x*/" + golden_json(), "parse error"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_audit_json(c.text);
        ASSERT_TRUE(std::holds_alternative<AuditJsonError>(parsed)) << c.what;
        EXPECT_NE(std::get<AuditJsonError>(parsed).message.find(c.message_part), std::string::npos)
            << c.what << ": " << std::get<AuditJsonError>(parsed).message;
    }
}

TEST(AuditJsonReader, ArrayLongerThanTheFieldListIsRefused) {
    // 8 required values plus 10 more makes 18, one more than the 17 fields, and the message gives
    // that length.
    std::string text = R"([7,8,"ApprovalRouted",)" + zeros(16) + "," + zeros(16) + R"(,"p",)" + zeros(32) + "," +
                       zeros(32) + ",null,null,null,null,null,null,null,null,null,1]";
    const auto parsed = parse_audit_json(text);
    ASSERT_TRUE(std::holds_alternative<AuditJsonError>(parsed));
    EXPECT_NE(std::get<AuditJsonError>(parsed).message.find("invalid length 18"), std::string::npos);
}

TEST(AuditJsonReader, DeepNestingAndArbitraryBytesAreRefusedWithoutCrashing) {
    const std::string deep_unknown =
        with_member("note", "\"note\":" + std::string(100000, '[') + std::string(100000, ']'));
    // Nesting that is 100000 deep inside an unknown member is still accepted, while 100000
    // unclosed braces must give an error rather than a crash.
    EXPECT_TRUE(std::holds_alternative<AuditEntry>(parse_audit_json(deep_unknown)));
    EXPECT_TRUE(std::holds_alternative<AuditJsonError>(parse_audit_json(std::string(100000, '{'))));
    std::string noise;
    // 131 is odd, so (i * 131 + 7) mod 256 runs through all 256 byte values every 256 steps; every
    // suffix, taken at steps of 97, must be refused.
    for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    for (std::size_t cut = 0; cut < noise.size(); cut += 97) {
        EXPECT_TRUE(std::holds_alternative<AuditJsonError>(parse_audit_json(noise.substr(cut))));
    }
}

}  // namespace
}  // namespace vl::core
