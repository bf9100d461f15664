// Registration: tenant ids, depth limit, cycles, duplicates, indexes and the read-only queries.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gateway/src/registry/store.h"
#include "test_support.h"

namespace vl::gateway::registry {
namespace {

using testing::id_of;
using testing::record_of;

// One row of the tenant-id table: the team and org values put on record 1, and the field name its
// refusal must carry.
struct TenantCase {
    const char* name;
    std::optional<std::string> team;
    std::optional<std::string> org;
    std::optional<std::string> refused_field;  // nullopt: accepted
};

// Holds no state of its own; each row of the instantiation below runs the single parameterised
// test against a fresh registry.
class TenantIdTest : public ::testing::TestWithParam<TenantCase> {};

// The row with bad values in both fields expects team_id, which pins the order of the two checks;
// the rows with a good team and a bad org show that org is still checked.
TEST_P(TenantIdTest, ControlCharactersAreRefusedTeamFirst) {
    const TenantCase& c = GetParam();
    ZezuzRegistry registry;
    ZezuzRecord r = record_of(id_of(1));
    r.team_id = c.team;
    r.org_id = c.org;
    auto result = registry.register_zezuz(r);
    // Accepted rows stop once the record can be fetched; only refused rows reach the error checks
    // below.
    if (!c.refused_field) {
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_TRUE(registry.get(id_of(1)) != nullptr);
        return;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RegistryError::invalid_tenant_id(*c.refused_field));
    // Both the structured error and its rendered text are pinned, so changing the message wording
    // breaks this test as well.
    EXPECT_EQ(result.error().to_string(), "invalid tenant id: " + *c.refused_field + " contains control characters");
    // A refused registration must leave nothing behind: the key stays unknown to get.
    EXPECT_FALSE(registry.get(id_of(1)) != nullptr);
}

// The name lambda turns each row's name into the test's suffix, so names must stay unique and
// valid as identifiers. Adjacent string literals end each hex escape before the following letters,
// which the escape would otherwise swallow, since a and other letters up to f count as hex digits.
// The malformed and lone-continuation rows are refused under the same field name as the
// control-character rows.
INSTANTIATE_TEST_SUITE_P(Cases, TenantIdTest,
                         ::testing::Values(TenantCase{"plain", "team-a", "org-a", std::nullopt},
                                           TenantCase{"tab_in_team", "te\tam", std::nullopt, "team_id"},
                                           TenantCase{"nel_in_team",
                                                      "te\xC2\x85"
                                                      "am",
                                                      std::nullopt, "team_id"},
                                           TenantCase{"del_in_team",
                                                      "te\x7F"
                                                      "am",
                                                      std::nullopt, "team_id"},
                                           TenantCase{"nbsp_in_team_is_fine",
                                                      "te\xC2\xA0"
                                                      "am",
                                                      "org", std::nullopt},
                                           TenantCase{"team_checked_before_org", "a\nb", "c\nd", "team_id"},
                                           TenantCase{"org_after_good_team", "team", "o\x01rg", "org_id"},
                                           TenantCase{"c1_upper_bound_in_org", std::nullopt, "o\xC2\x9F", "org_id"},
                                           TenantCase{"just_above_c1_is_fine", std::nullopt, "o\xC2\xA1", std::nullopt},
                                           TenantCase{"malformed_utf8_in_team", "te\xC2", std::nullopt, "team_id"},
                                           TenantCase{"lone_continuation_in_org", std::nullopt, "o\x85", "org_id"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child's depth comes from its parent's depth plus one: a parent at 8 gives a child at 9, which
// is accepted, and a parent at 9 gives 10, which is refused with 10 for both values of
// MaxDepthExceeded.
TEST(RegisterTest, DepthNineIsTheDeepestChild) {
    ZezuzRegistry registry;
    ZezuzRecord parent8 = record_of(id_of(8));
    parent8.depth = 8;
    ZezuzRecord parent9 = record_of(id_of(9));
    parent9.depth = 9;
    ASSERT_TRUE(registry.register_zezuz(parent8));
    ASSERT_TRUE(registry.register_zezuz(parent9));

    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(100), id_of(8))));

    auto refused = registry.register_zezuz(record_of(id_of(101), id_of(9)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RegistryError::lineage(LineageError{LineageError::MaxDepthExceeded{10, 10}}));
    EXPECT_EQ(refused.error().to_string(),
              "lineage validation failed: max delegation depth exceeded: depth 10 > max 10");
    EXPECT_FALSE(registry.get(id_of(101)) != nullptr);
    // The refused child must not be linked into its parent's children list either.
    EXPECT_EQ(registry.children_of(id_of(9)).size(), 0u);
}

// A parent key with no record is accepted: the child still reports that parent through lineage and
// ancestors_of, while children_of for the missing parent stays empty.
TEST(RegisterTest, UnregisteredParentIsAllowed) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(2), id_of(1))));
    EXPECT_TRUE(registry.children_of(id_of(1)).empty());
    auto lineage = registry.lineage(id_of(2));
    ASSERT_TRUE(lineage);
    EXPECT_EQ(lineage->parent_zezuz_id, id_of(1).bytes());
    EXPECT_EQ(registry.ancestors_of(id_of(2)), std::vector<ZezuzKey>{id_of(1)});
}

