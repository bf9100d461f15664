/*
 * Tests the gateway's policy rule checks and the merge that folds them into one decision, using
 * GoogleTest tables. Each fixture is YAML that doc_from turns into a PolicyDocument, and the rule
 * functions are called directly on it. Active hours are judged at fixed UTC instants from utc,
 * URLs are reduced to a host and matched against allowlists, and capability sets and tool entries
 * are looked up. merge_decisions then folds documents ordered broadest first. The last test checks
 * how a PolicyDecision is reduced to a PolicyResult.
 */
#include <gtest/gtest.h>

#include <date/tz.h>

#include "gateway/src/engine/decision.h"
#include "gateway/src/engine/rules.h"
#include "gateway/src/policy/validator.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace std::chrono_literals;
using decision::PolicyDecision;
using decision::PolicyResult;

// Parses a YAML fixture through the validator. On errors it records a non-fatal failure naming the
// first error's path and message, then returns a default document so the calling test keeps
// running and fails on its own expectations.
policy::PolicyDocument doc_from(const std::string& yaml) {
    auto result = policy::PolicyValidator::from_yaml(yaml);
    if (auto* errors = std::get_if<std::vector<policy::ValidationError>>(&result)) {
        ADD_FAILURE() << "invalid fixture: " << errors->front().path << ": " << errors->front().message;
        return {};
    }
    // The error branch has returned already, so the variant holds a document here and std::get
    // cannot throw. Moving out avoids copying the parsed document.
    return std::get<policy::PolicyDocument>(std::move(result));
}

// Builds an instant at h:m UTC on one fixed July day, so zone offsets are the summer ones named
// above the instantiation. For example, utc(13, 30) is 09:30 in New York at UTC-4.
std::chrono::system_clock::time_point utc(int h, int m) {
    return std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} + std::chrono::hours(h) + std::chrono::minutes(m);
}

// ---- Active hours -------------------------------------------------------------------------------

struct HoursCase {
    const char* name;
    const char* zone;
    std::chrono::system_clock::time_point now;
    // Empty means the instant must be allowed; otherwise it holds the exact reason text expected
    // from the denial.
    std::optional<std::string> denial;
};

class ActiveHoursTest : public ::testing::TestWithParam<HoursCase> {};

TEST_P(ActiveHoursTest, WindowIncludesStartExcludesEnd) {
    const auto& c = GetParam();
    const auto doc = doc_from(std::string("schedule:\n  active_hours: {start: \"09:00\", end: \"17:00\", timezone: ") +
                              c.zone + "}\n");
    // check_active_hours takes a sequence of document pointers; a one-element array is the
    // smallest cascade.
    const policy::PolicyDocument* docs[] = {&doc};
    const auto denial = check_active_hours(docs, c.now);
    if (c.denial) {
        ASSERT_TRUE(denial.has_value());
        EXPECT_EQ(denial->reason, *c.denial);
        // The fixture names no scope, so the denial is expected to carry the global scope.
        EXPECT_EQ(denial->scope, policy::PolicyScope::global());
    } else {
        // GoogleTest evaluates the streamed message only when the expectation fails, that is, only
        // when a denial is present, so dereferencing it here is reached only with a value.
        EXPECT_FALSE(denial.has_value()) << denial->reason;
    }
}

