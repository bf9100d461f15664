#pragma once
// Registering an agent with a running gateway as an agent does: a challenge for a fresh Ed25519 key, signed and
// sent back with the registration.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <string>

#include "tests/support/ed25519_signer.h"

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

}  // namespace vl::gateway::server::testing
