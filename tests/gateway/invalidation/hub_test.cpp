// The invalidation hub on its own: numbering, replay ring, acknowledgements, tenant delivery, metrics,
// the subscriber bounds and who may make room, the grace of subscribers that owe events, the numbering of a
// client whose subscriber was dropped, and subscribe racing fan-out.

#include "gateway/src/invalidation/hub.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vl::gateway::invalidation {
namespace {

namespace metrics = platform::metrics;
using Receiver = platform::BroadcastReceiver<SharedEvent>;

std::uint64_t replayed_total() { return metrics::counter_value("vl_invalidation_replay_count"); }
std::uint64_t broadcast_total() { return metrics::counter_value("vl_invalidation_events_broadcast"); }

Tenant team(std::string org, std::string name) { return Tenant{std::move(org), std::move(name)}; }

EventKind resolved(std::string id, std::int32_t status = 1) {
    pb::ApprovalResolved r;
    r.set_request_id(std::move(id));
    r.set_status(status);
    return r;
}

std::vector<std::uint64_t> seqs(const std::vector<pb::InvalidationEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e.seq());
    return out;
}
std::vector<std::uint64_t> seqs(const std::vector<SharedEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e->seq());
    return out;
}

// What a receiver holds right now (values only), without waiting.
std::vector<pb::InvalidationEvent> drain(Receiver& rx) {
    std::vector<pb::InvalidationEvent> out;
    for (auto r = rx.try_recv(); r.status != platform::BroadcastRecv<SharedEvent>::Empty; r = rx.try_recv()) {
        if (r.status == platform::BroadcastRecv<SharedEvent>::Closed) break;
        if (r.is_value()) out.push_back(*r.value);
    }
    return out;
}

std::vector<std::uint64_t> replay_of(InvalidationHub& hub, const std::string& id, Tenant tenant,
                                     std::uint64_t last_seen) {
    return seqs(hub.subscribe(id, std::move(tenant), last_seen).value().replay);
}

TEST(InvalidationHub, FirstSubscribeReplaysNothingAndNumbersOnFromLastSeen) {
    // A client new to the hub has seen nothing and starts at 1; one that has seen events (before a restart, or
    // before its idle subscriber made room for another) never gets a number it already has.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {99, 100}};
    for (const auto& [last_seen, first_seq] : cases) {
        SCOPED_TRACE(last_seen);
        auto hub = InvalidationHub::create();
        const auto before = replayed_total();
        auto sub = hub->subscribe("client", Tenant{}, last_seen).value();
        EXPECT_TRUE(sub.replay.empty());
        EXPECT_EQ(replayed_total(), before);
        hub->fan_out(resolved("r1"), Tenant{});
        auto got = drain(sub.receiver);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seq(), first_seq);
        EXPECT_EQ(got[0].approval_resolved().request_id(), "r1");
        EXPECT_EQ(got[0].approval_resolved().status(), 1);
    }
}

TEST(InvalidationHub, RenewedSubscribeReplaysAfterLastSeen) {
    auto hub = InvalidationHub::create();
    { auto first = hub->subscribe("client", Tenant{}, 0).value(); }
    for (int i = 0; i < 5; ++i) hub->fan_out(resolved("r" + std::to_string(i)), Tenant{});

    struct Case {
        std::uint64_t last_seen;
        std::vector<std::uint64_t> replay;
    };
    const Case cases[] = {{0, {1, 2, 3, 4, 5}}, {3, {4, 5}}, {5, {}}, {500, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_seen);
        const auto before = replayed_total();
        EXPECT_EQ(replay_of(*hub, "client", Tenant{}, c.last_seen), c.replay);
        EXPECT_EQ(replayed_total() - before, c.replay.size());
    }
    // Replayed events carry their kind.
    auto again = hub->subscribe("client", Tenant{}, 4).value();
    ASSERT_EQ(again.replay.size(), 1u);
    EXPECT_EQ(again.replay[0]->approval_resolved().request_id(), "r4");
}

TEST(InvalidationHub, RingKeepsTheNewest1024) {
    auto hub = InvalidationHub::create();
    { auto first = hub->subscribe("client", Tenant{}, 0).value(); }
    for (int i = 0; i < 1025; ++i) hub->fan_out(resolved("r"), Tenant{});
    auto replay = replay_of(*hub, "client", Tenant{}, 0);
    ASSERT_EQ(replay.size(), 1024u);
    EXPECT_EQ(replay.front(), 2u);
    EXPECT_EQ(replay.back(), 1025u);
}

