// What an approver is asked: the approval request's action text for each kind of action, redacted, on one line and
// bounded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/src/limits/limits.h"
#include "gateway/src/service/policy_service.h"
#include "platform/utf8.h"
#include "security/scanner.h"

namespace vl::gateway::service {
namespace {

constexpr const char* kPat = "ghp_1a2B3c4D5e6F7g8H9i0J1k2L3m4N5o6P7q8R";

/// What evaluation hands on for `action` when the policy redacts (`redact`) or only alerts: the scanner's findings
/// and, when redacting, the redacted text.
engine::EvalResult scanned(const core::GovernanceAction& action, bool redact) {
    const auto scanner = security::CredentialScanner::with_config(security::ScannerConfig{});
    security::ScanResult scan = scanner.scan(engine::scanned_text(action));
    engine::EvalResult result;
    result.result = engine::PolicyResult::requires_approval(60);
    if (redact && !scan.empty()) result.redacted_payload = scan.redact(engine::scanned_text(action));
    result.findings = std::move(scan.findings);
    return result;
}

TEST(ApprovalActionText, NamesTheKindOfActionAndWhatItNames) {
    struct Case {
        std::string name;
        std::int32_t action_type;
        core::GovernanceAction action;
        bool redact;
        std::string expected;
    };
    const std::string with_token = std::string(R"({"cmd":"deploy","token":")") + kPat + "\"}";
    const std::vector<Case> cases{
        {"tool call", 1, core::ToolCall{"search", R"({"q":"weather"})"}, true,
         R"(action_type=1 tool_call tool="search" args={"q":"weather"})"},
        {"tool call, redacted", 1, core::ToolCall{"shell", with_token}, true,
         R"(action_type=1 tool_call tool="shell" args={"cmd":"deploy","token":"[REDACTED:GitHubPat]"})"},
        {"tool call under alert_only: redacted all the same", 1, core::ToolCall{"shell", with_token}, false,
         R"(action_type=1 tool_call tool="shell" args={"cmd":"deploy","token":"[REDACTED:GitHubPat]"})"},
        {"tool name quoted", 7, core::ToolCall{"a\"b args={}", "{}"}, true,
         R"(action_type=7 tool_call tool="a\"b args={}" args={})"},
        {"llm call", 5, core::ToolCall{"llm_call", R"({"contains_pii":false,"model":"gpt-4o","prompt_tokens":10})"},
         true, R"(action_type=5 llm_call {"contains_pii":false,"model":"gpt-4o","prompt_tokens":10})"},
        {"tool result", 2, core::ToolResult{"fetch", R"({"ok":true})"}, true,
         R"(action_type=2 tool_result tool="fetch" result={"ok":true})"},
        {"file write", 3, core::FileOp{"/etc/hosts", core::FileOpKind::Write}, true,
         "action_type=3 file_op write path=/etc/hosts"},
        {"file delete", 3, core::FileOp{"/tmp/x", core::FileOpKind::Delete}, true,
         "action_type=3 file_op delete path=/tmp/x"},
        {"network call", 4, core::NetworkCall{"https://api.example.test:443", "CONNECT"}, true,
         "action_type=4 network_call url=https://api.example.test:443"},
        {"process", 6, core::ProcessExec{"rm -rf /tmp/cache"}, true, "action_type=6 process_exec command=rm -rf /tmp/cache"},
        {"control characters escaped", -2, core::ProcessExec{"ls\nrm -rf /\r\t\x7f\xe2\x80\xa8."}, true,
         "action_type=-2 process_exec command=ls\\u000arm -rf /\\u000d\\u0009\\u007f\\u2028."},
        {"empty payload", 0, core::ProcessExec{""}, true, "action_type=0 process_exec"},
        {"message", 0, core::Message{}, true, "action_type=0 message"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PolicyServiceImpl::approval_action_text(c.action_type, c.action, scanned(c.action, c.redact)),
                  c.expected)
            << c.name;
    }
}

// A request of any size makes an action text of at most the bound, cut at a character and marked as cut; the
// credential it carries never shows, even past the cut.
TEST(ApprovalActionText, BoundedWhateverTheRequest) {
    std::string args = R"({"note":")";
    while (args.size() < 4 * 1024 * 1024) args.append("\xc3\xa9t\xc3\xa9 ");  // two-byte characters throughout
    args.append(kPat).append("\"}");
    for (const bool redact : {true, false}) {
        const core::GovernanceAction action = core::ToolCall{"write", args};
        const std::string text = PolicyServiceImpl::approval_action_text(1, action, scanned(action, redact));
        EXPECT_LE(text.size(), limits::kMaxApprovalActionBytes);
        EXPECT_GT(text.size(), limits::kMaxApprovalActionBytes - 8);
        EXPECT_TRUE(text.ends_with("\xE2\x80\xA6"));
        EXPECT_TRUE(platform::is_valid_utf8(text));
        EXPECT_EQ(text.find("ghp_"), std::string::npos);
        EXPECT_TRUE(text.starts_with(R"(action_type=1 tool_call tool="write" args={"note":"été été)"));
    }
    // A tool name past the bound is cut too, and nothing else follows it.
    const core::GovernanceAction long_name = core::ToolCall{std::string(5000, 'n'), "{}"};
    const std::string text = PolicyServiceImpl::approval_action_text(1, long_name, scanned(long_name, true));
    EXPECT_LE(text.size(), limits::kMaxApprovalActionBytes);
    EXPECT_TRUE(text.ends_with("nnn\xE2\x80\xA6"));
}

// The bound at its edges: a text of exactly the bound is shown whole, one byte more is cut where the mark fits, and
// a cut never splits a label (" tool=", " args=", " result="), a character, our escape or the quoted tool name's own
// JSON escape, whatever is appended after what came before.
TEST(ApprovalActionText, CutAtTheBoundEdges) {
    constexpr std::size_t kBound = limits::kMaxApprovalActionBytes;
    constexpr std::size_t kCut = kBound - 3;  // where a cut text ends, before its mark
    const std::string mark = "\xE2\x80\xA6";
    const auto fill = [](std::size_t n, char c = 'x') { return std::string(n, c); };
    // What comes before the varying part of each case, and its length.
    const std::string call = R"(action_type=1 tool_call tool="t" args=)";  // 38
    const std::string named = R"(action_type=1 tool_call tool=")";         // 30
    const std::string result = R"(action_type=2 tool_result tool=")";      // 32
    const std::string path = "action_type=3 file_op write path=";          // 33
    struct Case {
        std::string name;
        std::int32_t action_type;
        core::GovernanceAction action;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"args ending at the bound: whole", 1, core::ToolCall{"t", fill(kBound - 38)}, call + fill(kBound - 38)},
        {"args ending a byte before the bound: whole", 1, core::ToolCall{"t", fill(kBound - 39)},
         call + fill(kBound - 39)},
        {"args a byte past the bound: cut where the mark fits", 1, core::ToolCall{"t", fill(kBound - 37)},
         call + fill(kCut - 38) + mark},
        {"path ending at the bound: whole", 3, core::FileOp{fill(kBound - 33), core::FileOpKind::Write},
         path + fill(kBound - 33)},
        // The quoted tool name ends at byte 995: " args=" or " result=" would pass the bound.
        {"tool name, then no room for the args label", 1, core::ToolCall{fill(995 - 31, 'n'), "{}"},
         named + fill(995 - 31, 'n') + "\"" + mark},
        {"tool name, then no room for the result label", 2, core::ToolResult{fill(995 - 33, 'n'), "{}"},
         result + fill(995 - 33, 'n') + "\"" + mark},
        {"the result label up to the cut, nothing after it", 2, core::ToolResult{fill(kCut - 8 - 33, 'n'), "yyyyy"},
         result + fill(kCut - 8 - 33, 'n') + "\" result=" + mark},
        // A quote in the tool name is quoted as \" and a control character as \u0001: cut before, never inside.
        {"the tool name's \\\" at the cut", 1, core::ToolCall{fill(kCut - 31, 'n') + "\"rest", "{}"},
         named + fill(kCut - 31, 'n') + mark},
        {"the tool name's \\u0001 at the cut", 1, core::ToolCall{fill(kCut - 33, 'n') + "\x01rest", "{}"},
         named + fill(kCut - 33, 'n') + mark},
        {"our \\u007f at the cut", 1, core::ToolCall{"t", fill(kCut - 38 - 5) + "\x7frest"},
         call + fill(kCut - 38 - 5) + mark},
        {"a three-byte character at the cut", 1, core::ToolCall{"t", fill(kCut - 38 - 2) + "\xE2\x82\xACrest"},
         call + fill(kCut - 38 - 2) + mark},
    };
    for (const auto& c : cases) {
        const std::string text =
            PolicyServiceImpl::approval_action_text(c.action_type, c.action, scanned(c.action, true));
        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_LE(text.size(), kBound) << c.name;
        EXPECT_TRUE(platform::is_valid_utf8(text)) << c.name;
    }
}

}  // namespace
}  // namespace vl::gateway::service
