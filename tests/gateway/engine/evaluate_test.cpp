/*
 * Drives PolicyEngine::evaluate over fixture policies, loaded either from one file or as a cascade
 * from a directory, and checks three things: the decision, whether the payload scan found
 * anything, and whether a redacted payload came back. A parameterized table of EvalCase rows
 * covers the cascade, no_global and single-file fixtures. Each row builds its own manual clock at
 * the row's instant, and a budget tracker on that clock, so time-dependent rules are
 * deterministic. The later tests use Rig to keep one engine, clock and tracker alive across calls,
 * so rate limits, spend, cache counters and reloads accumulate. The static helpers are called
 * directly, without an engine.
 */
#include <gtest/gtest.h>

#include "gateway/src/engine/engine.h"
#include "platform/log.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Selects the loader. File goes through load_from_file_with_budget with a path to one YAML file.
// Directory goes through load_cascade_from_dir_with_budget with a folder whose documents are
// layered by scope.
enum class Mode { File, Directory };

// One table row. The last four members have defaults, so most rows stop at the expected decision.
// Findings and redaction are compared only as presence flags, never by content.
struct EvalCase {
    const char* name;
    // Resolved through fixture(), so it is relative to the fixtures folder; Directory rows name a
    // folder and File rows name a YAML file.
    const char* fixture;  // a directory under fixtures/, or a file path within it
    Mode mode;
    ZezuzContext context;
    core::GovernanceAction action;
    PolicyResult expected;
    bool findings = false;  ///< the payload scan found something
    bool redacted = false;
    // Start instant of the row's manual clock; only the OutsideTeamHours row moves it, to
    // kEvening, so active-hours rules see a different time of day.
    std::chrono::system_clock::time_point at = morning_utc();
};

// gtest prints the parameter when a case fails; printing only the name keeps that output short
// instead of dumping the whole context and action.
std::ostream& operator<<(std::ostream& os, const EvalCase& c) { return os << c.name; }

class EvaluateTest : public ::testing::TestWithParam<EvalCase> {};

// The clock is made first so the tracker and the loader options share one time source; without
// that, budget windows and active hours would disagree.
TEST_P(EvaluateTest, Decides) {
    const auto& c = GetParam();
    auto clock = manual_clock(c.at);
    auto options = quiet_options(clock);
    // expect_engine unwraps the loader's result, and the ASSERT below stops the case if no engine
    // came back, so evaluate never runs on null.
    auto engine = expect_engine(
        c.mode == Mode::File
            ? PolicyEngine::load_from_file_with_budget(fixture(c.fixture), make_tracker(clock), options)
            : PolicyEngine::load_cascade_from_dir_with_budget(fixture(c.fixture), make_tracker(clock), options));
    ASSERT_TRUE(engine);
    const auto result = engine->evaluate(c.context, c.action);
    // The deny reason is streamed on mismatch so a wrong denial shows which rule fired.
    EXPECT_EQ(result.result, c.expected) << "reason: " << result.result.deny_reason();
    EXPECT_EQ(!result.findings.empty(), c.findings);
    EXPECT_EQ(result.redacted_payload.has_value(), c.redacted);
    // Guarded by presence: rows expecting no redaction may legitimately get none, and the token
    // check only makes sense when a rewritten payload exists.
    if (result.redacted_payload) {
        EXPECT_EQ(result.redacted_payload->find(kGithubToken), std::string::npos);
    }
}

// Shared contexts. kPayments has team and org, kAcme only an org, kAnon neither, and kSpecial is
// the agent that has its own document in the cascade fixture.
const auto kPayments = context(zezuz(2), "payments", "acme");
const auto kAcme = context(zezuz(3), std::nullopt, "acme");
const auto kAnon = context(zezuz(4));
const auto kSpecial = context(special_agent(), "payments", "acme");
// The token sits as the value of a JSON field, so the scan must find it inside tool-call arguments
// rather than in a bare string.
const std::string kTokenArgs = std::string("{\"note\":\"") + kGithubToken + "\"}";
const auto kEvening = morning_utc() + 10h;  // 21:00 in Berlin

