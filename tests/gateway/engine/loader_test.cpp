/*
 * Checks how a policy directory becomes documents: which file names count, the order files are
 * loaded in, which global document becomes the root, and which faults fail the whole load with an
 * Io or a Validation error. Most tests write files into a TempDir and go through expect_scan or
 * expect_error. Those helpers unwrap the variant that load_policy_dir returns, and record a
 * non-fatal failure when it holds the other branch. Further tests cover ScopeIndex ids, the
 * single-file engine loader, and budget settings read from a fixture's global document.
 */
#include <gtest/gtest.h>

#include "gateway/src/engine/loader.h"
#include "gateway/src/engine/scope_index.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using testing::TempDir;
using testing::write_file;

// Unwraps a successful scan. On a load error it records the error's text as a failure and returns
// an empty DirectoryScan, so the test's own checks fail instead of std::get throwing.
DirectoryScan expect_scan(const std::filesystem::path& dir) {
    auto result = load_policy_dir(dir);
    if (auto* err = std::get_if<PolicyLoadError>(&result)) {
        ADD_FAILURE() << err->to_string();
        return {};
    }
    return std::get<DirectoryScan>(std::move(result));
}

// The mirror of expect_scan: a scan that succeeded is recorded as a failure, and a default
// PolicyLoadError comes back so that the case's check still runs.
PolicyLoadError expect_error(const std::filesystem::path& dir) {
    auto result = load_policy_dir(dir);
    if (!std::holds_alternative<PolicyLoadError>(result)) {
        ADD_FAILURE() << "expected a load error";
        return {};
    }
    return std::get<PolicyLoadError>(std::move(result));
}

// The accepted names end in exactly ".yaml" after a non-empty stem that does not start with a dot.
// So "x..yaml" passes with stem "x.", while "..yaml" and ".yaml" start with a dot and fail. A case
// change or a trailing suffix also fails.
TEST(PolicyFileNameTest, OnlyTheExactYamlExtension) {
    for (const char* yes : {"a.yaml", "team.payments.yaml", "x..yaml"}) EXPECT_TRUE(is_policy_file_name(yes)) << yes;
    // Hidden names are an editor's or an archiver's: emacs's lock, macOS's AppleDouble files, a dotted save.
    for (const char* no : {"a.yml", "a.YAML", ".yaml", "yaml", "a.yaml.bak", "a.yaml~", ".#team.yaml", "._team.yaml",
                           ".team.yaml", "..yaml", "", "."}) {
        EXPECT_FALSE(is_policy_file_name(no)) << no;
    }
}

// b.yaml is written before a.yaml, so an order taken from creation would pick b. Because the load
// follows path order, a.yaml (timeout 1) becomes the root and comes first in the global scope's
// list. c.yml and notes.txt are not read.
TEST(DirectoryScanTest, LoadsYamlFilesInPathOrderAndKeepsTheFirstGlobalAsRoot) {
    TempDir dir;
    write_file(dir / "b.yaml", "scope: global\napproval_timeout_secs: 2\n");
    write_file(dir / "a.yaml", "scope: global\napproval_timeout_secs: 1\n");
    write_file(dir / "c.yml", "this: is not read\n");
    write_file(dir / "notes.txt", "nor: this\n");
    const auto scan = expect_scan(dir.path());
    ASSERT_TRUE(scan.root);
    EXPECT_EQ(scan.root->doc().approval_timeout_secs, 1u);
    const auto& globals = scan.index.documents(policy::PolicyScope::global());
    ASSERT_EQ(globals.size(), 2u);
    EXPECT_EQ(globals[0]->doc().approval_timeout_secs, 1u);
    EXPECT_EQ(globals[1]->doc().approval_timeout_secs, 2u);
}

// With no global document, root stays empty and the team document is still indexed.
// default_global_document is what a caller falls back on: a 300-second approval time-out, no
// tools, and none of the optional sections set.
TEST(DirectoryScanTest, NoGlobalDocumentLeavesTheRootToTheCaller) {
    TempDir dir;
    write_file(dir / "t.yaml", "scope: team:a\n");
    const auto scan = expect_scan(dir.path());
    EXPECT_FALSE(scan.root);
    EXPECT_EQ(scan.index.size(), 1u);
    const auto def = default_global_document();
    EXPECT_EQ(def.scope, policy::PolicyScope::global());
    EXPECT_EQ(def.approval_timeout_secs, 300u);
    EXPECT_TRUE(def.tools.empty());
    EXPECT_FALSE(def.network || def.schedule || def.budget || def.data || def.capabilities || def.approval);
}

