// OpControlStream: signals published in-process reach the subscribed agent's stream over the real server (TCP and
// Unix socket), refusals carry their status and text, and a subscriber that falls behind is told and carries on.

#include <gtest/gtest.h>

#include "decision_gateway.h"
#include "gateway/src/iam/grpc_auth.h"
#include "platform/log.h"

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

    DecisionGateway gateway;
};

TEST_P(OpControlStream, DeliversTheAgentsOwnSignalsAndGlobalHalts) {
    const Agent listener = agent("listener");
    auto stub = policy();
    grpc::ClientContext context;
    context.AddMetadata("x-vl-credential-token", listener.token);
    auto reader = stub->OpControlStream(&context, subscription_of(listener));
    // The subscription exists before the server sends the response head.
    reader->WaitForInitialMetadata();

    ops::OpControlPublisher& publisher = *gateway.publisher();
    // Each of the first three differs from the subscription in one text: none of them is for this agent.
    publisher.publish({listener.org, "other-team", listener.did}, "op-team", ops::kSignalTerminate);
    publisher.publish({"other-org", listener.team, listener.did}, "op-org", ops::kSignalTerminate);
    publisher.publish({listener.org, listener.team, listener.did + "x"}, "op-agent", ops::kSignalTerminate);
    const std::uint64_t targeted = publisher.publish({listener.org, listener.team, listener.did}, "op-1", 3);
    const std::uint64_t halt = publisher.publish_global_halt(1);

    struct Expected {
        std::string op_id;
        std::int32_t signal;
        std::uint64_t seq;
    };
    for (const Expected& expected : {Expected{"op-1", 3, targeted}, Expected{"*", 1, halt}}) {
        pb::OpControlSignal signal;
        ASSERT_TRUE(reader->Read(&signal)) << expected.op_id;
        EXPECT_EQ(signal.op_id(), expected.op_id);
        EXPECT_EQ(signal.signal(), expected.signal);
        EXPECT_EQ(signal.seq(), expected.seq);
    }
    context.TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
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