// July: Berlin is UTC+2, New York UTC-4.
INSTANTIATE_TEST_SUITE_P(Cases, ActiveHoursTest,
                         ::testing::Values(HoursCase{"StartMinuteInside", "UTC", utc(9, 0), std::nullopt},
                                           HoursCase{"EndMinuteOutside", "UTC", utc(17, 0), "outside active hours"},
                                           HoursCase{"LastMinuteInside", "UTC", utc(16, 59), std::nullopt},
                                           HoursCase{"BeforeStart", "UTC", utc(8, 59), "outside active hours"},
                                           HoursCase{"BerlinSummerOffset", "Europe/Berlin", utc(7, 0), std::nullopt},
                                           HoursCase{"BerlinEvening", "Europe/Berlin", utc(15, 0),
                                                     "outside active hours"},
                                           HoursCase{"NewYorkMorning", "America/New_York", utc(13, 30), std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window 00:00 to 23:59 covers noon, so the zone alone causes each denial. The lowercase
// spelling of a real zone is also rejected, so zone lookup is case-sensitive, and the denial text
// repeats the zone exactly as configured.
TEST(ActiveHoursZoneTest, UnknownZoneDeniesWithItsText) {
    for (const char* zone : {"Mars/Olympus", "europe/berlin", "localtime"}) {
        policy::ActiveHours hours{"00:00", "23:59", zone};
        EXPECT_EQ(active_hours_denial(hours, resolve_iana_zone(zone), utc(12, 0)),
                  std::string("invalid schedule timezone: ") + zone);
    }
}

TEST(ActiveHoursZoneTest, ClockTextIsZeroPadded) {
    // Minutes and hours are padded to two digits: 07:05 UTC stays "07:05", and midnight UTC in
    // Kolkata at UTC+5:30 prints "05:30".
    EXPECT_EQ(local_clock_text(*resolve_iana_zone("UTC"), utc(7, 5)), "07:05");
    EXPECT_EQ(local_clock_text(*resolve_iana_zone("Asia/Kolkata"), utc(0, 0)), "05:30");
}

// ---- Network ------------------------------------------------------------------------------------

struct HostCase {
    const char* url;
    std::vector<std::string> allowlist;
    bool allowed;
};

class NetworkRuleTest : public ::testing::TestWithParam<HostCase> {};

// The URL is reduced to the host it would contact before matching, so text elsewhere in the URL
// that looks like an allowed host never counts.
TEST_P(NetworkRuleTest, JudgesTheHostReallyContacted) {
    const auto& c = GetParam();
    EXPECT_EQ(host_allowed_by_network_policy(c.url, c.allowlist), c.allowed) << c.url;
}

// A leading "*." matches subdomains only: "api.example.test" passes, while the apex "example.test"
// does not.
const std::vector<std::string> kWildcard = {"*.example.test"};

INSTANTIATE_TEST_SUITE_P(Cases, NetworkRuleTest,
                         ::testing::Values(HostCase{"https://api.example.test:8443/v1/x", kWildcard, true},
                                           HostCase{"https://example.test/v1", kWildcard, false},
                                           HostCase{"example.test/path", kWildcard, false},
                                           HostCase{"https://API.Example.TEST/", kWildcard, true},
                                           // The query, fragment and user information never pass for the host.
                                           HostCase{"https://evil.test?.example.test", kWildcard, false},
                                           HostCase{"https://evil.test#.example.test", kWildcard, false},
                                           HostCase{"https://api.example.test@evil.test/", kWildcard, false},
                                           HostCase{"https://user:pw@api.example.test/", kWildcard, true},
                                           HostCase{"https://evil.test:443.example.test/", kWildcard, false},
                                           HostCase{"https://%65vil.test/", {"evil.test"}, true},
                                           // A port is ASCII digits and there is one at most; anything else
                                           // leaves an authority that does not parse, so no host.
                                           HostCase{"https://api.example.test:-1", kWildcard, false},
                                           HostCase{"https://api.example.test:8443:443", kWildcard, false},
                                           HostCase{"https://api.example.test:8443:443/v1", kWildcard, false},
                                           HostCase{"https://api.example.test:+443/", kWildcard, false},
                                           HostCase{"https://api.example.test:0x1bb/", kWildcard, false},
                                           HostCase{"https://api.example.test:44 3/", kWildcard, false},
                                           HostCase{"https://api.example.test:1.5/", kWildcard, false},
                                           HostCase{"https://api.example.test:\u0664\u0664/", kWildcard, false},
                                           HostCase{"http://[::1]:80:90/", {"[::1]"}, false},
                                           HostCase{"https://api.example.test:/v1", kWildcard, true},
                                           HostCase{"https://api.example.test:443?q=1", kWildcard, true},
                                           // Decoded characters that cannot be part of a host name give no host at all.
                                           HostCase{"https://evil.test%2F.example.test/", kWildcard, false},
                                           HostCase{"https://evil.test%40api.example.test/", kWildcard, false},
                                           HostCase{"https://evil.test%00.example.test/", kWildcard, false},
                                           HostCase{"https://evil.test%3F.example.test/", {"*"}, false},
                                           // Only the authority is read: characters the RFC forbids in the
                                           // path, query or fragment do not hide an allowed host.
                                           HostCase{"https://api.example.test/search?q=hello world", kWildcard, true},
                                           HostCase{"https://api.example.test/a b", kWildcard, true},
                                           HostCase{"https://api.example.test/{id}", kWildcard, true},
                                           HostCase{"https://api.example.test/x?q={}", kWildcard, true},
                                           HostCase{"https://api.example.test/a|b", kWildcard, true},
                                           HostCase{"https://api.example.test/?q=\"x\"", kWildcard, true},
                                           HostCase{"https://api.example.test/a^b", kWildcard, true},
                                           HostCase{"https://api.example.test/b\u00fccher", kWildcard, true},
                                           HostCase{"https://api.example.test/?q=\u00e9t\u00e9", kWildcard, true},
                                           HostCase{"https://api.example.test/%zz", kWildcard, true},
                                           HostCase{"https://api.example.test/?q=100%", kWildcard, true},
                                           HostCase{"https://api.example.test#frag ment%", kWildcard, true},
                                           HostCase{"https://api.example.test:8443?q=a b", kWildcard, true},
                                           HostCase{"https://user:pw@api.example.test/a b", kWildcard, true},
                                           // The same characters inside the authority leave no host.
                                           HostCase{"https://api.example .test/", {"*"}, false},
                                           HostCase{"https://api.{x}.example.test/", {"*"}, false},
                                           HostCase{"https://api|evil.example.test/", {"*"}, false},
                                           HostCase{"https://\"api\".example.test/", {"*"}, false},
                                           HostCase{"https://api^.example.test/", {"*"}, false},
                                           HostCase{"https://b\u00fccher.example.test/", {"*"}, false},
                                           HostCase{"https://api%zz.example.test/", {"*"}, false},
                                           HostCase{"https://api.example.test%/", {"*"}, false},
                                           HostCase{"https://evil.test\\.example.test/", {"*"}, false},
                                           HostCase{"https://a@b@api.example.test/", {"*"}, false},
                                           HostCase{"https://user:pw@api.example.test:1:2/", {"*"}, false},
                                           // A scheme is a letter, then letters, digits, "+", "-" or ".".
                                           HostCase{"svn+ssh://api.example.test/", kWildcard, true},
                                           HostCase{"://api.example.test/", {"*"}, false},
                                           HostCase{"1http://api.example.test/", {"*"}, false},
                                           HostCase{"ht tp://api.example.test/", {"*"}, false},
                                           HostCase{"see https://api.example.test/", {"*"}, false},
                                           HostCase{"https:/api.example.test/", {"*"}, false},
                                           HostCase{"https://", {"*"}, false},
                                           HostCase{"https://:443/", {"*"}, false},
                                           HostCase{"https://user@/", {"*"}, false},
                                           HostCase{"https:///no-host", {"*"}, false},
                                           HostCase{"not a url", {"*"}, false},
                                           HostCase{"http://[::1]:8080/x", {"[::1]"}, true},
                                           HostCase{"https://api.example.test/", {}, false},
                                           HostCase{"https://anything.test/", {"*"}, true}));

// url_host returns the host after stripping user information and port, and percent-decoding it.
// The decoded letter keeps its case, as "Api" shows, and the brackets of an IPv6 literal stay. An
// authority with two ports yields no value at all.
TEST(NetworkRuleTest, HostIsTheDecodedAuthorityWithoutUserAndPort) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://api.example.test/search?q=hello world", "api.example.test"},
        {"https://user:pw@%41pi.example.test:8443/a b", "Api.example.test"},
        {"http://[::1]:8080/{x}", "[::1]"},
        {"http://127.0.0.1:80?q=^", "127.0.0.1"},
        {"https://api.example.test:8443:443/", std::nullopt},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

// A document without a network section does not restrict hosts, but a present section with an
// empty allowlist rejects every host. Absent and empty are therefore different settings.
TEST(NetworkRuleTest, AbsentAllowListAllowsEveryHost) {
    const auto doc = doc_from("tools: {}\n");
    EXPECT_TRUE(network_rule_passes(doc, core::NetworkCall{"https://anywhere.test/", "GET"}));
    const auto empty = doc_from("network:\n  allowlist: []\n");
    EXPECT_FALSE(network_rule_passes(empty, core::NetworkCall{"https://anywhere.test/", "GET"}));
}

// ---- Capabilities -------------------------------------------------------------------------------

struct CapabilityCase {
    const char* name;
    const char* yaml;
    core::GovernanceAction action;
    // Either a denial constant from the rules header or empty for an allowed action; string_view
    // compares the text, not the address.
    std::optional<std::string_view> denial;
};

class CapabilityRuleTest : public ::testing::TestWithParam<CapabilityCase> {};

TEST_P(CapabilityRuleTest, DenySetThenAllowList) {
    const auto& c = GetParam();
    const auto doc = doc_from(c.yaml);
    // Every fixture in this table declares a capabilities section; the assertion stops the test
    // before the optional is dereferenced if parsing dropped it.
    ASSERT_TRUE(doc.capabilities.has_value());
    EXPECT_EQ(check_capabilities(*doc.capabilities, c.action), c.denial);
}

// Denying file_write also denies Delete and Append, but not Read. Allowing file_write does not
// cover Delete, so a delete falls outside the allow list. Tool capabilities compare the tool name
// case-sensitively. A Message needs no capability and passes even with an allow list that does not
// mention it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityRuleTest,
    ::testing::Values(CapabilityCase{"DeniedWriteDeniesDelete", "capabilities: {deny: [file_write]}",
                                     core::FileOp{"/tmp/x", core::FileOpKind::Delete}, kCapabilityDenied},
                      CapabilityCase{"DeniedWriteDeniesAppend", "capabilities: {deny: [file_write]}",
                                     core::FileOp{"/tmp/x", core::FileOpKind::Append}, kCapabilityDenied},
                      CapabilityCase{"DeniedWriteAllowsRead", "capabilities: {deny: [file_write]}",
                                     core::FileOp{"/tmp/x", core::FileOpKind::Read}, std::nullopt},
                      CapabilityCase{"AllowedWriteDoesNotAdmitDelete", "capabilities: {allow: [file_write]}",
                                     core::FileOp{"/tmp/x", core::FileOpKind::Delete}, kCapabilityNotAllowed},
                      CapabilityCase{"ToolNamesAreCaseSensitive", "capabilities: {allow: [\"mcp_tool:search\"]}",
                                     core::ToolCall{"Search", "{}"}, kCapabilityNotAllowed},
                      CapabilityCase{"MessageNeedsNoCapability", "capabilities: {allow: [file_read]}", core::Message{},
                                     std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Tools entries and the merge ----------------------------------------------------------------

TEST(ToolEntryTest, ExactEntryHidesWildcard) {
    // An exact entry is chosen over the "*" entry for its own name, and every other tool name,
    // including "llm_call", falls back to the wildcard.
    const auto doc = doc_from("tools:\n  search: {allow: true}\n  \"*\": {allow: false}\n");
    ASSERT_NE(matching_tool_entry(doc, "search"), nullptr);
    EXPECT_TRUE(matching_tool_entry(doc, "search")->allow);
    EXPECT_FALSE(matching_tool_entry(doc, "fetch")->allow);
    EXPECT_FALSE(matching_tool_entry(doc, "llm_call")->allow);
    // A document with no tools section has no entry to match, so the lookup gives null rather than
    // a default entry.
    EXPECT_EQ(matching_tool_entry(doc_from("network: {allowlist: []}\n"), "x"), nullptr);
}

struct MergeCase {
    const char* name;
    // Order matters: merge_decisions folds the list from the broadest document to the narrowest.
    std::vector<const char*> yaml;  // broadest first
    core::GovernanceAction action;
    PolicyDecision expected;
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, FoldsTheCascade) {
    const auto& c = GetParam();
    // All documents are parsed before any address is taken, because push_back may reallocate the
    // vector and invalidate pointers taken earlier.
    std::vector<policy::PolicyDocument> docs;
    for (const char* y : c.yaml) docs.push_back(doc_from(y));
    std::vector<const policy::PolicyDocument*> views;
    for (const auto& d : docs) views.push_back(&d);
    // The context is default-built and the last argument is null, so these cases depend only on
    // the documents and the action.
    EXPECT_EQ(decision::merge_decisions(views, ZezuzContext{}, c.action, nullptr), c.expected);
}

// Has no scope line, so it acts as the global document; its timeout of 30 is what a later team
// approval must override.
const char* kApproveX =
    "tools:\n  x: {allow: true, requires_approval_if: 'tool == \"x\"'}\napproval_timeout_secs: 30\n";
const char* kTeamDeniesX = "scope: team:a\ntools:\n  x: {allow: false}\n";
const char* kTeamApprovesX =
    "scope: team:a\ntools:\n  x: {allow: true, requires_approval_if: 'tool == \"x\"'}\napproval_timeout_secs: 90\n";
// The condition holds for any tool with a non-empty name, so the wildcard asks approval for every
// named tool.
const char* kWildcardApproves = "tools:\n  \"*\": {allow: true, requires_approval_if: 'tool != \"\"'}\n";
// An entry keyed "message" whose condition reads target.team_id; it gives its own timeout of 77 so
// the case can show which document supplied it.
const char* kMessageApproves =
    "scope: team:a\ntools:\n  message: {requires_approval_if: 'target.team_id != \"a\"'}\napproval_timeout_secs: 77\n";

// The fold shows several rules. An empty list denies with the global scope. A deny from a narrower
// document beats an earlier approval and keeps that document's scope. With two approvals, the
// later timeout, 90, wins over 30. A Message ignores the "*" tool entry, but the "message" entry
// applies. Network and capability denials name the scope of the document that denied, here
// org:acme and team:a, while a first document with an empty tools section contributes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(
        MergeCase{"EmptyListFailsClosed",
                  {},
                  core::ToolCall{"x", "{}"},
                  PolicyDecision::deny("no policy \xE2\x80\x94 fail-closed", policy::PolicyScope::global())},
        MergeCase{"LaterDenyBeatsEarlierApproval",
                  {kApproveX, kTeamDeniesX},
                  core::ToolCall{"x", "{}"},
                  PolicyDecision::deny("tool denied by policy", policy::PolicyScope::team("a"))},
        MergeCase{"LastApprovalGivesTimeout",
                  {kApproveX, kTeamApprovesX},
                  core::ToolCall{"x", "{}"},
                  PolicyDecision::requires_approval("approval required for tool 'x'", 90)},
        MergeCase{"MessageIgnoresWildcard", {kWildcardApproves}, core::Message{}, PolicyDecision::allow()},
        MergeCase{"MessageEntryApproves",
                  {kWildcardApproves, kMessageApproves},
                  core::Message{std::string("a"), std::string("b"), std::nullopt},
                  PolicyDecision::requires_approval("approval required: cross-team channel policy", 77)},
        MergeCase{"NetworkDenialCarriesScope",
                  {"tools: {}\n", "scope: org:acme\nnetwork: {allowlist: [a.test]}\n"},
                  core::NetworkCall{"https://b.test/", "GET"},
                  PolicyDecision::deny("host not in network allowlist", policy::PolicyScope::org("acme"))},
        MergeCase{"CapabilityDenialCarriesScope",
                  {"scope: team:a\ncapabilities: {deny: [terminal_exec]}\n"},
                  core::ProcessExec{"ls"},
                  PolicyDecision::deny("capability denied by policy", policy::PolicyScope::team("a"))}),
    [](const auto& info) { return std::string(info.param.name); });

// The reduction keeps a deny's reason but drops its scope, keeps an approval's timeout of 42 but
// drops its reason "why", and maps allow to allow.
TEST(PolicyResultTest, IntoPolicyResultDropsScopeAndReason) {
    EXPECT_EQ(
        decision::into_policy_result(PolicyDecision::deny("tool denied by policy", policy::PolicyScope::org("acme"))),
        PolicyResult::deny("tool denied by policy"));
    EXPECT_EQ(decision::into_policy_result(PolicyDecision::requires_approval("why", 42)),
              PolicyResult::requires_approval(42));
    EXPECT_EQ(decision::into_policy_result(PolicyDecision::allow()), PolicyResult::allow());
}

}  // namespace
}  // namespace vl::gateway::engine
