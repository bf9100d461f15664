// Suspension, resumption, deregistration with the orphan policies, the age sweep and control streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/identity.h"
#include "gateway/src/registry/store.h"
#include "test_support.h"

namespace vl::gateway::registry {
namespace {

using testing::id_of;
using testing::record_of;
using testing::run_sync;

// Exercises ZezuzRegistry's lifecycle operations on a single thread. suspend_zezuz keeps a
// per-agent list of distinct reasons plus noted refused calls, sets the status to the latest
// reason, and reports whether that reason is new since the last resume. resume_zezuz clears all of
// that, while resume_if_only resumes only when the given reason is the sole one left and, if
// asked, the refused calls still match what the caller checked. deregister removes an agent,
// applies an OrphanPolicy to its descendants and reports one effect per affected agent.
// sweep_aged_agents retires active agents older than their team's limit, and control streams are
// replaced, ended or handed out around these calls.
TEST(SuspendTest, ReasonsAreDeduplicatedAndStatusTakesTheLatest) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::manual()));
    // Suspending twice for the same reason stores it once.
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::manual()));
    EXPECT_EQ(registry.suspend_reasons(id_of(1)), std::vector<SuspendReason>{SuspendReason::manual()});

    // A new reason is appended after the earlier ones, and the status shows this latest reason.
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::budget_exceeded()));
    EXPECT_EQ(registry.get(id_of(1))->status, ZezuzStatus::suspended(SuspendReason::budget_exceeded()));
    EXPECT_EQ(registry.suspend_reasons(id_of(1)),
              (std::vector<SuspendReason>{SuspendReason::manual(), SuspendReason::budget_exceeded()}));

    // Repeating an existing reason switches the status back to it but adds no second entry, so two
    // reasons remain.
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::manual()));
    EXPECT_EQ(registry.get(id_of(1))->status, ZezuzStatus::suspended(SuspendReason::manual()));
    EXPECT_EQ(registry.suspend_reasons(id_of(1)).size(), 2u);
}

TEST(SuspendTest, ParentSuspendedReasonsWithDifferentParentsAreKept) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::parent_suspended(id_of(2))));
    // Parent-suspended reasons are kept apart by parent key. Parents 2 and 3 give two entries, and
    // the repeat of 2 adds nothing.
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::parent_suspended(id_of(3))));
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::parent_suspended(id_of(2))));
    EXPECT_EQ(registry.suspend_reasons(id_of(1)).size(), 2u);
}

TEST(SuspendTest, AnUnknownAgentIsNotFoundAndNothingIsRecordedForIt) {
    ZezuzRegistry registry;
    for (const auto& reason : {SuspendReason::manual(), SuspendReason::budget_exceeded()}) {
        auto result = registry.suspend_zezuz(id_of(9), reason);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), RegistryError::not_found(id_of(9)));
        // A failed suspension leaves no reason behind for an agent that does not exist.
        EXPECT_TRUE(registry.suspend_reasons(id_of(9)).empty());
    }
    EXPECT_EQ(registry.resume_zezuz(id_of(9)).error(), RegistryError::not_found(id_of(9)));
    // Registered afterwards, it starts with no reason: its first suspension is news.
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(9))));
    EXPECT_TRUE(registry.suspend_reasons(id_of(9)).empty());
    // value() true means the budget reason is new, so the agent's first suspension is reported as
    // such.
    EXPECT_EQ(registry.suspend_zezuz(id_of(9), SuspendReason::budget_exceeded()).value(), true);
}

