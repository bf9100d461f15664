// OpControlStream: signals published in-process reach the subscribed agent's stream over the real server (TCP and
// Unix socket), refusals carry their status and text, and a subscriber that falls behind is told and carries on.

#include <gtest/gtest.h>

#include "decision_gateway.h"
#include "gateway/src/iam/grpc_auth.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/metrics.h"

namespace vl::gateway::service::testing {
namespace {

namespace pb = ::velmora::policy::v1;

pb::OpControlSubscribeRequest subscription_of(const Agent& agent) {
    pb::OpControlSubscribeRequest request;
    request.mutable_zezuz_id()->set_org_id(agent.org);
    request.mutable_zezuz_id()->set_team_id(agent.team);
    request.mutable_zezuz_id()->set_zezuz_id(agent.did);
    return request;
}

class OpControlStream : public ::testing::TestWithParam<bool> {
protected:
    Agent agent(const std::string& name) {
        Agent a{"acme", "core", "did:key:z" + name, ""};
        a.token = gateway.register_agent(a.org, a.team, a.did);
        return a;
    }
    std::unique_ptr<pb::PolicyService::Stub> policy() {
        return pb::PolicyService::NewStub(gateway.channel(GetParam()));
    }
    /// The agent's OpControlStream, open: the subscription exists before the server sends the response head.
    std::unique_ptr<grpc::ClientReader<pb::OpControlSignal>> listen(pb::PolicyService::Stub& stub,
                                                                   grpc::ClientContext& context, const Agent& who) {
        context.AddMetadata("x-vl-credential-token", who.token);
        auto reader = stub.OpControlStream(&context, subscription_of(who));
        reader->WaitForInitialMetadata();
        return reader;
    }