TEST(InvalidationHub, AckTrimsFromTheFrontOnly) {
    struct Case {
        const char* name;
        Tenant tenant;
        std::string id;
        std::uint64_t seq;
        std::vector<std::uint64_t> left;
    };
    const Case cases[] = {
        {"through 5", team("o", "t"), "client", 5, {6}},
        {"zero", team("o", "t"), "client", 0, {3, 4, 5, 6}},
        {"below the front", team("o", "t"), "client", 2, {3, 4, 5, 6}},
        {"everything", team("o", "t"), "client", 100, {}},
        {"unknown id", team("o", "t"), "other", 6, {3, 4, 5, 6}},
        {"other organisation", team("o2", "t"), "client", 6, {3, 4, 5, 6}},
        {"no tenant", Tenant{}, "client", 6, {3, 4, 5, 6}},
        {"the organisation without the team", Tenant{"o", std::nullopt}, "client", 6, {3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = InvalidationHub::create();
        { auto sub = hub->subscribe("client", team("o", "t"), 0).value(); }
        for (int i = 0; i < 6; ++i) hub->fan_out(resolved("r"), team("o", "t"));
        hub->ack(team("o", "t"), "client", 2);  // the ring now holds 3..6
        hub->ack(c.tenant, c.id, c.seq);
        EXPECT_EQ(replay_of(*hub, "client", team("o", "t"), 0), c.left);
    }
}

TEST(InvalidationHub, EventsReachOnlyTheirTenant) {
    struct Case {
        const char* name;
        Tenant subscriber;
        Tenant event;
        bool delivered;
    };
    const Case cases[] = {
        {"none to none", Tenant{}, Tenant{}, true},
        {"tenant event to no tenant", Tenant{}, team("o", "a"), false},
        {"same tenant", team("o", "a"), team("o", "a"), true},
        {"other team", team("o", "a"), team("o", "b"), false},
        {"same team name, other organisation", team("o1", "a"), team("o2", "a"), false},
        {"organisation absent on one side", Tenant{std::nullopt, "a"}, team("o", "a"), false},
        {"organisation absent on the other side", team("o", "a"), Tenant{std::nullopt, "a"}, false},
        {"both without organisation", Tenant{std::nullopt, "a"}, Tenant{std::nullopt, "a"}, true},
        {"empty team is a team", team("o", ""), team("o", ""), true},
        {"empty team differs from absent", Tenant{"o", std::nullopt}, team("o", ""), false},
        // An agent without a team speaks for its organisation: every team of it, and its members without one.
        {"teamless event to a team of its organisation", team("o", "a"), Tenant{"o", std::nullopt}, true},
        {"teamless event to the teamless of its organisation", Tenant{"o", std::nullopt}, Tenant{"o", std::nullopt},
         true},
        {"teamless event to a team of another organisation", team("o2", "a"), Tenant{"o", std::nullopt}, false},
        {"teamless event to the teamless of another organisation", Tenant{"o2", std::nullopt},
         Tenant{"o", std::nullopt}, false},
        {"teamless event to the teamless without organisation", Tenant{}, Tenant{"o", std::nullopt}, false},
        {"event of neither to a team", team("o", "a"), Tenant{}, false},
        {"event of neither to a team without organisation", Tenant{std::nullopt, "a"}, Tenant{}, true},
        {"event of neither to the teamless of an organisation", Tenant{"o", std::nullopt}, Tenant{}, false},
        {"team event to the teamless of its organisation", Tenant{"o", std::nullopt}, team("o", "a"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = InvalidationHub::create();
        auto sub = hub->subscribe("client", c.subscriber, 0).value();
        const auto before = broadcast_total();
        hub->fan_out(resolved("r"), c.event);
        EXPECT_EQ(drain(sub.receiver).size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(broadcast_total() - before, c.delivered ? 1u : 0u);
    }
}

TEST(InvalidationHub, ApprovalResolvedCarriesIdAndStatus) {
    auto hub = InvalidationHub::create();
    auto sub = hub->subscribe("client", team("o", "t"), 0).value();
    hub->approval_resolved("0190a1b2-0000-7000-8000-000000000001", 2, team("o", "t"));
    auto got = drain(sub.receiver);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind_case(), pb::InvalidationEvent::kApprovalResolved);
    EXPECT_EQ(got[0].approval_resolved().request_id(), "0190a1b2-0000-7000-8000-000000000001");
    EXPECT_EQ(got[0].approval_resolved().status(), 2);

    pb::KeyInvalidated key;
    key.set_key("k");
    key.set_version(9);
    hub->fan_out(EventKind(key), Tenant{"o", std::nullopt});
    got = drain(sub.receiver);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq(), 2u);
    EXPECT_EQ(got[0].key_invalidated().key(), "k");
    EXPECT_EQ(got[0].key_invalidated().version(), 9u);
}

TEST(InvalidationHub, NotifyResolvedMapsDecisionsAndTenants) {
    auto hub = InvalidationHub::create();
    auto acme = hub->subscribe("client", team("acme", "ops"), 0).value();
    auto globex = hub->subscribe("client", team("globex", "ops"), 0).value();
    const auto before = broadcast_total();
    hub->notify_resolved("id-1", runtime::ApprovalDecision::approved("alice"), "ops", "acme");
    hub->notify_resolved("id-2", runtime::ApprovalDecision::timed_out(runtime::TimeoutOutcome::deny()), "ops", "acme");
    hub->notify_resolved("id-3", runtime::ApprovalDecision::rejected("bob", "no"), "ops", "acme");
    EXPECT_EQ(broadcast_total() - before, 2u);  // the time-out moved nothing
    auto got = drain(acme.receiver);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].approval_resolved().request_id(), "id-1");
    EXPECT_EQ(got[0].approval_resolved().status(), 1);
    EXPECT_EQ(got[1].seq(), 2u);  // and used no sequence number
    EXPECT_EQ(got[1].approval_resolved().request_id(), "id-3");
    EXPECT_EQ(got[1].approval_resolved().status(), 2);
    EXPECT_TRUE(drain(globex.receiver).empty());
    // A request without a team concerns its organisation: every team of it hears of it, and no other
    // organisation; a request without an organisation either reaches only subscribers without one.
    hub->notify_resolved("id-4", runtime::ApprovalDecision::approved("carol"), std::nullopt, "acme");
    EXPECT_EQ(drain(acme.receiver).size(), 1u);
    EXPECT_TRUE(drain(globex.receiver).empty());
    hub->notify_resolved("id-5", runtime::ApprovalDecision::approved("carol"), std::nullopt, std::nullopt);
    EXPECT_TRUE(drain(acme.receiver).empty());
    EXPECT_TRUE(drain(globex.receiver).empty());
}

TEST(InvalidationHub, FanOutWithoutSubscribersMovesNothing) {
    auto hub = InvalidationHub::create();
    const auto before = broadcast_total();
    hub->fan_out(resolved("r"), Tenant{});
    hub->fan_out(resolved("r"), team("o", "t"));
    EXPECT_EQ(broadcast_total(), before);
    EXPECT_EQ(hub->subscriber_count(), 0u);
}

TEST(InvalidationHub, SameIdUnderTwoTenantsIsTwoSubscribers) {
    auto hub = InvalidationHub::create();
    auto acme = hub->subscribe("client", team("acme", "ops"), 0).value();
    auto globex = hub->subscribe("client", team("globex", "ops"), 0).value();
    auto acme_teamless = hub->subscribe("client", Tenant{"acme", std::nullopt}, 0).value();
    auto globex_teamless = hub->subscribe("client", Tenant{"globex", std::nullopt}, 0).value();
    auto loose = hub->subscribe("client", Tenant{}, 0).value();
    EXPECT_EQ(hub->subscriber_count(), 5u);
    EXPECT_EQ(metrics::gauge_value("vl_invalidation_subscribers"), 5.0);

    hub->fan_out(resolved("a1"), team("acme", "ops"));
    hub->fan_out(resolved("a2"), team("acme", "ops"));
    hub->fan_out(resolved("g1"), team("globex", "ops"));
    hub->fan_out(resolved("acme-all"), Tenant{"acme", std::nullopt});
    hub->fan_out(resolved("globex-all"), Tenant{"globex", std::nullopt});
    hub->fan_out(resolved("loose"), Tenant{});

    auto ids = [](Receiver& rx) {
        std::vector<std::string> out;
        for (const auto& e : drain(rx))
            out.push_back(e.approval_resolved().request_id() + "#" + std::to_string(e.seq()));
        return out;
    };
    EXPECT_EQ(ids(acme.receiver), (std::vector<std::string>{"a1#1", "a2#2", "acme-all#3"}));
    EXPECT_EQ(ids(globex.receiver), (std::vector<std::string>{"g1#1", "globex-all#2"}));
    EXPECT_EQ(ids(acme_teamless.receiver), (std::vector<std::string>{"acme-all#1"}));
    EXPECT_EQ(ids(globex_teamless.receiver), (std::vector<std::string>{"globex-all#1"}));
    EXPECT_EQ(ids(loose.receiver), (std::vector<std::string>{"loose#1"}));

    // Acknowledging under one tenant leaves the other's ring alone.
    hub->ack(team("acme", "ops"), "client", 3);
    EXPECT_EQ(replay_of(*hub, "client", team("acme", "ops"), 0), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(replay_of(*hub, "client", team("globex", "ops"), 0), (std::vector<std::uint64_t>{1, 2}));
}

TEST(InvalidationHub, EventsForAClosedStreamWaitInTheRing) {
    auto hub = InvalidationHub::create();
    { auto gone = hub->subscribe("client", Tenant{}, 0).value(); }
    const auto before = broadcast_total();
    hub->fan_out(resolved("r1"), Tenant{});
    hub->fan_out(resolved("r2"), Tenant{});
    EXPECT_EQ(broadcast_total() - before, 2u);
    auto back = hub->subscribe("client", Tenant{}, 1).value();
    ASSERT_EQ(back.replay.size(), 1u);
    EXPECT_EQ(back.replay[0]->approval_resolved().request_id(), "r2");
    EXPECT_TRUE(drain(back.receiver).empty());  // replayed, not sent again
}

TEST(InvalidationHub, TwoStreamsOfOneKeyBothGetEveryEvent) {
    auto hub = InvalidationHub::create();
    auto one = hub->subscribe("client", team("o", "t"), 0).value();
    auto two = hub->subscribe("client", team("o", "t"), 0).value();
    hub->fan_out(resolved("r1"), Tenant{"o", std::nullopt});
    hub->fan_out(resolved("r2"), team("o", "t"));
    EXPECT_EQ(seqs(drain(one.receiver)), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(seqs(drain(two.receiver)), (std::vector<std::uint64_t>{1, 2}));
}

TEST(InvalidationHub, AStoppingHubTakesNoMoreEvents) {
    auto hub = InvalidationHub::create();
    auto open = hub->subscribe("client", team("o", "t"), 0).value();
    hub->fan_out(resolved("before"), team("o", "t"));
    hub->stop_taking_events();
    hub->fan_out(resolved("after"), team("o", "t"));
    hub->approval_resolved("after-too", 1, team("o", "t"));
    EXPECT_EQ(seqs(drain(open.receiver)), (std::vector<std::uint64_t>{1}));
}

TEST(InvalidationHub, AtTheBoundOnlySubscribersThatOweNothingMakeRoom) {
    auto hub = InvalidationHub::create(HubOptions{.max_subscribers = 3});
    const auto acme = team("acme", "ops");
    const auto globex = team("globex", "ops");
    // Acme's "desk" has no stream open but holds an event its client has not acknowledged.
    { auto desk = hub->subscribe("desk", acme, 0).value(); }
    hub->fan_out(resolved("acme-1"), acme);
    // Globex fills the hub: one idle subscriber that owes nothing, one with its stream open.
    { auto idle = hub->subscribe("g-idle", globex, 0).value(); }
    auto open = hub->subscribe("g-open", globex, 0).value();

    // A new subscriber takes the idle one's place, never acme's.
    auto fresh = hub->subscribe("g-new", globex, 0);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(hub->subscriber_count(), 3u);
    EXPECT_EQ(metrics::gauge_value("vl_invalidation_subscribers"), 3.0);

    // Now nobody can make room: the next one is refused and logged, and nothing held is lost.
    {
        platform::log::CaptureForTest capture(platform::log::Level::warn);
        auto refused = hub->subscribe("g-more", globex, 0);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(std::get<HubFull>(refused.error()).max_subscribers, 3u);
        EXPECT_TRUE(capture.contains("invalidation subscriber refused")) << testing::PrintToString(capture.lines());
        EXPECT_TRUE(capture.contains("velmora_id=g-more org_id=globex team_id=ops max_subscribers=3"));
        // A client retrying at once is refused again without another line; another tenant's refusal has its own.
        ASSERT_FALSE(hub->subscribe("g-again", globex, 0).has_value());
        ASSERT_FALSE(hub->subscribe("i-more", team("initech", "ops"), 0).has_value());
        EXPECT_EQ(capture.lines().size(), 2u) << testing::PrintToString(capture.lines());
        EXPECT_FALSE(capture.contains("velmora_id=g-again"));
        EXPECT_TRUE(capture.contains("velmora_id=i-more org_id=initech team_id=ops"));
    }
    EXPECT_EQ(hub->subscriber_count(), 3u);
    // Renewing a subscriber the hub holds is never refused.
    EXPECT_EQ(replay_of(*hub, "desk", acme, 0), (std::vector<std::uint64_t>{1}));

    // Once acme has acknowledged everything and gone, its subscriber may make room; when it comes back it is
    // numbered on from what it has seen.
    hub->ack(acme, "desk", 1);
    ASSERT_TRUE(hub->subscribe("g-more", globex, 0).has_value());  // its stream closes at once
    EXPECT_EQ(hub->subscriber_count(), 3u);
    auto back = hub->subscribe("desk", acme, 1);  // "g-more" is idle and owes nothing: it makes room
    ASSERT_TRUE(back.has_value());
    hub->fan_out(resolved("acme-2"), acme);
    EXPECT_EQ(seqs(drain(back->receiver)), (std::vector<std::uint64_t>{2}));

    // Open streams hold their subscribers: with every stream open, the bound holds and new ones are refused.
    auto full = InvalidationHub::create(HubOptions{.max_subscribers = 2});
    std::vector<Subscription> streams;
    for (const char* id : {"x", "y"}) streams.push_back(full->subscribe(id, Tenant{}, 0).value());
    EXPECT_FALSE(full->subscribe("z", Tenant{}, 0).has_value());
    EXPECT_EQ(full->subscriber_count(), 2u);
    full->fan_out(resolved("r"), Tenant{});
    for (auto& s : streams) EXPECT_EQ(drain(s.receiver).size(), 1u);
}

TEST(InvalidationHub, TheOldestSubscriberThatOwesNothingMakesRoomFirst) {
    auto hub = InvalidationHub::create(HubOptions{.max_subscribers = 3});
    for (const char* id : {"a", "b", "c"}) {
        auto s = hub->subscribe(id, Tenant{}, 0).value();
    }
    { auto a = hub->subscribe("a", Tenant{}, 0).value(); }  // "a" is now the most recent; "b" the oldest
    { auto d = hub->subscribe("d", Tenant{}, 0).value(); }
    hub->fan_out(resolved("r"), Tenant{});
    // "b" made room: asking for it again is asking for a new subscriber, refused now that the three held
    // ones owe their clients that event (a held subscriber is always renewed).
    EXPECT_FALSE(hub->subscribe("b", Tenant{}, 0).has_value());
    for (const char* id : {"a", "c", "d"}) EXPECT_EQ(replay_of(*hub, id, Tenant{}, 0).size(), 1u) << id;
}

core::ZezuzId agent(std::uint8_t n) {
    core::ZezuzId id;
    id.bytes[0] = n;
    return id;
}

using Seqs = std::optional<std::vector<std::uint64_t>>;

TEST(InvalidationHub, AnAgentAtItsBoundMakesRoomOnlyAmongItsOwnSubscribersWithoutAStream) {
    auto hub = InvalidationHub::create(HubOptions{.max_subscribers = 16, .max_subscribers_per_agent = 3});
    const auto acme = team("acme", "ops");
    const core::ZezuzId a = agent(1), b = agent(2);
    { auto old = hub->subscribe("old", acme, 0, a).value(); }
    { auto theirs = hub->subscribe("theirs", acme, 0, b).value(); }
    hub->fan_out(resolved("r1"), acme);  // "old" and "theirs" owe their clients event 1
    { auto quiet = hub->subscribe("quiet", acme, 0, a).value(); }
    auto open = hub->subscribe("open", acme, 0, a).value();
    EXPECT_EQ(hub->subscribers_of(a), 3u);

    // At its bound the agent gives up one of its own without a stream: one that owes nothing goes first, though
    // "old" is older.
    ASSERT_TRUE(hub->subscribe("n1", acme, 0, a).has_value());
    EXPECT_EQ(hub->subscribers_of(a), 3u);
    EXPECT_EQ(hub->held_events(acme, "quiet"), std::nullopt);
    EXPECT_EQ(hub->held_events(acme, "old"), (Seqs{{1}}));

    // When all of them owe something, the least recently subscribed goes, its events with it, whatever its grace.
    hub->fan_out(resolved("r2"), acme);
    ASSERT_TRUE(hub->subscribe("n2", acme, 0, a).has_value());
    EXPECT_EQ(hub->held_events(acme, "old"), std::nullopt);
    EXPECT_EQ(hub->held_events(acme, "n1"), (Seqs{{1}}));  // its own first event
    EXPECT_EQ(hub->subscribers_of(a), 3u);
    EXPECT_EQ(hub->subscriber_count(), 4u);

    // With a stream open on each of its subscribers, the agent's next one is refused and nothing changes; another
    // agent's subscriber, idle and owing, was never a candidate.
    auto n1_open = hub->subscribe("n1", acme, 0, a).value();
    auto n2_open = hub->subscribe("n2", acme, 0, a).value();
    {
        platform::log::CaptureForTest capture(platform::log::Level::warn);
        auto refused = hub->subscribe("n3", acme, 0, a);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(std::get<AgentFull>(refused.error()).max_per_agent, 3u);
        EXPECT_TRUE(capture.lines().empty()) << testing::PrintToString(capture.lines());
    }
    EXPECT_EQ(hub->subscriber_count(), 4u);
    EXPECT_EQ(hub->held_events(acme, "theirs"), (Seqs{{1, 2}}));
    EXPECT_EQ(hub->subscribers_of(b), 1u);
    // Other agents are not held back by this one's bound.
    ASSERT_TRUE(hub->subscribe("b2", acme, 0, b).has_value());
    EXPECT_EQ(hub->subscribers_of(b), 2u);

    // A subscriber that makes room in a full hub leaves its agent's count too.
    const core::ZezuzId c = agent(3);
    auto full = InvalidationHub::create(HubOptions{.max_subscribers = 2, .max_subscribers_per_agent = 2});
    { auto x = full->subscribe("x", Tenant{}, 0, a).value(); }
    { auto y = full->subscribe("y", Tenant{}, 0, b).value(); }
    ASSERT_TRUE(full->subscribe("z", Tenant{}, 0, c).has_value());
    EXPECT_EQ(full->subscribers_of(a), 0u);
    EXPECT_EQ(full->subscribers_of(c), 1u);
}

// Two agents of one tenant under one client id: the subscriber counts against the one that last opened a stream on
// it, and only that one may give it up.
TEST(InvalidationHub, AStreamTakesItsSubscriberOverAndOnlyItsHolderMayGiveItUp) {
    auto hub = InvalidationHub::create(HubOptions{.max_subscribers = 16, .max_subscribers_per_agent = 2});
    const auto acme = team("acme", "ops");
    const core::ZezuzId x = agent(1), y = agent(2);
    { auto first = hub->subscribe("shared", acme, 0, x).value(); }
    { auto taken = hub->subscribe("shared", acme, 0, y).value(); }
    EXPECT_EQ(hub->subscribers_of(x), 0u);
    EXPECT_EQ(hub->subscribers_of(y), 1u);
    hub->fan_out(resolved("r1"), acme);  // y's client has not acknowledged it

    // x fills its bound and moves on twice, once among subscribers that owe nothing, once among owing ones: each
    // time one of its own goes, never "shared".
    for (const char* id : {"a1", "a2", "a3"}) {
        auto s = hub->subscribe(id, acme, 0, x).value();
    }
    EXPECT_EQ(hub->held_events(acme, "a1"), std::nullopt);
    hub->fan_out(resolved("r2"), acme);
    ASSERT_TRUE(hub->subscribe("a4", acme, 0, x).has_value());
    EXPECT_EQ(hub->held_events(acme, "a2"), std::nullopt);
    EXPECT_EQ(hub->subscribers_of(x), 2u);
    EXPECT_EQ(hub->held_events(acme, "shared"), (Seqs{{1, 2}}));
    EXPECT_EQ(hub->subscribers_of(y), 1u);

    // y at its bound taking one of x's over gives up one of its own first (not the one it takes).
    { auto p = hub->subscribe("p", acme, 0, y).value(); }
    { auto took = hub->subscribe("a3", acme, 0, y).value(); }
    EXPECT_EQ(hub->held_events(acme, "p"), std::nullopt);
    EXPECT_EQ(hub->held_events(acme, "a3"), (Seqs{{1}}));
    EXPECT_EQ(hub->subscribers_of(y), 2u);
    EXPECT_EQ(hub->subscribers_of(x), 1u);

    // With a stream open on each of its own, y cannot take another over: refused, and the subscriber stays x's.
    auto s1 = hub->subscribe("shared", acme, 0, y).value();
    auto s2 = hub->subscribe("a3", acme, 0, y).value();
    auto refused = hub->subscribe("a4", acme, 0, y);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<AgentFull>(refused.error()).max_per_agent, 2u);
    EXPECT_EQ(hub->subscribers_of(x), 1u);
    EXPECT_EQ(hub->subscribers_of(y), 2u);
    EXPECT_EQ(hub->open_streams(acme, "a4"), 0u);
}

// Agents that leave without acknowledging: their subscribers keep the table full for the grace only, the one whose
// stream closed first giving way first; open streams keep theirs for good.
TEST(InvalidationHub, AnOwingSubscriberKeepsItsPlaceInAFullHubForTheGraceOnly) {
    auto clock = std::make_shared<platform::ManualClock>();
    auto hub = InvalidationHub::create(HubOptions{.max_subscribers = 4,
                                                  .max_subscribers_per_agent = 2,
                                                  .owed_grace = std::chrono::seconds(60),
                                                  .clock = clock});
    const auto acme = team("acme", "ops");
    const auto globex = team("globex", "ops");
    { auto s = hub->subscribe("s1", acme, 0, agent(1)).value(); }  // closed at 0 s
    clock->advance(std::chrono::seconds(1));
    { auto s = hub->subscribe("s2", acme, 0, agent(1)).value(); }  // closed at 1 s
    clock->advance(std::chrono::seconds(9));
    { auto s = hub->subscribe("s3", acme, 0, agent(2)).value(); }  // closed at 10 s
    auto open = hub->subscribe("s4", acme, 0, agent(2)).value();
    hub->fan_out(resolved("r1"), acme);  // nobody acknowledges it

    struct Step {
        std::chrono::seconds at;  // since the first close
        bool served;
        const char* gone;  // the subscriber that made room
    };
    const Step steps[] = {
        {std::chrono::seconds(59), false, nullptr},
        {std::chrono::seconds(60), true, "s1"},
        {std::chrono::seconds(60), false, nullptr},  // "s2" closed 59 s ago
        {std::chrono::seconds(61), true, "s2"},
        {std::chrono::seconds(69), false, nullptr},
        {std::chrono::seconds(70), true, "s3"},
        {std::chrono::seconds(7200), false, nullptr},  // "s4" has its stream open, globex's three theirs
    };
    std::vector<Subscription> served;  // globex's streams stay open
    auto now = std::chrono::seconds(10);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        clock->advance(step.at - now);
        now = step.at;
        auto got = hub->subscribe("g" + std::to_string(served.size()), globex, 0, agent(3 + served.size()));
        ASSERT_EQ(got.has_value(), step.served);
        if (!got) {
            const auto& full = std::get<HubFull>(got.error());
            EXPECT_EQ(full.max_subscribers, 4u);
            EXPECT_EQ(full.owed_grace, std::chrono::seconds(60));
            continue;
        }
        served.push_back(std::move(got).value());
        EXPECT_EQ(hub->held_events(acme, step.gone), std::nullopt);
        EXPECT_EQ(hub->subscriber_count(), 4u);
    }
    EXPECT_EQ(hub->held_events(acme, "s4"), (Seqs{{1}}));

    // A subscriber that owes nothing makes room before an owing one, however long that one has been closed.
    auto mixed = InvalidationHub::create(HubOptions{.max_subscribers = 2, .owed_grace = std::chrono::seconds(60),
                                                    .clock = clock});
    { auto s = mixed->subscribe("owing", acme, 0).value(); }
    mixed->fan_out(resolved("r1"), acme);
    { auto s = mixed->subscribe("quiet", globex, 0).value(); }
    clock->advance(std::chrono::hours(1));
    ASSERT_TRUE(mixed->subscribe("new", globex, 0).has_value());
    EXPECT_EQ(mixed->held_events(globex, "quiet"), std::nullopt);
    EXPECT_EQ(mixed->held_events(acme, "owing"), (Seqs{{1}}));
}

// A client coming back after its subscriber was dropped is numbered past every event that subscriber was given, so
// the first event it then gets shows by its number whether it missed any.
TEST(InvalidationHub, AClientWhoseSubscriberWasDroppedSeesAGapForWhatItMissed) {
    struct Case {
        const char* name;
        std::uint64_t last_seen;
        std::uint64_t next_seq;
    };
    const Case cases[] = {
        {"saw nothing", 0, 4},
        {"saw the first", 1, 4},
        {"saw everything", 3, 4},
        {"claims more", 10, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = InvalidationHub::create(HubOptions{.max_subscribers = 2, .max_subscribers_per_agent = 1});
        { auto s = hub->subscribe("desk", Tenant{}, 0, agent(1)).value(); }
        for (int i = 0; i < 3; ++i) hub->fan_out(resolved("r"), Tenant{});
        // The agent moves on to another id: "desk" goes, events 1 to 3 with it.
        { auto s = hub->subscribe("other", Tenant{}, 0, agent(1)).value(); }
        ASSERT_EQ(hub->held_events(Tenant{}, "desk"), std::nullopt);
        auto back = hub->subscribe("desk", Tenant{}, c.last_seen, agent(1)).value();
        EXPECT_TRUE(back.replay.empty());
        hub->fan_out(resolved("after"), Tenant{});
        EXPECT_EQ(seqs(drain(back.receiver)), (std::vector<std::uint64_t>{c.next_seq}));
    }

    // What the hub remembers of dropped subscribers is bounded by its table: past that, the oldest is forgotten and
    // its client is numbered from its own last_seq_seen again.
    auto hub = InvalidationHub::create(HubOptions{.max_subscribers = 1, .max_subscribers_per_agent = 1});
    for (const char* id : {"a", "b", "c"}) {
        auto s = hub->subscribe(id, Tenant{}, 0, agent(1)).value();
        hub->fan_out(resolved("r"), Tenant{});
    }
    // "a" and "b" were dropped; a bound of one remembers only "b". Taking "a" drops "c".
    auto a = hub->subscribe("a", Tenant{}, 0, agent(1)).value();
    hub->fan_out(resolved("r"), Tenant{});
    EXPECT_EQ(seqs(drain(a.receiver)), (std::vector<std::uint64_t>{1}));
}

// Opening a stream while events are fanned out: every event is either replayed or received, never both,
// never neither.
TEST(InvalidationHub, SubscribeRacingFanOutLosesAndRepeatsNothing) {
    for (int round = 0; round < 20; ++round) {
        auto hub = InvalidationHub::create();
        { auto first = hub->subscribe("client", Tenant{}, 0).value(); }
        constexpr std::uint64_t kEvents = 1000;  // within both the ring and the channel
        std::atomic<bool> go{false};
        std::thread producer([&] {
            while (!go.load()) std::this_thread::yield();
            for (std::uint64_t i = 0; i < kEvents; ++i) hub->fan_out(resolved("r"), Tenant{});
        });
        go.store(true);
        for (int spin = 0; spin < round * 50; ++spin) std::this_thread::yield();
        auto sub = hub->subscribe("client", Tenant{}, 0).value();
        producer.join();
        std::vector<std::uint64_t> all = seqs(sub.replay);
        for (auto s : seqs(drain(sub.receiver))) all.push_back(s);
        std::set<std::uint64_t> unique(all.begin(), all.end());
        EXPECT_EQ(all.size(), kEvents) << "round " << round;
        EXPECT_EQ(unique.size(), kEvents) << "round " << round;
        EXPECT_EQ(*unique.begin(), 1u);
        EXPECT_EQ(*unique.rbegin(), kEvents);
    }
}

}  // namespace
}  // namespace vl::gateway::invalidation
