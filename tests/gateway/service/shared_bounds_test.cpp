// Bounds that hold against many agents, over the real server: one agent cannot fill the invalidation hub (the
// subscribers it keeps are bounded, and its own idle ones make room for its new ones), a team's pending approvals are
// bounded so that ListPending always fits one answer, and the process-wide totals on open streams, held approvals and
// kept edges refuse whoever asks once reached. Each bound at its edge: the last place taken, the first refused, a
// place given back when its holder ends, and other agents and tenants served while one is at its own bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include "gateway/src/limits/limits.h"
#include "outcome.h"
#include "services_gateway.h"
#include "waiting_checks.h"

#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace vl::gateway::service::testing {
namespace {

namespace apb = ::velmora::approval::v1;
namespace aupb = ::velmora::audit::v1;
namespace ipb = ::velmora::gateway::v1;
namespace ppb = ::velmora::policy::v1;
namespace tpb = ::velmora::topology::v1;
namespace zpb = ::velmora::zezuz::v1;
using namespace std::chrono_literals;

invalidation::Tenant tenant_of(const TestAgent& agent) { return invalidation::Tenant{agent.org, agent.team}; }

/// Polls `done` every 10 ms for up to 30 s.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

/// Waits until the server has dropped every stream of the tenant's subscribers `ids` (a client's cancel reaches it a
/// moment later).
bool streams_close(ServicesGateway& gateway, const invalidation::Tenant& tenant, const std::vector<std::string>& ids) {
    return eventually([&] {
        for (const auto& id : ids) {
            if (gateway.hub()->open_streams(tenant, id) != 0) return false;
        }
        return true;
    });
}

/// One call whose client reads a stream of M, once the server has answered (head or status).
template <class M, class S>
struct OpenCall {
    grpc::ClientContext context;
    std::unique_ptr<S> stream;
    bool finished = false;

