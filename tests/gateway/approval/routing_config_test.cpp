/*
 * Tests for RoutingConfigStore::load, which reads a team approval routing JSON file. In each table
 * case the test writes text to a temp file, loads it, and checks the team count, the stored path
 * and the entry for team "payments". Invalid documents must come back as Json errors with exact
 * messages and a fixed to_string prefix. A missing file loads as an empty store, while non-UTF-8
 * bytes or a directory path give an Io error. The other tests check byte-exact team-id lookup, the
 * HOME-based default path and RepoError display text.
 */
#include "gateway/src/approval/routing_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::approval {
namespace {

using Kind = ApprovalKind::Kind;

TEST(RoutingConfigStore, ReadsEveryAcceptedForm) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t teams;
        std::optional<TeamRoutingConfig> payments;
    };
    // The expected entry for most cases. Its approval_kind is nullopt, so an explicit JSON null
    // kind must load the same as leaving the key out.
    const TeamRoutingConfig plain{"payments", {"alice", "bob"}, 300, {"sec-lead"}, std::nullopt};
    // Copies plain and replaces only approval_kind, so the kind cases differ from plain in that
    // one field.
    auto with_kind = [&](std::optional<ApprovalKind> kind) {
        auto t = plain;
        t.approval_kind = std::move(kind);
        return t;
    };
    // Holds the four required fields without braces, so cases can append extra keys before closing
    // the object.
    const std::string base =
        R"("team_id": "payments", "approvers": ["alice", "bob"], "escalation_timeout_secs": 300, "escalation_approvers": ["sec-lead"])";
    // In the array form, the whole document is a one-element array that wraps the teams array. A
    // team array is positional: id, approvers, timeout, escalation approvers, then an optional
    // kind. In the duplicate case, the first "payments" entry (timeout 1) is replaced by the later
    // base entry, so the size is 1 and the result equals plain.
    const Case cases[] = {
        {"empty teams", R"({"teams": []})", 0, std::nullopt},
        {"object entry", "{\"teams\": [{" + base + "}]}", 1, plain},
        {"unknown keys skipped", "{\"extra\": 1, \"teams\": [{" + base + ", \"note\": {\"x\": [1]}}]}", 1, plain},
        {"kind as name", "{\"teams\": [{" + base + R"(, "approval_kind": "tool_use"}]})", 1,
         with_kind(ApprovalKind{Kind::ToolUse, {}})},
        {"kind as object", "{\"teams\": [{" + base + R"(, "approval_kind": {"budget_increase": null}}]})", 1,
         with_kind(ApprovalKind{Kind::BudgetIncrease, {}})},
        {"custom kind", "{\"teams\": [{" + base + R"(, "approval_kind": {"custom": "vendor-onboarding"}}]})", 1,
         with_kind(ApprovalKind{Kind::Custom, "vendor-onboarding"})},
        {"null kind", "{\"teams\": [{" + base + R"(, "approval_kind": null}]})", 1, plain},
        {"array document and four-element team", R"([[["payments", ["alice", "bob"], 300, ["sec-lead"]]]])", 1, plain},
        {"five-element team", R"({"teams": [["payments", ["alice", "bob"], 300, ["sec-lead"], "spawn"]]})", 1,
         with_kind(ApprovalKind{Kind::Spawn, {}})},
        {"later duplicate team wins",
         R"({"teams": [{"team_id": "payments", "approvers": [], "escalation_timeout_secs": 1, "escalation_approvers": []}, {)" +
             base + "}]}",
         1, plain},
        {"surrounding whitespace", " \n{\"teams\": [{" + base + "}]}\n\t", 1, plain},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same file name, so each load sees only that case's text.
        const auto path = dir.write("approval_routing.json", c.text);
        auto store = RoutingConfigStore::load(path);
        // Streams the error text so a failed load shows why it failed.
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_EQ(store->size(), c.teams);
        EXPECT_EQ(store->path(), path);
        const auto* got = store->get("payments");
        // An empty expected value means no "payments" team may exist, as in the empty-teams case.
        if (c.payments) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(*got, *c.payments);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

TEST(RoutingConfigStore, RefusesInvalidDocumentsAsJsonErrors) {
    const std::string base =
        R"("team_id": "payments", "approvers": [], "escalation_timeout_secs": 300, "escalation_approvers": [])";
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // Messages are compared exactly, including backticks and the field name appended to type
    // errors. A document in array form must have exactly one element.
    const Case cases[] = {
        {"plain custom", "{\"teams\": [{" + base + R"(, "approval_kind": "custom"}]})",
         "approval_kind `custom` needs its text: {\"custom\": \"...\"}"},
        {"unknown kind", "{\"teams\": [{" + base + R"(, "approval_kind": "deploy"}]})",
         "unknown approval_kind `deploy`, expected one of `spawn`, `tool_use`, `budget_increase`, `custom`"},
        {"missing timeout", R"({"teams": [{"team_id": "payments", "approvers": [], "escalation_approvers": []}]})",
         "missing field `escalation_timeout_secs`"},
        {"missing teams", R"({})", "missing field `teams`"},
        {"duplicate key", "{\"teams\": [{" + base + R"(, "team_id": "other"}]})", "duplicate key `team_id`"},
        {"negative timeout",
         R"({"teams": [{"team_id": "p", "approvers": [], "escalation_timeout_secs": -1, "escalation_approvers": []}]})",
         "invalid type: number, expected an unsigned 64-bit integer for `escalation_timeout_secs`"},
        {"three-element team", R"({"teams": [["p", [], 1]]})",
         "invalid length 3, expected a team entry of 4 or 5 elements"},
        {"two-element document", R"([[], []])", "invalid length 2, expected a document of 1 element"},
        {"approver not a string", R"({"teams": [["p", [7], 1, []]]})",
         "invalid type: number, expected a string for `approvers`"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = RoutingConfigStore::load(dir.write("approval_routing.json", c.text));
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, RoutingConfigError::Kind::Json);
        EXPECT_EQ(store.error().message, c.message);
        // to_string must be the fixed prefix followed by the bare message.
        EXPECT_EQ(store.error().to_string(), "approval routing JSON error: " + c.message);
    }
    // The parser's own message for text that is not JSON at all, or has something after the value.
    for (const char* text : {"", "{\"teams\": []} x", "{\"teams\": [}"}) {
        SCOPED_TRACE(text);
        auto store = RoutingConfigStore::load(dir.write("approval_routing.json", text));
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, RoutingConfigError::Kind::Json);
        EXPECT_EQ(store.error().message.rfind("parse error at line 1", 0), 0u) << store.error().message;
    }
}

