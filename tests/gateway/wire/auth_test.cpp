// The gateway's own credential-token interceptors plugged into the dispatch, over a real server.

#include "gateway/src/wire/auth.h"
#include "test_server.h"
#include "test_services.h"

#include <gtest/gtest.h>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;

// Secrets sits behind the strict interceptor and policy behind the lenient one, both built with
// nullptr; each call below sends an empty message and no token metadata.
TEST(AuthInterceptors, StrictRefusesWithoutTokenAndLenientLetsThrough) {
    std::vector<InterceptedDispatcher> services;
    services.push_back({make_dispatcher(std::make_shared<SecretsImpl>()), strict_auth_interceptor(nullptr)});
    services.push_back({make_dispatcher(std::make_shared<PolicyImpl>()), lenient_auth_interceptor(nullptr)});
    TestServer server(std::move(services));

    auto refused = RawCall::run(server.channel(), "/velmora.secrets.v1.SecretsService/DispatchTool", {""});
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(refused.status.error_message(), "missing credential token");

    // An unknown method of the strict service gets the token refusal, not UNIMPLEMENTED, so the
    // interceptor decides before the method is looked up.
    auto unknown = RawCall::run(server.channel(), "/velmora.secrets.v1.SecretsService/Nope", {""});
    EXPECT_EQ(unknown.status.error_message(), "missing credential token");

    auto passed = RawCall::run(server.channel(), "/velmora.policy.v1.PolicyService/CheckAction", {""});
    ASSERT_TRUE(passed.status.ok()) << passed.status.error_message();
    velmora::policy::v1::CheckActionResponse response;
    // RawCall hands back raw reply bytes, so the reply is parsed here; "anonymous" is what the
    // lenient path reports for a tokenless caller.
    ASSERT_TRUE(response.ParseFromString(passed.messages.at(0)));
    EXPECT_EQ(response.rule_id(), "anonymous");
}

}  // namespace
}  // namespace vl::gateway::wire