// Whatever an agent was suspended for, a deregistration ends it: registered again under the same key, it starts
// without a reason, is told of its first suspension for its budget, and is resumed once that budget alone is over.
TEST(SuspendTest, ARegistrationStartsWithoutTheReasonsOfAnEarlierOne) {
    struct Case {
        const char* name;
        std::function<void(ZezuzRegistry&)> suspend;  // suspends agent 2 (child of 1) and deregisters it
    };
    // Agent 2 has no children, so the policy passed here affects nobody else.
    const auto leave = [](ZezuzRegistry& r) { ASSERT_TRUE(r.deregister(id_of(2), kOrphanSuspendSubtree)); };
    const std::vector<Case> cases = {
        {"suspended for its budget",
         [&](ZezuzRegistry& r) {
             ASSERT_EQ(r.suspend_zezuz(id_of(2), SuspendReason::budget_exceeded()).value(), true);
             leave(r);
         }},
        {"orphaned by its parent's deregistration",
         [&](ZezuzRegistry& r) {
             // Deregistering agent 1 suspends its child 2 with parent_deregistered as the only
             // reason.
             ASSERT_TRUE(r.deregister(id_of(1), kOrphanSuspendSubtree));
             ASSERT_EQ(r.suspend_reasons(id_of(2)), std::vector<SuspendReason>{SuspendReason::parent_deregistered()});
             leave(r);
         }},
        {"suspended manually and for its budget",
         [&](ZezuzRegistry& r) {
             ASSERT_TRUE(r.suspend_zezuz(id_of(2), SuspendReason::manual()));
             ASSERT_TRUE(r.suspend_zezuz(id_of(2), SuspendReason::budget_exceeded()));
             leave(r);
         }},
        {"removed by a cascade",
         [&](ZezuzRegistry& r) {
             ASSERT_TRUE(r.suspend_zezuz(id_of(2), SuspendReason::budget_exceeded()));
             // The cascade removes agent 2 together with its parent, whatever it was suspended
             // for.
             ASSERT_TRUE(r.deregister(id_of(1), kOrphanCascade));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZezuzRegistry registry;
        ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
        ASSERT_TRUE(registry.register_zezuz(record_of(id_of(2), id_of(1))));
        c.suspend(registry);
        ASSERT_FALSE(registry.get(id_of(2)));
        // The reasons are gone along with the record, not kept for a later registration under the
        // same key.
        EXPECT_TRUE(registry.suspend_reasons(id_of(2)).empty());

        // Agent 2 comes back as a root, so no parent reason can return.
        ASSERT_TRUE(registry.register_zezuz(record_of(id_of(2))));
        EXPECT_TRUE(registry.suspend_reasons(id_of(2)).empty());
        EXPECT_EQ(registry.suspend_zezuz(id_of(2), SuspendReason::budget_exceeded()).value(), true);
        // Budget is its only reason, so resume_if_only can resume it.
        EXPECT_TRUE(registry.resume_if_only(id_of(2), SuspendReason::budget_exceeded()));
        EXPECT_EQ(registry.get(id_of(2))->status, ZezuzStatus::active());
    }
}

TEST(ResumeTest, ResumeActivatesWhateverTheStatus) {
    ZezuzRegistry registry;
    ZezuzRecord r = record_of(id_of(1));
    r.status = ZezuzStatus::deregistered();
    // The registry accepts a record that already says deregistered, and resume_zezuz turns any
    // status into active.
    ASSERT_TRUE(registry.register_zezuz(r));
    ASSERT_TRUE(registry.resume_zezuz(id_of(1)));
    EXPECT_EQ(registry.get(id_of(1))->status, ZezuzStatus::active());

    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::manual()));
    ASSERT_TRUE(registry.resume_zezuz(id_of(1)));
    EXPECT_EQ(registry.get(id_of(1))->status, ZezuzStatus::active());
    // Resuming clears every stored reason.
    EXPECT_TRUE(registry.suspend_reasons(id_of(1)).empty());
}

TEST(SuspendTest, SaysWhetherTheReasonIsNewSinceTheLastResume) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    EXPECT_EQ(registry.suspend_zezuz(id_of(1), SuspendReason::budget_exceeded()).value(), true);
    // The same reason again is not news: false.
    EXPECT_EQ(registry.suspend_zezuz(id_of(1), SuspendReason::budget_exceeded()).value(), false);
    // A different reason is news even while the agent is already suspended.
    EXPECT_EQ(registry.suspend_zezuz(id_of(1), SuspendReason::manual()).value(), true);
    ASSERT_TRUE(registry.resume_zezuz(id_of(1)));
    // After a resume, the budget reason counts as new again.
    EXPECT_EQ(registry.suspend_zezuz(id_of(1), SuspendReason::budget_exceeded()).value(), true);
}