    DecisionGateway gateway;
};

TEST_P(OpControlStream, DeliversTheAgentsOwnSignalsAndGlobalHalts) {
    const Agent listener = agent("listener");
    auto stub = policy();
    grpc::ClientContext context;
    auto reader = listen(*stub, context, listener);

    ops::OpControlPublisher& publisher = *gateway.publisher();
    // Not for this agent: another organisation (also one cased differently), another agent id.
    publisher.publish({"other-org", listener.team, listener.did}, "op-org", ops::kSignalTerminate);
    publisher.publish({"ACME", listener.team, listener.did}, "op-org-case", ops::kSignalTerminate);
    publisher.publish({listener.org, listener.team, listener.did + "x"}, "op-agent", ops::kSignalTerminate);
    // For this agent whatever the envelope's team says: the bus addresses an agent by organisation and id.
    const std::uint64_t targeted = publisher.publish({listener.org, listener.team, listener.did}, "op-1", 3);
    const std::uint64_t no_team = publisher.publish({listener.org, "", listener.did}, "op-no-team", 3);
    const std::uint64_t team_case = publisher.publish({listener.org, "CORE", listener.did}, "op-team-case", 2);
    const std::uint64_t other_team = publisher.publish({listener.org, "other-team", listener.did}, "op-other-team", 1);
    const std::uint64_t halt = publisher.publish_global_halt(1);

    struct Expected {
        std::string op_id;
        std::int32_t signal;
        std::uint64_t seq;
    };
    for (const Expected& expected :
         {Expected{"op-1", 3, targeted}, Expected{"op-no-team", 3, no_team}, Expected{"op-team-case", 2, team_case},
          Expected{"op-other-team", 1, other_team}, Expected{"*", 1, halt}}) {
        pb::OpControlSignal signal;
        ASSERT_TRUE(reader->Read(&signal)) << expected.op_id;
        EXPECT_EQ(signal.op_id(), expected.op_id);
        EXPECT_EQ(signal.signal(), expected.signal);
        EXPECT_EQ(signal.seq(), expected.seq);
    }
    context.TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// A signal that reaches no open stream of this gateway is counted and logged, never dropped in silence; one that
// reaches a stream is not. An agent registered without an organisation is addressed by its team, compared exactly.
TEST_P(OpControlStream, ASignalThatReachesNoStreamIsCountedAndLogged) {
    Agent no_org{"", "core", "did:key:zNoOrg", ""};
    no_org.token = gateway.register_agent(no_org.org, no_org.team, no_org.did);
    auto stub = policy();
    grpc::ClientContext context;
    auto reader = listen(*stub, context, no_org);

    ops::OpControlPublisher& publisher = *gateway.publisher();
    const auto unreached = [] { return platform::metrics::counter_value("vl_op_control_unreached_total"); };
    platform::log::CaptureForTest capture(platform::log::Level::warn);
    struct Case {
        ops::OpTarget target;
        bool reached;
    };
    const std::vector<Case> cases{
        {{"", "core", no_org.did}, true},         {{"", "CORE", no_org.did}, false},
        {{"", "other", no_org.did}, false},       {{"acme", "core", no_org.did}, false},
        {{"", "core", "did:key:zNobody"}, false},
    };
    constexpr std::string_view kUnreached = "op-control signal reached no open OpControlStream";
    const std::uint64_t held = platform::log::limited().held_back(kUnreached);
    std::vector<std::string> delivered;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto before = unreached();
        const std::string op = "op-" + std::to_string(i);
        publisher.publish(cases[i].target, op, 3);
        EXPECT_EQ(unreached() - before, cases[i].reached ? 0u : 1u) << op;
        if (cases[i].reached) delivered.push_back(op);
    }
    // The first unreached one is logged with its ids, unless a line of its kind was written less than a second ago:
    // then it is held back and counted, as the lines after it are.
    EXPECT_TRUE(
        capture.contains(std::string(kUnreached) +
                         " global=false org_id=\"\" team_id=CORE zezuz_id=did:key:zNoOrg op_id=op-1 signal=3") ||
        platform::log::limited().held_back(kUnreached) > held)
        << ::testing::PrintToString(capture.lines());

    publisher.publish_global_halt(1);
    delivered.push_back("*");
    for (const std::string& op : delivered) {
        pb::OpControlSignal signal;
        ASSERT_TRUE(reader->Read(&signal)) << op;
        EXPECT_EQ(signal.op_id(), op);
    }
    context.TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    // With the stream gone, the agent is reached no more.
    const auto before = unreached();
    for (int i = 0; i < 500 && unreached() == before; ++i) {
        publisher.publish({"", "core", no_org.did}, "op-after", 3);
        if (unreached() == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(unreached(), before);
}

TEST_P(OpControlStream, Refusals) {
    const Agent listener = agent("refused");
    const Agent other = agent("someone-else");
    struct Case {
        std::string name;
        std::optional<std::string> token;
        std::optional<Agent> subscribed;
        grpc::StatusCode code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no agent id", listener.token, std::nullopt, grpc::StatusCode::INVALID_ARGUMENT, "zezuz_id is required"},
        {"no agent id and no token", std::nullopt, std::nullopt, grpc::StatusCode::INVALID_ARGUMENT,
         "zezuz_id is required"},
        {"no token", std::nullopt, listener, grpc::StatusCode::UNAUTHENTICATED,
         "op_control_stream requires a valid credential token"},
        {"token nobody holds", "token-nobody", listener, grpc::StatusCode::UNAUTHENTICATED,
         "op_control_stream requires a valid credential token"},
        {"another agent's stream", listener.token, other, grpc::StatusCode::PERMISSION_DENIED,
         "op_control_stream subscription must match the caller's own agent identity"},
        {"same agent text in another team", listener.token, Agent{"acme", "other", listener.did, ""},
         grpc::StatusCode::PERMISSION_DENIED,
         "op_control_stream subscription must match the caller's own agent identity"},
    };
    auto stub = policy();
    for (const Case& c : cases) {
        pb::OpControlSubscribeRequest request;
        if (c.subscribed) request = subscription_of(*c.subscribed);
        grpc::ClientContext context;
        if (c.token) context.AddMetadata("x-vl-credential-token", *c.token);
        auto reader = stub->OpControlStream(&context, request);
        pb::OpControlSignal ignored;
        EXPECT_FALSE(reader->Read(&ignored)) << c.name;
        const grpc::Status status = reader->Finish();
        EXPECT_EQ(status.error_code(), c.code) << c.name;
        EXPECT_EQ(status.error_message(), c.message) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, OpControlStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

// The stream's source straight from the service (no server in between, so nothing reads ahead of the test): a
// subscriber 300 envelopes behind a broadcast of 256 hears of the 44 it lost once, then gets the oldest one held.
TEST(OpControlStreamLag, ReportsTheSkippedCountOnceAndCarriesOn) {
    DecisionGateway gateway;
    const std::string token = gateway.register_agent("acme", "core", "did:key:zLagging");
    wire::Request<pb::OpControlSubscribeRequest> request;
    *request.message.mutable_zezuz_id() = subscription_of(Agent{"acme", "core", "did:key:zLagging", ""}).zezuz_id();
    request.extensions.insert(*iam::resolve_caller(*gateway.registry(), token));

    platform::log::CaptureForTest capture(platform::log::Level::warn);
    auto service = gateway.service();
    std::optional<wire::MessageStream<pb::OpControlSignal>> stream;
    const bool opened = gateway.run([&]() -> asio::awaitable<bool> {
        auto op = service->op_control_stream(std::move(request));
        auto result = co_await std::move(op);
        if (!result.has_value()) co_return false;
        stream.emplace(std::move(result.value().stream));
        co_return true;
    });
    ASSERT_TRUE(opened);

    std::vector<std::uint64_t> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back(
            gateway.publisher()->publish({"acme", "core", "did:key:zLagging"}, "op-" + std::to_string(i), 3));
    }
    const std::uint64_t lost = 300 - ops::OpControlPublisher::kCapacity;
    for (std::size_t i = lost; i < lost + 3; ++i) {
        pb::OpControlSignal signal;
        const bool got = gateway.run([&]() -> asio::awaitable<bool> {
            auto next = stream->next();
            auto item = co_await std::move(next);
            if (!item || item->index() != 0) co_return false;
            signal = std::get<0>(std::move(*item));
            co_return true;
        });
        ASSERT_TRUE(got);
        EXPECT_EQ(signal.seq(), sent[i]);
        EXPECT_EQ(signal.op_id(), "op-" + std::to_string(i));
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("OpControlStream subscriber lagged"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("skipped=" + std::to_string(lost)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("zezuz_id=did:key:zLagging"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vl::gateway::service::testing