TEST(RoutingConfigStore, MissingFileIsEmptyAndUnreadableFileIsAnIoError) {
    testing::TempDir dir;
    // A path inside the temp directory that was never written.
    auto missing = RoutingConfigStore::load(dir / "approval_routing.json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->size(), 0u);
    EXPECT_EQ(missing->get("payments"), nullptr);

    // The 0xff byte is not valid UTF-8. The test expects an Io error rather than Json, even though
    // the rest of the text is well-formed JSON.
    auto not_utf8 = RoutingConfigStore::load(dir.write("bad.json", "{\"teams\": [\"\xff\"]}"));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind, RoutingConfigError::Kind::Io);

    // Loading the temp directory itself must fail as Io, not count as a missing file.
    auto directory = RoutingConfigStore::load(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind, RoutingConfigError::Kind::Io);
}

TEST(RoutingConfigStore, TeamIdsCompareByteForByte) {
    testing::TempDir dir;
    auto store = RoutingConfigStore::load(
        dir.write("r.json", R"({"teams": [["Payments", [], 1, ["a"]], ["payments", [], 2, ["b"]]]})"));
    ASSERT_TRUE(store);
    ASSERT_NE(store->get("Payments"), nullptr);
    EXPECT_EQ(store->get("Payments")->escalation_approvers, std::vector<std::string>{"a"});
    EXPECT_EQ(store->get("payments")->escalation_approvers, std::vector<std::string>{"b"});
    // A third casing matches neither entry, so lookup does no case folding.
    EXPECT_EQ(store->get("PAYMENTS"), nullptr);
}

TEST(RoutingConfigStore, DefaultPathFollowsHome) {
    {
        // ScopedEnv sets HOME only for this block.
        testing::ScopedEnv env{{"HOME", "/home/ops"}};
        EXPECT_EQ(default_routing_config_path(), std::filesystem::path("/home/ops/.vl/approval_routing.json"));
    }
    {
        // With HOME unset, the default path falls back to a path relative to the current
        // directory.
        testing::ScopedEnv env{{"HOME", std::nullopt}};
        EXPECT_EQ(default_routing_config_path(), std::filesystem::path("./.vl/approval_routing.json"));
    }
}

// Each RepoError kind adds its own fixed prefix before the message.
TEST(RepoError, DisplayTexts) {
    EXPECT_EQ((RepoError{RepoError::Kind::Database, "locked"}).to_string(),
              "approval routing repo database error: locked");
    EXPECT_EQ((RepoError{RepoError::Kind::Migration, "m"}).to_string(), "approval routing repo migration error: m");
    EXPECT_EQ((RepoError{RepoError::Kind::Serialisation, "s"}).to_string(),
              "approval routing repo serialisation error: s");
}

}  // namespace
}  // namespace vl::gateway::approval