TEST(ResumeTest, ResumeIfOnlyResumesAnAgentSuspendedForThatReasonAlone) {
    const auto budget = SuspendReason::budget_exceeded();
    struct Case {
        const char* name;
        std::vector<SuspendReason> suspensions;  // in order
        bool resumed;
        std::vector<SuspendReason> reasons_after;
    };
    // The cases show that the budget reason must be the only one left, whatever order the reasons
    // came in. An agent with no suspension is not resumed, and failed calls change neither the
    // status nor the reasons.
    const std::vector<Case> cases = {
        {"active", {}, false, {}},
        {"suspended for the budget", {budget}, true, {}},
        {"suspended for the budget twice", {budget, budget}, true, {}},
        {"manually", {SuspendReason::manual()}, false, {SuspendReason::manual()}},
        {"manually, then for the budget", {SuspendReason::manual(), budget}, false, {SuspendReason::manual(), budget}},
        {"for the budget, then manually", {budget, SuspendReason::manual()}, false, {budget, SuspendReason::manual()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZezuzRegistry registry;
        ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
        for (const auto& reason : c.suspensions) ASSERT_TRUE(registry.suspend_zezuz(id_of(1), reason));
        const auto before = registry.get(id_of(1))->status;
        EXPECT_EQ(registry.resume_if_only(id_of(1), budget), c.resumed);
        // When not resumed, the status stays exactly what it was, including which reason it shows.
        EXPECT_EQ(registry.get(id_of(1))->status, c.resumed ? ZezuzStatus::active() : before);
        EXPECT_EQ(registry.suspend_reasons(id_of(1)), c.reasons_after);
    }
    ZezuzRegistry empty;
    // An unknown agent just gives false.
    EXPECT_FALSE(empty.resume_if_only(id_of(9), budget));
}

TEST(SuspendTest, RefusedCallsAreNotedOnePerToolWithTheLargestCost) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    const auto budget = SuspendReason::budget_exceeded();
    // Trace: llm_call at 0.03 is noted, and 0.01 leaves it because it is smaller. The call with
    // neither tool nor cost leaves no entry of its own in the final list. 0.05 replaces 0.03, and
    // the untooled 0.02 ends as the only untooled entry. Only the first call returns true, because
    // the budget reason is already held afterwards.
    const std::vector<std::pair<RefusedCall, bool>> refusals = {
        {{"llm_call", 0.03}, true},  // (the call, a new suspension)
        {{"llm_call", 0.01}, false},
        {{std::nullopt, std::nullopt}, false},
        {{"llm_call", 0.05}, false},
        {{std::nullopt, 0.02}, false},
    };
    for (const auto& [call, first] : refusals) EXPECT_EQ(registry.suspend_zezuz(id_of(1), budget, call).value(), first);
    EXPECT_EQ(registry.get(id_of(1))->refused_calls,
              (std::vector<RefusedCall>{{"llm_call", 0.05}, {std::nullopt, 0.02}}));
    ASSERT_TRUE(registry.resume_zezuz(id_of(1)));
    // Resuming also clears the noted refused calls.
    EXPECT_TRUE(registry.get(id_of(1))->refused_calls.empty());
}

TEST(ResumeTest, ResumeIfOnlyKeepsAnAgentRefusedAgainSinceItsCallsWereChecked) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    const auto budget = SuspendReason::budget_exceeded();
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), budget, RefusedCall{std::nullopt, 0.03}));
    // This copy of the refused calls is what a caller would have checked before deciding to
    // resume.
    const std::vector<RefusedCall> checked = registry.get(id_of(1))->refused_calls;
    // Refused meanwhile for a larger amount: what was checked is no longer all it holds.
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), budget, RefusedCall{std::nullopt, 0.04}));
    // The stored calls now differ from the checked copy, so resume_if_only refuses and the agent
    // stays suspended.
    EXPECT_FALSE(registry.resume_if_only(id_of(1), budget, &checked));
    EXPECT_TRUE(registry.get(id_of(1))->status.is_suspended());

    const std::vector<RefusedCall> again = registry.get(id_of(1))->refused_calls;
    // Passing the current list lets the resume go through, which clears the status, the calls and
    // the reasons.
    EXPECT_TRUE(registry.resume_if_only(id_of(1), budget, &again));
    EXPECT_EQ(registry.get(id_of(1))->status, ZezuzStatus::active());
    EXPECT_TRUE(registry.get(id_of(1))->refused_calls.empty());
    EXPECT_TRUE(registry.suspend_reasons(id_of(1)).empty());
}

