// The bound on a delegation tree's GetZezuzTree answer: what each agent is counted at, refusals at the bound with or
// without a team, the trees a deregistration leaves under each orphan policy, and the lineage of an agent whose
// parent chain grew through an agent that registered again.

#include <gtest/gtest.h>

#include <algorithm>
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

// What one agent of these tests is counted at, and a bound that holds four of them (with a short team text too).
const std::size_t kEach = tree_node_bytes(record_of(id_of(0)));
const std::size_t kBound = 4 * kEach + 16;

class TreeBound : public ::testing::Test {
protected:
    RegistryResult<void> add(std::uint16_t n, std::optional<std::uint16_t> parent,
                             std::optional<std::string> team = std::nullopt) {
        return registry.register_zezuz(
            record_of(id_of(n), parent ? std::optional<ZezuzKey>(id_of(*parent)) : std::nullopt, std::move(team)),
            std::nullopt, kBound);
    }
    /// Registers children under `parent` until one is refused; the ids taken. Ids from `next` on.
    std::vector<std::uint16_t> fill(std::uint16_t parent, std::optional<std::string> team = std::nullopt) {
        std::vector<std::uint16_t> taken;
        while (taken.size() < 100) {  // far past the bound, should it not hold
            const std::uint16_t id = next++;
            auto added = add(id, parent, team);
            if (!added) {
                EXPECT_EQ(added.error(), RegistryError::tree_full(kBound));
                EXPECT_EQ(registry.get(id_of(id)), nullptr);
                return taken;
            }
            taken.push_back(id);
        }
        ADD_FAILURE() << "no refusal";
        return taken;
    }

    ZezuzRegistry registry;
    std::uint16_t next = 1000;
};

TEST(TreeNodeBytes, AnAgentIsCountedAtItsEntryAndTheNodeAroundIt) {
    ZezuzRecord full = record_of(id_of(1), std::nullopt, std::string(256, 't'));
    full.name = std::string(256, 'n');
    full.delegation_reason = std::string(4096, 'r');
    full.spawned_by_tool = std::string(256, 's');
    EXPECT_EQ(tree_node_bytes(full), 4929u + 5);
    full.team_id.reset();
    EXPECT_EQ(tree_node_bytes(full), 4929u + 5 - 259);
    EXPECT_EQ(kEach, team_listing_bytes(record_of(id_of(0))) + 5);
}

// A root and three children fill the bound, with a team or without one; the children of a child count in the
// same tree, another root's tree is apart, and an agent already registered hears so first.
TEST_F(TreeBound, ATreeTakesAgentsUntilItsAnswerWouldPassTheBound) {
    for (const std::optional<std::string>& team : {std::optional<std::string>(), std::optional<std::string>("t")}) {
        SCOPED_TRACE(team.value_or("no team"));
        ZezuzRegistry fresh;
        registry = std::move(fresh);
        ASSERT_TRUE(add(1, std::nullopt, team));
        ASSERT_TRUE(add(2, 1, team));
        ASSERT_TRUE(add(3, 2, team));  // a grandchild counts in the root's tree
        EXPECT_EQ(fill(3, team).size(), 1u);
        EXPECT_EQ(fill(1, team).size(), 0u);
        EXPECT_EQ(add(2, 1, team).error(), RegistryError::already_registered(id_of(2)));

        ASSERT_TRUE(add(10, std::nullopt, team));  // another root
        EXPECT_EQ(fill(10, team).size(), 3u);
        // A parent that is not registered: the agent starts a tree of its own.
        ASSERT_TRUE(add(20, 999, team));
        EXPECT_EQ(fill(20, team).size(), 3u);
        // Without the bound (as a test or a restore registers), the tree still counts the agent.
        ASSERT_TRUE(registry.register_zezuz(record_of(id_of(30)), std::nullopt, std::nullopt));
        ASSERT_TRUE(registry.register_zezuz(record_of(id_of(31), id_of(30)), std::nullopt, std::nullopt));
        EXPECT_EQ(fill(30).size(), 2u);
    }
}

