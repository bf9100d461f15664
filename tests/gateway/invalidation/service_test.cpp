// The Subscribe stream over a real gRPC server: the credential-token interceptor over a real registry, the
// hub behind the service, generated client stubs and raw frames.

#include "gateway/src/invalidation/service.h"

#include "gateway/src/registry/store.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "runtime/approval_queue.h"
#include "gateway/src/wire/auth.h"
#include "tests/gateway/wire/test_server.h"

#include "velmora/gateway/v1/invalidation.grpc.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vl::gateway::invalidation {
namespace {

namespace asio = boost::asio;
using wire::testing::RawCall;
using wire::testing::TestServer;

core::ZezuzId id_of(std::uint8_t n) {
    core::ZezuzId id;
    id.bytes[15] = n;
    return id;
}

registry::ZezuzRecord record(std::uint8_t n, std::string token, std::optional<std::string> team,
                             std::optional<std::string> org) {
    registry::ZezuzRecord r;
    r.zezuz_id = registry::ZezuzKey(id_of(n));
    r.name = "agent";
    r.credential_token = std::move(token);
    r.root_zezuz_id = r.zezuz_id;
    r.team_id = std::move(team);
    r.org_id = std::move(org);
    return r;
}

Tenant tenant(std::string org, std::string team) { return Tenant{std::move(org), std::move(team)}; }

pb::SubscribeRequest initial(std::string id, std::uint64_t last_seen) {
    pb::SubscribeRequest r;
    r.set_velmora_id(std::move(id));
    r.mutable_initial()->set_last_seq_seen(last_seen);
    return r;
}

pb::SubscribeRequest ack(std::string id, std::uint64_t seq) {
    pb::SubscribeRequest r;
    r.set_velmora_id(std::move(id));
    r.mutable_ack()->set_seq(seq);
    return r;
}

// One client stream: opened with a first request, read event by event.
class Stream {
public:
    Stream(pb::InvalidationService::Stub& stub, const std::string& token,
           std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        if (!token.empty()) context_.AddMetadata("x-vl-credential-token", token);
        context_.set_deadline(std::chrono::system_clock::now() + deadline);
        rw_ = stub.Subscribe(&context_);
    }
    ~Stream() {
        if (finished_) return;
        context_.TryCancel();
        (void)rw_->Finish();
    }

    /// Sends the first request and waits until the server has opened the subscription (its response head).
    bool open(const pb::SubscribeRequest& first) {
        if (!rw_->Write(first)) return false;
        rw_->WaitForInitialMetadata();
        return true;
    }
    bool send(const pb::SubscribeRequest& r) { return rw_->Write(r); }
    void half_close() { rw_->WritesDone(); }

    std::optional<pb::InvalidationEvent> read() {
        pb::InvalidationEvent e;
        if (!rw_->Read(&e)) return std::nullopt;
        return e;
    }
    /// "request_id#seq" of the next n events.
    std::vector<std::string> read_ids(std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) {
            auto e = read();
            if (!e) break;
            out.push_back(e->approval_resolved().request_id() + "#" + std::to_string(e->seq()));
        }
        return out;
    }
    grpc::Status finish() {
        rw_->WritesDone();
        finished_ = true;
        return rw_->Finish();
    }
    /// Cancels the call and waits for its status.
    grpc::Status cancel() {
        context_.TryCancel();
        finished_ = true;
        return rw_->Finish();
    }

private:
    bool finished_ = false;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<pb::SubscribeRequest, pb::InvalidationEvent>> rw_;
};

// Hubs of these tests measure the grace on a clock of their own.
HubOptions on_clock(HubOptions options, const std::shared_ptr<platform::ManualClock>& clock) {
    if (!options.clock) options.clock = clock;
    return options;
}

// Agents of acme's "ops" beside agent 1, for tests that need several: "tok-acme-11" to "tok-acme-18".
std::string acme_token(std::uint8_t n) { return "tok-acme-" + std::to_string(n); }
constexpr std::uint8_t kFirstMoreAcme = 11;
constexpr std::uint8_t kMoreAcme = 8;

