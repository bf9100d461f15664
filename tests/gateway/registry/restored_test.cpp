// An agent restored from storage registers again: it takes what its registration declares as a first registration
// would (its parent, lineage, tier, tools), checked as a new agent with everything that came back below it before
// it; it is taken back once, by its own key; and a registration that cannot be completed is undone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gateway/src/registry/store.h"
#include "test_support.h"

namespace vl::gateway::registry {
namespace {

using testing::id_of;
using testing::record_of;

const std::size_t kEach = tree_node_bytes(record_of(id_of(0)));

std::string key_text(std::uint16_t n) { return "a1b2c3" + std::to_string(n); }

/// An agent as storage brings it back: a root with its name, team and key, without a token.
ZezuzRecord restored(std::uint16_t n, std::optional<std::string> team = std::nullopt) {
    ZezuzRecord r = record_of(id_of(n), std::nullopt, std::move(team));
    r.public_key = key_text(n);
    r.registered_at = TimePoint{} + std::chrono::hours(1000);
    return r;
}

/// What the agent's registration declares, as the lifecycle service builds it (the depth and root it read from
/// the parent).
ZezuzRecord declared(std::uint16_t n, std::optional<std::uint16_t> parent, std::optional<std::string> team = {}) {
    ZezuzRecord r = record_of(id_of(n), parent ? std::optional(id_of(*parent)) : std::nullopt, std::move(team));
    r.public_key = key_text(n);
    r.credential_token = "token-" + std::to_string(n);
    r.name = "agent " + std::to_string(n);
    r.risk_tier = 4;
    r.tool_names = {"shell", "search"};
    r.framework = "py";
    if (parent) {
        r.parent_zezuz_id = "did:key:zParent" + std::to_string(*parent);
        r.depth = 1;
        r.delegation_reason = "why";
    }
    r.registered_at = TimePoint{} + std::chrono::hours(2000);
    r.last_seen_at = r.registered_at;
    return r;
}

/// Every agent's depth, and the tree's answer, as the children lists below `top` say they are.
void expect_lineage(const ZezuzRegistry& registry, std::uint16_t top, const std::vector<std::uint16_t>& below) {
    std::size_t bytes = 0;
    std::vector<std::pair<ZezuzKey, std::uint32_t>> stack{{id_of(top), registry.get(id_of(top))->depth}};
    std::size_t seen = 0;
    while (!stack.empty()) {
        const auto [id, depth] = stack.back();
        stack.pop_back();
        const RecordSnapshot r = registry.get(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->depth, depth);
        bytes += tree_node_bytes(*r);
        ++seen;
        for (const ZezuzKey& child : r->children) stack.emplace_back(child, depth + 1);
    }
    EXPECT_EQ(seen, below.size() + 1);
    EXPECT_EQ(registry.tree_answer_bytes(id_of(top)), bytes);
    for (std::uint16_t n : below) EXPECT_EQ(registry.tree_answer_bytes(id_of(n)), bytes);
}

TEST(RegisteredAgain, ARestoredAgentTakesWhatItsRegistrationDeclares) {
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(restored(1, "core")));
    ASSERT_TRUE(registry.register_zezuz(restored(2, "core")));
    ASSERT_TRUE(registry.suspend_zezuz(id_of(2), SuspendReason::manual()));
    EXPECT_TRUE(registry.awaits_registration(id_of(2)));

