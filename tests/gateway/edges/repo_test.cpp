// The in-memory edge repository: ids, indexes and cross-team announcements.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "gateway/src/edges/repo.h"
#include "gateway/src/registry/store.h"
#include "platform/log.h"

namespace vl::gateway::edges {
namespace {

using core::EdgeType;
using core::ZezuzId;

// Distinct values of n give distinct ids that differ only in their last byte.
ZezuzId id_of(std::uint8_t n) {
    ZezuzId id;
    id.bytes[15] = n;
    return id;
}

// Registers one record per pair. A nullopt team leaves team_id unset, and each registration is
// expected to succeed.
std::shared_ptr<registry::ZezuzRegistry> registry_with(
    std::initializer_list<std::pair<std::uint8_t, std::optional<std::string>>> agents) {
    auto reg = std::make_shared<registry::ZezuzRegistry>();
    for (const auto& [n, team] : agents) {
        registry::ZezuzRecord r;
        r.zezuz_id = registry::ZezuzKey(id_of(n));  // edges carry registry keys' bytes
        r.team_id = team;
        EXPECT_TRUE(reg->register_zezuz(r));
    }
    return reg;
}

/// Inserts through the asynchronous interface, as the services do.
std::uint64_t insert(core::EdgeRepo& repo, ZezuzId source, ZezuzId target, EdgeType type,
                     std::optional<core::EdgeMetadata> metadata = std::nullopt) {
    // The helper runs the coroutine on its own io_context until it finishes. done.get() rethrows
    // anything the coroutine threw, and std::get throws if the result holds something other than
    // an id.
    boost::asio::io_context io;
    std::optional<core::EdgeInsertResult> out;
    auto task = [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await repo.insert(source, target, type, std::move(metadata)));
    };
    auto done = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    io.run();
    done.get();
    return std::get<std::uint64_t>(*out);
}

// Ids start at 1 and rise by one per insert, and edges() returns the edges in insertion order.
TEST(EdgeRepoTest, IdsStartAtOneAndEdgesAreStoredInOrder) {
    InMemoryEdgeRepo repo;
    EXPECT_EQ(insert(repo, id_of(1), id_of(2), EdgeType::Calls, *core::EdgeMetadata::parse(R"({"k": 1})")), 1u);
    EXPECT_EQ(insert(repo, id_of(1), id_of(3), EdgeType::Reads), 2u);
    EXPECT_EQ(insert(repo, id_of(4), id_of(1), EdgeType::Writes), 3u);

    const auto edges = repo.edges();
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[0].id, 1u);
    EXPECT_EQ(edges[0].target, id_of(2));
    EXPECT_EQ(edges[0].edge_type, EdgeType::Calls);
    ASSERT_TRUE(edges[0].metadata.has_value());
    EXPECT_EQ(edges[0].metadata->value(), (nlohmann::json{{"k", 1}}));
    // The metadata keeps its original text, including the space after the colon, alongside the
    // parsed JSON value.
    EXPECT_EQ(edges[0].metadata->text(), R"({"k": 1})");
    EXPECT_FALSE(edges[1].metadata.has_value());
    // positions_from gives indexes into edges() for the edges whose source is the given id. Here
    // edges 0 and 1 start at agent 1, while edge 2 only targets it.
    EXPECT_EQ(repo.positions_from(id_of(1)), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(repo.positions_from(id_of(9)).empty());
}

// announced says whether an event is expected. skip_logged says whether the missing-team message
// is expected in the log.
struct CrossTeamCase {
    const char* name;
    std::uint8_t source;
    std::uint8_t target;
    bool announced;
    bool skip_logged;
};

class CrossTeamTest : public ::testing::TestWithParam<CrossTeamCase> {};

// Agents: 1 and 2 in team "a", 3 in team "b", 4 without a team; 9 is not registered.
TEST_P(CrossTeamTest, AnnouncesOnlyEdgesBetweenTwoTeams) {
    const CrossTeamCase& c = GetParam();
    auto reg = registry_with({{1, "a"}, {2, "a"}, {3, "b"}, {4, std::nullopt}});
    // with_events returns the repository together with a receiver for its cross-team events.
    auto [repo, events] = InMemoryEdgeRepo::with_events(reg);

    // The capture must be live during the insert, since the skip message is logged while
    // inserting.
    platform::log::CaptureForTest capture;
    const std::uint64_t id = insert(*repo, id_of(c.source), id_of(c.target), EdgeType::Messages);
    // Each case starts with a fresh repository, so its only edge always gets id 1.
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(repo->edges().size(), 1u);
    // The skip message appears when either agent is unregistered or has no team. Same-team edges
    // and self edges raise no message.
    EXPECT_EQ(capture.contains("cross-team check skipped: one or both agents have no team_id"), c.skip_logged);

    auto received = events.try_recv();
    // Cases that expect no announcement must leave the receiver empty.
    if (!c.announced) {
        EXPECT_EQ(received.status, platform::BroadcastRecv<CrossTeamEdgeEvent>::Empty);
        return;
    }
    ASSERT_EQ(received.status, platform::BroadcastRecv<CrossTeamEdgeEvent>::Value);
    const CrossTeamEdgeEvent& e = received.value;
    // In this registry agent 3 is the only member of team "b"; agents 1 and 2 are in "a".
    EXPECT_EQ(e.source_team_id, c.source == 3 ? "b" : "a");
    EXPECT_EQ(e.target_team_id, c.target == 3 ? "b" : "a");
    EXPECT_EQ(e.edge_id, id);
    EXPECT_EQ(e.source, id_of(c.source));
    EXPECT_EQ(e.target, id_of(c.target));
    EXPECT_EQ(e.edge_type, EdgeType::Messages);
    // The event's timestamp must be the stored edge's own created_at.
    EXPECT_EQ(e.created_at, repo->edges()[0].created_at);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrossTeamTest,
                         ::testing::Values(CrossTeamCase{"same_team", 1, 2, false, false},
                                           CrossTeamCase{"two_teams", 1, 3, true, false},
                                           CrossTeamCase{"two_teams_reversed", 3, 2, true, false},
                                           CrossTeamCase{"self_edge", 1, 1, false, false},
                                           CrossTeamCase{"target_unregistered", 1, 9, false, true},
                                           CrossTeamCase{"source_without_team", 4, 3, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver is dropped before any insert, yet the cross-team inserts still succeed and number
// their ids normally.
TEST(EdgeRepoTest, InsertWithoutLiveReceiverStillSucceeds) {
    auto reg = registry_with({{1, "a"}, {2, "b"}});
    auto created = InMemoryEdgeRepo::with_events(reg);
    std::shared_ptr<InMemoryEdgeRepo> repo = std::move(created.first);
    { auto dropped = std::move(created.second); }
    EXPECT_EQ(insert(*repo, id_of(1), id_of(2), EdgeType::DelegatesTo), 1u);
    EXPECT_EQ(insert(*repo, id_of(2), id_of(1), EdgeType::Approves), 2u);
}

// 8 threads each make 200 synchronous inserts, 1600 in all. The ids must be exactly 1 through 1600
// with no gaps or repeats.
TEST(EdgeRepoTest, ConcurrentInsertsGetDistinctConsecutiveIds) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    auto reg = registry_with({{1, "a"}, {2, "b"}});
    auto [repo, events] = InMemoryEdgeRepo::with_events(reg);
    std::vector<std::vector<std::uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own ids[t], so the result vectors are never written from
        // two threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ids[t].push_back(repo->insert_now(id_of(1), id_of(2), EdgeType::Calls, std::nullopt));
            }
        });
    }
    for (auto& th : threads) th.join();

    std::set<std::uint64_t> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread));
    const auto edges = repo->edges();
    // Stored order must equal id order, so id assignment and the append into edges() happen
    // together.
    for (std::size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(edges[i].id, i + 1);

    // The receiver fell far behind: it learns how many events it lost, then reads the newest 64.
    auto first = events.try_recv();
    EXPECT_EQ(first.status, platform::BroadcastRecv<CrossTeamEdgeEvent>::Lagged);
    // Every insert links team "a" to team "b", so 1600 events were sent. With the 64 named in the
    // comment above, the lag reported is 1600 − 64 = 1536.
    EXPECT_EQ(first.lagged, static_cast<std::uint64_t>(kThreads * kPerThread) - kCrossTeamEventCapacity);
}

}  // namespace
}  // namespace vl::gateway::edges