class SubscribeTest : public ::testing::Test {
protected:
    explicit SubscribeTest(HubOptions options = {}) : hub_(InvalidationHub::create(on_clock(options, clock_))) {
        auto reg = std::make_shared<registry::ZezuzRegistry>();
        EXPECT_TRUE(reg->register_zezuz(record(1, "tok-acme", "ops", "acme")));
        EXPECT_TRUE(reg->register_zezuz(record(2, "tok-globex", "ops", "globex")));
        EXPECT_TRUE(reg->register_zezuz(record(3, "tok-teamless", std::nullopt, "acme")));
        for (std::uint8_t n = kFirstMoreAcme; n < kFirstMoreAcme + kMoreAcme; ++n) {
            EXPECT_TRUE(reg->register_zezuz(record(n, acme_token(n), "ops", "acme")));
        }
        registry_ = reg;
        server_ = serve(hub_);
        stub_ = pb::InvalidationService::NewStub(server_->channel());
        unix_stub_ = pb::InvalidationService::NewStub(server_->channel(/*unix_socket=*/true));
    }

    // A server of the Subscribe service over `hub`, behind the credential interceptor over the fixture's agents.
    std::unique_ptr<TestServer> serve(std::shared_ptr<InvalidationHub> hub) const {
        std::vector<wire::InterceptedDispatcher> services;
        services.push_back({wire::make_dispatcher(std::make_shared<InvalidationServiceImpl>(std::move(hub))),
                            wire::strict_auth_interceptor(registry_)});
        return std::make_unique<TestServer>(std::move(services));
    }