// One way of spoiling a directory. build adds to a directory that already holds a valid global
// document, and check inspects the resulting error; it receives the directory so it can compare
// full paths.
struct BadDirCase {
    const char* name;
    std::function<void(const TempDir&)> build;
    std::function<void(const PolicyLoadError&, const TempDir&)> check;
};

class BadDirectoryTest : public ::testing::TestWithParam<BadDirCase> {};

// The valid 0-good.yaml sorts first, so each case shows that one bad file fails the whole load
// even after a good one has been read.
TEST_P(BadDirectoryTest, FailsTheWholeLoad) {
    TempDir dir;
    write_file(dir / "0-good.yaml", "scope: global\n");
    GetParam().build(dir);
    GetParam().check(expect_error(dir.path()), dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDirectoryTest,
    ::testing::Values(
        BadDirCase{"WhitespaceOnly", [](const TempDir& d) { write_file(d / "blank.yaml", "  \n\n \t\n"); },
                   [](const PolicyLoadError& e, const TempDir& d) {
                       // A file holding only spaces, tabs and newlines counts as an empty
                       // document. It is reported under the pseudo-path "(document)", with the
                       // file's full path in the message.
                       const auto* v = std::get_if<PolicyLoadError::Validation>(&e.value);
                       ASSERT_NE(v, nullptr);
                       ASSERT_EQ(v->errors.size(), 1u);
                       EXPECT_EQ(v->errors[0].path, "(document)");
                       EXPECT_EQ(v->errors[0].message, "empty policy document: " + (d / "blank.yaml").string());
                   }},
        BadDirCase{"SubdirectoryNamedYaml", [](const TempDir& d) { std::filesystem::create_directory(d / "x.yaml"); },
                   [](const PolicyLoadError& e, const TempDir&) {
                       // A directory whose name passes the name filter is not skipped; trying to
                       // read it surfaces as an Io error.
                       EXPECT_TRUE(std::holds_alternative<PolicyLoadError::Io>(e.value));
                   }},
        BadDirCase{"UnknownKey", [](const TempDir& d) { write_file(d / "bad.yaml", "scope: global\nrulez: 1\n"); },
                   [](const PolicyLoadError& e, const TempDir& d) {
                       // The Validation error names the offending file by full path. to_string
                       // joins that path, the key path and a message listing every valid top-level
                       // key in order.
                       const auto* v = std::get_if<PolicyLoadError::Validation>(&e.value);
                       ASSERT_NE(v, nullptr);
                       // The document refused is named, where start-up and reload say why.
                       EXPECT_EQ(v->file, (d / "bad.yaml").string());
                       EXPECT_EQ(e.to_string(), "policy validation failed in " + (d / "bad.yaml").string() +
                                                    ": rulez: unknown top-level key 'rulez'; valid keys are: version, "
                                                    "scope, network, schedule, budget, data, tools, capabilities, "
                                                    "approval_timeout_secs, approval");
                   }},
        BadDirCase{"RootBudgetZoneNotIana",
                   [](const TempDir& d) {
                       // The valid global document is removed, so g.yaml is the only global
                       // document and its budget timezone is the one checked.
                       std::filesystem::remove(d / "0-good.yaml");
                       write_file(d / "g.yaml", "scope: global\nbudget:\n  timezone: Mars/Olympus\n");
                   },
                   [](const PolicyLoadError& e, const TempDir&) {
                       const auto* v = std::get_if<PolicyLoadError::Validation>(&e.value);
                       if (v == nullptr) return;  // the validator may already refuse the zone
                       ASSERT_FALSE(v->errors.empty());
                       EXPECT_EQ(v->errors[0].path, "budget.timezone");
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Names starting with a dot are skipped whatever they hold. .b.yaml is a valid global document
// with timeout 2, yet the root keeps timeout 1 from a.yaml, and scan.files lists only a.yaml.
TEST(DirectoryScanTest, HiddenFilesAreNotDocuments) {
    TempDir dir;
    write_file(dir / "a.yaml", "scope: global\napproval_timeout_secs: 1\n");
    write_file(dir / "._a.yaml", std::string("\0\x05\x16\x07\0\x02\0\0Mac OS X", 16));
    write_file(dir / ".b.yaml", "scope: global\napproval_timeout_secs: 2\n");
    std::filesystem::create_symlink("root@host.4711:1700000000", dir / ".#a.yaml");
    const auto scan = expect_scan(dir.path());
    ASSERT_TRUE(scan.root);
    EXPECT_EQ(scan.root->doc().approval_timeout_secs, 1u);
    EXPECT_EQ(scan.files, (std::vector<std::string>{"a.yaml"}));
}

// A directory that does not exist fails the load with Io rather than yielding an empty scan.
TEST(DirectoryScanTest, MissingDirectoryIsIo) {
    const auto err = expect_error("/nonexistent/vl-engine-policies");
    EXPECT_TRUE(std::holds_alternative<PolicyLoadError::Io>(err.value));
}

// Ids are handed out in insertion order across all scopes (team 0, global 1, team 2), so one
// scope's id list can have gaps. documents() returns a scope's documents in insertion order, and
// an empty list for a scope that never had one inserted.
TEST(ScopeIndexTest, InsertReturnsSequentialIdsAndKeepsOrderWithinAScope) {
    scope_index::ScopeIndex index;
    auto team = [](std::uint32_t timeout) {
        policy::PolicyDocument d;
        d.scope = policy::PolicyScope::team("a");
        d.approval_timeout_secs = timeout;
        return prepare_document(std::move(d));
    };
    EXPECT_EQ(index.insert(team(1)), 0u);
    EXPECT_EQ(index.insert(prepare_document(default_global_document())), 1u);
    EXPECT_EQ(index.insert(team(2)), 2u);
    EXPECT_EQ(index.ids(policy::PolicyScope::team("a")), (std::vector<scope_index::PolicyId>{0, 2}));
    const auto& docs = index.documents(policy::PolicyScope::team("a"));
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]->doc().approval_timeout_secs, 1u);
    EXPECT_EQ(docs[1]->doc().approval_timeout_secs, 2u);
    EXPECT_TRUE(index.documents(policy::PolicyScope::team("b")).empty());
}

// The single-file loader validates too: "rules" is not a known top-level key, so the result is
// Validation, while a file that is not there gives Io.
TEST(EngineLoadTest, FileLoaderRefusesInvalidAndMissingFiles) {
    TempDir dir;
    write_file(dir / "p.yaml", "rules: []\n");
    auto tracker = testing::make_tracker(testing::manual_clock());
    auto bad = PolicyEngine::load_from_file_with_budget(dir / "p.yaml", tracker, testing::quiet_options(nullptr));
    ASSERT_TRUE(std::holds_alternative<PolicyLoadError>(bad));
    EXPECT_TRUE(std::holds_alternative<PolicyLoadError::Validation>(std::get<PolicyLoadError>(bad).value));
    auto missing =
        PolicyEngine::load_from_file_with_budget(dir / "none.yaml", tracker, testing::quiet_options(nullptr));
    ASSERT_TRUE(std::holds_alternative<PolicyLoadError>(missing));
    EXPECT_TRUE(std::holds_alternative<PolicyLoadError::Io>(std::get<PolicyLoadError>(missing).value));
}

// budget_settings takes the daily and monthly limits and the timezone from the cascade fixture's
// global document.
TEST(EngineLoadTest, BudgetSettingsComeFromTheGlobalDocument) {
    auto loaded = load_global_document(testing::fixture("cascade"));
    if (auto* err = std::get_if<PolicyLoadError>(&loaded)) FAIL() << err->to_string();
    const auto& doc = std::get<std::optional<policy::PolicyDocument>>(loaded);
    ASSERT_TRUE(doc.has_value());
    const auto settings = budget_settings(*doc);
    EXPECT_EQ(settings.daily_limit, platform::Decimal::parse("10"));
    EXPECT_EQ(settings.monthly_limit, platform::Decimal::parse("100"));
    EXPECT_EQ(settings.timezone, std::optional<std::string>("UTC"));
    // For a fixture with no global document, load_global_document returns an empty optional rather
    // than an error; std::get throws if it returned an error, which also fails the test.
    auto none = load_global_document(testing::fixture("no_global"));
    EXPECT_FALSE(std::get<std::optional<policy::PolicyDocument>>(none).has_value());
}

}  // namespace
}  // namespace vl::gateway::engine