TEST(ResumeTest, AnAgentSuspendedWithItsDeregisteredParentStaysSuspendedAfterItsBudget) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(2), id_of(1))));
    ASSERT_TRUE(registry.deregister(id_of(1), kOrphanSuspendSubtree));
    ASSERT_TRUE(registry.suspend_zezuz(id_of(2), SuspendReason::budget_exceeded()));
    // The parent_deregistered reason from the orphaning is still held beside the budget, so budget
    // is not the only reason.
    EXPECT_FALSE(registry.resume_if_only(id_of(2), SuspendReason::budget_exceeded()));
    EXPECT_TRUE(registry.get(id_of(2))->status.is_suspended());
}

// The tree A(1) -> {B(2) -> {D(4)}, C(3)}, every agent with a team, org and token.
void register_tree(ZezuzRegistry& registry) {
    // Each pair is (agent, parent). Parents come before their children, so every parent exists
    // when its child registers.
    const std::vector<std::pair<int, std::optional<int>>> shape = {{1, std::nullopt}, {2, 1}, {3, 1}, {4, 2}};
    for (const auto& [n, parent] : shape) {
        ZezuzRecord r = record_of(id_of(n), parent ? std::optional(id_of(*parent)) : std::nullopt, "team");
        r.org_id = "org";
        r.credential_token = "token-" + std::to_string(n);
        // Every agent, including the root itself, names agent 1 as its root.
        r.root_zezuz_id = id_of(1);
        // Depths are 0 for A, 1 for B and C, and 2 for D.
        r.depth = n == 1 ? 0 : (n == 4 ? 2 : 1);
        // A marker text. The promote case checks that promotion clears it.
        if (parent) r.parent_zezuz_id = "parent-" + std::to_string(*parent);
        ASSERT_TRUE(registry.register_zezuz(r));
    }
}

struct OrphanCase {
    const char* name;
    OrphanPolicy policy;
    // These are the last key byte of each affected agent, in the order the effects are reported.
    std::vector<int> effect_ids;
    const char* new_status;
    const char* action;
    std::function<void(const ZezuzRegistry&)> check_after;
};

class OrphanPolicyTest : public ::testing::TestWithParam<OrphanCase> {};