    ZezuzRecord child = declared(2, 1, "core");
    child.public_key = "A1B2C32";  // the same key in other letters
    auto again = registry.register_restored(child);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(again->previous->credential_token.empty());
    const RecordSnapshot r = registry.get(id_of(2));
    ASSERT_TRUE(r);
    EXPECT_EQ(again->current->credential_token, r->credential_token);
    EXPECT_EQ(r->parent, id_of(1));
    EXPECT_EQ(r->parent_zezuz_id, "did:key:zParent1");
    EXPECT_EQ(r->depth, 1u);
    EXPECT_EQ(r->root_zezuz_id, id_of(1));
    EXPECT_EQ(r->risk_tier, 4);
    EXPECT_EQ(r->tool_names, (std::vector<std::string>{"shell", "search"}));
    EXPECT_EQ(r->name, "agent 2");
    EXPECT_EQ(r->framework, "py");
    EXPECT_EQ(r->delegation_reason, "why");
    EXPECT_EQ(r->credential_token, "token-2");
    // Its own: its registration time, its status and suspensions.
    EXPECT_EQ(r->registered_at, TimePoint{} + std::chrono::hours(1000));
    EXPECT_EQ(r->last_seen_at, TimePoint{} + std::chrono::hours(2000));
    EXPECT_TRUE(r->status.is_suspended());
    EXPECT_EQ(registry.suspend_reasons(id_of(2)).size(), 1u);
    EXPECT_EQ(again->current->parent, id_of(1));

    EXPECT_EQ(registry.find_by_credential_token("token-2"), id_of(2));
    EXPECT_EQ(registry.children_of(id_of(1)), (std::vector<ZezuzKey>{id_of(2)}));
    EXPECT_EQ(registry.ancestors_of(id_of(2)), (std::vector<ZezuzKey>{id_of(1)}));
    EXPECT_EQ(registry.lineage(id_of(2))->depth, 1u);
    EXPECT_FALSE(registry.awaits_registration(id_of(2)));
    expect_lineage(registry, 1, {2});