    ~OpenCall() {
        if (!finished) (void)cancel();
    }
    /// The next item; nullopt once the stream has ended (a refused one has ended at once).
    std::optional<M> read() {
        M item;
        if (!stream->Read(&item)) return std::nullopt;
        return item;
    }
    /// Cancels an open stream: CANCELLED, or the status of one the server had refused.
    Outcome cancel() {
        context.TryCancel();
        finished = true;
        return outcome_of(stream->Finish());
    }
    /// The status of a stream the server refused.
    Outcome refusal() {
        finished = true;
        return outcome_of(stream->Finish());
    }
};

using Subscription = OpenCall<ipb::InvalidationEvent, grpc::ClientReaderWriter<ipb::SubscribeRequest, ipb::InvalidationEvent>>;

/// Opens Subscribe as `who` for the subscriber `id`, having seen nothing.
std::unique_ptr<Subscription> subscribe(ipb::InvalidationService::Stub& stub, const TestAgent& who,
                                        const std::string& id) {
    auto call = std::make_unique<Subscription>();
    authenticate(call->context, who);
    set_deadline(call->context, 120s);
    call->stream = stub.Subscribe(&call->context);
    ipb::SubscribeRequest first;
    first.set_velmora_id(id);
    first.mutable_initial();
    (void)call->stream->Write(first);  // false when the server has answered already
    call->stream->WaitForInitialMetadata();
    return call;
}

/// Whether `subscription` is open: it receives an event fanned out to its tenant.
bool receives(ServicesGateway& gateway, Subscription& subscription, const TestAgent& who, const std::string& request) {
    gateway.hub()->approval_resolved(request, 1, tenant_of(who));
    const auto event = subscription.read();
    return event && event->approval_resolved().request_id() == request;
}

Agent caller_of(const TestAgent& agent) { return Agent{agent.org, agent.team, agent.did, agent.token}; }

ppb::CheckActionRequest deploy(const TestAgent& agent) {
    return tool_call(caller_of(agent), "deploy", R"({"env":"prod"})");
}

bool pending_reaches(ServicesGateway& gateway, std::size_t n) {
    return eventually([&] { return gateway.queue()->pending_count() == n; });
}

// ---- The invalidation hub ---------------------------------------------------------------------------------------

// One agent opens and cancels Subscribe under more ids than the hub holds (its stream bound's worth at a time), then a
// team-mate decides one of its approvals, which leaves an unacknowledged event with every subscriber the agent kept:
// another tenant still subscribes and is served.
TEST(SharedBounds, OneAgentCyclingSubscriberIdsLeavesTheHubOpenToOtherTenants) {
    ServicesGateway gateway;
    auto invalidation = ipb::InvalidationService::NewStub(gateway.channel());
    auto approvals = apb::ApprovalService::NewStub(gateway.channel());
    const TestAgent flooder = gateway.agent("acme", "red", "did:key:zFlooder");
    const TestAgent team_mate = gateway.agent("acme", "red", "did:key:zTeamMate");
    const TestAgent bystander = gateway.agent("globex", "blue", "did:key:zBystander");

    const std::size_t ids = invalidation::kDefaultMaxSubscribers + limits::kMaxStreamsPerKind;
    for (std::size_t first = 0; first < ids; first += limits::kMaxStreamsPerKind) {
        std::vector<std::unique_ptr<Subscription>> batch;
        std::vector<std::string> names;
        for (std::size_t n = first; n < first + limits::kMaxStreamsPerKind; ++n) {
            names.push_back("flood-" + std::to_string(n));
            batch.push_back(subscribe(*invalidation, flooder, names.back()));
        }
        // Each was open (a refused one would answer with its status instead).
        for (auto& call : batch) ASSERT_EQ(call->cancel().code, grpc::StatusCode::CANCELLED) << first;
        ASSERT_TRUE(streams_close(gateway, tenant_of(flooder), names));
    }

    const platform::Uuid id = gateway.file_approval(flooder);
    apb::DecideResponse decided;
    ASSERT_TRUE(approve_as(*approvals, team_mate, id.to_string(), decided).ok());
    ASSERT_TRUE(decided.success()) << decided.message();

    auto served = subscribe(*invalidation, bystander, "desk");
    EXPECT_TRUE(receives(gateway, *served, bystander, "globex-1")) << served->refusal();
    // What the flooder keeps is its bound's worth.
    EXPECT_EQ(gateway.hub()->subscribers_of(flooder.key.bytes()), limits::kMaxSubscribersPerAgent);
    EXPECT_EQ(gateway.hub()->subscriber_count(), limits::kMaxSubscribersPerAgent + 1);
}

TEST(SharedBounds, TheSubscribersOfOneAgentAreBoundedAndItsOwnIdleOnesMakeRoom) {
    ServicesGateway gateway;
    auto invalidation = ipb::InvalidationService::NewStub(gateway.channel());
    const TestAgent owner = gateway.agent("acme", "red", "did:key:zOwner");
    const TestAgent team_mate = gateway.agent("acme", "red", "did:key:zHolder");
    const TestAgent colleague = gateway.agent("acme", "red", "did:key:zColleague");
    const TestAgent stranger = gateway.agent("globex", "red", "did:key:zStranger");
    const auto red = tenant_of(owner);
    constexpr std::size_t kBound = limits::kMaxSubscribersPerAgent;

    // A team-mate keeps a stream open on each of the owner's ids (within a tenant an id names one subscriber,
    // whoever opens it), and the owner opens each after it, one stream at a time: each counts against the owner,
    // the last to open a stream on it.
    std::vector<std::string> names;
    std::vector<std::unique_ptr<Subscription>> held;
    for (std::size_t i = 0; i < kBound; ++i) {
        names.push_back("desk-" + std::to_string(i));
        held.push_back(subscribe(*invalidation, team_mate, names.back()));
        EXPECT_EQ(subscribe(*invalidation, owner, names.back())->cancel().code, grpc::StatusCode::CANCELLED);
    }
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : names) {
            if (gateway.hub()->open_streams(red, name) != 1) return false;
        }
        return true;
    }));
    EXPECT_EQ(gateway.hub()->subscribers_of(owner.key.bytes()), kBound);
    EXPECT_EQ(gateway.hub()->subscribers_of(team_mate.key.bytes()), 0u);

    // None of them can make room (the team-mate's streams are open), so the owner's next id is refused, with
    // nothing kept.
    const std::size_t before = gateway.hub()->subscriber_count();
    auto refused = subscribe(*invalidation, owner, "desk-" + std::to_string(kBound));
    EXPECT_EQ(refused->refusal(), exhausted("invalidation subscribers kept for this agent", kBound));
    EXPECT_EQ(gateway.hub()->subscriber_count(), before);
    EXPECT_EQ(gateway.hub()->subscribers_of(owner.key.bytes()), kBound);

    // The bound is the owner's own: a colleague in its team and an agent of another organisation are served.
    for (const TestAgent* who : {&colleague, &stranger}) {
        auto served = subscribe(*invalidation, *who, "desk-of-" + who->did);
        EXPECT_TRUE(receives(gateway, *served, *who, "for-" + who->did)) << who->did << ": " << served->refusal();
    }

    // Once the stream on one of the owner's subscribers ends, that one makes room for the owner's next id.
    held[3]->cancel();
    ASSERT_TRUE(streams_close(gateway, red, {names[3]}));
    auto fresh = subscribe(*invalidation, owner, "desk-" + std::to_string(kBound));
    EXPECT_TRUE(receives(gateway, *fresh, owner, "fresh")) << fresh->refusal();
    EXPECT_EQ(gateway.hub()->subscribers_of(owner.key.bytes()), kBound);
    // It was "desk-3" that went: opening it again opens a new subscriber, the opener's.
    auto reopened = subscribe(*invalidation, team_mate, names[3]);
    EXPECT_EQ(gateway.hub()->open_streams(red, names[3]), 1u);
    EXPECT_EQ(gateway.hub()->subscribers_of(team_mate.key.bytes()), 1u);
}