// Root 1 - 2 - 3 - 4 (a chain): deregistering 2 takes it and its subtree out of the root's tree, whatever the
// policy; with promotion or suspension, its child 3 tops a tree of what was below it, within the bound alike, and
// so does each child of a root that leaves.
TEST_F(TreeBound, ADeregistrationLeavesEachSubtreeATreeOfItsOwn) {
    struct Case {
        const char* name;
        OrphanPolicy policy;
        std::size_t room_under_3;  // children 3 then takes; 0 when 3 has gone
    };
    const Case cases[] = {
        {"promote", kOrphanPromoteChildren, 2},
        {"suspend", kOrphanSuspendSubtree, 2},
        {"cascade", kOrphanCascade, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZezuzRegistry fresh;
        registry = std::move(fresh);
        ASSERT_TRUE(add(1, std::nullopt));
        ASSERT_TRUE(add(2, 1));
        ASSERT_TRUE(add(3, 2));
        ASSERT_TRUE(add(4, 3));
        EXPECT_EQ(fill(1).size(), 0u);
        ASSERT_TRUE(registry.deregister(id_of(2), c.policy));
        const std::vector<std::uint16_t> under_1 = fill(1);
        EXPECT_EQ(under_1.size(), 3u);
        // The root leaves too: each of its children is a tree alone, or has gone with it.
        ASSERT_TRUE(registry.deregister(id_of(1), c.policy));
        if (c.room_under_3 == 0) {
            EXPECT_EQ(registry.get(id_of(3)), nullptr);
            EXPECT_EQ(registry.get(id_of(under_1.front())), nullptr);
            continue;
        }
        EXPECT_EQ(fill(under_1.front()).size(), 3u);
        const std::vector<std::uint16_t> under_3 = fill(3);
        ASSERT_EQ(under_3.size(), c.room_under_3);
        EXPECT_EQ(fill(4).size(), 0u);
        // 2 registers again, as a root: its orphans are not its children, and its tree is its own.
        ASSERT_TRUE(add(2, std::nullopt));
        EXPECT_EQ(fill(2).size(), 3u);
        // A tree's place comes back as its agents leave: 3's tree loses a leaf, and 4 takes a child.
        ASSERT_TRUE(registry.deregister(id_of(under_3.front()), kOrphanSuspendSubtree));
        EXPECT_EQ(fill(4).size(), 1u);
    }
}

// Eight threads register agents under random parents (with the bound) and deregister them under every orphan policy
// at once: afterwards every tree, walked through the children lists, stays within the bound, and the count each
// tree is refused by is its walk's (its remaining room takes exactly as many agents as it should).
TEST_F(TreeBound, RacingRegistrationsAndDeregistrationsKeepEveryTreesCount) {
    constexpr int kThreads = 8;
    constexpr std::uint16_t kIds = 160;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(3000 + t);
            std::uniform_int_distribution<int> pick(0, kIds - 1);
            for (int i = 0; i < 600; ++i) {
                const auto n = static_cast<std::uint16_t>(pick(rng));
                if (rng() % 4 == 0) {
                    (void)registry.deregister(id_of(n), static_cast<OrphanPolicy>(rng() % 3));
                } else {
                    std::optional<ZezuzKey> parent;
                    if (rng() % 4 != 0) parent = id_of(static_cast<std::uint16_t>(pick(rng)));
                    (void)registry.register_zezuz(record_of(id_of(n), parent), std::nullopt, kBound);
                }
                (void)registry.ancestors_of(id_of(n));
            }
        });
    }
    for (auto& th : threads) th.join();

    std::size_t tops = 0;
    for (std::uint16_t n = 0; n < kIds; ++n) {
        const RecordSnapshot r = registry.get(id_of(n));
        if (!r) continue;
        const RecordSnapshot up = r->parent ? registry.get(*r->parent) : nullptr;
        if (up && std::count(up->children.begin(), up->children.end(), r->zezuz_id) == 1) continue;
        ++tops;
        std::size_t agents = 0;
        std::vector<ZezuzKey> stack{r->zezuz_id};
        while (!stack.empty()) {
            const RecordSnapshot d = registry.get(stack.back());
            stack.pop_back();
            ASSERT_TRUE(d);
            ++agents;
            stack.insert(stack.end(), d->children.begin(), d->children.end());
        }
        ASSERT_LE(agents * kEach, kBound) << "tree of agent " << n;
        EXPECT_EQ(fill(n).size(), (kBound - agents * kEach) / kEach) << "tree of agent " << n;
    }
    EXPECT_GT(tops, 1u);
}

// Registrations made without the bound (as only direct calls make them): a tree so kept past it is counted as it is, takes
// no registration more, and takes them again once enough of its agents have left.
TEST_F(TreeBound, ATreeKeptPastTheBoundIsCountedAndTakesNoMore) {
    ASSERT_TRUE(registry.register_zezuz(record_of(id_of(1))));
    for (std::uint16_t n = 2; n <= 7; ++n) ASSERT_TRUE(registry.register_zezuz(record_of(id_of(n), id_of(1))));
    EXPECT_EQ(registry.tree_answer_bytes(id_of(1)), 7 * kEach);
    EXPECT_EQ(registry.tree_answer_bytes(id_of(4)), 7 * kEach);  // any agent of the tree names it
    EXPECT_EQ(registry.tree_answer_bytes(id_of(99)), 0u);
    EXPECT_EQ(add(8, 1).error(), RegistryError::tree_full(kBound));

    for (std::uint16_t n = 2; n <= 5; ++n) ASSERT_TRUE(registry.deregister(id_of(n), kOrphanCascade));
    EXPECT_EQ(registry.tree_answer_bytes(id_of(1)), 3 * kEach);
    EXPECT_TRUE(add(8, 1));
    EXPECT_EQ(add(9, 1).error(), RegistryError::tree_full(kBound));
    EXPECT_EQ(registry.tree_answer_bytes(id_of(8)), 4 * kEach);
}

// A chain of nine, its root deregistered (its children keep it as their parent) and registered again at the foot
// of another chain of nine: the parent links now run eighteen deep, and the lineage stops at the deepest
// delegation's nine ancestors.
TEST(Lineage, AncestorsStopAtTheDeepestDelegation) {
    ZezuzRegistry registry;
    auto chain = [&](std::uint16_t first) {
        for (std::uint16_t n = first; n < first + 9; ++n) {
            ZezuzRecord r = record_of(id_of(n), n == first ? std::nullopt : std::optional<ZezuzKey>(id_of(n - 1)));
            r.depth = n - first;
            ASSERT_TRUE(registry.register_zezuz(std::move(r)));
        }
    };
    chain(100);
    EXPECT_EQ(registry.ancestors_of(id_of(108)).size(), 8u);
    ASSERT_TRUE(registry.deregister(id_of(100), kOrphanSuspendSubtree));
    chain(200);
    ZezuzRecord again = record_of(id_of(100), id_of(208));
    again.depth = 9;
    ASSERT_TRUE(registry.register_zezuz(std::move(again)));

    std::vector<ZezuzKey> expected;
    for (std::uint16_t n = 107; n >= 100; --n) expected.push_back(id_of(n));
    expected.push_back(id_of(208));
    EXPECT_EQ(registry.ancestors_of(id_of(108)), expected);
    EXPECT_EQ(registry.ancestors_of(id_of(100)).size(), 9u);  // 208 down to 200: all of it
}

}  // namespace
}  // namespace vl::gateway::registry
