#pragma once
// Registering an agent with a running gateway as an agent does: a challenge for a fresh Ed25519 key, signed and
// sent back with the registration.

#include <gtest/gtest.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <string>

#include "tests/support/ed25519_signer.h"

#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace vl::gateway::server::testing {

/// The credential token of a registration, or the failed call's text.
struct Registration {
    std::string token;
    std::string error;  ///< empty on success
};

/// Registers `did` (a did:key DID) in `org`/`team` under a fresh key.
inline Registration register_did(const std::shared_ptr<grpc::Channel>& channel, const std::string& org,
                                 const std::string& team, const std::string& did) {
    namespace zpb = ::velmora::zezuz::v1;
    auto lifecycle = zpb::ZezuzLifecycleService::NewStub(channel);
    const vl::testing::Ed25519Signer key;
    zpb::ChallengeRequest ask;
    ask.mutable_zezuz_id()->set_org_id(org);
    ask.mutable_zezuz_id()->set_team_id(team);
    ask.mutable_zezuz_id()->set_zezuz_id(did);
    ask.set_public_key(key.public_hex());
    zpb::ChallengeResponse challenge;
    grpc::ClientContext c1;
    if (const auto status = lifecycle->RequestChallenge(&c1, ask, &challenge); !status.ok()) {
        return {"", "RequestChallenge: " + status.error_message()};
    }
    zpb::RegisterRequest reg;
    *reg.mutable_zezuz_id() = ask.zezuz_id();
    reg.set_name("a");
    reg.set_public_key(key.public_hex());
    reg.set_registration_nonce(challenge.nonce());
    reg.set_possession_proof(key.sign(challenge.nonce()));
    zpb::RegisterResponse registered;
    grpc::ClientContext c2;
    if (const auto status = lifecycle->Register(&c2, reg, &registered); !status.ok()) {
        return {"", "Register: " + status.error_message()};
    }
    return {registered.credential_token(), ""};
}

/// An agent registered in organisation "org": its team, DID and credential token.
struct Agent {
    std::string team, did, token;
};

/// Registers `did` in "org"/`team` (the test fails when it is refused).
inline Agent registered(const std::shared_ptr<grpc::Channel>& channel, const std::string& team, const std::string& did) {
    const Registration r = register_did(channel, "org", team, did);
    EXPECT_TRUE(r.error.empty()) << r.error;
    return {team, did, r.token};
}

/// A CheckAction request of `agent` for a call of `tool` with `args`.
inline ::velmora::policy::v1::CheckActionRequest tool_call(const Agent& agent, const std::string& tool,
                                                           const std::string& trace, const std::string& args = "{}") {
    ::velmora::policy::v1::CheckActionRequest request;
    request.mutable_zezuz_id()->set_org_id("org");
    request.mutable_zezuz_id()->set_team_id(agent.team);
    request.mutable_zezuz_id()->set_zezuz_id(agent.did);
    request.set_credential_token(agent.token);
    request.set_trace_id(trace);
    request.set_span_id("span");
    request.set_action_type(1);
    request.mutable_context()->mutable_tool_call()->set_tool_name(tool);
    request.mutable_context()->mutable_tool_call()->set_args_json(args);
    return request;
}

}  // namespace vl::gateway::server::testing
