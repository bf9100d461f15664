// Many threads registering (and removing) agents at once: the registry stays a consistent forest.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/src/registry/store.h"
#include "test_support.h"

namespace vl::gateway::registry {
namespace {

using testing::id_of;

// Stress-tests ZezuzRegistry from several threads and then checks, with expect_consistent, that
// the surviving records still form a forest whose children lists, team index and token index agree
// with the records. The scenarios are racing registrations of chains and random trees,
// registrations racing deregistrations and suspensions, readers racing writers, and first readers
// racing one another. Each thread builds agent n's team, organisation and token from n and its own
// thread number. Because of that, the final check can list every key, team and token that could
// have been written. Snapshots returned by get are also checked to stay readable and unchanged
// while records are rewritten or removed.
constexpr int kThreads = 8;
// The first test spreads its work over all 600 ids. The removal test picks only from kIds / 4 =
// 150 ids, so its 8 threads of 600 operations each keep landing on the same agents.
constexpr int kIds = 600;

// There are 7 teams and 3 organisations. The team index scan in expect_consistent loops over
// exactly 7 team names, so changing this modulus means changing that loop too.
std::string team_of(int n) { return "team-" + std::to_string(n % 7); }
std::string org_of(int n) { return "org-" + std::to_string(n % 3); }

/// Checks every invariant that must hold once all writers have finished.
void expect_consistent(const ZezuzRegistry& registry, int id_count) {
    // Survivors are found by probing every id in the range. If the size matches below, the
    // registry holds no record outside ids 0 to id_count - 1.
    std::map<int, ZezuzRecord> records;
    for (int n = 0; n < id_count; ++n) {
        if (auto r = registry.get(id_of(n))) records.emplace(n, *r);
    }
    EXPECT_EQ(registry.size(), records.size());

    // Each surviving record is checked for three things: an acyclic parent chain, a children list
    // that points back, and its own entries in the team and token indexes.
    for (const auto& [n, r] : records) {
        // No cycle: the parent chain ends within as many steps as there are agents.
        std::set<ZezuzKey> seen{r.zezuz_id};
        // The walk stops once a parent is missing, so a parent that was removed meanwhile ends the
        // chain rather than failing it. Only a key seen twice counts as a cycle.
        std::optional<ZezuzKey> up = r.parent;
        while (up) {
            ASSERT_TRUE(seen.insert(*up).second) << "cycle through agent " << n;
            auto parent = registry.get(*up);
            // Each step reads a fresh snapshot of the parent, so the walk follows the stored links
            // rather than the copy in records.
            up = parent ? parent->parent : std::nullopt;
        }
        // Children name live records that point back, once each.
        std::set<ZezuzKey> distinct(r.children.begin(), r.children.end());
        EXPECT_EQ(distinct.size(), r.children.size()) << "duplicate child of agent " << n;
        for (const ZezuzKey& child : r.children) {
            auto c = registry.get(child);
            ASSERT_TRUE(c) << "children of agent " << n << " name a removed agent";
            EXPECT_EQ(c->parent, r.zezuz_id);
        }
        // Every index holds this record's entries.
        const auto members = registry.team_members(*r.team_id);
        EXPECT_EQ(std::count(members.begin(), members.end(), r.zezuz_id), 1);
        // Tokens are "tok-n-t" with a distinct thread t per attempt, and only one record per n can
        // exist. So each live token must resolve to exactly this key.
        EXPECT_EQ(registry.find_by_credential_token(r.credential_token), r.zezuz_id);
    }
    // ... and no index entry outlives its record.
    for (int t = 0; t < 7; ++t) {
        for (const ZezuzKey& member : registry.team_members("team-" + std::to_string(t))) {
            auto r = registry.get(member);
            ASSERT_TRUE(r) << "team index names a removed agent";
            EXPECT_EQ(r->team_id, "team-" + std::to_string(t));
        }
    }
    // This goes the other way round: every token that any thread could have written is probed.
    // Thread numbers run from 0 to kThreads - 1, so attempt covers them all, and any token that
    // still resolves must belong to a live record holding it.
    for (int n = 0; n < id_count; ++n) {
        for (int attempt = 0; attempt < kThreads; ++attempt) {
            const std::string token = "tok-" + std::to_string(n) + "-" + std::to_string(attempt);
            if (auto owner = registry.find_by_credential_token(token)) {
                auto r = registry.get(*owner);
                ASSERT_TRUE(r) << "token index names a removed agent";
                EXPECT_EQ(r->credential_token, token);
            }
        }
    }
}

/// One registration attempt by thread `t` for agent `n` under `parent`.
ZezuzRecord attempt(const ZezuzRegistry& registry, int t, int n, std::optional<int> parent) {
    ZezuzRecord r;
    r.zezuz_id = id_of(n);
    r.team_id = team_of(n);
    r.org_id = org_of(n);
    r.credential_token = "tok-" + std::to_string(n) + "-" + std::to_string(t);
    if (parent) {
        r.parent = id_of(*parent);
        if (auto p = registry.get(id_of(*parent))) r.depth = p->depth + 1;
    }
    return r;
}

TEST(RegistryConcurrencyTest, RacingChainsAndTreesStayAConsistentForest) {
    ZezuzRegistry registry;
    // Counts successful registrations per agent: at most one may win each id.
    std::vector<std::atomic<int>> wins(kIds);
    std::atomic<int> cycles_refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Fixed seeds make each thread's choices repeat from run to run. The interleaving
            // between threads still varies.
            std::mt19937 rng(1000 + t);
            std::uniform_int_distribution<int> pick(0, kIds - 1);
            for (int i = 0; i < kIds; ++i) {
                // Half the threads build chains (n under n-1), the others random trees whose
                // parents may point anywhere, including at agents registered later: cycles are
                // attempted all the time.
                const int n = (t % 2 == 0) ? i : pick(rng);
                std::optional<int> parent;
                if (t % 2 == 0) {
                    // Even threads walk ids 0 to 599 in the same order, so four threads race for
                    // every id. Ids divisible by 9 (0, 9, 18, ...) start new roots and the rest
                    // hang under n - 1.
                    if (n % 9 != 0) parent = n - 1;
                } else if (rng() % 5 != 0) {
                    parent = pick(rng);
                }
                // A win is counted. A Lineage error is counted only when it is a refused cycle.
                // Any other error must be AlreadyRegistered, which covers another thread winning
                // the same id.
                auto result = registry.register_zezuz(attempt(registry, t, n, parent));
                if (result) {
                    wins[n].fetch_add(1);
                } else if (const auto* lineage = std::get_if<RegistryError::Lineage>(&result.error().value)) {
                    if (std::holds_alternative<LineageError::CircularDelegation>(lineage->error.value)) {
                        cycles_refused.fetch_add(1);
                    }
                } else {
                    EXPECT_TRUE(result.error().is<RegistryError::AlreadyRegistered>()) << result.error().to_string();
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    int registered = 0;
    for (int n = 0; n < kIds; ++n) {
        EXPECT_LE(wins[n].load(), 1) << "agent " << n << " registered twice";
        registered += wins[n].load();
    }
    // Nothing is removed in this test, so every win must still be present and nothing else may be.
    EXPECT_EQ(registry.size(), static_cast<std::size_t>(registered));
    // Random parents over 600 ids make cycle attempts near certain, so zero refusals means cycle
    // detection never ran.
    EXPECT_GT(cycles_refused.load(), 0) << "the racing trees never attempted a cycle";
    expect_consistent(registry, kIds);
}

TEST(RegistryConcurrencyTest, RegistrationsRacingRemovalsLeaveNoStaleIndexEntries) {
    ZezuzRegistry registry;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(2000 + t);
            std::uniform_int_distribution<int> pick(0, kIds / 4 - 1);
            for (int i = 0; i < kIds; ++i) {
                const int n = pick(rng);
                // The mix is one in four deregister, one in four suspend and two in four register,
                // with the results ignored. Only the final state is judged.
                switch (rng() % 4) {
                    // The orphan policy is a raw value drawn from 0 to 2, so every policy runs
                    // while registrations race it.
                    case 0: (void)registry.deregister(id_of(n), static_cast<OrphanPolicy>(rng() % 3)); break;
                    case 1: (void)registry.suspend_zezuz(id_of(n), SuspendReason::manual()); break;
                    default: {
                        std::optional<int> parent;
                        // Two in three registrations name a parent from the same 150 ids, which
                        // may be absent, removed or suspended at that moment.
                        if (rng() % 3 != 0) parent = pick(rng);
                        (void)registry.register_zezuz(attempt(registry, t, n, parent));
                    }
                }
                (void)registry.find_by_credential_token("tok-" + std::to_string(n) + "-0");
                (void)registry.lineage(id_of(n));
            }
        });
    }
    for (auto& th : threads) th.join();
    expect_consistent(registry, kIds / 4);
}

TEST(RegistryConcurrencyTest, SnapshotsStayIntactWhileRecordsChange) {
    ZezuzRegistry registry;
    // Names are set once and no writer below changes them. That lets readers check that a
    // snapshot's contents stay complete.
    constexpr int kAgents = 16;
    for (int n = 0; n < kAgents; ++n) {
        ZezuzRecord r;
        r.zezuz_id = id_of(n);
        r.name = "agent-" + std::to_string(n);
        r.team_id = team_of(n);
        ASSERT_TRUE(registry.register_zezuz(r));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // There are six readers, plus the heartbeat and churn writers, for kThreads threads in all.
    for (int t = 0; t < kThreads - 2; ++t) {
        readers.emplace_back([&, t] {
            std::uint64_t i = t;
            while (!stop.load()) {
                const int n = static_cast<int>(i++ % kAgents);
                // get can come back empty while churn has the agent deregistered, so absence is
                // skipped rather than failed.
                if (RecordSnapshot r = registry.get(id_of(n))) {
                    // A snapshot is complete and unchanging, whatever writers do meanwhile.
                    EXPECT_EQ(r->name, "agent-" + std::to_string(n));
                    EXPECT_EQ(r->zezuz_id, id_of(n));
                }
            }
        });
    }
    std::thread heartbeats([&] {
        for (int round = 0; round < 200; ++round) {
            for (int n = 0; n < kAgents; ++n) {
                // This rewrites every record 200 times while readers hold snapshots of them. The
                // result is ignored because the agent may be out between churn's deregister and
                // register.
                registry.update_record(id_of(n), [&](ZezuzRecord& r) { r.last_seen_at += std::chrono::seconds(1); });
            }
        }
    });
    std::thread churn([&] {
        for (int round = 0; round < 100; ++round) {
            // There are 100 rounds over 16 agents, so each agent is removed and re-added six or
            // seven times.
            const int n = round % kAgents;
            (void)registry.suspend_zezuz(id_of(n), SuspendReason::manual());
            auto gone = registry.deregister(id_of(n), kOrphanSuspendSubtree);
            // Only churn removes agents, so the agent it picks is always present here.
            ASSERT_TRUE(gone);
            ZezuzRecord again = gone->record;
            // The removed record is re-added as active under the same key, name and team. Readers
            // therefore see the same name whichever incarnation they read.
            again.status = ZezuzStatus::active();
            ASSERT_TRUE(registry.register_zezuz(again));
        }
    });
    heartbeats.join();
    churn.join();
    // Readers are stopped only after both writers have finished, so they overlap every write.
    stop.store(true);
    for (auto& th : readers) th.join();
    EXPECT_EQ(registry.size(), static_cast<std::size_t>(kAgents));
}

TEST(RegistryConcurrencyTest, FirstReadersOfFreshRecordsRaceAndAllGetTheOneRecord) {
    // A record's per-CPU handles are made by its first readers: threads reading freshly stored records at once
    // race to make them, and every one of them must get the record as stored, whichever handle it is given.
    ZezuzRegistry registry;
    // There are 64 agents per round over 20 rounds. Each round re-registers fresh records under
    // the same keys, so every round has first reads to race.
    constexpr int kAgents = 64;
    for (int round = 0; round < 20; ++round) {
        for (int n = 0; n < kAgents; ++n) {
            ZezuzRecord r;
            r.zezuz_id = id_of(n);
            r.name = "round-" + std::to_string(round) + "-" + std::to_string(n);
            ASSERT_TRUE(registry.register_zezuz(r));
        }
        std::atomic<int> ready{0};
        // seen[t][n] holds the address of the record that thread t received for agent n.
        std::vector<std::vector<const ZezuzRecord*>> seen(kThreads, std::vector<const ZezuzRecord*>(kAgents));
        std::vector<std::thread> readers;
        for (int t = 0; t < kThreads; ++t) {
            readers.emplace_back([&, t] {
                ++ready;
                // A spin barrier: no thread reads until all eight have started, so their first
                // reads of each record coincide.
                while (ready.load() < kThreads) {}
                for (int n = 0; n < kAgents; ++n) {
                    const RecordSnapshot r = registry.get(id_of(n));
                    ASSERT_TRUE(r);
                    EXPECT_EQ(r->name, "round-" + std::to_string(round) + "-" + std::to_string(n));
                    seen[t][n] = r.get();
                }
            });
        }
        for (auto& th : readers) th.join();
        // Every thread must end up with the same record object for each agent, not just an equal
        // copy.
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << round;
        // A cascade removes every record so the next round's registrations are fresh ones.
        for (int n = 0; n < kAgents; ++n) ASSERT_TRUE(registry.deregister(id_of(n), kOrphanCascade));
    }
}

TEST(RegistryConcurrencyTest, SnapshotOutlivesItsRecord) {
    ZezuzRegistry registry;
    ZezuzRecord r;
    r.zezuz_id = id_of(1);
    r.name = "kept";
    ASSERT_TRUE(registry.register_zezuz(r));
    // The snapshot is taken before the record is removed.
    RecordSnapshot held = registry.get(id_of(1));
    ASSERT_TRUE(registry.deregister(id_of(1), kOrphanCascade));
    EXPECT_EQ(registry.get(id_of(1)), nullptr);
    // The held snapshot still reads the old contents after get returns null, so a snapshot keeps
    // its record alive by itself.
    EXPECT_EQ(held->name, "kept");
}

}  // namespace
}  // namespace vl::gateway::registry
