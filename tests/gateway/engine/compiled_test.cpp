// What is compiled once at load must decide exactly as compiling on every call.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "gateway/src/engine/engine.h"
#include "gateway/src/engine/rules.h"
#include "gateway/src/policy/validator.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace testing;

// For each expression, a condition compiled once into the entry must give the same answer as
// evaluate_condition, which parses the text on every call. This is checked for every action, with
// no level and with L3, so the comparison with L2 goes both ways. The unreadable expression must
// agree too.
TEST(CompiledAtLoadTest, ApprovalConditionsMatchPerCallParsing) {
    const std::vector<std::string> expressions = {
        R"(tool == "deploy")",
        R"(args.env == "prod" AND args.count > 3)",
        R"(args.user.name starts_with "adm" OR path contains "/etc")",
        R"(governance_level < L2)",
        R"(url contains "internal" OR method == "DELETE")",
        R"(command starts_with "sudo")",
        R"(tool_result.status == "error")",
        R"(target.team_id != "a" AND target.channel_id starts_with "ext-")",
        R"(args.amount > )",  // unreadable: requires approval
    };
    // These actions make the expressions come out both true and false. They include arguments that
    // are not JSON, and nested fields.
    const std::vector<core::GovernanceAction> actions = {
        core::ToolCall{"deploy", R"({"env":"prod","count":5,"user":{"name":"admin"}})"},
        core::ToolCall{"deploy", R"({"env":"dev"})"},
        core::ToolCall{"x", "not json"},
        core::ToolResult{"x", R"({"status":"error"})"},
        core::FileOp{"/etc/passwd", core::FileOpKind::Read},
        core::NetworkCall{"https://internal.test/", "DELETE"},
        core::ProcessExec{"sudo ls"},
        core::Message{std::string("a"), std::string("b"), std::string("ext-9")},
    };
    for (const auto& text : expressions) {
        // Compiled as the validator compiles an entry's condition. The validator refuses some of these in a tools
        // entry (a tool call never carries a path, a URL, a command or a result); the language decides them all.
        policy::ToolPolicy entry;
        entry.allow = true;
        entry.requires_approval_if = text;
        entry.approval_condition = policy::CompiledExpression::compile(text);
        for (const auto& action : actions) {
            for (auto level : {std::optional<policy::GovernanceLevel>{}, std::optional(policy::GovernanceLevel::L3)}) {
                EXPECT_EQ(approval_condition_holds(entry, action, level, nullptr),
                          policy::evaluate_condition(text, action, level, nullptr))
                    << text;
            }
        }
    }
}

TEST(CompiledAtLoadTest, SensitivePatternsMatchFreshCompilation) {
    TempDir dir;
    // Two custom patterns and redact_only are read from YAML. Only their matches count as Custom
    // findings.
    write_file(dir / "p.yaml",
               "data:\n  sensitive_patterns: ['ACCT-[0-9]{6}', '(?i)secret\\w*']\n  credential_action: redact_only\n");
    auto clock = manual_clock();
    auto engine = expect_engine(
        PolicyEngine::load_from_file_with_budget(dir / "p.yaml", make_tracker(clock), quiet_options(clock)));
    ASSERT_TRUE(engine);
    const std::string payload = "ACCT-123456 and SECRETS then ACCT-999999 secret";
    const auto result = engine->evaluate(context(zezuz(1)), core::ProcessExec{payload});

    // The same matches from patterns compiled now, in pattern order.
    std::vector<std::pair<std::size_t, std::size_t>> expected;
    for (const char* p : {"ACCT-[0-9]{6}", "(?i)secret\\w*"}) {
        RE2 re(p);
        re2::StringPiece input(payload), match;
        // Wrapping the pattern in a capture group puts the whole match into `match`. Its offsets
        // are pointer differences from the start of the payload.
        while (RE2::FindAndConsume(&input, "(" + std::string(p) + ")", &match)) {
            expected.emplace_back(match.data() - payload.data(), match.data() - payload.data() + match.size());
        }
    }
    // `expected` is sorted and `found` is not, so the engine must report its findings in offset
    // order.
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const auto& f : result.findings) {
        if (f.kind == security::CredentialKind::Custom) found.emplace_back(f.offset, f.end);
    }
    EXPECT_EQ(found, expected);
    // The ACCT- matches must be redacted from the payload that is returned.
    ASSERT_TRUE(result.redacted_payload.has_value());
    EXPECT_EQ(result.redacted_payload->find("ACCT-"), std::string::npos);
}

}  // namespace
}  // namespace vl::gateway::engine
