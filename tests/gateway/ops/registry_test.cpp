// The operation registry and the op-control publisher.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/src/ops/ops_registry.h"
#include "gateway/src/ops/publisher.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/metrics.h"

namespace vl::gateway::ops {
namespace {

using namespace std::chrono_literals;
using Recv = platform::BroadcastRecv<OpControlEnvelope>;

// duration_cast is needed because nanoseconds do not convert implicitly to a system_clock duration
// that may be coarser.
std::chrono::system_clock::time_point at(std::chrono::nanoseconds since_epoch) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// Stops at the first status other than Value, so a Lagged report also ends the drain and is not
// returned.
std::vector<OpControlEnvelope> drain(OpControlReceiver& rx) {
    std::vector<OpControlEnvelope> out;
    for (auto r = rx.try_recv(); r.status == Recv::Value; r = rx.try_recv()) out.push_back(r.value);
    return out;
}

// Members are initialised in declaration order, so rx subscribes before the registry exists and
// sees every envelope it publishes. The clock starts at 1'765'000'000 s, which the tests read as
// 2025-12-06T05:46:40+00:00.
struct Fixture {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(at(1'765'000'000s));
    std::shared_ptr<OpControlPublisher> publisher = std::make_shared<OpControlPublisher>();
    OpControlReceiver rx = publisher->subscribe();
    OpsRegistry registry{publisher, clock};
};

TEST(OpTimestamp, FractionUsesFewestOfThreeSixOrNineDigits) {
    struct Case {
        std::chrono::nanoseconds sub;
        const char* text;
    };
    // A whole second prints no fraction. Otherwise the shortest of 3, 6 or 9 digits that holds the
    // value exactly is used: 120 ms gives ".120", 1500 µs needs ".001500", and 7 ns needs all nine
    // digits.
    const Case cases[] = {
        {0ns, "2025-12-06T05:46:40+00:00"},           {120ms, "2025-12-06T05:46:40.120+00:00"},
        {1ms, "2025-12-06T05:46:40.001+00:00"},       {1500us, "2025-12-06T05:46:40.001500+00:00"},
        {7ns, "2025-12-06T05:46:40.000000007+00:00"}, {999'999'999ns, "2025-12-06T05:46:40.999999999+00:00"},
    };
    for (const auto& c : cases) {
        // 1'764'999'999 s plus 1 s is the fixture's second, so only the fraction differs between
        // cases.
        EXPECT_EQ(op_timestamp(at(1'764'999'999s + 1s + c.sub)), c.text) << c.sub.count();
    }
}

TEST(OpsRegistry, IngestTwiceReturnsTheSameUnchangedRecord) {
    Fixture f;
    const OpRecord first = f.registry.ingest("trace:span");
    EXPECT_EQ(first.op_id, "trace:span");
    EXPECT_EQ(first.state, OpState::Pending);
    EXPECT_EQ(first.created_at, "2025-12-06T05:46:40+00:00");
    EXPECT_EQ(first.updated_at, first.created_at);
    f.clock->advance(5s);
    // After five seconds the record is still equal, so a repeated ingest neither refreshes
    // updated_at nor resets the state.
    EXPECT_EQ(f.registry.ingest("trace:span"), first);
}

TEST(OpsRegistry, AllowMovesPendingOnlyOnce) {
    Fixture f;
    auto missing = f.registry.allow("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()), "NotFound");

    f.registry.ingest("op");
    f.clock->advance(1500ms);
    auto allowed = f.registry.allow("op");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->state, OpState::Allowed);
    EXPECT_EQ(allowed->created_at, "2025-12-06T05:46:40+00:00");
    // created_at stays at the ingest time, and updated_at moves by the 1500 ms advanced: 40 s
    // becomes 41.500.
    EXPECT_EQ(allowed->updated_at, "2025-12-06T05:46:41.500+00:00");

    f.clock->advance(1s);
    auto again = f.registry.allow("op");
    ASSERT_FALSE(again);
    EXPECT_EQ(to_string(again.error()), "InvalidTransition");
    // ingest of a known id serves as a read of the stored record here.
    EXPECT_EQ(f.registry.ingest("op"), *allowed);  // unchanged
}

TEST(OpsRegistry, AllowAfterTerminateIsInvalid) {
    Fixture f;
    f.registry.ingest("op");
    ASSERT_TRUE(f.registry.terminate("op"));
    auto r = f.registry.allow("op");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpsRegistryError::InvalidTransition);
    EXPECT_EQ(f.registry.ingest("op").state, OpState::Terminated);
}

TEST(OpsRegistry, TerminateAfterAllowPublishesSignalThreeOnce) {
    Fixture f;
    f.registry.ingest_with_zezuz("t:s", OpTarget{"org", "team", "agent"});
    ASSERT_TRUE(f.registry.allow("t:s"));
    f.clock->advance(2s);
    auto done = f.registry.terminate("t:s");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, OpState::Terminated);
    EXPECT_EQ(done->updated_at, "2025-12-06T05:46:42+00:00");
    // This is the first publish on this publisher, so seq is 0. Signal 3 marks termination, and
    // the envelope is targeted, not global.
    EXPECT_EQ(drain(f.rx), (std::vector<OpControlEnvelope>{{"org", "team", "agent", "t:s", 0, 3, false}}));

    f.clock->advance(2s);
    auto again = f.registry.terminate("t:s");
    ASSERT_TRUE(again);
    // A repeated terminate succeeds but returns the old record with its old updated_at, and it
    // publishes nothing more.
    EXPECT_EQ(*again, *done);
    EXPECT_TRUE(drain(f.rx).empty());

    auto missing = f.registry.terminate("other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), OpsRegistryError::NotFound);
}

TEST(OpsRegistry, TerminateWithoutTargetOrPublisherOnlyChangesState) {
    Fixture f;
    f.registry.ingest("no-target");
    auto r = f.registry.terminate("no-target");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, OpState::Terminated);
    EXPECT_TRUE(drain(f.rx).empty());

    // A default-constructed registry has no publisher, yet terminate still succeeds.
    OpsRegistry bare;
    bare.ingest_with_zezuz("op", OpTarget{"o", "t", "a"});
    auto b = bare.terminate("op");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->state, OpState::Terminated);
    EXPECT_TRUE(drain(f.rx).empty());
}

TEST(OpsRegistry, IngestWithZezuzReplacesTheTargetOfAKnownOperation) {
    Fixture f;
    const auto first = f.registry.ingest_with_zezuz("op", OpTarget{"o1", "t1", "a1"});
    f.clock->advance(3s);
    // The record returned is the first one unchanged, yet the envelope published later carries
    // o2/t2/a2, so the target is replaced apart from the record.
    EXPECT_EQ(f.registry.ingest_with_zezuz("op", OpTarget{"o2", "t2", "a2"}), first);
    ASSERT_TRUE(f.registry.terminate("op"));
    const auto got = drain(f.rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ((OpTarget{got[0].org_id, got[0].team_id, got[0].zezuz_id}), (OpTarget{"o2", "t2", "a2"}));
}

TEST(OpsRegistry, ConcurrentFirstIngestsAgreeOnOneRecord) {
    OpsRegistry registry;
    std::vector<std::thread> threads;
    std::vector<OpRecord> seen(8);
    // Eight threads race to create the same 200 ids. All must then read an identical op-7 record,
    // so only one creation may win.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; ++k) registry.ingest("op-" + std::to_string(k));
            seen[i] = registry.ingest("op-7");
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : seen) EXPECT_EQ(r, seen[0]);
}

TEST(OpControlPublisher, SequenceStartsAtZeroAndIsUsedWithoutSubscribers) {
    OpControlPublisher publisher;
    // The sequence is consumed even when nobody receives, so the first envelope a later subscriber
    // sees has seq 2.
    EXPECT_EQ(publisher.publish(OpTarget{"o", "t", "a"}, "op", 1), 0u);
    EXPECT_EQ(publisher.publish_global_halt(2), 1u);
    auto rx = publisher.subscribe();  // sees nothing sent before it
    EXPECT_EQ(rx.try_recv().status, Recv::Empty);
    EXPECT_EQ(publisher.publish(OpTarget{"o", "t", "a"}, "op", 3), 2u);
    EXPECT_EQ(drain(rx), (std::vector<OpControlEnvelope>{{"o", "t", "a", "op", 2, 3, false}}));
}

TEST(OpControlPublisher, GlobalEnvelopeHasNoIdsWhateverItsSignal) {
    OpControlPublisher publisher;
    auto rx = publisher.subscribe();
    for (std::int32_t signal : {0, 1, 3, 7, -1}) publisher.publish_global_halt(signal);
    const auto got = drain(rx);
    ASSERT_EQ(got.size(), 5u);
    std::uint64_t seq = 0;
    for (std::int32_t signal : {0, 1, 3, 7, -1}) {
        // A fresh publisher starts at 0, so each envelope's seq equals its index. Every global
        // envelope has empty ids and op "*", whatever the signal.
        EXPECT_EQ(got[seq], (OpControlEnvelope{"", "", "", "*", seq, signal, true}));
        ++seq;
    }
}

TEST(OpControlPublisher, SlowSubscriberIsToldHowManyItLost) {
    OpControlPublisher publisher;
    auto rx = publisher.subscribe();
    for (int i = 0; i < 300; ++i) publisher.publish_global_halt(1);
    auto lag = rx.try_recv();
    ASSERT_EQ(lag.status, Recv::Lagged);
    // 300 publishes minus 44 lost means the receiver keeps the latest 256. It reports the loss
    // once, then resumes at seq 44, the oldest still held.
    EXPECT_EQ(lag.lagged, 44u);
    auto next = rx.try_recv();
    ASSERT_EQ(next.status, Recv::Value);
    EXPECT_EQ(next.value.seq, 44u);
}

// Who a targeted envelope reaches: the agent its bus subject names (organisation, or the team when the organisation
// is empty, and the agent id), whatever the rest of its text says.
TEST(OpControlAddressing, Table) {
    struct Case {
        std::string name;
        OpTarget envelope;
        OpTarget listener;
        bool reached;
    };
    // The organisation must match exactly and is case-sensitive. The team is compared, also
    // exactly, only when the organisation is empty. The agent id must always match exactly.
    const std::vector<Case> cases{
        {"the same texts", {"acme", "core", "a"}, {"acme", "core", "a"}, true},
        {"an empty team", {"acme", "", "a"}, {"acme", "core", "a"}, true},
        {"the team cased differently", {"acme", "CORE", "a"}, {"acme", "core", "a"}, true},
        {"another team's", {"acme", "payments", "a"}, {"acme", "core", "a"}, true},
        {"another agent", {"acme", "core", "b"}, {"acme", "core", "a"}, false},
        {"the agent cased differently", {"acme", "core", "A"}, {"acme", "core", "a"}, false},
        {"another organisation", {"other", "core", "a"}, {"acme", "core", "a"}, false},
        {"the organisation cased differently", {"ACME", "core", "a"}, {"acme", "core", "a"}, false},
        {"no organisation, for an agent with one", {"", "core", "a"}, {"acme", "core", "a"}, false},
        {"no organisation, the same team", {"", "core", "a"}, {"", "core", "a"}, true},
        {"no organisation, another team", {"", "other", "a"}, {"", "core", "a"}, false},
        {"no organisation, the team cased differently", {"", "CORE", "a"}, {"", "core", "a"}, false},
        {"no organisation or team", {"", "", "a"}, {"", "", "a"}, true},
        {"an organisation, for an agent without one", {"acme", "core", "a"}, {"", "core", "a"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(addresses(c.envelope, c.listener), c.reached) << c.name;
        const OpControlEnvelope targeted{c.envelope.org_id, c.envelope.team_id, c.envelope.zezuz_id, "op", 0, 3, false};
        EXPECT_EQ(reaches(targeted, c.listener), c.reached) << c.name;
        const OpControlEnvelope global{"", "", "", "*", 0, 1, true};
        // A global envelope reaches every listener, whatever the ids.
        EXPECT_TRUE(reaches(global, c.listener)) << c.name;

        // The publisher counts the listener as reached exactly when its stream is given the envelope.
        OpControlPublisher publisher;
        auto stream = publisher.listen(c.listener);
        const auto unreached0 = platform::metrics::counter_value("vl_op_control_unreached_total");
        publisher.publish(c.envelope, "op", 3);
        EXPECT_EQ(platform::metrics::counter_value("vl_op_control_unreached_total") - unreached0, c.reached ? 0u : 1u)
            << c.name;
        const auto got = stream.receiver().try_recv();
        // The stream is handed every envelope, even unreached ones; wants() is what filters them,
        // and it agrees with the counter.
        ASSERT_EQ(got.status, Recv::Value) << c.name;
        EXPECT_EQ(stream.wants(got.value), c.reached) << c.name;
    }
}

// Log lines start with this text, then a space, then the envelope fields.
constexpr std::string_view kUnreached = "op-control signal reached no open OpControlStream";

/// Whether the unreached line was written for this publish, or held back by the line limiter (as it is when
/// another line of its kind was written less than a second ago).
bool unreached_logged(const platform::log::CaptureForTest& capture, std::uint64_t held_before,
                      const std::string& fields) {
    // Either check suffices because the limiter may suppress the line when another of its kind was
    // written within the last second. held_before is read just before publishing.
    return capture.contains(std::string(kUnreached) + " " + fields) ||
           platform::log::limited().held_back(kUnreached) > held_before;
}

TEST(OpControlPublisher, ASignalThatReachesNoOpenStreamIsCountedAndLogged) {
    OpControlPublisher publisher;
    platform::log::CaptureForTest capture(platform::log::Level::warn);
    const auto counted = [] { return platform::metrics::counter_value("vl_op_control_unreached_total"); };

    // Nobody listens: a targeted signal and a global one both reach no stream (a plain receiver is nobody's).
    auto plain = publisher.subscribe();
    // A plain subscribe() receiver does not count as a listening stream, though it still receives
    // both envelopes.
    auto before = counted();
    auto held = platform::log::limited().held_back(kUnreached);
    publisher.publish({"acme", "core", "did:key:zNobody"}, "trace:span", 3);
    EXPECT_EQ(counted() - before, 1u);
    EXPECT_TRUE(unreached_logged(capture, held,
                                 "global=false org_id=acme team_id=core zezuz_id=did:key:zNobody op_id=trace:span "
                                 "signal=3 seq=0"));
    before = counted();
    held = platform::log::limited().held_back(kUnreached);
    publisher.publish_global_halt(1);
    EXPECT_EQ(counted() - before, 1u);
    EXPECT_TRUE(
        unreached_logged(capture, held, R"(global=true org_id="" team_id="" zezuz_id="" op_id=* signal=1 seq=1)"));
    EXPECT_EQ(drain(plain).size(), 2u);

    // One agent listens: signals for it and global ones reach it; one for another agent does not.
    {
        auto stream = publisher.listen({"acme", "core", "did:key:zListening"});
        before = counted();
        // An empty team still reaches this agent, because the organisation is set.
        publisher.publish({"acme", "", "did:key:zListening"}, "op", 3);
        publisher.publish_global_halt(2);
        EXPECT_EQ(counted() - before, 0u);
        publisher.publish({"acme", "core", "did:key:zOther"}, "op", 3);
        EXPECT_EQ(counted() - before, 1u);
    }
    // Its stream has gone: the agent is not reached any more.
    before = counted();
    publisher.publish({"acme", "core", "did:key:zListening"}, "op", 3);
    publisher.publish_global_halt(2);
    // With the stream destroyed, both the targeted and the global signal count as unreached, which
    // gives 2.
    EXPECT_EQ(counted() - before, 2u);
}

TEST(OpControlPublisher, StreamsOfOneAgentAreCountedApartAndConcurrently) {
    auto publisher = std::make_shared<OpControlPublisher>();
    const OpTarget agent{"acme", "core", "did:key:zMany"};
    const auto counted = [] { return platform::metrics::counter_value("vl_op_control_unreached_total"); };
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    // Streams of the agent open and close on several threads while signals are published to it; a stream held
    // throughout keeps it reached, and every stream receives what is sent while it listens.
    auto held = publisher->listen(agent);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!done) {
                auto stream = publisher->listen(agent);
                (void)stream.receiver().try_recv();
            }
        });
    }
    const auto before = counted();
    for (int i = 0; i < 200; ++i) publisher->publish(agent, "op-" + std::to_string(i), 3);
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(counted() - before, 0u);
    std::size_t received = 0;
    for (auto r = held.receiver().try_recv(); r.status == Recv::Value; r = held.receiver().try_recv()) ++received;
    // 200 is below the 256 kept per receiver, so held sees every signal without a Lagged report.
    EXPECT_EQ(received, 200u);
    {
        // Moving from held and then destroying the moved-to object must end the listening exactly
        // once, or the later publish would not count as unreached.
        auto moved = std::move(held);  // a moved subscription counts once
        EXPECT_EQ(moved.agent(), agent);
    }
    const auto after_close = counted();
    publisher->publish(agent, "op-last", 3);
    EXPECT_EQ(counted() - after_close, 1u);
}

TEST(OpControlPublisher, ReceiverEndsWhenThePublisherIsGone) {
    auto publisher = std::make_shared<OpControlPublisher>();
    auto rx = publisher->subscribe();
    publisher->publish_global_halt(1);
    publisher.reset();
    // An envelope already sent is still delivered after the publisher is gone; only then does the
    // receiver report Closed.
    EXPECT_EQ(rx.try_recv().status, Recv::Value);
    EXPECT_EQ(rx.try_recv().status, Recv::Closed);
}

}  // namespace
}  // namespace vl::gateway::ops