    // Once: holding a token, it is registered already.
    EXPECT_EQ(registry.register_restored(declared(2, std::nullopt, "core")).error(),
              RegistryError::already_registered(id_of(2)));
    EXPECT_EQ(registry.get(id_of(2))->parent, id_of(1));
}

// Children that registered again before their parent did came back under it as a root: they move with it, wherever
// it goes, and the trees count them where they are.
TEST(RegisteredAgain, ChildrenThatCameBackFirstMoveWithTheirParent) {
    ZezuzRegistry registry;
    for (std::uint16_t n : {1, 2, 3, 4}) ASSERT_TRUE(registry.register_zezuz(restored(n)));
    ASSERT_TRUE(registry.register_restored(declared(4, 3)));
    expect_lineage(registry, 3, {4});
    ASSERT_TRUE(registry.register_restored(declared(3, 2)));
    expect_lineage(registry, 2, {3, 4});
    EXPECT_EQ(registry.get(id_of(4))->depth, 2u);
    ASSERT_TRUE(registry.register_restored(declared(2, 1)));
    expect_lineage(registry, 1, {2, 3, 4});
    EXPECT_EQ(registry.get(id_of(4))->depth, 3u);
    EXPECT_EQ(registry.get(id_of(4))->root_zezuz_id, id_of(1));
    EXPECT_EQ(registry.ancestors_of(id_of(4)), (std::vector<ZezuzKey>{id_of(3), id_of(2), id_of(1)}));
    // The top registers again as a root: nothing below it moves.
    ASSERT_TRUE(registry.register_restored(declared(1, std::nullopt)));
    expect_lineage(registry, 1, {2, 3, 4});
    // A deregistration splits it as any tree.
    ASSERT_TRUE(registry.deregister(id_of(2), kOrphanPromoteChildren));
    expect_lineage(registry, 3, {4});
    EXPECT_EQ(registry.tree_answer_bytes(id_of(1)), tree_node_bytes(*registry.get(id_of(1))));
}

TEST(RegisteredAgain, RefusedAsANewAgentWouldBeWithWhatIsBelowIt) {
    struct Case {
        const char* name;
        std::function<ZezuzRecord(ZezuzRegistry&)> setup;  // the registration asked for, after setting up
        std::optional<std::size_t> team_bound, tree_bound;
        RegistryError refusal;
    };
    // A chain 100 → 101 → … → 108 (depth 8), and restored 1 with a child 2 that came back under it.
    const auto chain = [](ZezuzRegistry& registry) {
        ASSERT_TRUE(registry.register_zezuz(record_of(id_of(100))));
        for (std::uint16_t n = 101; n <= 108; ++n) {
            ZezuzRecord r = record_of(id_of(n), id_of(n - 1));
            r.depth = n - 100;
            ASSERT_TRUE(registry.register_zezuz(r));
        }
    };
    const auto with_child = [](ZezuzRegistry& registry) {
        ASSERT_TRUE(registry.register_zezuz(restored(1)));
        ASSERT_TRUE(registry.register_zezuz(restored(2)));
        ASSERT_TRUE(registry.register_restored(declared(2, 1)));
    };
    const std::vector<Case> cases = {
        {"another key",
         [&](ZezuzRegistry& r) {
             with_child(r);
             ZezuzRecord other = declared(1, std::nullopt);
             other.public_key = "ffff";
             return other;
         },
         {}, {}, RegistryError::already_registered(id_of(1))},
        {"an agent that holds a token",
         [&](ZezuzRegistry& r) {
             ZezuzRecord live = declared(1, std::nullopt);
             EXPECT_TRUE(r.register_zezuz(live));
             return live;
         },
         {}, {}, RegistryError::already_registered(id_of(1))},
        {"under its own child",
         [&](ZezuzRegistry& r) {
             with_child(r);
             return declared(1, 2);
         },
         {}, {}, RegistryError::lineage(LineageError{LineageError::CircularDelegation{{id_of(1), id_of(2), id_of(1)}}})},
        {"under itself",
         [&](ZezuzRegistry& r) {
             with_child(r);
             return declared(1, 1);
         },
         {}, {}, RegistryError::lineage(LineageError{LineageError::CircularDelegation{{id_of(1), id_of(1)}}})},
        // Depth 9 for 1 would be allowed alone; its child would be at 10.
        {"its child past the deepest delegation",
         [&](ZezuzRegistry& r) {
             chain(r);
             with_child(r);
             return declared(1, 108);
         },
         {}, {}, RegistryError::lineage(LineageError{LineageError::MaxDepthExceeded{10, kMaxDelegationDepth}})},
        // Room for one more agent in the parent's tree, not for two.
        {"the parent's tree without room for its child",
         [&](ZezuzRegistry& r) {
             with_child(r);
             EXPECT_TRUE(r.register_zezuz(record_of(id_of(50))));
             EXPECT_TRUE(r.register_zezuz(record_of(id_of(51), id_of(50))));
             return declared(1, 50);
         },
         {}, 3 * kEach + kEach / 2, RegistryError::tree_full(3 * kEach + kEach / 2)},
        // A longer name in a team whose answer has no room for it.
        {"a larger entry in a full team",
         [&](ZezuzRegistry& r) {
             EXPECT_TRUE(r.register_zezuz(restored(1, "t")));
             ZezuzRecord longer = declared(1, std::nullopt, "t");
             longer.name = std::string(200, 'n');
             return longer;
         },
         team_listing_bytes(restored(1, "t")) + 10, {}, RegistryError::team_full(team_listing_bytes(restored(1, "t")) + 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZezuzRegistry registry;
        const ZezuzRecord asked = c.setup(registry);
        const RecordSnapshot before = registry.get(asked.zezuz_id);
        const std::size_t tree_before = registry.tree_answer_bytes(asked.zezuz_id);
        const auto again = registry.register_restored(asked, c.team_bound, c.tree_bound);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), c.refusal);
        // Nothing changed.
        EXPECT_EQ(registry.get(asked.zezuz_id), before);
        EXPECT_EQ(registry.tree_answer_bytes(asked.zezuz_id), tree_before);
    }
}

TEST(RegisteredAgain, ItsPlaceAndTreeFitWhereANewAgentsWould) {
    // The same cases one step short of their bound are taken.
    ZezuzRegistry registry;
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(100))));
    for (std::uint16_t n = 101; n <= 107; ++n) {
        ZezuzRecord r = record_of(id_of(n), id_of(n - 1));
        r.depth = n - 100;
        ASSERT_TRUE(registry.register_zezuz(r));
    }
    ASSERT_TRUE(registry.register_zezuz(restored(1)));
    ASSERT_TRUE(registry.register_zezuz(restored(2)));
    ASSERT_TRUE(registry.register_restored(declared(2, 1)));
    // Under 107 (depth 7): 1 at 8, its child at 9, the deepest there is; a tree of ten agents (the two declared a
    // few bytes more each) within room for eleven.
    ASSERT_TRUE(registry.register_restored(declared(1, 107), std::nullopt, 11 * kEach));
    EXPECT_EQ(registry.get(id_of(2))->depth, 9u);
    expect_lineage(registry, 100, {101, 102, 103, 104, 105, 106, 107, 1, 2});
}