// ---- A team's pending approvals ---------------------------------------------------------------------------------

TEST(SharedBounds, ATeamsPendingApprovalsAreBoundedAndEveryOtherTeamIsServed) {
    ServicesGateway gateway(ServicesGatewayOptions{.approval_timeout_secs = 600});
    auto policy = ppb::PolicyService::NewStub(gateway.channel());
    auto approvals = apb::ApprovalService::NewStub(gateway.channel());
    WaitingChecks waiting(*policy);
    constexpr std::size_t kBound = limits::kMaxPendingApprovalsPerTeam;
    constexpr std::size_t kPerAgent = limits::kMaxHeldApprovalsPerAgent;

    // Agents of team red hold its bound of approvals between them: the last place is taken.
    for (std::size_t a = 0; a < kBound / kPerAgent; ++a) {
        const TestAgent agent = gateway.agent("acme", "red", "did:key:zRed" + std::to_string(a));
        for (std::size_t i = 0; i < kPerAgent; ++i) waiting.start(deploy(agent));
    }
    ASSERT_TRUE(pending_reaches(gateway, kBound));

    // A red agent holding none of them is refused, with nothing filed.
    const TestAgent late = gateway.agent("acme", "red", "did:key:zLate");
    const Answer refused = check(*policy, deploy(late));
    EXPECT_EQ(outcome_of(refused.status), exhausted("approvals pending for this team", kBound));
    EXPECT_EQ(gateway.queue()->pending_count(), kBound);

    // Another team of the organisation, the same team name in another organisation and an agent without a team are
    // each served.
    const std::vector<std::pair<std::string, std::string>> others{{"acme", "blue"}, {"globex", "red"}, {"acme", ""}};
    for (const auto& [org, team] : others) waiting.start(deploy(gateway.agent(org, team, "did:key:zOther" + org + team)));
    ASSERT_TRUE(pending_reaches(gateway, kBound + 3));

    // A red approver sees its team's approvals and its organisation's approvals without a team, in one answer.
    apb::ListPendingResponse listed;
    {
        grpc::ClientContext context;
        authenticate(context, late);
        set_deadline(context);
        ASSERT_TRUE(approvals->ListPending(&context, apb::ListPendingRequest(), &listed).ok());
    }
    EXPECT_EQ(static_cast<std::size_t>(listed.approvals_size()), kBound + 1);
    EXPECT_LT(listed.ByteSizeLong(), limits::kMaxListPendingAnswerBytes);

    // A decided approval gives its team's place back by the time its call is answered.
    std::optional<platform::Uuid> red_one;
    for (const auto& view : gateway.queue()->list_pending()) {
        if (view.team_id == "red" && view.org_id == "acme") red_one = view.id;
    }
    ASSERT_TRUE(red_one);
    ASSERT_TRUE(gateway.queue()->decide(*red_one, runtime::ApprovalDecision::approved("test")));
    ASSERT_EQ(waiting.wait_answered(1).size(), 1u);
    waiting.start(deploy(late));
    EXPECT_TRUE(pending_reaches(gateway, kBound + 3));
}

