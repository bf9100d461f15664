// An envelope holds its policy in `spec`. A policy section written beside `spec` would be read by nobody: the
// document is refused with the section named, as an unknown key refuses it. The envelope's own keys and any
// other key beside `spec` (status, annotations, ...) are skipped.

#include <gtest/gtest.h>

#include "policy_test_util.h"

namespace vl::gateway::policy {
namespace {

using testing::doc_of;
using testing::errors_of;
using testing::PathMessage;

const std::string kHead = "apiVersion: velmora.dev/v1\nkind: GovernancePolicy\nmetadata: {name: base}\n";
const std::string kSpec = "spec:\n  tools:\n    read_file: {allow: true}\n";

std::string beside_spec(const std::string& key) {
    return "policy section '" + key +
           "' is written beside 'spec', where nothing reads it; the sections of an envelope belong inside 'spec', "
           "so the document is rejected rather than loaded without it";
}

const std::string kRulesMessage =
    "unsupported rule-list policy schema (top-level 'rules:'); the gateway uses a section-based schema "
    "(network/schedule/budget/data/tools/capabilities) and refuses to load this document to avoid an allow-all "
    "fallback";

struct SectionCase {
    std::string key;
    std::string yaml;  // the key and its value, written beside spec
};

std::ostream& operator<<(std::ostream& os, const SectionCase& c) { return os << c.key; }

class SectionBesideSpec : public ::testing::TestWithParam<SectionCase> {};

TEST_P(SectionBesideSpec, RefusesTheDocumentNamingIt) {
    const SectionCase& c = GetParam();
    const std::string expected = c.key == "rules" ? kRulesMessage : beside_spec(c.key);
    // Before spec, after it, and with spec first in the text.
    EXPECT_EQ(errors_of(kHead + c.yaml + kSpec), (std::vector<PathMessage>{{c.key, expected}})) << c.yaml;
    EXPECT_EQ(errors_of(kHead + kSpec + c.yaml), (std::vector<PathMessage>{{c.key, expected}})) << c.yaml;
    EXPECT_EQ(errors_of(kSpec + c.yaml + kHead), (std::vector<PathMessage>{{c.key, expected}})) << c.yaml;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SectionBesideSpec,
    ::testing::Values(SectionCase{"tools", "tools: {\"*\": {allow: false}}\n"},
                      SectionCase{"capabilities", "capabilities: {deny: [file_delete]}\n"},
                      SectionCase{"budget", "budget: {daily_limit_usd: 1, action_on_exceed: suspend}\n"},
                      SectionCase{"network", "network: {allowlist: [api.example.com]}\n"},
                      SectionCase{"data", "data: {credential_action: block}\n"},
                      SectionCase{"schedule",
                                  "schedule: {active_hours: {start: '07:00', end: '22:00', timezone: UTC}}\n"},
                      SectionCase{"scope", "scope: team:payments\n"},
                      SectionCase{"approval", "approval: {timeout_seconds: 30}\n"},
                      SectionCase{"approval_timeout_secs", "approval_timeout_secs: 30\n"},
                      SectionCase{"rules", "rules:\n  - deny: shell\n"},
                      // Refused whatever it holds, as an unknown key is.
                      SectionCase{"tools", "tools:\n"}),
    [](const auto& info) { return info.param.key + std::to_string(info.index); });

TEST(EnvelopeSections, EverySectionBesideSpecIsNamedInTextOrderWithTheErrorsOfSpec) {
    const auto errors =
        errors_of(kHead + "tools: {\"*\": {allow: false}}\ncapabilities: {deny: [file_delete]}\n"
                          "spec:\n  netwrok: {}\n  tools:\n    read_file: {allow: true}\n");
    EXPECT_EQ(errors, (std::vector<PathMessage>{
                          {"tools", beside_spec("tools")},
                          {"capabilities", beside_spec("capabilities")},
                          {"netwrok",
                           "unknown top-level key 'netwrok'; valid keys are: version, scope, network, schedule, "
                           "budget, data, tools, capabilities, approval_timeout_secs, approval"},
                      }));
}

TEST(EnvelopeSections, AnUnreadableSpecStaysTheOneError) {
    const auto errors = errors_of(kHead + "tools: {\"*\": {allow: false}}\nspec: [1, 2]\n");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "(document)");
}

TEST(EnvelopeSections, OtherKeysBesideSpecAreSkipped) {
    const PolicyDocument doc = doc_of(kHead +
                                      "status: {phase: Active, observedGeneration: 3}\n"
                                      "annotations: {owner: platform-team}\n"
                                      "labels: [prod]\n"
                                      "version: \"7\"\n"
                                      "x-notes: anything\n" +
                                      kSpec);
    ASSERT_EQ(doc.tools.count("read_file"), 1u);
    EXPECT_TRUE(doc.tools.at("read_file").allow);
    // The document's version is the one inside spec (none here): a version beside spec is the envelope's own.
    EXPECT_FALSE(doc.version.has_value());
    ASSERT_TRUE(doc.metadata.has_value());
    EXPECT_EQ(doc.metadata->name, "base");
}

TEST(EnvelopeSections, ABareDocumentReadsItsSectionsAsBefore) {
    const PolicyDocument doc = doc_of("tools: {\"*\": {allow: false}}\ncapabilities: {deny: [file_delete]}\n");
    ASSERT_EQ(doc.tools.count("*"), 1u);
    EXPECT_FALSE(doc.tools.at("*").allow);
    // Without spec (or with a null one) the text is a bare document, whose envelope keys are unknown keys.
    const auto errors = errors_of("spec: ~\ntools: {\"*\": {allow: false}}\n");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "spec");
}

}  // namespace
}  // namespace vl::gateway::policy