// A tree of restored agents registering again from many threads at once, each agent from two of them (its key
// taken back once), in no particular order: every agent ends under its parent, at its depth, with one token, and
// the tree is counted as the children lists hold it.
TEST(RegisteredAgain, RacingRegistrationsEndInOneTree) {
    constexpr std::uint16_t kAgents = 63;  // agent n's parent is n / 2: six levels below agent 1
    ZezuzRegistry registry;
    for (std::uint16_t n = 1; n <= kAgents; ++n) ASSERT_TRUE(registry.register_zezuz(restored(n)));
    std::vector<std::uint16_t> order;
    for (std::uint16_t n = 1; n <= kAgents; ++n) order.insert(order.end(), {n, n});
    std::shuffle(order.begin(), order.end(), std::mt19937(78));
    std::atomic<std::size_t> next{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = next++; i < order.size(); i = next++) {
                const std::uint16_t n = order[i];
                ZezuzRecord asked = declared(n, n > 1 ? std::optional<std::uint16_t>(n / 2) : std::nullopt);
                asked.credential_token += "-" + std::to_string(t);
                if (registry.register_restored(asked)) ++taken;
                (void)registry.ancestors_of(id_of(n));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(taken.load(), kAgents);
    std::vector<std::uint16_t> below;
    for (std::uint16_t n = 2; n <= kAgents; ++n) below.push_back(n);
    expect_lineage(registry, 1, below);
    for (std::uint16_t n = 1; n <= kAgents; ++n) {
        const RecordSnapshot r = registry.get(id_of(n));
        EXPECT_EQ(registry.find_by_credential_token(r->credential_token), id_of(n));
        EXPECT_EQ(r->root_zezuz_id, id_of(1));
    }
}

// A registration whose row could not be stored is taken back: the agent is a restored one again, waiting for a
// registration; what registered under it meanwhile stays with it.
TEST(RegisteredAgain, UndoneItIsRestoredAgain) {
    ZezuzRegistry registry;
    for (std::uint16_t n : {1, 2, 3}) ASSERT_TRUE(registry.register_zezuz(restored(n)));
    auto again = registry.register_restored(declared(2, 1));
    ASSERT_TRUE(again);
    ASSERT_TRUE(registry.register_restored(declared(3, 2)));
    expect_lineage(registry, 1, {2, 3});

    EXPECT_FALSE(registry.undo_register_restored(*again->previous, "token-9"));  // not its token
    ASSERT_TRUE(registry.undo_register_restored(*again->previous, "token-2"));
    const RecordSnapshot r = registry.get(id_of(2));
    EXPECT_FALSE(r->parent);
    EXPECT_EQ(r->depth, 0u);
    EXPECT_TRUE(r->credential_token.empty());
    EXPECT_EQ(r->name, "agent");
    EXPECT_EQ(registry.find_by_credential_token("token-2"), std::nullopt);
    EXPECT_TRUE(registry.children_of(id_of(1)).empty());
    EXPECT_TRUE(registry.awaits_registration(id_of(2)));
    expect_lineage(registry, 2, {3});
    EXPECT_EQ(registry.get(id_of(3))->root_zezuz_id, id_of(2));
    EXPECT_EQ(registry.tree_answer_bytes(id_of(1)), kEach);
    // It registers again as any restored agent.
    ASSERT_TRUE(registry.register_restored(declared(2, 1)));
    expect_lineage(registry, 1, {2, 3});
}

}  // namespace
}  // namespace vl::gateway::registry
