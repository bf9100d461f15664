// A tools entry judges tool calls (the entry named "message" messages too), never a file operation, a network call,
// a process or a tool's result. A condition there on a variable that only those carry (`path`, `url`, `method`,
// `command`, `tool_result`), or on a message's teams outside the message entry, reads an empty text: it never holds
// (with `!=`, always), whatever its author meant. The validator refuses it, naming the variable and the way to read
// the call's arguments; every variable a tool call does carry is accepted.

#include <gtest/gtest.h>

#include "core/action.h"
#include "policy_test_util.h"

namespace vl::gateway::policy {
namespace {

using testing::doc_of;
using testing::errors_of;
using testing::PathMessage;

std::string document_with(const std::string& entry, const std::string& condition) {
    return "tools:\n  \"" + entry + "\":\n    allow: true\n    requires_approval_if: '" + condition + "'\n";
}

struct Refusal {
    std::string entry;
    std::string condition;
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.entry << ": " << r.condition; }

std::string never_set(const std::string& variable, const std::string& because) {
    return "'" + variable + "' is never set for a tool call: " + because +
           ", and a tools entry judges tool calls; read the call's arguments as args.<name>";
}

class ToolEntryRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ToolEntryRefusals, NameTheVariableAndTheArguments) {
    const Refusal& r = GetParam();
    EXPECT_EQ(errors_of(document_with(r.entry, r.condition)),
              (std::vector<PathMessage>{{"tools." + r.entry + ".requires_approval_if", r.message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolEntryRefusals,
    ::testing::Values(
        // The example policy's rule as it once was: `{"cmd": "sudo rm -rf /"}` was allowed at once.
        Refusal{"shell", "command contains \"rm -rf\" OR command starts_with \"sudo\"",
                never_set("command", "it is a process's command line")},
        Refusal{"shell", "command != \"ls\"", never_set("command", "it is a process's command line")},
        Refusal{"read_file", "path starts_with \"/etc\"", never_set("path", "it is a file operation's path")},
        Refusal{"fetch", "url contains \"internal\"", never_set("url", "it is a network call's URL")},
        Refusal{"fetch", "method == \"POST\"", never_set("method", "it is a network call's method")},
        Refusal{"fetch", "tool_result contains \"secret\"", never_set("tool_result", "it is a tool's result")},
        Refusal{"fetch", "tool_result.status.code >= 500",
                never_set("tool_result.status.code", "it is a tool's result")},
        Refusal{"*", "target.team_id != \"payments\"",
                "'target.team_id' is never set for a tool call: it belongs to a message, and only the tools entry "
                "named 'message' judges messages; read the call's arguments as args.<name>"},
        Refusal{"notify", "source.team_id == \"a\"",
                "'source.team_id' is never set for a tool call: it belongs to a message, and only the tools entry "
                "named 'message' judges messages; read the call's arguments as args.<name>"},
        // In a later clause, and in a later group: the first such variable is named.
        Refusal{"deploy", "tool == \"deploy\" AND args.env == \"prod\" OR governance_level >= L2 AND url == \"x\"",
                never_set("url", "it is a network call's URL")},
        Refusal{"deploy", "zezuz.depth > 1 AND method == \"x\" AND path == \"y\"",
                never_set("method", "it is a network call's method")},
        // The message entry judges tool calls named "message" and messages: neither carries a command.
        Refusal{"message", "command contains \"x\"",
                "'command' is never set for a tool call or a message: it is a process's command line, and a tools "
                "entry judges tool calls and messages; read the call's arguments as args.<name>"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ToolEntryVariables, EveryVariableAToolCallCarriesIsAccepted) {
    struct Accepted {
        std::string entry;
        std::string condition;
    };
    const Accepted accepted[] = {
        {"shell", "args.cmd contains \"rm -rf\" OR args.cmd starts_with \"sudo\""},
        {"shell", "tool == \"shell\" AND governance_level >= L2"},
        // Arguments named like the variables of other actions are the call's own.
        {"fetch",
         "args.url starts_with \"http://\" OR args.method == \"POST\" OR args.path == \"/\" OR "
         "args.command == \"x\" OR args.tool_result == \"y\""},
        // The texts are texts, not variables.
        {"fetch", "tool in [\"path\", \"url\"] OR args.kind == \"command\""},
        {"spawn",
         "zezuz.depth > 1 OR zezuz.risk_tier >= High OR team.active_agents > 3 OR "
         "team.budget_remaining < 10 OR child.tool == \"x\" OR child.risk_tier >= High OR "
         "parent.risk_tier == Low OR zezuz.age > 1h OR team.parallel_agents > 2 OR "
         "zezuz.parent_zezuz_id == \"did:key:z6Mk\" OR zezuz.team_id in [\"a\"] OR "
         "zezuz.children_count > 1 OR zezuz.is_root == 1 OR zezuz.is_leaf == 0"},
        {"*", "tool starts_with \"mcp_\" AND args.a.b > 2"},
        // The message entry: a message's teams and channel, and a tool call named "message".
        {"message",
         "target.team_id != \"payments\" AND target.channel_id starts_with \"ext-\" OR "
         "source.team_id == \"a\" OR tool == \"message\" OR args.to == \"x\""},
        // An unreadable condition always asks a human, as it always has: it is not read for its variables.
        {"shell", "command contains"},
        {"shell", "path == url"},
    };
    for (const Accepted& a : accepted) {
        const PolicyDocument doc = doc_of(document_with(a.entry, a.condition));
        EXPECT_EQ(doc.tools.count(a.entry), 1u) << a.condition;
    }
    const PolicyDocument unreadable = doc_of(document_with("shell", "command contains"));
    ASSERT_TRUE(unreadable.tools.at("shell").approval_condition.has_value());
    EXPECT_TRUE(unreadable.tools.at("shell").approval_condition->unreadable());
    EXPECT_TRUE(unreadable.tools.at("shell").approval_condition->evaluate(core::ToolCall{"shell", "{}"}, std::nullopt,
                                                                          nullptr));
}

TEST(ToolEntryVariables, TheRefusalIsReportedWithTheDocumentsOtherProblems) {
    const auto errors = errors_of(
        "approval_timeout_secs: 0\n"
        "tools:\n"
        "  shell: {allow: true, requires_approval_if: 'command contains \"sudo\"'}\n"
        "  read_file: {allow: true, requires_approval_if: 'args.path starts_with \"/etc\"'}\n");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].first, "tools.shell.requires_approval_if");
    EXPECT_EQ(errors[0].second, never_set("command", "it is a process's command line"));
    EXPECT_EQ(errors[1].first, "approval_timeout_secs");
}

}  // namespace
}  // namespace vl::gateway::policy
