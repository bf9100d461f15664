/*
 * Feeds YAML policy documents to the validator and pins its results. A table of malformed
 * documents states the exact list of (path, message) problems each one must produce, with the rows
 * built through the unknown_key helper. Separate tests check what a valid document resolves to:
 * defaults, parsed durations, compiled regexes and approval conditions, exact enum words, warnings
 * for capabilities that nothing enforces, the source lines attached to problems, and the HH:MM
 * time checker.
 */
#include <gtest/gtest.h>

#include "policy_test_util.h"

namespace vl::gateway::policy {
namespace {

using testing::doc_of;
using testing::errors_of;
using testing::PathMessage;

// The tail opens with the quote that closes the section name in unknown_key, so the two pieces
// join into one message.
const std::string kUnknownKeyTail =
    "' policy section; a typo here would silently drop the intended restriction, so the document is rejected "
    "rather than loaded fail-open";

// For example, unknown_key("days", "schedule") gives "unknown key 'days' in the 'schedule' policy
// section; a typo here ...", which is the exact text a row expects for any unknown key inside a
// section.
std::string unknown_key(const std::string& key, const std::string& section) {
    return "unknown key '" + key + "' in the '" + section + kUnknownKeyTail;
}

struct ErrorCase {
    std::string name;
    std::string yaml;
    std::vector<PathMessage> expected;
};

// This lets gtest show the row's name, rather than raw bytes, when a parameter is printed in a
// failure.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

class ValidatorErrors : public ::testing::TestWithParam<ErrorCase> {};

// The whole list is compared, so the count, the order and every character of each message matter.
// A document with several faults must yield all of them, not just the first. The YAML is streamed
// to make a failure readable.
TEST_P(ValidatorErrors, ReportsExactly) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(errors_of(c.yaml), c.expected) << c.yaml;
}

// The rows pin several rules. A full-width space counts as a blank allowlist entry. Timezone names
// are case-sensitive, and names like localtime and posixrules are refused. NaN and -inf fail the
// greater-than-zero check, while +inf fails the upper bound, and 1e-30 counts as not above zero.
// In the tool_bad_level row the bad level is reported and the later misspelled variable is not.
// The last row shows that problems follow a fixed order of checks (network, budget, capabilities,
// approval timeout), not their order in the document.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidatorErrors,
    ::testing::Values(
        ErrorCase{"rule_list",
                  "rules:\n  - allow: shell\n",
                  {{"rules",
                    "unsupported rule-list policy schema (top-level 'rules:'); the gateway uses a section-based schema "
                    "(network/schedule/budget/data/tools/capabilities) and refuses to load this document to avoid an "
                    "allow-all fallback"}}},
        ErrorCase{"unknown_top_level",
                  "netwrok: {}\n",
                  {{"netwrok",
                    "unknown top-level key 'netwrok'; valid keys are: version, scope, network, schedule, budget, data, "
                    "tools, capabilities, approval_timeout_secs, approval"}}},
        ErrorCase{"allowlist_blank_entry",
                  "network:\n  allowlist: [api.example.com, \"  \", \"\\u3000\"]\n",
                  {{"network.allowlist[1]", "allowlist entry must not be empty"},
                   {"network.allowlist[2]", "allowlist entry must not be empty"}}},
        ErrorCase{"allowlist_typo",
                  "network:\n  allow_list: [a]\n",
                  {{"network.allow_list", unknown_key("allow_list", "network")}}},
        ErrorCase{
            "schedule_unknown", "schedule:\n  days: [mon]\n", {{"schedule.days", unknown_key("days", "schedule")}}},
        ErrorCase{"hours_unknown_and_missing_start",
                  "schedule:\n  active_hours: {from: '09:00'}\n",
                  {{"schedule.active_hours.from", unknown_key("from", "schedule.active_hours")},
                   {"schedule.active_hours.start", "required when active_hours is present"}}},
        ErrorCase{"hours_no_timezone",
                  "schedule:\n  active_hours: {start: '09:00', end: '17:00'}\n",
                  {{"schedule.active_hours.timezone", "required when active_hours is present"}}},
        ErrorCase{"hours_bad_start",
                  "schedule:\n  active_hours: {start: '9:00', end: '17:00'}\n",
                  {{"schedule.active_hours.start", "must be in HH:MM 24-hour format"}}},
        ErrorCase{"hours_seconds",
                  "schedule:\n  active_hours: {start: '09:00:00', end: '17:00', timezone: UTC}\n",
                  {{"schedule.active_hours.start", "must be in HH:MM 24-hour format"}}},
        ErrorCase{"hours_missing_end",
                  "schedule:\n  active_hours: {start: '09:00', timezone: UTC}\n",
                  {{"schedule.active_hours.end", "required when active_hours is present"}}},
        ErrorCase{"hours_bad_end",
                  "schedule:\n  active_hours: {start: '09:00', end: '24:00', timezone: UTC}\n",
                  {{"schedule.active_hours.end", "must be in HH:MM 24-hour format"}}},
        ErrorCase{"hours_crossing_midnight",
                  "schedule:\n  active_hours: {start: '18:00', end: '09:00'}\n",
                  {{"schedule.active_hours", "start must be earlier than end"}}},
        ErrorCase{"hours_equal",
                  "schedule:\n  active_hours: {start: '09:00', end: '09:00', timezone: UTC}\n",
                  {{"schedule.active_hours", "start must be earlier than end"}}},
        ErrorCase{"hours_bad_zone",
                  "schedule:\n  active_hours: {start: '09:00', end: '17:00', timezone: america/new_york}\n",
                  {{"schedule.active_hours.timezone", "must be a valid IANA timezone (e.g. America/New_York)"}}},
        ErrorCase{"hours_localtime",
                  "schedule:\n  active_hours: {start: '09:00', end: '17:00', timezone: localtime}\n",
                  {{"schedule.active_hours.timezone", "must be a valid IANA timezone (e.g. America/New_York)"}}},
        ErrorCase{"budget_unknown", "budget:\n  daily: 5\n", {{"budget.daily", unknown_key("daily", "budget")}}},
        ErrorCase{"budget_monthly_below_daily",
                  "budget: {daily_limit_usd: 10, monthly_limit_usd: 5}\n",
                  {{"budget.monthly_limit_usd", "must be >= daily_limit_usd"}}},
        ErrorCase{"budget_daily_zero",
                  "budget: {daily_limit_usd: 0, monthly_limit_usd: 5}\n",
                  {{"budget.daily_limit_usd", "must be greater than 0"}}},
        ErrorCase{"budget_negative_monthly",
                  "budget: {monthly_limit_usd: -1}\n",
                  {{"budget.monthly_limit_usd", "must be greater than 0"}}},
        ErrorCase{"budget_org_pair",
                  "budget: {org_daily_limit_usd: 100, org_monthly_limit_usd: 50.5}\n",
                  {{"budget.org_monthly_limit_usd", "must be >= org_daily_limit_usd"}}},
        ErrorCase{"budget_nan_and_inf",
                  "budget: {daily_limit_usd: .nan, monthly_limit_usd: .inf, org_daily_limit_usd: -.inf}\n",
                  {{"budget.daily_limit_usd", "must be greater than 0"},
                   {"budget.monthly_limit_usd", "must be at most 79228162514264337593543950335"},
                   {"budget.org_daily_limit_usd", "must be greater than 0"}}},
        ErrorCase{"budget_beyond_money_range",
                  "budget: {daily_limit_usd: 1e29, monthly_limit_usd: 100000000000000000000000000000000}\n",
                  {{"budget.daily_limit_usd", "must be at most 79228162514264337593543950335"},
                   {"budget.monthly_limit_usd", "must be at most 79228162514264337593543950335"}}},
        ErrorCase{"budget_below_money_precision",
                  "budget: {daily_limit_usd: 1e-30}\n",
                  {{"budget.daily_limit_usd", "must be greater than 0"}}},
        ErrorCase{"budget_zone",
                  "budget: {timezone: Mars/Olympus}\n",
                  {{"budget.timezone", "'Mars/Olympus' is not a valid IANA timezone name"}}},
        ErrorCase{"budget_posixrules",
                  "budget: {timezone: posixrules}\n",
                  {{"budget.timezone", "'posixrules' is not a valid IANA timezone name"}}},
        ErrorCase{"budget_exceed_case",
                  "budget: {action_on_exceed: Deny}\n",
                  {{"budget.action_on_exceed", "must be 'deny' or 'suspend', got 'Deny'"}}},
        ErrorCase{"budget_window_zero",
                  "budget: {window: 0s}\n",
                  {{"budget.window", "must be a positive duration (e.g. '5s', '30m', '1h')"}}},
        ErrorCase{"budget_window_word",
                  "budget: {window: hourly}\n",
                  {{"budget.window", "'hourly' is not a valid duration: expected number at position 1"}}},
        ErrorCase{
            "budget_window_unit",
            "budget: {window: 5 parsecs}\n",
            {{"budget.window",
              "'5 parsecs' is not a valid duration: unknown time unit \"parsecs\", supported units: ns, us, ms, sec, "
              "min, hours, days, weeks, months, years (and few variations)"}}},
        ErrorCase{"data_unknown", "data: {patterns: [a]}\n", {{"data.patterns", unknown_key("patterns", "data")}}},
        ErrorCase{"data_bad_regex",
                  "data: {sensitive_patterns: ['ok\\d+', '(unclosed', '(?=lookahead)']}\n",
                  {{"data.sensitive_patterns[1]", "invalid regex: missing ): (unclosed"},
                   {"data.sensitive_patterns[2]", "invalid regex: invalid perl operator: (?="}}},
        ErrorCase{"data_credential_action",
                  "data: {credential_action: redact}\n",
                  {{"data.credential_action",
                    "must be 'block', 'redact_only', 'alert_only', or 'alert_and_redact', got 'redact'"}}},
        ErrorCase{"tool_unknown",
                  "tools: {shell: {allow: true, limit: 3}}\n",
                  {{"tools.shell.limit", unknown_key("limit", "tools.shell")}}},
        ErrorCase{"tool_empty_expression",
                  "tools: {shell: {requires_approval_if: '   '}}\n",
                  {{"tools.shell.requires_approval_if", "CEL expression must not be empty"}}},
        ErrorCase{"tool_bad_level",
                  "tools: {shell: {requires_approval_if: 'governance_level >= L4 AND zezuz.dept > 1'}}\n",
                  {{"tools.shell.requires_approval_if", "unknown governance level: L4; valid values: L0, L1, L2, L3"}}},
        ErrorCase{"tool_unknown_variable",
                  "tools: {shell: {requires_approval_if: 'xyz == 1'}}\n",
                  {{"tools.shell.requires_approval_if",
                    "unknown variable \"xyz\"; valid variables: tool, path, url, method, command, governance_level, "
                    "zezuz.depth, zezuz.risk_tier, team.active_agents, team.budget_remaining, child.tool, "
                    "child.risk_tier, parent.risk_tier, source.team_id, target.team_id, target.channel_id, zezuz.age, "
                    "team.parallel_agents, zezuz.parent_zezuz_id, zezuz.team_id, zezuz.children_count, zezuz.is_root, "
                    "zezuz.is_leaf"}}},
        ErrorCase{"capability_unknown",
                  "capabilities: {allow: [file_read], grant: [x]}\n",
                  {{"capabilities.grant", unknown_key("grant", "capabilities")}}},
        ErrorCase{"capability_bad_text",
                  "capabilities: {allow: [File_Read], deny: ['mcp_tool:']}\n",
                  {{"capabilities.allow[0]", "unknown capability: 'File_Read'"},
                   {"capabilities.deny[0]", "mcp_tool: name must not be empty"}}},
        ErrorCase{
            "approval_unknown", "approval: {timeout: 5}\n", {{"approval.timeout", unknown_key("timeout", "approval")}}},
        ErrorCase{"approval_timeout_zero",
                  "approval_timeout_secs: 0\n",
                  {{"approval_timeout_secs", "must be greater than 0"}}},
        ErrorCase{
            "envelope_without_spec",
            "apiVersion: v1\nkind: Policy\nmetadata: {name: x}\n",
            {{"apiVersion",
              "unknown top-level key 'apiVersion'; valid keys are: version, scope, network, schedule, budget, data, "
              "tools, capabilities, approval_timeout_secs, approval"},
             {"kind",
              "unknown top-level key 'kind'; valid keys are: version, scope, network, schedule, budget, data, "
              "tools, capabilities, approval_timeout_secs, approval"},
             {"metadata",
              "unknown top-level key 'metadata'; valid keys are: version, scope, network, schedule, budget, data, "
              "tools, capabilities, approval_timeout_secs, approval"}}},
        ErrorCase{"errors_in_step_order",
                  "approval_timeout_secs: 0\ncapabilities: {allow: [nope]}\nnetwork: {allowlist: ['']}\nbudget: "
                  "{window: 0m}\n",
                  {{"network.allowlist[0]", "allowlist entry must not be empty"},
                   {"budget.window", "must be a positive duration (e.g. '5s', '30m', '1h')"},
                   {"capabilities.allow[0]", "unknown capability: 'nope'"},
                   {"approval_timeout_secs", "must be greater than 0"}}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(Validator, DefaultsAndResolvedValues) {
    // The daily and monthly limits are both 5, which passes because the rule is monthly >= daily,
    // not strictly greater.
    const PolicyDocument doc = doc_of(
        "budget: {daily_limit_usd: 5, monthly_limit_usd: 5, window: 1h30m, timezone: Europe/Berlin}\n"
        "data: {sensitive_patterns: ['ACME-[0-9]{6}']}\n"
        "tools:\n  shell: {allow: true, requires_approval_if: 'args.cmd contains \"sudo\"'}\n");
    ASSERT_TRUE(doc.budget.has_value());
    // action_on_exceed is absent from the document, so it resolves to Deny.
    EXPECT_EQ(doc.budget->action_on_exceed, ExceedAction::Deny);
    // '1h30m' parses as one duration: 60 + 30 = 90 minutes, held in nanoseconds.
    EXPECT_EQ(doc.budget->window, std::chrono::nanoseconds(std::chrono::minutes(90)));
    ASSERT_TRUE(doc.data.has_value());
    // credential_action is absent, so it resolves to RedactOnly.
    EXPECT_EQ(doc.data->credential_action, CredentialAction::RedactOnly);
    ASSERT_EQ(doc.data->compiled_patterns.size(), 1u);
    // PartialMatch finds 'ACME-123456' inside the longer text; the pattern does not need to cover
    // the whole string.
    EXPECT_TRUE(re2::RE2::PartialMatch("id ACME-123456", *doc.data->compiled_patterns[0]));
    const ToolPolicy& shell = doc.tools.at("shell");
    ASSERT_TRUE(shell.approval_condition.has_value());
    // The source text is kept beside the compiled condition.
    EXPECT_EQ(shell.requires_approval_if, "args.cmd contains \"sudo\"");
    // The condition reads args.cmd from the call's JSON arguments: 'sudo ls' contains "sudo", so
    // approval is required, while 'ls' on the next line does not.
    EXPECT_TRUE(
        shell.approval_condition->evaluate(core::ToolCall{"shell", R"({"cmd":"sudo ls"})"}, std::nullopt, nullptr));
    EXPECT_FALSE(shell.approval_condition->evaluate(core::ToolCall{"shell", R"({"cmd":"ls"})"}, std::nullopt, nullptr));
    // No approval timeout is given, so the default of 300 seconds applies.
    EXPECT_EQ(doc.approval_timeout_secs, 300u);
    EXPECT_TRUE(doc.warnings.empty());
}

// Only the exact lowercase words are accepted; the table row with 'Deny' shows that any other
// casing is refused.
TEST(Validator, EnumWordsAreExact) {
    EXPECT_EQ(doc_of("budget: {action_on_exceed: suspend}").budget->action_on_exceed, ExceedAction::Suspend);
    EXPECT_EQ(doc_of("data: {credential_action: block}").data->credential_action, CredentialAction::Block);
    EXPECT_EQ(doc_of("data: {credential_action: alert_only}").data->credential_action, CredentialAction::AlertOnly);
    EXPECT_EQ(doc_of("data: {credential_action: alert_and_redact}").data->credential_action,
              CredentialAction::AlertAndRedact);
}

// Capabilities that no governance action maps to still load, but each one adds a warning carrying
// its position in the source list.
TEST(Validator, UnenforcedCapabilitiesWarn) {
    const PolicyDocument doc = doc_of(
        "capabilities:\n  allow: [zezuz_spawn, file_read, file_read]\n  deny: ['model:gpt-4', network_inbound]\n");
    // There are three warnings: zezuz_spawn in allow, and both deny entries. file_read is enforced
    // and adds none, even though it is listed twice.
    ASSERT_EQ(doc.warnings.size(), 3u);
    EXPECT_EQ(doc.warnings[0].path, "capabilities.allow[0]");
    EXPECT_EQ(doc.warnings[0].message,
              "Capability 'zezuz_spawn' is declared but NOT enforced — no governance action maps to it yet, so this "
              "allow/deny is currently inert and provides no protection");
    EXPECT_EQ(doc.warnings[1].path, "capabilities.deny[0]");
    EXPECT_EQ(doc.warnings[2].path, "capabilities.deny[1]");
    ASSERT_TRUE(doc.capabilities.has_value());
    // The duplicate file_read collapses, so three allow entries leave 2.
    EXPECT_EQ(doc.capabilities->allow.size(), 2u);
    EXPECT_TRUE(doc.capabilities->allow_declared);
    EXPECT_EQ(doc.capabilities->deny.size(), 2u);
    // allow_declared is false when the document lists only deny, which separates a missing allow
    // list from an empty one.
    EXPECT_FALSE(doc_of("capabilities: {deny: [file_write]}").capabilities->allow_declared);
}

TEST(Validator, ProblemsCarryTheirLocation) {
    auto result = PolicyValidator::from_yaml("version: \"1\"\nnetwork:\n  allowlist:\n    - a\n    - ''\n  bogus: 1\n");
    const auto& errors = std::get<std::vector<ValidationError>>(result);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].path, "network.bogus");
    ASSERT_TRUE(errors[0].location.has_value());
    EXPECT_EQ(errors[0].location->line, 6);
    EXPECT_EQ(errors[1].path, "network.allowlist[1]");
    ASSERT_TRUE(errors[1].location.has_value());
    EXPECT_EQ(errors[1].location->line, 5);
    // The separate line field stays empty for this problem even though location is set.
    EXPECT_FALSE(errors[1].line.has_value());
}

TEST(Validator, ValidTimeFormat) {
    // A valid time is exactly two hour digits 00–23, a colon, and two minute digits 00–59.
    for (std::string_view ok : {"00:00", "09:30", "23:59"}) EXPECT_TRUE(is_valid_hhmm(ok)) << ok;
    // This rejects hour 24, minute 60, a one-digit hour, a seconds suffix, non-digits, the empty
    // string and any separator other than ':'.
    for (std::string_view bad : {"24:00", "12:60", "7:30", "07:30:00", "0a:00", "", "07-30"})
        EXPECT_FALSE(is_valid_hhmm(bad)) << bad;
}

}  // namespace
}  // namespace vl::gateway::policy