// Registering a under b is both a duplicate of a and a cycle, and the cycle error is the one
// returned, so lineage is checked before duplicates. The path starts at the new key and follows
// parents back to it: a, b, a.
TEST(RegisterTest, CycleIsRefusedBeforeDuplicate) {
    ZezuzRegistry registry;
    const ZezuzKey a = id_of(1), b = id_of(2);
    ASSERT_TRUE(registry.register_zezuz(record_of(a)));
    ASSERT_TRUE(registry.register_zezuz(record_of(b, a)));
    auto result = registry.register_zezuz(record_of(a, b));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RegistryError::lineage(LineageError{LineageError::CircularDelegation{{a, b, a}}}));
    // Shared start of each key's rendering in the message, fifteen zero elements; each key then
    // adds its last element and a closing bracket.
    const std::string z = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ";
    EXPECT_EQ(result.error().to_string(),
              "lineage validation failed: circular agent delegation detected: [" + z + "1], " + z + "2], " + z + "1]]");
}

// A record naming itself as parent reports a two-entry path, the key and then itself.
TEST(RegisterTest, SelfParentIsACycleOfTwo) {
    ZezuzRegistry registry;
    auto result = registry.register_zezuz(record_of(id_of(5), id_of(5)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              RegistryError::lineage(LineageError{LineageError::CircularDelegation{{id_of(5), id_of(5)}}}));
}

TEST(RegisterTest, LongerCycleThroughUnregisteredRootIsFound) {
    // c -> b -> a, where a names d as parent; registering d under c closes d -> c -> b -> a -> d.
    ZezuzRegistry registry;
    // The path begins with the key being registered and lists each parent up to the repeat, so a
    // cycle through four records yields five entries.
    const ZezuzKey a = id_of(1), b = id_of(2), c = id_of(3), d = id_of(4);
    ASSERT_TRUE(registry.register_zezuz(record_of(a, d)));
    ASSERT_TRUE(registry.register_zezuz(record_of(b, a)));
    ASSERT_TRUE(registry.register_zezuz(record_of(c, b)));
    auto result = registry.register_zezuz(record_of(d, c));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RegistryError::lineage(LineageError{LineageError::CircularDelegation{{d, c, b, a, d}}}));
}

// A duplicate refusal keeps the first record and its indexes as they were: the name stays "first"
// and team-b never gains a member.
TEST(RegisterTest, DuplicateLeavesFirstRecordUnchanged) {
    ZezuzRegistry registry;
    ZezuzRecord first = record_of(id_of(1), std::nullopt, "team-a");
    first.name = "first";
    ASSERT_TRUE(registry.register_zezuz(first));
    ZezuzRecord second = record_of(id_of(1), std::nullopt, "team-b");
    second.name = "second";
    auto result = registry.register_zezuz(second);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RegistryError::already_registered(id_of(1)));
    EXPECT_EQ(registry.get(id_of(1))->name, "first");
    EXPECT_TRUE(registry.team_members("team-b").empty());
}

// children_of is compared in registration order, 2 then 3, while team_members is sorted before
// comparing. Record 3 is registered without a team, so team-a holds only 1 and 2.
TEST(RegisterTest, IndexesFollowRegistration) {
    ZezuzRegistry registry;
    ZezuzRecord root = record_of(id_of(1), std::nullopt, "team-a");
    root.org_id = "org-a";
    root.credential_token = "tok-1";
    ASSERT_TRUE(registry.register_zezuz(root));
    ZezuzRecord child = record_of(id_of(2), id_of(1), "team-a");
    child.credential_token = "tok-2";
    ASSERT_TRUE(registry.register_zezuz(child));
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(3), id_of(1))));

    EXPECT_EQ(registry.children_of(id_of(1)), (std::vector<ZezuzKey>{id_of(2), id_of(3)}));
    auto members = registry.team_members("team-a");
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<ZezuzKey>{id_of(1), id_of(2)}));
    EXPECT_TRUE(registry.team_members("nobody").empty());
    EXPECT_EQ(registry.find_by_credential_token("tok-2"), id_of(2));
    EXPECT_FALSE(registry.find_by_credential_token("tok-9").has_value());
    // An empty token finds no agent.
    EXPECT_FALSE(registry.find_by_credential_token("").has_value());
}