// Every team a caller sees at its bound, every approval as large as the bounds let it be: the answer still fits one
// message of the size a client takes by default.
TEST(SharedBounds, AListPendingAnswerWithEveryTeamItShowsAtItsBoundFitsOneMessage) {
    ServicesGateway gateway;
    auto approvals = apb::ApprovalService::NewStub(gateway.channel());
    const std::string org(limits::kMaxIdBytes, 'o'), team(limits::kMaxIdBytes, 't');
    const TestAgent approver = gateway.agent(org, team, "did:key:zApprover");
    const std::string requester = "did:key:z" + std::string(limits::kMaxIdBytes - 9, 'r');

    using Tenant = std::pair<std::optional<std::string>, std::optional<std::string>>;
    const std::vector<Tenant> seen{{org, team}, {std::nullopt, team}, {org, std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& [org_id, team_id] : seen) {
        for (std::size_t i = 0; i < limits::kMaxPendingApprovalsPerTeam; ++i) {
            runtime::ApprovalRequest request;
            request.id = platform::Uuid::v4();
            request.zezuz_id = requester;
            request.action = "action_type=" + std::to_string(std::numeric_limits<std::int32_t>::min()) + " ";
            request.action.resize(limits::kMaxApprovalActionBytes, 'a');  // the longest action text
            request.condition_triggered = "requires_approval";
            request.team_id = team_id;
            request.org_id = org_id;
            request.submitted_at = runtime::unix_now_secs();
            request.timeout_secs = std::numeric_limits<std::uint32_t>::max();
            const auto [id, decision] = gateway.queue()->submit(std::move(request));
            const std::string status = team_id ? "routed_to_team_admin" : "routed_to_org_admin";
            ASSERT_TRUE(gateway.queue()->record_routing(id, status, std::nullopt, runtime::unix_now_secs(),
                                                        std::nullopt, std::nullopt));
        }
    }

    apb::ListPendingResponse listed;
    grpc::ClientContext context;
    authenticate(context, approver);
    set_deadline(context);
    const grpc::Status status = approvals->ListPending(&context, apb::ListPendingRequest(), &listed);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(static_cast<std::size_t>(listed.approvals_size()), 4 * limits::kMaxPendingApprovalsPerTeam);
    EXPECT_LT(listed.ByteSizeLong(), limits::kMaxListPendingAnswerBytes);
    for (const auto& approval : listed.approvals()) {
        // The entry with its field key and its length prefix.
        const std::size_t size = approval.ByteSizeLong();
        ASSERT_LE(size + 1 + (size < 128 ? 1 : 2), limits::kMaxPendingApprovalBytes);
    }
}

// ---- Totals -----------------------------------------------------------------------------------------------------

TEST(SharedBounds, OpenStreamsOfEveryKindCountAgainstOneTotal) {
    constexpr std::size_t kTotal = 20;
    ServicesGateway gateway(
        ServicesGatewayOptions{.totals = limits::Totals::create(kTotal, limits::kMaxHeldApprovals, limits::kMaxKeptEdges)});
    const auto& total = gateway.totals().open_streams;
    auto invalidation = ipb::InvalidationService::NewStub(gateway.channel());
    auto approvals = apb::ApprovalService::NewStub(gateway.channel());
    auto audit = aupb::AuditService::NewStub(gateway.channel());
    auto policy = ppb::PolicyService::NewStub(gateway.channel());
    auto lifecycle = zpb::ZezuzLifecycleService::NewStub(gateway.channel());
    const TestAgent a = gateway.agent("acme", "red", "did:key:zA");
    const TestAgent b = gateway.agent("globex", "blue", "did:key:zB");
    const TestAgent c = gateway.agent("initech", "green", "did:key:zC");
    const TestAgent d = gateway.agent("umbrella", "grey", "did:key:zD");

    using Watch = OpenCall<apb::ApprovalUpdate, grpc::ClientReader<apb::ApprovalUpdate>>;
    const auto watch = [&](const TestAgent& who) {
        auto call = std::make_unique<Watch>();
        authenticate(call->context, who);
        set_deadline(call->context, 120s);
        call->stream = approvals->WatchApprovals(&call->context, apb::WatchApprovalsRequest());
        call->stream->WaitForInitialMetadata();
        return call;
    };
    using Signals = OpenCall<ppb::OpControlSignal, grpc::ClientReader<ppb::OpControlSignal>>;
    const auto signals = [&](const TestAgent& who) {
        auto call = std::make_unique<Signals>();
        call->context.AddMetadata("x-vl-credential-token", who.token);
        set_deadline(call->context, 120s);
        ppb::OpControlSubscribeRequest request;
        *request.mutable_zezuz_id() = who.wire_id();
        call->stream = policy->OpControlStream(&call->context, request);
        call->stream->WaitForInitialMetadata();
        return call;
    };
    using Commands = OpenCall<zpb::ControlCommand, grpc::ClientReader<zpb::ControlCommand>>;
    const auto commands = [&](const TestAgent& who) {
        auto call = std::make_unique<Commands>();
        set_deadline(call->context, 120s);
        zpb::ControlStreamRequest request;
        *request.mutable_zezuz_id() = who.wire_id();
        request.set_credential_token(who.token);
        call->stream = lifecycle->ControlStream(&call->context, request);
        call->stream->WaitForInitialMetadata();
        return call;
    };
    struct Upload {
        grpc::ClientContext context;
        aupb::StreamEventsResponse response;
        std::unique_ptr<grpc::ClientWriter<aupb::AuditEvent>> writer;
    };
    const auto upload = [&](const TestAgent& who) {
        auto call = std::make_unique<Upload>();
        authenticate(call->context, who);
        set_deadline(call->context, 120s);
        call->writer = audit->StreamEvents(&call->context, &call->response);
        aupb::AuditEvent event;
        *event.mutable_zezuz_id() = who.wire_id();
        event.set_event_id("upload-" + who.did);
        event.set_decision(ppb::DECISION_ALLOW);
        (void)call->writer->Write(event);  // false when the server has answered already
        return call;
    };

    // A at its own bound of Subscribe streams; other tenants' streams of every other kind fill the rest: the last
    // place is taken.
    std::vector<std::unique_ptr<Subscription>> subscribed;
    for (std::size_t i = 0; i < limits::kMaxStreamsPerKind; ++i) {
        subscribed.push_back(subscribe(*invalidation, a, "a-" + std::to_string(i)));
    }
    auto watching = watch(b);
    auto listening = signals(b);
    auto controlled = commands(c);
    auto uploading = upload(c);
    ASSERT_EQ(limits::kMaxStreamsPerKind + 4, kTotal);
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal; })) << total->held();

    // From here every stream is refused with the total's text, whoever asks and whatever the kind; an agent at its own
    // bound still hears of that bound first.
    const Outcome at_total = exhausted("open streams in the gateway", kTotal);
    EXPECT_EQ(subscribe(*invalidation, d, "d-0")->refusal(), at_total);
    EXPECT_EQ(watch(d)->refusal(), at_total);
    EXPECT_EQ(signals(d)->refusal(), at_total);
    EXPECT_EQ(commands(d)->refusal(), at_total);
    {
        auto refused = upload(d);
        refused->writer->WritesDone();
        EXPECT_EQ(outcome_of(refused->writer->Finish()), at_total);
    }
    EXPECT_EQ(watch(b)->refusal(), at_total);
    EXPECT_EQ(subscribe(*invalidation, a, "a-more")->refusal(),
              exhausted("open Subscribe streams for this agent", limits::kMaxStreamsPerKind));
    EXPECT_EQ(total->held(), kTotal);
    EXPECT_EQ(gateway.hub()->subscribers_of(d.key.bytes()), 0u);

    // A stream that ends gives its place back, to anyone.
    EXPECT_EQ(subscribed.front()->cancel().code, grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal - 1; }));
    auto d_watch = watch(d);
    EXPECT_EQ(total->held(), kTotal);
    uploading->writer->WritesDone();
    EXPECT_TRUE(uploading->writer->Finish().ok());
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal - 1; }));
    auto d_subscribed = subscribe(*invalidation, d, "d-1");
    EXPECT_TRUE(receives(gateway, *d_subscribed, d, "for-d")) << d_subscribed->refusal();
}