TEST_P(OrphanPolicyTest, DeregisteringTheRootAppliesThePolicy) {
    const OrphanCase& c = GetParam();
    ZezuzRegistry registry;
    register_tree(registry);

    auto result = registry.deregister(id_of(1), c.policy);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->record.zezuz_id, id_of(1));
    // The root itself is removed under every policy.
    EXPECT_FALSE(registry.get(id_of(1)) != nullptr);

    std::vector<int> ids;
    for (const OrphanEffect& e : result->effects) {
        // id_of(n) puts n in the key's last byte, as kId7 shows for 7, so that byte identifies the
        // agent.
        ids.push_back(e.zezuz.bytes().bytes[15]);
        // An effect's text id is the UUID string form of its key.
        EXPECT_EQ(e.zezuz_id, core::to_uuid_string(e.zezuz.bytes()));
        EXPECT_EQ(e.previous_status, "Active");
        EXPECT_EQ(e.new_status, c.new_status);
        EXPECT_EQ(e.action, c.action);
    }
    EXPECT_EQ(ids, c.effect_ids);
    // The removed root leaves no index entry behind.
    EXPECT_FALSE(registry.find_by_credential_token("token-1").has_value());
    c.check_after(registry);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrphanPolicyTest,
    ::testing::Values(OrphanCase{"suspend_subtree",
                                 kOrphanSuspendSubtree,
                                 {2, 4, 3},
                                 "suspended:parent_deregistered",
                                 "suspended",
                                 [](const ZezuzRegistry& r) {
                                     for (int n : {2, 3, 4}) {
                                         EXPECT_EQ(r.get(id_of(n))->status,
                                                   ZezuzStatus::suspended(SuspendReason::parent_deregistered()));
                                         EXPECT_EQ(r.suspend_reasons(id_of(n)),
                                                   std::vector<SuspendReason>{SuspendReason::parent_deregistered()});
                                     }
                                     // The suspended agents stay indexed in their team. Only the
                                     // root left it.
                                     EXPECT_EQ(r.team_members("team").size(), 3u);
                                 }},
                      OrphanCase{"promote_children",
                                 kOrphanPromoteChildren,
                                 {2, 3},
                                 "active:root",
                                 "promoted_to_root",
                                 [](const ZezuzRegistry& r) {
                                     for (int n : {2, 3}) {
                                         auto rec = r.get(id_of(n));
                                         EXPECT_EQ(rec->depth, 0u);
                                         EXPECT_FALSE(rec->parent);
                                         EXPECT_FALSE(rec->parent_zezuz_id);
                                         EXPECT_FALSE(rec->root_zezuz_id);
                                         EXPECT_EQ(rec->status, ZezuzStatus::active());
                                     }
                                     auto d = r.get(id_of(4));
                                     // D keeps B as its parent and moves up one level, from depth
                                     // 2 to 1. Its root_zezuz_id is left as it was.
                                     EXPECT_EQ(d->depth, 1u);
                                     EXPECT_EQ(d->root_zezuz_id, id_of(1));
                                     EXPECT_EQ(d->parent, id_of(2));
                                 }},
                      OrphanCase{"cascade",
                                 kOrphanCascade,
                                 {4, 2, 3},
                                 "deregistered",
                                 "deregistered",
                                 [](const ZezuzRegistry& r) {
                                     EXPECT_EQ(r.size(), 0u);
                                     EXPECT_TRUE(r.team_members("team").empty());
                                     for (int n : {1, 2, 3, 4}) {
                                         EXPECT_FALSE(
                                             r.find_by_credential_token("token-" + std::to_string(n)).has_value());
                                     }
                                 }},
                      OrphanCase{"any_other_value_cascades",
                                 200,
                                 {4, 2, 3},
                                 "deregistered",
                                 "deregistered",
                                 [](const ZezuzRegistry& r) { EXPECT_EQ(r.size(), 0u); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeregisterTest, PromotedSuspendedChildStaysSuspended) {
    ZezuzRegistry registry;
    register_tree(registry);
    ASSERT_TRUE(registry.suspend_zezuz(id_of(2), SuspendReason::manual()));
    auto result = registry.deregister(id_of(1), kOrphanPromoteChildren);
    ASSERT_TRUE(result);
    // The effect's texts record the old suspension and the promotion.
    EXPECT_EQ(result->effects[0].previous_status, "Suspended(Manual)");
    EXPECT_EQ(result->effects[0].new_status, "active:root");
    // Promotion leaves the record's manual suspension in place.
    EXPECT_EQ(registry.get(id_of(2))->status, ZezuzStatus::suspended(SuspendReason::manual()));
}

TEST(DeregisterTest, ChildLeavesItsParentsChildrenAndIndexes) {
    ZezuzRegistry registry;
    register_tree(registry);
    auto result = registry.deregister(id_of(2), kOrphanSuspendSubtree);
    ASSERT_TRUE(result);
    // Removing B leaves A with C as its only child. B's child D is suspended, which is the single
    // effect.
    EXPECT_EQ(registry.children_of(id_of(1)), std::vector<ZezuzKey>{id_of(3)});
    EXPECT_FALSE(registry.find_by_credential_token("token-2").has_value());
    // Three team members remain: A, C and the suspended D.
    EXPECT_EQ(registry.team_members("team").size(), 3u);
    EXPECT_EQ(result->effects.size(), 1u);
}

TEST(DeregisterTest, CascadeFreesTokensSoTheyNeverResolveToALaterRecord) {
    ZezuzRegistry registry;
    register_tree(registry);
    ASSERT_TRUE(registry.deregister(id_of(1), kOrphanCascade));

    // D comes back under a new token and another organisation.
    ZezuzRecord again = record_of(id_of(4), std::nullopt, "team");
    again.credential_token = "token-new";
    again.org_id = "other-org";
    ASSERT_TRUE(registry.register_zezuz(again));
    // The cascade dropped token-4 from the index, so it cannot resolve to the re-registered D.
    EXPECT_FALSE(registry.find_by_credential_token("token-4").has_value());
    EXPECT_EQ(registry.find_by_credential_token("token-new"), id_of(4));
}

TEST(DeregisterTest, SharedTokenMappingOfAnotherAgentSurvives) {
    ZezuzRegistry registry;
    ZezuzRecord a = record_of(id_of(1));
    a.credential_token = "same";
    ZezuzRecord b = record_of(id_of(2));
    b.credential_token = "same";
    ASSERT_TRUE(registry.register_zezuz(a));
    ASSERT_TRUE(registry.register_zezuz(b));
    ASSERT_TRUE(registry.deregister(id_of(1), kOrphanSuspendSubtree));
    // Deregistering agent 1 removes a token entry only when it names agent 1. The shared token is
    // left pointing at agent 2.
    EXPECT_EQ(registry.find_by_credential_token("same"), id_of(2));
}

TEST(DeregisterTest, UnknownAgentIsNotFound) {
    ZezuzRegistry registry;
    auto result = registry.deregister(id_of(3), kOrphanSuspendSubtree);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RegistryError::not_found(id_of(3)));
}

TEST(SweepTest, EmptyLimitsRetireNobody) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1), std::nullopt, "team")));
    // With no team limits set, even a very large current time retires nobody.
    EXPECT_TRUE(registry.sweep_aged_agents(1'000'000'000).empty());
}

TEST(SweepTest, ActiveAgentsOlderThanTheirTeamLimitAreRetired) {
    ZezuzRegistry registry;
    const auto at = [](std::int64_t secs) { return TimePoint{} + std::chrono::seconds(secs); };
    struct Agent {
        int n;
        std::optional<std::string> team;
        std::int64_t registered;
        bool suspended;
    };
    const std::vector<Agent> agents = {
        {1, "limited", 100, false},   // age 101 > 100: retired
        {2, "limited", 101, false},   // age 100, not strictly greater: kept
        {3, "limited", 0, true},      // suspended: kept
        {4, "unlimited", 0, false},   // team without a limit: kept
        {5, std::nullopt, 0, false},  // no team: kept
        {6, "limited", 5000, false},  // registered in the future: age 0
    };
    for (const Agent& a : agents) {
        ZezuzRecord r = record_of(id_of(a.n), std::nullopt, a.team);
        r.registered_at = at(a.registered);
        ASSERT_TRUE(registry.register_zezuz(r));
        if (a.suspended) {
            ASSERT_TRUE(registry.suspend_zezuz(id_of(a.n), SuspendReason::manual()));
        }
    }
    registry.set_team_max_age("limited", 100);

    // The argument is the current time in seconds since the epoch used by at. Agent 1's age is 201
    // - 100 = 101, which is over the limit of 100, and the limit applies even though it was set
    // after registration.
    EXPECT_EQ(registry.sweep_aged_agents(201), std::vector<ZezuzKey>{id_of(1)});
    // A retired agent stays in the registry with a deregistered status rather than being removed.
    EXPECT_EQ(registry.get(id_of(1))->status, ZezuzStatus::deregistered());
    EXPECT_EQ(registry.team_members("limited").size(), 4u);  // the record stays indexed
    EXPECT_EQ(registry.get(id_of(2))->status, ZezuzStatus::active());
    // Already retired agents are no longer Active, so a second sweep finds nothing new.
    EXPECT_TRUE(registry.sweep_aged_agents(201).empty());
}

// Wraps recv in a coroutine so run_sync can wait for one item. nullopt means the stream has ended.
boost::asio::awaitable<std::optional<ControlItem>> next_item(ControlReceiver& receiver) {
    co_return co_await receiver.recv();
}

TEST(ControlStreamTest, SecondStreamEndsTheFirst) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    auto first = registry.open_control_stream(id_of(1));
    ASSERT_TRUE(first);
    auto second = registry.open_control_stream(id_of(1));
    ASSERT_TRUE(second);

    // Opening the second stream ended the first.
    EXPECT_FALSE(run_sync(next_item(*first)).has_value());  // ended

    // The agent's sender now feeds the second stream.
    auto sender = registry.control_sender(id_of(1));
    ASSERT_TRUE(sender);
    // An empty result from try_send means the item was queued.
    EXPECT_FALSE(sender->try_send(ControlStatus{5, "gone"}).has_value());
    sender.reset();
    auto item = run_sync(next_item(*second));
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<ControlStatus>(*item).message, "gone");
}