// Shorthands that keep table rows short; approval's argument is the timeout in seconds the
// expected result must carry, e.g. 120 at global scope and 240 once the org document replaces it.
PolicyResult deny(const char* reason) { return PolicyResult::deny(reason); }
PolicyResult approval(std::uint32_t secs) { return PolicyResult::requires_approval(secs); }
// PolicyResult is compared with EXPECT_EQ, so one allow value serves every row.
const PolicyResult kAllow = PolicyResult::allow();

// Every row loads the cascade folder. The host rows show that the allowlist matches the host of
// the URL authority: text after "?", a second port or a signed port leaves no host that matches.
// StrictestCredentialActionBlocks shows the most severe credential action across the layers wins.
// TeamFromMetadata shows a team_id in metadata places the agent in the team as a team field would.
INSTANTIATE_TEST_SUITE_P(
    Cascade, EvaluateTest,
    ::testing::Values(
        EvalCase{"GlobalAllowsUnknownTool", "cascade", Mode::Directory, kAnon, tool_call("anything"), kAllow},
        EvalCase{"GlobalDeniesTerminal", "cascade", Mode::Directory, kAnon, core::ProcessExec{"ls"},
                 deny("capability denied by policy")},
        EvalCase{"AllowListedHost", "cascade", Mode::Directory, kAnon,
                 core::NetworkCall{"https://api.example.test:8443/v1", "GET"}, kAllow},
        EvalCase{"QuerySmuggledHost", "cascade", Mode::Directory, kAnon,
                 core::NetworkCall{"https://evil.test?.example.test", "GET"}, deny("host not in network allowlist")},
        EvalCase{"SecondPortLeavesNoHost", "cascade", Mode::Directory, kAnon,
                 core::NetworkCall{"https://api.example.test:8443:443", "GET"}, deny("host not in network allowlist")},
        EvalCase{"SignedPortLeavesNoHost", "cascade", Mode::Directory, kAnon,
                 core::NetworkCall{"https://api.example.test:-1", "GET"}, deny("host not in network allowlist")},
        EvalCase{"GlobalApproval", "cascade", Mode::Directory, kAnon, tool_call("deploy", R"({"env":"prod"})"),
                 approval(120)},
        EvalCase{"OrgApprovalReplacesTimeout", "cascade", Mode::Directory, kAcme,
                 tool_call("deploy", R"({"env":"prod"})"), approval(240)},
        EvalCase{"OrgDeniesShell", "cascade", Mode::Directory, kAcme, tool_call("shell"),
                 deny("tool denied by policy")},
        EvalCase{"TeamAllowListRefusesOtherTools", "cascade", Mode::Directory, kPayments, tool_call("llm_call"),
                 deny("capability not in allow list")},
        EvalCase{"TeamApprovalWithDefaultTimeout", "cascade", Mode::Directory, kPayments,
                 tool_call("refund", R"({"amount":900})"), approval(300)},
        EvalCase{"StrictestCredentialActionBlocks", "cascade", Mode::Directory, kPayments,
                 tool_call("refund", kTokenArgs), deny("credential detected"), true},
        EvalCase{"SensitivePatternBlocks", "cascade", Mode::Directory, kPayments,
                 tool_call("search", R"({"q":"IBANDE89370400440532013000"})"), deny("credential detected"), true},
        EvalCase{"AlertOnlyForwardsUnredacted", "cascade", Mode::Directory, kAnon, tool_call("anything", kTokenArgs),
                 kAllow, true, false},
        EvalCase{"AgentDocumentDeniesFetch", "cascade", Mode::Directory, kSpecial, tool_call("fetch"),
                 deny("tool denied by policy")},
        EvalCase{"TeamAllowsRead", "cascade", Mode::Directory, kPayments, core::FileOp{"/a", core::FileOpKind::Read},
                 kAllow},
        EvalCase{"TeamRefusesWrite", "cascade", Mode::Directory, kPayments, core::FileOp{"/a", core::FileOpKind::Write},
                 deny("capability not in allow list")},
        EvalCase{"CrossTeamMessage", "cascade", Mode::Directory, kPayments,
                 core::Message{std::string("payments"), std::string("ops"), std::string("ext-1")}, approval(300)},
        EvalCase{"OutsideTeamHours", "cascade", Mode::Directory, kPayments, tool_call("search"),
                 deny("outside active hours"), false, false, kEvening},
        EvalCase{"TeamFromMetadata", "cascade", Mode::Directory,
                 ZezuzContext{zezuz(5), std::nullopt, {{"team_id", "payments"}}, std::nullopt}, tool_call("llm_call"),
                 deny("capability not in allow list")}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder without a global document: the first row shows the engine still has a root that allows
// and redacts, and the second that a team document for "a" is applied on top of it.
INSTANTIATE_TEST_SUITE_P(NoGlobal, EvaluateTest,
                         ::testing::Values(EvalCase{"DefaultRootAllowsAndRedacts", "no_global", Mode::Directory, kAnon,
                                                    tool_call("x", kTokenArgs), kAllow, true, true},
                                           EvalCase{"TeamDocumentApplies", "no_global", Mode::Directory,
                                                    context(zezuz(6), "a"), tool_call("x"),
                                                    deny("tool denied by policy")}),
                         [](const auto& info) { return std::string(info.param.name); });

// ApprovalAfterScanning shows the payload is scanned and redacted even when the decision is an
// approval of 450 s. MessageNeverScanned shows a message carrying the token still passes with no
// findings. DeniedWriteDeniesDelete shows a delete is refused as a denied write.
INSTANTIATE_TEST_SUITE_P(
    SingleFile, EvaluateTest,
    ::testing::Values(
        EvalCase{"DeniedTool", "single/policy.yaml", Mode::File, kAnon, tool_call("rm"), deny("tool denied by policy")},
        EvalCase{"ApprovalAfterScanning", "single/policy.yaml", Mode::File, kAnon,
                 tool_call("deploy", std::string(R"({"env":"prod","t":")") + kGithubToken + "\"}"), approval(450), true,
                 true},
        EvalCase{"CredentialRedacted", "single/policy.yaml", Mode::File, kAnon, tool_call("x", kTokenArgs), kAllow,
                 true, true},
        EvalCase{"SensitivePatternRedacted", "single/policy.yaml", Mode::File, kAnon,
                 tool_call("x", R"({"a":"ACCT-123456","b":"ACCT-654321"})"), kAllow, true, true},
        EvalCase{"DeniedWriteDeniesDelete", "single/policy.yaml", Mode::File, kAnon,
                 core::FileOp{"/a", core::FileOpKind::Delete}, deny("capability denied by policy")},
        EvalCase{"HostOutsideAllowList", "single/policy.yaml", Mode::File, kAnon,
                 core::NetworkCall{"https://example.test/", "GET"}, deny("host not in network allowlist")},
        EvalCase{"MessageEntryApproves", "single/policy.yaml", Mode::File, kAnon,
                 core::Message{std::nullopt, std::nullopt, std::string("ext-7")}, approval(450)},
        EvalCase{"MessageNeverScanned", "single/policy.yaml", Mode::File, kAnon,
                 core::Message{std::nullopt, std::nullopt, std::string(kGithubToken)}, kAllow}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Behaviour across calls ---------------------------------------------------------------------

struct Rig {
    // Declaration order matters: tracker's initializer reads clock, and members initialize in
    // declaration order, so clock must stay first.
    std::shared_ptr<platform::ManualClock> clock = manual_clock();
    std::shared_ptr<budget::BudgetTracker> tracker = make_tracker(clock);
    // Filled in the constructor body, after clock and tracker exist, so the engine and the test
    // share the same tracker instance.
    std::unique_ptr<PolicyEngine> engine;

    explicit Rig(const std::filesystem::path& path, Mode mode) {
        engine = expect_engine(
            mode == Mode::File ? PolicyEngine::load_from_file_with_budget(path, tracker, quiet_options(clock))
                               : PolicyEngine::load_cascade_from_dir_with_budget(path, tracker, quiet_options(clock)));
    }
};

// The third call in one window is refused, so the limit for x is two calls per hour. One call is
// restored every 3600 / 2 = 1800 s, which the last step relies on.
TEST(RateLimitEvaluationTest, SingleFileWildcardLimitPerToolAndScope) {
    Rig rig(fixture("single/policy.yaml"), Mode::File);
    const auto anon = context(zezuz(1));
    EXPECT_TRUE(rig.engine->evaluate(anon, tool_call("x")).result.is_allow());
    EXPECT_TRUE(rig.engine->evaluate(anon, tool_call("x")).result.is_allow());
    EXPECT_EQ(rig.engine->evaluate(anon, tool_call("x")).result, PolicyResult::deny("rate limit exceeded"));
    // Another agent without a team shares the "anon" bucket; another tool has its own.
    EXPECT_EQ(rig.engine->evaluate(context(zezuz(9)), tool_call("x")).result,
              PolicyResult::deny("rate limit exceeded"));
    // Same agent and scope but a different tool, so its counter is untouched.
    EXPECT_TRUE(rig.engine->evaluate(anon, tool_call("y")).result.is_allow());
    // Giving zezuz(1) team "t" moves it out of the exhausted "anon" bucket into a fresh one.
    EXPECT_TRUE(rig.engine->evaluate(context(zezuz(1), "t"), tool_call("x")).result.is_allow());
    // 3600 / 2 seconds later one more call is admitted.
    rig.clock->advance(1800s);
    EXPECT_TRUE(rig.engine->evaluate(anon, tool_call("x")).result.is_allow());
}

// Three search calls pass and the fourth is refused, so the smallest limit among the payments
// agent's layers is three per window.
TEST(RateLimitEvaluationTest, CascadeUsesTheSmallestLimit) {
    Rig rig(fixture("cascade"), Mode::Directory);
    const auto payments = context(zezuz(2), "payments", "acme");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.engine->evaluate(payments, tool_call("search")).result.is_allow()) << i;
    // A cached merge never hides the rate limit.
    EXPECT_EQ(rig.engine->evaluate(payments, tool_call("search")).result, PolicyResult::deny("rate limit exceeded"));
}

// Budget rules are checked document by document in cascade order; the first exceeded document sets
// both the denial and its suspend_on_exceed.
TEST(BudgetEvaluationTest, FirstExceededDocumentDecidesAndSuspendFollowsIt) {
    Rig rig(fixture("cascade"), Mode::Directory);
    const auto payments = context(zezuz(2), "payments", "acme");
    // A failed ASSERT inside this lambda returns only from the lambda; the test records the fatal
    // failure and continues with the next step.
    auto spend = [&](const char* usd) {
        ASSERT_TRUE(
            rig.tracker
                ->reserve_spend(payments.zezuz_id, {}, std::nullopt, std::nullopt, *platform::Decimal::parse(usd))
                .accepted());
    };
    // Before any spend, the allow carries no suspend flag even though the team document would
    // suspend.
    auto allowed = rig.engine->evaluate(payments, core::FileOp{"/a", core::FileOpKind::Read});
    EXPECT_TRUE(allowed.result.is_allow());
    EXPECT_FALSE(allowed.suspend_on_exceed);  // the team document suspends, but nothing is exceeded

    spend("6");  // over the team's 5, under the global 10
    auto team = rig.engine->evaluate(payments, core::FileOp{"/a", core::FileOpKind::Read});
    EXPECT_EQ(team.result, PolicyResult::deny("daily budget exceeded"));
    EXPECT_TRUE(team.suspend_on_exceed);
    // is_within_budget consults only the root, so a team-level overrun still reports within
    // budget.
    EXPECT_TRUE(rig.engine->is_within_budget(payments.zezuz_id));  // the root's 10 is not reached

    spend("6");  // over the global 10 too: the global document (deny) decides first
    auto global = rig.engine->evaluate(payments, core::FileOp{"/a", core::FileOpKind::Read});
    EXPECT_EQ(global.result, PolicyResult::deny("daily budget exceeded"));
    // The global document does not suspend, and because it is checked first, the team's suspend no
    // longer applies.
    EXPECT_FALSE(global.suspend_on_exceed);
    EXPECT_FALSE(rig.engine->is_within_budget(payments.zezuz_id));
    // Spend is tracked per agent, so another agent remains within budget.
    EXPECT_TRUE(rig.engine->is_within_budget(zezuz(77)));
}

TEST(BudgetEvaluationTest, LlmSpendAccrualAndRefusal) {
    Rig rig(fixture("cascade"), Mode::Directory);
    const auto anon = context(zezuz(8));
    // Zero, negative, NaN and infinite costs are all accepted with no refusal and, as the next
    // check shows, create no tracker state.
    for (double cost : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(rig.engine->check_and_accrue_llm_spend(anon, cost), std::nullopt);
    }
    EXPECT_FALSE(rig.tracker->zezuz_state(anon.zezuz_id).has_value());
    // A positive cost accrues and creates the agent's state in the tracker.
    EXPECT_EQ(rig.engine->check_and_accrue_llm_spend(anon, 0.25), std::nullopt);
    ASSERT_TRUE(rig.tracker->zezuz_state(anon.zezuz_id).has_value());
}

// An action that needs approval is scanned before it is held, in one file as in a directory: a blocked credential is
// refused at once, and what waits for the approver carries its findings and redacted payload.
TEST(EvaluationPathTest, ScannedBeforeItIsHeldOnBothPaths) {
    // One credential action with the outcome both loaders must give for the same payload.
    struct Case {
        const char* action;
        PolicyResult expected;
        bool redacted;
    };
    // Only block refuses outright; every other action still reaches the 300 s approval, and
    // redaction follows the action's name.
    const std::vector<Case> cases{
        {"block", PolicyResult::deny("credential detected"), false},
        {"redact_only", PolicyResult::requires_approval(300), true},
        {"alert_and_redact", PolicyResult::requires_approval(300), true},
        {"alert_only", PolicyResult::requires_approval(300), false},
    };
    const auto action = tool_call("x", kTokenArgs);
    for (const auto& c : cases) {
        for (const Mode mode : {Mode::File, Mode::Directory}) {
            TempDir dir;
            // One document serves both modes: as the file itself, or as the only document in the
            // folder. The condition tool == "x" always holds for this call, so every non-blocking
            // case reaches approval.
            write_file(dir / "p.yaml", std::string("scope: global\ndata: {credential_action: ") + c.action +
                                           "}\ntools:\n  x: {allow: true, requires_approval_if: 'tool == \"x\"'}\n");
            Rig rig(mode == Mode::File ? dir / "p.yaml" : dir.path(), mode);
            const auto result = rig.engine->evaluate(context(zezuz(1)), action);
            const std::string name = std::string(c.action) + (mode == Mode::File ? " file" : " directory");
            EXPECT_EQ(result.result, c.expected) << name;
            EXPECT_FALSE(result.findings.empty()) << name;
            EXPECT_EQ(result.redacted_payload.has_value(), c.redacted) << name;
            // Only cases that expect redaction check the token is gone; alert_only forwards the
            // payload unchanged.
            if (c.redacted && result.redacted_payload) {
                EXPECT_EQ(result.redacted_payload->find(kGithubToken), std::string::npos) << name;
            }
        }
    }
}

// The budget of a held action is checked before it is held too.
TEST(EvaluationPathTest, AnExhaustedBudgetIsRefusedBeforeTheApproval) {
    // The daily limit is 1 USD and 2 is spent, so the second evaluation exceeds it. The same call
    // held for approval before the spend is refused after it, carrying the suspend flag.
    for (const Mode mode : {Mode::File, Mode::Directory}) {
        TempDir dir;
        write_file(dir / "p.yaml",
                   "scope: global\nbudget: {daily_limit_usd: 1, action_on_exceed: suspend}\n"
                   "tools:\n  x: {allow: true, requires_approval_if: 'tool == \"x\"'}\n");
        Rig rig(mode == Mode::File ? dir / "p.yaml" : dir.path(), mode);
        const auto agent = context(zezuz(1));
        EXPECT_EQ(rig.engine->evaluate(agent, tool_call("x")).result, PolicyResult::requires_approval(300));
        ASSERT_TRUE(rig.tracker
                        ->reserve_spend(agent.zezuz_id, {}, std::nullopt, std::nullopt, *platform::Decimal::parse("2"))
                        .accepted());
        const auto refused = rig.engine->evaluate(agent, tool_call("x"));
        EXPECT_EQ(refused.result, PolicyResult::deny("daily budget exceeded"));
        EXPECT_TRUE(refused.suspend_on_exceed);
    }
}

TEST(CredentialHandlingTest, ActionsAndTheirWarnings) {
    // The token sits between "a " and " b", so the expected redaction below shows that only its
    // span is replaced.
    const std::string payload = std::string("a ") + kGithubToken + " b";
    // Builds a fresh scanner each time; it is used both as the input findings and to compute the
    // count the log lines must report.
    auto findings = [&] {
        security::CredentialScanner scanner;
        return scanner.scan_spans(payload);
    };
    struct Case {
        policy::CredentialAction action;
        bool denied;
        bool redacted;
        std::vector<std::string> warnings;
    };
    // Every non-blocking action logs this line first; the alerting actions log a second one.
    const std::string leak = "DataLeakEvent emission pending VLMOR-31 EnrichedEvent::DataLeak variant";
    for (const auto& c : {Case{policy::CredentialAction::Block, true, false, {}},
                          Case{policy::CredentialAction::RedactOnly, false, true, {leak}},
                          Case{policy::CredentialAction::AlertAndRedact,
                               false,
                               true,
                               {leak, "credential_action=alert_and_redact: alert emission pending VLMOR-1545"}},
                          Case{policy::CredentialAction::AlertOnly,
                               false,
                               false,
                               {leak,
                                "credential_action=alert_only: forwarding UNREDACTED payload (alert emission "
                                "pending VLMOR-1545)"}}}) {
        // A capture per iteration, so the line count below covers only this action.
        platform::log::CaptureForTest capture;
        auto outcome = PolicyEngine::apply_credential_scan(payload, findings(), c.action);
        if (c.denied) {
            // The outcome is a variant: an EvalResult means the scan decided (a denial that keeps
            // its findings); alternative 1 means pass-through with the listed findings and an
            // optional rewritten payload.
            ASSERT_TRUE(std::holds_alternative<EvalResult>(outcome));
            EXPECT_EQ(std::get<EvalResult>(outcome).result, PolicyResult::deny("credential detected"));
            EXPECT_FALSE(std::get<EvalResult>(outcome).findings.empty());
        } else {
            const auto& kept = std::get<1>(outcome).listed;
            const auto& redacted = std::get<1>(outcome).redacted;
            EXPECT_FALSE(kept.empty());
            EXPECT_EQ(redacted.has_value(), c.redacted);
            if (redacted) {
                EXPECT_EQ(*redacted, "a [REDACTED:GitHubPat] b");
            }
        }
        const auto lines = capture.lines();
        // Exact count, so a blocking action must log nothing and no action may log extra lines.
        ASSERT_EQ(lines.size(), c.warnings.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // rfind with position 0 returns 0 only when the line starts with the expected warning,
            // so this is a prefix test.
            EXPECT_EQ(lines[i].rfind(c.warnings[i], 0), 0u) << lines[i];
            EXPECT_NE(lines[i].find("finding_count=" + std::to_string(findings().size())), std::string::npos);
        }
    }
    // No findings: a pass whatever the action.
    auto clean = PolicyEngine::apply_credential_scan("x", {}, policy::CredentialAction::Block);
    // With no findings the pass-through lists nothing, even under Block.
    EXPECT_TRUE(std::get<1>(clean).listed.empty());
}

// In Observe mode a deny or a pending approval becomes an allow that records the original as
// shadow_decision and shadow_reason; an approval's reason is empty. Enforce leaves the result as
// it is and records no shadow.
TEST(ObserveModeTest, RewritesDenialsAndApprovals) {
    Rig rig(fixture("observe"), Mode::Directory);
    const auto anon = context(zezuz(1));
    auto denied = transform_for_observe_mode(rig.engine->evaluate(anon, tool_call("rm")), EnforcementMode::Observe);
    EXPECT_TRUE(denied.result.result.is_allow());
    EXPECT_EQ(denied.shadow_decision, std::optional<std::string>("deny"));
    EXPECT_EQ(denied.shadow_reason, std::optional<std::string>("tool denied by policy"));

    auto pending = transform_for_observe_mode(rig.engine->evaluate(anon, tool_call("deploy", R"({"env":"prod"})")),
                                              EnforcementMode::Observe);
    EXPECT_TRUE(pending.result.result.is_allow());
    EXPECT_EQ(pending.shadow_decision, std::optional<std::string>("pending"));
    EXPECT_EQ(pending.shadow_reason, std::optional<std::string>(""));

    auto enforced = transform_for_observe_mode(rig.engine->evaluate(anon, tool_call("rm")), EnforcementMode::Enforce);
    EXPECT_EQ(enforced.result.result, PolicyResult::deny("tool denied by policy"));
    EXPECT_FALSE(enforced.shadow_decision.has_value());

    // A hand-built result checks what Observe strips: the findings stay, but the redacted payload
    // and the suspend flag are dropped, so the call proceeds unaltered.
    EvalResult with_payload;
    with_payload.result = PolicyResult::deny("credential detected");
    with_payload.redacted_payload = "x";
    with_payload.suspend_on_exceed = true;
    with_payload.findings.push_back({security::CredentialKind::Custom, 0, "[REDACTED:Custom]", 1});
    auto observed = transform_for_observe_mode(with_payload, EnforcementMode::Observe);
    EXPECT_EQ(observed.result.findings.size(), 1u);
    EXPECT_FALSE(observed.result.redacted_payload.has_value());
    EXPECT_FALSE(observed.result.suspend_on_exceed);
}

// The first evaluation misses and stores the merge, and the second hits. reload raises the
// generation to 1, which makes the next lookup miss once more before hitting again.
TEST(DecisionCacheEvaluationTest, MergeRunsOncePerKeyAndGeneration) {
    TempDir dir;
    copy_fixture("cascade", dir.path());
    Rig rig(dir.path(), Mode::Directory);
    const auto& cache = rig.engine->decision_cache();
    const auto anon = context(zezuz(1));
    rig.engine->evaluate(anon, tool_call("anything"));
    rig.engine->evaluate(anon, tool_call("anything"));
    EXPECT_EQ(cache.misses(), 1u);
    EXPECT_EQ(cache.hits(), 1u);
    ASSERT_TRUE(rig.engine->reload());
    EXPECT_EQ(rig.engine->generation(), 1u);
    rig.engine->evaluate(anon, tool_call("anything"));
    EXPECT_EQ(cache.misses(), 2u);
    rig.engine->evaluate(anon, tool_call("anything"));
    EXPECT_EQ(cache.hits(), 2u);
}

// A condition reading zezuz.depth depends on the caller, so evaluation skips the cache entirely:
// neither a hit nor a miss is counted. The depth test is false here, so each call is allowed.
TEST(DecisionCacheEvaluationTest, ContextExpressionsBypassTheCache) {
    TempDir dir;
    write_file(dir / "g.yaml", "scope: global\ntools:\n  x: {allow: true, requires_approval_if: 'zezuz.depth > 3'}\n");
    Rig rig(dir.path(), Mode::Directory);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.engine->evaluate(context(zezuz(1)), tool_call("x")).result.is_allow());
    EXPECT_EQ(rig.engine->decision_cache().hits(), 0u);
    EXPECT_EQ(rig.engine->decision_cache().misses(), 0u);
}

// Root-level settings come from the root document. Without a budget section, is_within_budget is
// true; without a global document, the allowlist is empty, the overrides are default and the
// approval timeout is 300.
TEST(EngineAccessorsTest, RootDocumentSettings) {
    Rig single(fixture("single/policy.yaml"), Mode::File);
    EXPECT_EQ(single.engine->network_allowlist(), std::vector<std::string>{"*.example.test"});
    EXPECT_EQ(single.engine->approval_escalation_overrides(), (ApprovalOverrides{600, "oncall"}));
    EXPECT_TRUE(single.engine->is_within_budget(zezuz(1)));  // no budget section

    Rig none(fixture("no_global"), Mode::Directory);
    EXPECT_TRUE(none.engine->network_allowlist().empty());
    EXPECT_EQ(none.engine->approval_escalation_overrides(), ApprovalOverrides{});
    EXPECT_EQ(none.engine->root_document()->approval_timeout_secs, 300u);
    EXPECT_EQ(none.engine->invalidation_hub(), nullptr);

    Rig cascade(fixture("cascade"), Mode::Directory);
    // The lineage yields documents ordered global, org, team, agent; the capability merge sees a
    // declared allow list and terminal_exec denied. An empty list merges to an empty set.
    const auto docs = cascade.engine->collect_cascade_with_lineage(special_agent(), Lineage{"acme", "payments"});
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[0]->scope, policy::PolicyScope::global());
    EXPECT_EQ(docs[1]->scope, policy::PolicyScope::org("acme"));
    EXPECT_EQ(docs[2]->scope, policy::PolicyScope::team("payments"));
    EXPECT_EQ(docs[3]->scope, policy::PolicyScope::zezuz(special_agent()));
    const auto caps = PolicyEngine::collect_merged_capabilities(docs);
    EXPECT_TRUE(caps.allow_declared);
    EXPECT_TRUE(caps.deny.contains(core::Capability::terminal_exec()));
    EXPECT_EQ(PolicyEngine::collect_merged_capabilities({}), core::CapabilitySet{});
}

}  // namespace
}  // namespace vl::gateway::engine