TEST(SharedBounds, HeldApprovalsOfEveryAgentCountAgainstOneTotal) {
    constexpr std::size_t kTotal = 8;
    ServicesGateway gateway(ServicesGatewayOptions{
        .totals = limits::Totals::create(limits::kMaxOpenStreams, kTotal, limits::kMaxKeptEdges),
        .approval_timeout_secs = 600});
    auto policy = ppb::PolicyService::NewStub(gateway.channel());
    WaitingChecks waiting(*policy);
    const TestAgent a = gateway.agent("acme", "red", "did:key:zA");
    const TestAgent b = gateway.agent("globex", "blue", "did:key:zB");
    const TestAgent c = gateway.agent("initech", "green", "did:key:zC");

    for (std::size_t i = 0; i < 5; ++i) waiting.start(deploy(a));
    for (std::size_t i = 0; i < 3; ++i) waiting.start(deploy(b));
    ASSERT_TRUE(pending_reaches(gateway, kTotal));

    const Outcome at_total = exhausted("approvals held in the gateway", kTotal);
    EXPECT_EQ(outcome_of(check(*policy, deploy(c)).status), at_total);
    EXPECT_EQ(outcome_of(check(*policy, deploy(a)).status), at_total);
    EXPECT_EQ(gateway.queue()->pending_count(), kTotal);
    // A check that needs no approval goes on.
    EXPECT_EQ(check(*policy, tool_call(caller_of(c), "deploy", R"({"env":"dev"})")).response.decision(),
              ppb::DECISION_ALLOW);

    // A decided approval gives its place back by the time its call is answered.
    const auto views = gateway.queue()->list_pending();
    const auto of_b = std::find_if(views.begin(), views.end(), [](const auto& v) { return v.team_id == "blue"; });
    ASSERT_NE(of_b, views.end());
    ASSERT_TRUE(gateway.queue()->decide(of_b->id, runtime::ApprovalDecision::approved("test")));
    ASSERT_EQ(waiting.wait_answered(1).size(), 1u);
    waiting.start(deploy(c));
    EXPECT_TRUE(pending_reaches(gateway, kTotal));
    EXPECT_EQ(gateway.totals().held_approvals->held(), kTotal);
}