    // Waits until the subscriber's ring holds exactly `expected` (acknowledgements are applied by a task of
    // their own, after the client's write returned).
    bool ring_becomes(const Tenant& t, const std::string& id, std::vector<std::uint64_t> expected) {
        for (int i = 0; i < 1000; ++i) {
            auto sub = hub_->subscribe(id, t, 0).value();
            std::vector<std::uint64_t> got;
            for (const auto& e : sub.replay) got.push_back(e->seq());
            if (got == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits until the server has dropped every stream of the subscriber (a client's cancel reaches it a moment
    // later).
    bool streams_close(const Tenant& t, const std::string& id) {
        for (int i = 0; i < 1000; ++i) {
            if (hub_->open_streams(t, id) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits until the server has dropped every stream of the given subscribers.
    bool all_streams_close(const Tenant& t, const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
            if (!streams_close(t, id)) return false;
        }
        return true;
    }

    const std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    std::shared_ptr<InvalidationHub> hub_;
    std::shared_ptr<const registry::ZezuzRegistry> registry_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<pb::InvalidationService::Stub> stub_;
    std::unique_ptr<pb::InvalidationService::Stub> unix_stub_;  // the same server on its Unix socket
};

TEST_F(SubscribeTest, RefusalsCarryTheirStatusAndCreateNoSubscriber) {
    const std::string method = "/velmora.gateway.v1.InvalidationService/Subscribe";
    const std::multimap<std::string, std::string> auth = {{"x-vl-credential-token", "tok-acme"}};
    std::string empty_id;
    initial("", 0).SerializeToString(&empty_id);
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        std::multimap<std::string, std::string> metadata;
        grpc::StatusCode code;
        std::string text;
    };
    const Case cases[] = {
        {"no token", {}, {}, grpc::StatusCode::UNAUTHENTICATED, "missing credential token"},
        {"unknown token",
         {},
         {{"x-vl-credential-token", "nope"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "invalid credential token"},
        {"closed before the first request",
         {},
         auth,
         grpc::StatusCode::INVALID_ARGUMENT,
         "stream closed before initial SubscribeRequest"},
        {"empty velmora_id", {empty_id}, auth, grpc::StatusCode::INVALID_ARGUMENT, "velmora_id is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = RawCall::run(server_->channel(), method, c.messages, c.metadata);
        EXPECT_EQ(outcome.status.error_code(), c.code);
        EXPECT_EQ(outcome.status.error_message(), c.text);
        EXPECT_TRUE(outcome.messages.empty());
    }
    // A first message that does not decode ends the call with the decoding status, unchanged.
    auto garbled = RawCall::run(server_->channel(), method,
                                {std::string("\x0a\x05"
                                             "ab",
                                             4)},
                                auth);
    EXPECT_EQ(garbled.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_FALSE(garbled.status.error_message().empty());
    EXPECT_EQ(hub_->subscriber_count(), 0u);
}

TEST_F(SubscribeTest, ReplaysThenStreamsLiveAndAcknowledgesAgainstTheFirstId) {
    const auto acme = tenant("acme", "ops");
    {
        Stream s(*stub_, "tok-acme");
        ASSERT_TRUE(s.open(initial("desk", 0)));
        for (const char* id : {"r1", "r2", "r3"}) hub_->approval_resolved(id, 1, acme);
        EXPECT_EQ(s.read_ids(3), (std::vector<std::string>{"r1#1", "r2#2", "r3#3"}));
        // An ack naming another id still counts for "desk"; a later initial changes nothing.
        ASSERT_TRUE(s.send(ack("someone-else", 2)));
        ASSERT_TRUE(s.send(initial("desk", 0)));
        ASSERT_TRUE(ring_becomes(acme, "desk", {3}));
    }
    hub_->approval_resolved("r4", 2, acme);
    // Reconnecting with nothing seen gets exactly what was not acknowledged, then live events.
    Stream again(*stub_, "tok-acme");
    ASSERT_TRUE(again.open(initial("desk", 0)));
    EXPECT_EQ(again.read_ids(2), (std::vector<std::string>{"r3#3", "r4#4"}));
    hub_->approval_resolved("r5", 1, acme);
    auto live = again.read();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->seq(), 5u);
    EXPECT_EQ(live->approval_resolved().status(), 1);

    // last_seq_seen skips what the client already has.
    Stream third(*stub_, "tok-acme");
    ASSERT_TRUE(third.open(initial("desk", 4)));
    EXPECT_EQ(third.read_ids(1), (std::vector<std::string>{"r5#5"}));
}

TEST_F(SubscribeTest, AnOpeningAckCountsAsNothingSeenAndAcknowledgesNothing) {
    const auto acme = tenant("acme", "ops");
    { auto sub = hub_->subscribe("desk", acme, 0).value(); }
    for (const char* id : {"r1", "r2", "r3"}) hub_->approval_resolved(id, 1, acme);
    Stream s(*stub_, "tok-acme");
    ASSERT_TRUE(s.open(ack("desk", 7)));
    EXPECT_EQ(s.read_ids(3), (std::vector<std::string>{"r1#1", "r2#2", "r3#3"}));
    EXPECT_TRUE(ring_becomes(acme, "desk", {1, 2, 3}));
}

TEST_F(SubscribeTest, TwoOrganisationsWithOneTeamNameSeeOnlyTheirOwn) {
    Stream acme(*stub_, "tok-acme");
    Stream globex(*stub_, "tok-globex");
    Stream teamless(*stub_, "tok-teamless");
    ASSERT_TRUE(acme.open(initial("desk", 0)));
    ASSERT_TRUE(globex.open(initial("desk", 0)));
    ASSERT_TRUE(teamless.open(initial("desk", 0)));
    EXPECT_EQ(hub_->subscriber_count(), 3u);

    hub_->approval_resolved("acme-1", 1, tenant("acme", "ops"));
    hub_->approval_resolved("globex-1", 1, tenant("globex", "ops"));
    hub_->approval_resolved("acme-2", 2, tenant("acme", "ops"));
    hub_->approval_resolved("acme-wide", 1, Tenant{"acme", std::nullopt});
    hub_->approval_resolved("nobody's", 1, Tenant{});
    hub_->approval_resolved("globex-2", 1, tenant("globex", "ops"));
    hub_->approval_resolved("acme-wide-2", 1, Tenant{"acme", std::nullopt});

    EXPECT_EQ(acme.read_ids(4), (std::vector<std::string>{"acme-1#1", "acme-2#2", "acme-wide#3", "acme-wide-2#4"}));
    // An event of an agent without a team stays in its organisation.
    EXPECT_EQ(globex.read_ids(2), (std::vector<std::string>{"globex-1#1", "globex-2#2"}));
    // A caller without a team gets its organisation's events without a team, never a team's.
    EXPECT_EQ(teamless.read_ids(2), (std::vector<std::string>{"acme-wide#1", "acme-wide-2#2"}));

    // Globex acknowledging "desk" leaves acme's ring alone.
    ASSERT_TRUE(globex.send(ack("desk", 2)));
    EXPECT_TRUE(ring_becomes(tenant("globex", "ops"), "desk", {}));
    EXPECT_TRUE(ring_becomes(tenant("acme", "ops"), "desk", {1, 2, 3, 4}));
}

TEST_F(SubscribeTest, EventsKeepFlowingAfterTheClientHalfCloses) {
    Stream s(*stub_, "tok-acme");
    ASSERT_TRUE(s.open(initial("desk", 0)));
    s.half_close();
    for (const char* id : {"r1", "r2"}) hub_->approval_resolved(id, 1, tenant("acme", "ops"));
    EXPECT_EQ(s.read_ids(2), (std::vector<std::string>{"r1#1", "r2#2"}));
}

TEST_F(SubscribeTest, AStreamFarBehindSkipsSilentlyAndCarriesOn) {
    const auto acme = tenant("acme", "ops");
    Stream s(*stub_, "tok-acme");
    ASSERT_TRUE(s.open(initial("desk", 0)));
    // Large events and a client that does not read: flow control stops the server's writes, and the stream's
    // channel overflows.
    constexpr std::uint64_t kEvents = 3000;
    const std::string padding(16 * 1024, 'x');
    for (std::uint64_t i = 1; i <= kEvents; ++i) hub_->approval_resolved(padding, 1, acme);
    std::vector<std::uint64_t> seen;
    while (seen.empty() || seen.back() < kEvents) {
        auto e = s.read();
        ASSERT_TRUE(e) << "stream ended after " << seen.size() << " events";
        if (!seen.empty()) {
            ASSERT_GT(e->seq(), seen.back());
        }
        seen.push_back(e->seq());
    }
    EXPECT_LT(seen.size(), kEvents);  // a gap, and no error
    hub_->approval_resolved("after", 1, acme);
    auto next = s.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq(), kEvents + 1);
}

TEST_F(SubscribeTest, DecidedApprovalsReachTheirTenantAndReplayWhatWasNotAcknowledged) {
    // The hub as the approval queue's notifier: every decision of a real queue becomes one event on the
    // streams of the request's own tenant (organisation and team); a time-out becomes none.
    platform::Runtime queue_runtime(1, 1);
    queue_runtime.start();
    auto queue = runtime::ApprovalQueue::create(queue_runtime.executor());
    ASSERT_TRUE(queue->set_resolved_notifier(hub_));

    std::vector<platform::OneshotReceiver<runtime::ApprovalDecision>> waiters;
    auto submit = [&](std::string org, std::uint64_t timeout_secs) {
        runtime::ApprovalRequest r;
        r.id = platform::Uuid::v4();
        r.zezuz_id = "agent";
        r.action = "action_type=3";
        r.condition_triggered = "requires_approval";
        r.team_id = "ops";
        r.org_id = std::move(org);
        r.submitted_at = runtime::unix_now_secs();
        r.timeout_secs = timeout_secs;
        auto [id, decision] = queue->submit(std::move(r));
        waiters.push_back(std::move(decision));
        return id;
    };
    const auto approve = runtime::ApprovalDecision::approved("alice");
    const auto reject = runtime::ApprovalDecision::rejected("bob", "too risky");
    std::map<std::uint64_t, std::string> acme_events;  // seq -> "request_id/status" on acme's "desk"
    auto decide = [&](const platform::Uuid& id, const runtime::ApprovalDecision& d, std::uint64_t acme_seq) {
        ASSERT_TRUE(queue->decide(id, d));
        if (acme_seq != 0) acme_events[acme_seq] = id.to_string() + (d.approved_if() ? "/1" : "/2");
    };
    auto seen = [](Stream& s, std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) {
            auto e = s.read();
            if (!e) break;
            out.push_back(std::to_string(e->seq()) + ":" + e->approval_resolved().request_id() + "/" +
                          std::to_string(e->approval_resolved().status()));
        }
        return out;
    };
    auto expected = [&](std::vector<std::uint64_t> seqs) {
        std::vector<std::string> out;
        for (auto q : seqs) out.push_back(std::to_string(q) + ":" + acme_events[q]);
        return out;
    };

    {
        Stream acme(*stub_, "tok-acme");
        Stream globex(*stub_, "tok-globex");
        ASSERT_TRUE(acme.open(initial("desk", 0)));
        ASSERT_TRUE(globex.open(initial("desk", 0)));

        const auto expired = submit("acme", 0);  // resolves as timed out at once
        auto timed_out = asio::co_spawn(queue_runtime.executor(), waiters.back().wait(), asio::use_future).get();
        ASSERT_TRUE(timed_out && timed_out->timed_out_if());
        EXPECT_FALSE(queue->decide(expired, approve));

        decide(submit("acme", 300), approve, 1);  // the time-out used no sequence number
        decide(submit("acme", 300), reject, 2);
        const auto other = submit("globex", 300);
        decide(other, approve, 0);
        decide(submit("acme", 300), approve, 3);
        decide(submit("acme", 300), reject, 4);

        EXPECT_EQ(seen(acme, 4), expected({1, 2, 3, 4}));
        EXPECT_EQ(seen(globex, 1), std::vector<std::string>{"1:" + other.to_string() + "/1"});
        ASSERT_TRUE(acme.send(ack("desk", 2)));
        ASSERT_TRUE(ring_becomes(tenant("acme", "ops"), "desk", {3, 4}));
    }
    decide(submit("acme", 300), approve, 5);  // while no stream is open

    // Each reconnection replays exactly the unacknowledged events after its last_seq_seen, then goes live.
    struct Case {
        std::uint64_t last_seq_seen;
        std::vector<std::uint64_t> replay_then_live;
    };
    const Case cases[] = {
        {0, {3, 4, 5, 6}},
        {3, {4, 5, 6, 7}},
        {7, {8}},
    };
    std::uint64_t next_seq = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_seq_seen);
        Stream again(*stub_, "tok-acme");
        ASSERT_TRUE(again.open(initial("desk", c.last_seq_seen)));
        decide(submit("acme", 300), next_seq % 2 == 0 ? approve : reject, next_seq);
        ++next_seq;
        EXPECT_EQ(seen(again, c.replay_then_live.size()), expected(c.replay_then_live));
    }
    // Globex's subscriber of the same name kept its own numbering and ring throughout.
    EXPECT_TRUE(ring_becomes(tenant("globex", "ops"), "desk", {1}));

    queue_runtime.stop();
    queue_runtime.join();
}

// A hub of two subscribers, filled by two organisations.
class FullHubTest : public SubscribeTest {
protected:
    FullHubTest() : SubscribeTest(HubOptions{.max_subscribers = 2}) {}
};

TEST_F(FullHubTest, NoOrganisationCanPushOutAnotherOnesUnacknowledgedEvents) {
    const auto acme = tenant("acme", "ops");
    {
        // Acme's client reads one event, does not acknowledge it yet, and goes away.
        Stream desk(*stub_, "tok-acme");
        ASSERT_TRUE(desk.open(initial("desk", 0)));
        hub_->approval_resolved("acme-1", 1, acme);
        EXPECT_EQ(desk.read_ids(1), (std::vector<std::string>{"acme-1#1"}));
    }
    Stream g1(*stub_, "tok-globex");
    ASSERT_TRUE(g1.open(initial("g1", 0)));

    // Globex asks for another subscriber: the hub is full and nobody may make room.
    {
        platform::log::CaptureForTest capture(platform::log::Level::warn);
        Stream g2(*stub_, "tok-globex");
        ASSERT_TRUE(g2.open(initial("g2", 0)));
        EXPECT_FALSE(g2.read());
        const grpc::Status refused = g2.finish();
        EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(refused.error_message(), hub_full_text(HubFull{2, kDefaultOwedGrace}));
        EXPECT_EQ(refused.error_message(),
                  "too many invalidation subscribers: all 2 have an open stream or unacknowledged events from a "
                  "stream closed less than 60 s ago; acknowledge the events you hold or close unused streams, then "
                  "retry");
        EXPECT_TRUE(capture.contains("invalidation subscriber refused")) << ::testing::PrintToString(capture.lines());
    }
    EXPECT_EQ(hub_->subscriber_count(), 2u);

    // Acme's event is still there for its client, which now acknowledges it and leaves.
    {
        Stream desk(*stub_, "tok-acme");
        ASSERT_TRUE(desk.open(initial("desk", 0)));
        EXPECT_EQ(desk.read_ids(1), (std::vector<std::string>{"acme-1#1"}));
        ASSERT_TRUE(desk.send(ack("desk", 1)));
        ASSERT_TRUE(ring_becomes(acme, "desk", {}));
    }
    ASSERT_TRUE(streams_close(acme, "desk"));
    // Acme's subscriber owes nothing now: globex's new one may take its place.
    {
        Stream g2(*stub_, "tok-globex");
        ASSERT_TRUE(g2.open(initial("g2", 0)));
        hub_->approval_resolved("globex-1", 1, tenant("globex", "ops"));
        EXPECT_EQ(g2.read_ids(1), (std::vector<std::string>{"globex-1#1"}));
        ASSERT_TRUE(g2.send(ack("g2", 1)));
        ASSERT_TRUE(ring_becomes(tenant("globex", "ops"), "g2", {}));
    }
    ASSERT_TRUE(streams_close(tenant("globex", "ops"), "g2"));
    // Acme comes back to a fresh subscriber numbered on from what it has seen, so no event looks old.
    Stream desk(*stub_, "tok-acme");
    ASSERT_TRUE(desk.open(initial("desk", 1)));
    hub_->approval_resolved("acme-2", 1, acme);
    EXPECT_EQ(desk.read_ids(1), (std::vector<std::string>{"acme-2#2"}));
}

// A hub of eight subscribers, two per agent, with a grace of 60 s.
class GraceHubTest : public SubscribeTest {
protected:
    GraceHubTest()
        : SubscribeTest(HubOptions{.max_subscribers = 8,
                                   .max_subscribers_per_agent = 2,
                                   .owed_grace = std::chrono::seconds(60)}) {}
};

TEST_F(GraceHubTest, AgentsThatLeaveWithoutAcknowledgingGiveWayOnceTheGraceHasPassed) {
    const auto acme = tenant("acme", "ops");
    // Four agents open two subscribers each, which fills the hub, read an event without acknowledging it and
    // leave.
    std::vector<std::string> ids;
    {
        std::vector<std::unique_ptr<Stream>> streams;
        for (std::uint8_t n = kFirstMoreAcme; n < kFirstMoreAcme + 4; ++n) {
            for (int i = 0; i < 2; ++i) {
                ids.push_back("desk-" + std::to_string(n) + "-" + std::to_string(i));
                streams.push_back(std::make_unique<Stream>(*unix_stub_, acme_token(n)));
                ASSERT_TRUE(streams.back()->open(initial(ids.back(), 0)));
            }
        }
        hub_->approval_resolved("acme-1", 1, acme);
        for (auto& stream : streams) EXPECT_EQ(stream->read_ids(1), (std::vector<std::string>{"acme-1#1"}));
        for (auto& stream : streams) EXPECT_EQ(stream->cancel().error_code(), grpc::StatusCode::CANCELLED);
    }
    ASSERT_TRUE(all_streams_close(acme, ids));
    EXPECT_EQ(hub_->subscriber_count(), 8u);

    // Another organisation is refused within the grace and served once it has passed.
    {
        Stream refused(*unix_stub_, "tok-globex");
        ASSERT_TRUE(refused.open(initial("bystander", 0)));
        EXPECT_FALSE(refused.read());
        const grpc::Status status = refused.finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(status.error_message(), hub_full_text(HubFull{8, std::chrono::seconds(60)}));
    }
    clock_->advance(std::chrono::seconds(60));
    Stream served(*unix_stub_, "tok-globex");
    ASSERT_TRUE(served.open(initial("bystander", 0)));
    hub_->approval_resolved("globex-1", 1, tenant("globex", "ops"));
    EXPECT_EQ(served.read_ids(1), (std::vector<std::string>{"globex-1#1"}));
    // One of acme's subscribers made room, its event with it; the others still hold theirs.
    std::size_t kept = 0;
    for (const auto& id : ids) {
        const auto held = hub_->held_events(acme, id);
        if (held) {
            EXPECT_EQ(*held, (std::vector<std::uint64_t>{1})) << id;
            ++kept;
        }
    }
    EXPECT_EQ(kept, 7u);
}

TEST_F(GraceHubTest, AnAgentAtItsBoundNeverDropsTheEventsOfATeamMateSharingAClientId) {
    const auto acme = tenant("acme", "ops");
    const std::string first = acme_token(kFirstMoreAcme), second = acme_token(kFirstMoreAcme + 1);
    {
        Stream opened(*unix_stub_, first);
        ASSERT_TRUE(opened.open(initial("desk", 0)));
    }
    // The second agent takes "desk" up, reads an event without acknowledging it, and goes.
    {
        Stream taken(*unix_stub_, second);
        ASSERT_TRUE(taken.open(initial("desk", 0)));
        hub_->approval_resolved("acme-1", 1, acme);
        EXPECT_EQ(taken.read_ids(1), (std::vector<std::string>{"acme-1#1"}));
    }
    ASSERT_TRUE(streams_close(acme, "desk"));
    // The first reaches its bound with ids of its own and moves on twice: it gives up its own each time.
    for (const char* id : {"a1", "a2", "a3", "a4"}) {
        Stream s(*unix_stub_, first);
        ASSERT_TRUE(s.open(initial(id, 0)));
        hub_->approval_resolved(std::string("for-") + id, 1, acme);
        EXPECT_EQ(s.read_ids(1).size(), 1u) << id;
        EXPECT_EQ(s.cancel().error_code(), grpc::StatusCode::CANCELLED) << id;
        ASSERT_TRUE(streams_close(acme, id));
    }
    EXPECT_EQ(hub_->held_events(acme, "a1"), std::nullopt);
    EXPECT_EQ(hub_->held_events(acme, "a2"), std::nullopt);
    // The second comes back to everything it has not acknowledged.
    Stream back(*unix_stub_, second);
    ASSERT_TRUE(back.open(initial("desk", 0)));
    EXPECT_EQ(back.read_ids(5),
              (std::vector<std::string>{"acme-1#1", "for-a1#2", "for-a2#3", "for-a3#4", "for-a4#5"}));
}

// A stream parked waiting for events, ended every way it can end: its subscriber no longer counts it open, and
// makes room once the grace has passed.
TEST_F(SubscribeTest, AParkedStreamEndedAnyWayLetsItsSubscriberGoAfterTheGrace) {
    enum class End { Cancel, Deadline, ServerStops };
    const std::pair<const char*, End> cases[] = {
        {"cancelled", End::Cancel}, {"deadline", End::Deadline}, {"server stops", End::ServerStops}};
    const auto acme = tenant("acme", "ops");
    for (const auto& [name, end] : cases) {
        SCOPED_TRACE(name);
        auto hub = InvalidationHub::create(HubOptions{.max_subscribers = 1, .clock = clock_});
        auto server = serve(hub);
        auto stub = pb::InvalidationService::NewStub(server->channel(/*unix_socket=*/true));
        {
            Stream parked(*stub, "tok-acme",
                          end == End::Deadline ? std::chrono::milliseconds(500) : std::chrono::milliseconds(60000));
            ASSERT_TRUE(parked.open(initial("desk", 0)));
            hub->approval_resolved("acme-1", 1, acme);
            EXPECT_EQ(parked.read_ids(1), (std::vector<std::string>{"acme-1#1"}));
            // Parked again: nothing more to send.
            switch (end) {
                case End::Cancel: EXPECT_EQ(parked.cancel().error_code(), grpc::StatusCode::CANCELLED); break;
                case End::Deadline:
                    EXPECT_FALSE(parked.read());
                    EXPECT_EQ(parked.finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
                    break;
                case End::ServerStops:
                    server.reset();
                    EXPECT_FALSE(parked.read());
                    break;
            }
        }
        for (int i = 0; i < 1000 && hub->open_streams(acme, "desk") != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(hub->open_streams(acme, "desk"), 0u);
        EXPECT_FALSE(hub->subscribe("other", tenant("globex", "ops"), 0).has_value());
        clock_->advance(kDefaultOwedGrace);
        EXPECT_TRUE(hub->subscribe("other", tenant("globex", "ops"), 0).has_value());
        EXPECT_EQ(hub->held_events(acme, "desk"), std::nullopt);
    }
}

}  // namespace
}  // namespace vl::gateway::invalidation