// Two records with the same token: the lookup answers the one registered later, so a second
// registration takes the token over rather than being refused.
TEST(RegisterTest, SharedTokenAnswersTheLaterAgent) {
    ZezuzRegistry registry;
    ZezuzRecord a = record_of(id_of(1));
    a.credential_token = "same";
    ZezuzRecord b = record_of(id_of(2));
    b.credential_token = "same";
    ASSERT_TRUE(registry.register_zezuz(a));
    ASSERT_TRUE(registry.register_zezuz(b));
    EXPECT_EQ(registry.find_by_credential_token("same"), id_of(2));
}

// lineage takes team_id and org_id from metadata when the record itself has none; record 2's own
// team wins over its metadata, and with no org anywhere its org stays empty. A root's
// root_zezuz_id is its own key, and an unknown key gives no lineage.
TEST(RegisterTest, LineageFallsBackToMetadata) {
    ZezuzRegistry registry;
    ZezuzRecord r = record_of(id_of(1));
    r.metadata = {{"team_id", "meta-team"}, {"org_id", "meta-org"}};
    r.delegation_reason = "why";
    r.spawned_by_tool = "tool";
    r.depth = 3;
    ASSERT_TRUE(registry.register_zezuz(r));
    ZezuzRecord own = record_of(id_of(2), std::nullopt, "own-team");
    own.metadata = {{"team_id", "meta-team"}};
    ASSERT_TRUE(registry.register_zezuz(own));

    auto l = registry.lineage(id_of(1));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->team_id, "meta-team");
    EXPECT_EQ(l->org_id, "meta-org");
    EXPECT_EQ(l->delegation_reason, "why");
    EXPECT_EQ(l->spawned_by_tool, "tool");
    EXPECT_EQ(l->depth, 3u);
    EXPECT_EQ(l->root_zezuz_id, id_of(1).bytes());
    EXPECT_FALSE(l->parent_zezuz_id);
    EXPECT_EQ(registry.lineage(id_of(2))->team_id, "own-team");
    EXPECT_FALSE(registry.lineage(id_of(2))->org_id);
    EXPECT_FALSE(registry.lineage(id_of(3)).has_value());
}

// ancestors_of walks parents nearest first; a root and an unknown key both give an empty list, and
// so does children_of for an unknown key.
TEST(RegisterTest, AncestorsNearestFirst) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(2), id_of(1))));
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(3), id_of(2))));
    EXPECT_TRUE(registry.ancestors_of(id_of(1)).empty());
    EXPECT_EQ(registry.ancestors_of(id_of(3)), (std::vector<ZezuzKey>{id_of(2), id_of(1)}));
    EXPECT_TRUE(registry.ancestors_of(id_of(99)).empty());
    EXPECT_TRUE(registry.children_of(id_of(99)).empty());
}

// update_record runs the lambda on the stored record: later gets see the change, while the
// snapshot taken before keeps the old value. For an unknown key it returns false without calling
// the lambda, which ADD_FAILURE would report.
TEST(RegisterTest, UpdateRecordChangesOneRecord) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    const RecordSnapshot before = registry.get(id_of(1));
    const auto later = TimePoint{} + std::chrono::seconds(42);
    EXPECT_TRUE(registry.update_record(id_of(1), [&](ZezuzRecord& r) { r.last_seen_at = later; }));
    EXPECT_EQ(registry.get(id_of(1))->last_seen_at, later);
    EXPECT_EQ(before->last_seen_at, TimePoint{});  // a snapshot never changes under its holder
    EXPECT_FALSE(registry.update_record(id_of(2), [&](ZezuzRecord&) { ADD_FAILURE(); }));
}

TEST(RegisterTest, MovedRegistryKeepsItsAgents) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    // with_storage is called on the moved-from registry and returns one that still holds the
    // registered agent; passing nullptr leaves it with no storage.
    ZezuzRegistry moved = std::move(registry).with_storage(nullptr);
    EXPECT_TRUE(moved.get(id_of(1)) != nullptr);
    EXPECT_EQ(moved.storage(), nullptr);
}