TEST(ControlStreamTest, DeregisterEndsTheStream) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    auto stream = registry.open_control_stream(id_of(1));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(registry.deregister(id_of(1), kOrphanSuspendSubtree));
    EXPECT_FALSE(run_sync(next_item(*stream)).has_value());
    // Deregistration also drops the agent's sender.
    EXPECT_FALSE(registry.control_sender(id_of(1)).has_value());
}

TEST(ControlStreamTest, CascadeEndsDescendantStreams) {
    ZezuzRegistry registry;
    register_tree(registry);
    auto stream = registry.open_control_stream(id_of(4));
    ASSERT_TRUE(stream);
    // Removing the root by cascade ends the stream of its grandchild D.
    ASSERT_TRUE(registry.deregister(id_of(1), kOrphanCascade));
    EXPECT_FALSE(run_sync(next_item(*stream)).has_value());
}

// Who tells a stream that its agent is suspended for its budget asks first: each stream open or opened while the
// suspension lasts is handed out once, a stream opened after the resumption not at all.
TEST(ControlStreamTest, EachStreamIsHandedOutOnceToBeToldOfABudgetSuspension) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    EXPECT_FALSE(registry.control_sender_to_tell(id_of(1)));  // no stream
    auto first = registry.open_control_stream(id_of(1));
    ASSERT_TRUE(first);
    EXPECT_FALSE(registry.control_sender_to_tell(id_of(1)));  // not suspended
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::manual()));
    EXPECT_FALSE(registry.control_sender_to_tell(id_of(1)));  // not for its budget

    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::budget_exceeded()));
    // The first call while suspended for the budget hands out the stream, and the second finds it
    // already handed out.
    EXPECT_TRUE(registry.control_sender_to_tell(id_of(1)));
    EXPECT_FALSE(registry.control_sender_to_tell(id_of(1)));
    // Suspended for another reason since, its budget suspension still lasts: nothing new to tell.
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::parent_deregistered()));
    EXPECT_FALSE(registry.control_sender_to_tell(id_of(1)));
    auto second = registry.open_control_stream(id_of(1));
    ASSERT_TRUE(second);
    // A stream opened during the suspension has not been told yet, so it is handed out once.
    auto sender = registry.control_sender_to_tell(id_of(1));
    ASSERT_TRUE(sender);
    EXPECT_FALSE(sender->try_send(ControlStatus{0, "told"}).has_value());
    EXPECT_EQ(std::get<ControlStatus>(*run_sync(next_item(*second))).message, "told");  // the new stream's sender
    EXPECT_FALSE(registry.control_sender_to_tell(id_of(1)));

    ASSERT_TRUE(registry.resume_zezuz(id_of(1)));
    auto third = registry.open_control_stream(id_of(1));
    ASSERT_TRUE(third);
    // After the resumption, the new stream has nothing to be told while the agent is active.
    EXPECT_FALSE(registry.control_sender_to_tell(id_of(1)));
    // A new suspension tells the open stream again.
    ASSERT_TRUE(registry.suspend_zezuz(id_of(1), SuspendReason::budget_exceeded()));
    EXPECT_TRUE(registry.control_sender_to_tell(id_of(1)));
    EXPECT_FALSE(registry.control_sender_to_tell(id_of(1)));
    // Gone: nothing.
    ASSERT_TRUE(registry.deregister(id_of(1), kOrphanSuspendSubtree));
    // Once the agent is deregistered, there is no stream left to hand out.
    EXPECT_FALSE(registry.control_sender_to_tell(id_of(1)));
}

TEST(ControlStreamTest, UnknownAgentIsNotFound) {
    ZezuzRegistry registry;
    auto stream = registry.open_control_stream(id_of(1));
    ASSERT_FALSE(stream);
    // A stream cannot be opened for an agent that was never registered.
    EXPECT_EQ(stream.error(), RegistryError::not_found(id_of(1)));
}

}  // namespace
}  // namespace vl::gateway::registry