TEST(SharedBounds, KeptEdgesOfEveryAgentCountAgainstOneTotal) {
    constexpr std::size_t kTotal = 12;
    ServicesGateway gateway(
        ServicesGatewayOptions{.totals = limits::Totals::create(limits::kMaxOpenStreams, limits::kMaxHeldApprovals, kTotal)});
    auto topology = tpb::TopologyService::NewStub(gateway.channel());
    const auto report = [&](const TestAgent& from, const TestAgent& to) {
        tpb::ReportEdgeRequest request;
        request.set_source_zezuz_id(from.hex());
        request.set_target_zezuz_id(to.hex());
        request.set_edge_type("calls");
        tpb::ReportEdgeResponse response;
        grpc::ClientContext context;
        authenticate(context, from);
        set_deadline(context);
        return outcome_of(topology->ReportEdge(&context, request, &response));
    };
    const TestAgent a = gateway.agent("acme", "red", "did:key:zA");
    const TestAgent a2 = gateway.agent("acme", "red", "did:key:zA2");
    const TestAgent b = gateway.agent("globex", "blue", "did:key:zB");
    const TestAgent b2 = gateway.agent("globex", "blue", "did:key:zB2");
    const TestAgent c = gateway.agent("initech", "green", "did:key:zC");
    const TestAgent c2 = gateway.agent("initech", "green", "did:key:zC2");

    for (int i = 0; i < 8; ++i) ASSERT_EQ(report(a, a2), Outcome{});
    for (int i = 0; i < 4; ++i) ASSERT_EQ(report(b, b2), Outcome{});
    const Outcome at_total = exhausted("edges kept in the gateway", kTotal);
    EXPECT_EQ(report(c, c2), at_total);
    EXPECT_EQ(report(a, a2), at_total);
    EXPECT_EQ(gateway.edges()->edges().size(), kTotal);
    EXPECT_EQ(gateway.totals().kept_edges->held(), kTotal);
}

}  // namespace
}  // namespace vl::gateway::service::testing