// What one agent adds to its team's GetTeamMembers answer: every text it carries, framed, with the longest status
// and a depth field whatever its depth.
TEST(TeamListing, AnAgentIsCountedAtTheMostItsEntryCanTake) {
    ZezuzRecord bare = record_of(id_of(1), std::nullopt, "t");
    bare.name.clear();
    // An agent with an empty name and team "t" gives the base count that the larger cases grow
    // from.
    EXPECT_EQ(team_listing_bytes(bare), 2u + 34 + 2 + 14 + 3);
    ZezuzRecord full = bare;
    full.name = std::string(256, 'n');
    full.team_id = std::string(256, 't');
    full.delegation_reason = std::string(4096, 'r');
    full.spawned_by_tool = std::string(256, 's');
    full.depth = 9;
    // With a 256-character name, team and tool and a 4096-character reason, the agent is counted
    // at 4929.
    EXPECT_EQ(team_listing_bytes(full), 4929u);
    // Depth and status do not change what an agent is counted at.
    ZezuzRecord root = full;
    root.depth = 0;
    root.status = ZezuzStatus::deregistered();
    EXPECT_EQ(team_listing_bytes(root), 4929u);
}

// A caller of a team within an organisation sees that organisation's agents of the team and those without one: the
// two together stay within the bound, for every organisation, and a place freed by a deregistration is taken again.
TEST(TeamListing, ATeamsAgentsStayWithinTheBoundOfEveryAnswer) {
    ZezuzRegistry registry;
    // Shared by the agent lambda and bumped on every call, so each record gets a new key starting
    // at 1, including the records that are refused: the first agent is key 1 and acme's two are
    // keys 2 and 3.
    std::uint16_t next = 1;
    auto agent = [&](std::optional<std::string> org, std::string team = "t") {
        ZezuzRecord r = record_of(id_of(next++), std::nullopt, std::move(team));
        r.org_id = std::move(org);
        return r;
    };
    const std::size_t each = team_listing_bytes(record_of(id_of(0), std::nullopt, "t"));
    // each is one plain team-"t" agent's count, so the bound leaves room for exactly three such
    // agents in one organisation's answer.
    const std::size_t bound = 3 * each;
    auto add = [&](std::optional<std::string> org, std::string team = "t") {
        // Passing the bound turns on the team check; a registration without one skips it.
        return registry.register_zezuz(agent(std::move(org), std::move(team)), bound);
    };

    ASSERT_TRUE(add(std::nullopt));  // seen by every organisation's "t"
    ASSERT_TRUE(add("acme"));
    ASSERT_TRUE(add("acme"));
    // Key 1, without an organisation, and keys 2 and 3 from acme make three in acme's answer, so a
    // fourth acme agent is refused with team_full carrying the bound.
    auto refused = add("acme");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RegistryError::team_full(bound));
    // team_members lists every agent of the team, whatever its organisation.
    EXPECT_EQ(registry.team_members("t").size(), 3u);
    // An agent registered already hears so, full team or not (a restored agent takes a fresh token on that answer).
    ZezuzRecord again = record_of(id_of(2), std::nullopt, "t");
    again.org_id = "acme";
    // The duplicate answer comes before the full-team check.
    EXPECT_EQ(registry.register_zezuz(again, bound).error(), RegistryError::already_registered(id_of(2)));

    struct Case {
        const char* name;
        std::optional<std::string> org;
        std::string team;
        bool accepted;
    };
    // globex's answer holds key 1 and its new agent; team "u" starts empty; an agent without an
    // organisation would join acme's full answer; the last row registers a second agent without an
    // organisation, because it skips the check.
    const Case cases[] = {
        {"another organisation, same team", "globex", "t", true},
        {"the same organisation, another team", "acme", "u", true},
        {"no organisation: acme's answer would grow", std::nullopt, "t", false},
        {"without a bound, as a restore registers", std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty team in the row selects the call without a bound; the agent itself still joins
        // team "t".
        const auto result = c.team.empty() ? registry.register_zezuz(agent(c.org, "t")) : add(c.org, c.team);
        EXPECT_EQ(result.has_value(), c.accepted);
    }

    // Two agents without an organisation now (one registered past the check): acme's answer holds four, past the
    // bound, and takes no more until enough of them leave.
    EXPECT_FALSE(add("acme"));
    // With key 2 gone, acme's answer holds key 3 and the two without an organisation: three,
    // already at the bound, so another acme agent still does not fit.
    ASSERT_TRUE(registry.deregister(id_of(2), kOrphanSuspendSubtree));
    EXPECT_FALSE(add("acme"));
    // With key 3 gone only the two without an organisation remain, leaving room for one acme
    // agent.
    ASSERT_TRUE(registry.deregister(id_of(3), kOrphanSuspendSubtree));
    EXPECT_TRUE(add("acme"));     // the two without an organisation and one of acme's
    EXPECT_FALSE(add("globex"));  // globex's answer holds three already
}

}  // namespace
}  // namespace vl::gateway::registry
