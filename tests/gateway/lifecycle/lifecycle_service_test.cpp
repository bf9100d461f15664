// The lifecycle service through a real gRPC server and generated C++ stubs: registration with each refusal in its
// order, the restart in which a restored agent takes a fresh token and comes back whole, heartbeat, deregistration
// and control streams.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/src/limits/limits.h"
#include "gateway/src/registry/storage_bridge.h"
#include "gateway/src/lifecycle/challenge_store.h"
#include "lifecycle_gateway.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::lifecycle::testing {
namespace {

using Stub = pb::ZezuzLifecycleService::Stub;

/// A distinct valid did:key DID per number.
std::string did_of(const std::string& stem, std::size_t n) {
    // Letters only, with no I, O or l, so the alphabet has 49 symbols and no digits; the
    // per-number suffix below is written in these letters.
    static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string did = "did:key:z";
    // Each stem character outside the alphabet becomes 'x', so did_of("Teamless", 0) keeps T, e,
    // a, m and s but turns the l into x.
    for (char c : stem) did += kAlphabet.find(c) == std::string_view::npos ? 'x' : c;  // base58 has no 0, O, I, l
    // The do-while appends at least one symbol even for n = 0, so the DID never ends at the bare
    // stem. Digits are written least significant first: n = 0 gives "A", and n = 50 gives 50 % 49
    // = 1 ('B'), then 50 / 49 = 1 ('B'), so "BB".
    do {
        did += kAlphabet[n % kAlphabet.size()];
        n /= kAlphabet.size();
    } while (n > 0);
    // Distinct n always give distinct suffixes, so tests can call did_of("Refused", n++) in a loop
    // without two cases colliding in the registry.
    return did;
}

// Builds the registry key from org, team and DID together, so the same DID under another org or
// team is a different key.
registry::ZezuzKey key_of(const Agent& agent) {
    return registry::proto_zezuz_id_to_key({agent.org, agent.team, agent.did});
}

// Issues Register through `call`, which hands the lambda a fresh client context. The response is
// copied to `out` whenever one is given, even on a refusal, and the status comes back as an
// Outcome (code and message).
Outcome do_register(Stub& stub, const pb::RegisterRequest& request, pb::RegisterResponse* out = nullptr) {
    pb::RegisterResponse response;
    const Outcome o = call([&](grpc::ClientContext& c) { return stub.Register(&c, request, &response); });
    if (out) *out = response;
    return o;
}

// Same shape as do_register, for Heartbeat.
Outcome do_heartbeat(Stub& stub, const pb::HeartbeatRequest& request, pb::HeartbeatResponse* out = nullptr) {
    pb::HeartbeatResponse response;
    const Outcome o = call([&](grpc::ClientContext& c) { return stub.Heartbeat(&c, request, &response); });
    if (out) *out = response;
    return o;
}

// Same shape as do_register, for Deregister.
Outcome do_deregister(Stub& stub, const pb::DeregisterRequest& request, pb::DeregisterResponse* out = nullptr) {
    pb::DeregisterResponse response;
    const Outcome o = call([&](grpc::ClientContext& c) { return stub.Deregister(&c, request, &response); });
    if (out) *out = response;
    return o;
}

// Uses the agent's current token, so after a restart or a fresh registration the heartbeat is only
// as valid as `agent.token` at the time of the call.
pb::HeartbeatRequest heartbeat_of(const Agent& agent) {
    pb::HeartbeatRequest request;
    *request.mutable_zezuz_id() = agent.id();
    request.set_credential_token(agent.token);
    return request;
}

// The reason is sent as given; the bounds test passes over-long reasons through here to reach the
// reason length check.
pb::DeregisterRequest deregister_of(const Agent& agent, const std::string& reason = "done") {
    pb::DeregisterRequest request;
    *request.mutable_zezuz_id() = agent.id();
    request.set_credential_token(agent.token);
    request.set_reason(reason);
    return request;
}

// Every test gets its own temporary directory. The restart tests build two gateways on the same
// path one after the other, so what the first stored is what the second restores.
class LifecycleServiceTest : public ::testing::Test {
protected:
    vl::testing::TempDir dir_;
};

// Runs the same registration once over TCP and once over the Unix socket, checking both the
// registry record and the stored row.
TEST_F(LifecycleServiceTest, RegistrationOverTcpAndUnixSocketStoresTheAgentWithItsKey) {
    LifecycleGateway gateway(dir_.path());
    std::size_t n = 0;
    // `n` runs across both targets, so the second agent has a different DID and is not refused as
    // already registered.
    for (const std::string& target : {gateway.tcp_target(), gateway.unix_target()}) {
        auto stub = pb::ZezuzLifecycleService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
        Agent agent{"acme", "core", did_of("Happy", n++)};
        const pb::ChallengeResponse challenge = agent.challenge(*stub);
        // A fresh challenge carries a 32-byte nonce.
        EXPECT_EQ(challenge.nonce().size(), 32u);
        // The gateway's clock is advanced by hand in other tests rather than running freely, so
        // the expiry can be checked exactly: now in milliseconds since the epoch plus a 30,000 ms
        // lifetime.
        const auto wall_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(gateway.clock().now().time_since_epoch()).count();
        EXPECT_EQ(challenge.expires_at_ms(), static_cast<std::uint64_t>(wall_ms + 30000));

        // The request already carries a nonce issued through this stub and the proof over it, so
        // adding metadata and the mode here does not touch the challenge binding.
        pb::RegisterRequest request = agent.register_request(*stub);
        (*request.mutable_metadata())["purpose"] = "tests";
        request.set_enforcement_mode(pb::ENFORCEMENT_MODE_ENFORCE);
        pb::RegisterResponse response;
        // Code 0 is gRPC OK; a success carries an empty message. Streaming `target` names the
        // transport that failed.
        ASSERT_EQ(do_register(*stub, request, &response), (Outcome{0, ""})) << target;

        const registry::ZezuzKey id = key_of(agent);
        // A 36-character token, the length of the UUID-shaped token used as a wrong token further
        // down.
        EXPECT_EQ(response.credential_token().size(), 36u);
        EXPECT_EQ(response.message(), "");
        EXPECT_EQ(response.heartbeat_interval_secs(), 30u);
        // A registration without parent_zezuz_id is a root, so the response has no parent.
        EXPECT_FALSE(response.has_parent_zezuz_id());
        EXPECT_EQ(response.team_id(), "core");
        // A root's root key is its own registry key: SHA-256 of "acme/core/<did>", first 16 bytes.
        const auto digest = platform::sha256("acme/core/" + agent.did);
        // For a root the root key is its own registry key, compared as the first 16 raw digest
        // bytes.
        EXPECT_EQ(response.root_zezuz_key(), std::string(reinterpret_cast<const char*>(digest.data()), 16));

        // The registry is read directly, not through gRPC, so the record reflects what Register
        // committed.
        const registry::RecordSnapshot record = gateway.registry()->get(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->credential_token, response.credential_token());
        // No name was set on this request; the stored name is expected as "agent " followed by the
        // DID.
        EXPECT_EQ(record->name, "agent " + agent.did);
        EXPECT_EQ(record->public_key, agent.key->public_hex());
        EXPECT_EQ(record->org_id, "acme");
        EXPECT_EQ(record->team_id, "core");
        EXPECT_EQ(record->enforcement_mode, registry::EnforcementMode::Enforce);
        // At the first registration last-seen equals the registration time; a heartbeat later
        // moves only last-seen.
        EXPECT_EQ(record->registered_at, record->last_seen_at);
        EXPECT_EQ(record->metadata.at("purpose"), "tests");
        EXPECT_TRUE(record->status.is_active());
    }
    // stored_agents reads the persisted rows: one per transport.
    const auto rows = gateway.stored_agents();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // The stored row keeps the public key as 64 hex characters, that is 32 bytes, beside the
        // client's own metadata.
        EXPECT_EQ(row.metadata.at("public_key").get<std::string>().size(), 64u);
        EXPECT_EQ(row.metadata.at("purpose"), "tests");
    }
}

// Each case spoils one part of an otherwise valid request and expects the exact status and text.
// gRPC code 3 is INVALID_ARGUMENT, 16 UNAUTHENTICATED, 6 ALREADY_EXISTS.
TEST_F(LifecycleServiceTest, EveryRegistrationRefusalWithItsStatusAndText) {
    LifecycleGateway gateway(dir_.path());
    Stub& stub = gateway.stub();
    // Three registered agents the cases need: a parent for the depth chain, an agent for the
    // duplicate check, and a parent in team "edge" that a "core" child must not find.
    Agent parent{"acme", "core", did_of("Parent", 0)};
    ASSERT_EQ(parent.register_with(stub).code, 0);
    Agent registered{"acme", "core", did_of("Taken", 0)};
    ASSERT_EQ(registered.register_with(stub).code, 0);
    Agent other_team_parent{"acme", "edge", did_of("EdgeParent", 0)};
    ASSERT_EQ(other_team_parent.register_with(stub).code, 0);

    // Signs with the agent's own key, so the proof cases differ only in what is signed.
    const auto sign = [](const Agent& a, const std::string& m) { return a.key->sign(m); };
    // `change` gets the request and its agent, so a case can re-sign or fetch a second challenge
    // for the same key.
    struct Case {
        const char* what;
        std::function<void(pb::RegisterRequest&, Agent&)> change;
        Outcome expected;
    };
    // Exactly 64 characters, the right length, so the hex check fires rather than the length
    // check.
    const std::string not_hex = std::string(64, 'x');
    // Cases follow the order the service checks in: id, DID form, key form, then nonce, proof and
    // parent. The 31 s advance in "expired nonce" stays in force for later cases, which is
    // harmless because each later case gets a fresh challenge after it.
    const Case cases[] = {
        {"missing id", [](pb::RegisterRequest& r, Agent&) { r.clear_zezuz_id(); }, {3, "missing zezuz_id"}},
        {"not did:key",
         [](pb::RegisterRequest& r, Agent&) { r.mutable_zezuz_id()->set_zezuz_id("did:web:example.test"); },
         {3, "zezuz_id is not a did:key DID (missing \"did:key:\" prefix)"}},
        {"empty multibase",
         [](pb::RegisterRequest& r, Agent&) { r.mutable_zezuz_id()->set_zezuz_id("did:key:z"); },
         {3, "zezuz_id is not a valid did:key DID (empty multibase value)"}},
        {"missing key", [](pb::RegisterRequest& r, Agent&) { r.clear_public_key(); }, {3, "missing public_key"}},
        {"key not hex",
         [&](pb::RegisterRequest& r, Agent&) { r.set_public_key(not_hex); },
         {3, "public_key is not valid hex"}},
        {"key too short",
         [](pb::RegisterRequest& r, Agent&) { r.set_public_key("abcd"); },
         {3, "public_key must be 32 bytes (64 hex chars)"}},
        {"key no point",
         [](pb::RegisterRequest& r, Agent&) { r.set_public_key("02" + std::string(62, '0')); },
         {3, "invalid Ed25519 public key"}},
        {"no nonce",
         [](pb::RegisterRequest& r, Agent&) { r.clear_registration_nonce(); },
         {16, std::string(kMissingNonce)}},
        {"unknown nonce",
         [](pb::RegisterRequest& r, Agent&) { r.set_registration_nonce(std::string(32, '\x07')); },
         {16, std::string(kUnknownNonce)}},
        {"expired nonce",
         [&](pb::RegisterRequest&, Agent&) { gateway.clock().advance(std::chrono::seconds(31)); },
         {16, std::string(kExpiredNonce)}},
        {"nonce of another did",
         [&](pb::RegisterRequest& r, Agent& a) {
             // Same key, a DID one character longer. Its challenge is bound to that other DID, and
             // the proof over the nonce is valid, so only the binding is wrong: kForeignNonce.
             Agent other{a.org, a.team, a.did + "x", a.key};
             // Issued through the real stub, so the nonce exists and is unexpired.
             const auto c = other.challenge(stub);
             r.set_registration_nonce(c.nonce());
             // The proof is a correct signature over the raw nonce by the key in the request,
             // isolating the DID binding as the cause of refusal.
             r.set_possession_proof(sign(a, c.nonce()));
         },
         {16, std::string(kForeignNonce)}},
        {"key in the other letter case",
         [](pb::RegisterRequest& r, Agent&) {
             // The hex is upper-cased, the same key bytes in other letters. The challenge is bound
             // to the key text as sent, so this is refused as a foreign nonce, not accepted as the
             // same key.
             std::string upper = r.public_key();
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             // The proof is untouched, so signature verification is never what decides this case.
             r.set_public_key(upper);
         },
         {16, std::string(kForeignNonce)}},
        {"no proof",
         [](pb::RegisterRequest& r, Agent&) { r.clear_possession_proof(); },
         {16, "missing possession_proof \xE2\x80\x94 credential_token requires proof of key possession"}},
        {"short proof",
         [](pb::RegisterRequest& r, Agent&) { r.set_possession_proof(std::string(63, 'a')); },
         {16, "possession_proof must be a 64-byte Ed25519 signature"}},
        {"proof over the nonce's hex",
         [&](pb::RegisterRequest& r, Agent& a) {
             // The proof signs the nonce's hex text rather than its raw bytes; the signature is
             // genuine but over the wrong message, so it does not verify.
             const std::string& nonce = r.registration_nonce();
             r.set_possession_proof(sign(a, platform::hex_encode(std::span(
                                                reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()))));
         },
         {16, "possession_proof did not verify against public_key"}},
        {"proof over nonce and did",
         [&](pb::RegisterRequest& r, Agent& a) { r.set_possession_proof(sign(a, r.registration_nonce() + a.did)); },
         {16, "possession_proof did not verify against public_key"}},
        {"proof by another key",
         [&](pb::RegisterRequest& r, Agent&) { r.set_possession_proof(Ed25519Signer().sign(r.registration_nonce())); },
         {16, "possession_proof did not verify against public_key"}},
        {"unknown parent",
         [](pb::RegisterRequest& r, Agent&) { r.set_parent_zezuz_id(did_of("Nobody", 0)); },
         {3, "parent_zezuz_id not found in registry"}},
        {"parent in another team",
         [&](pb::RegisterRequest& r, Agent&) { r.set_parent_zezuz_id(other_team_parent.did); },
         {3, "parent_zezuz_id not found in registry"}},
    };
    // `n` advances per case, so every case registers a distinct DID and no case is refused as a
    // duplicate of an earlier one.
    std::size_t n = 0;
    for (const Case& c : cases) {
        Agent agent{"acme", "core", did_of("Refused", n++)};
        pb::RegisterRequest request = agent.register_request(stub);
        // The change runs after register_request, so a clock advance inside it ages the nonce just
        // issued.
        c.change(request, agent);
        EXPECT_EQ(do_register(stub, request), c.expected) << c.what;
        // No refusal may leave a record behind, whatever stage it came from.
        EXPECT_FALSE(gateway.registry()->get(key_of(agent))) << c.what;
        // Whatever failed after the challenge was found, the challenge is gone.
        if (c.expected.code == 16 || c.expected.message.starts_with("parent")) {
            request = agent.register_request(stub);
            const std::string used_nonce = request.registration_nonce();
            EXPECT_EQ(do_register(stub, request).code, 0) << c.what;
            request.set_registration_nonce(used_nonce);
            EXPECT_EQ(do_register(stub, request), (Outcome{16, std::string(kUnknownNonce)})) << c.what;
        }
    }

    // The same DID, org and team again: refused, and the nonce is used up all the same.
    pb::RegisterRequest again = registered.register_request(stub);
    EXPECT_EQ(do_register(stub, again),
              (Outcome{6, registry::RegistryError::already_registered(key_of(registered)).to_string()}));
    // The same request again: the duplicate refusal consumed the nonce, so this time the nonce
    // lookup refuses first.
    EXPECT_EQ(do_register(stub, again), (Outcome{16, std::string(kUnknownNonce)}));

    // Too deep a delegation chain: the registry's lineage refusal.
    std::string previous = parent.did;
    Outcome last;
    for (std::size_t depth = 1; depth <= registry::kMaxDelegationDepth; ++depth) {
        Agent child{"acme", "core", did_of("Chain", depth)};
        pb::RegisterRequest request = child.register_request(stub);
        request.set_parent_zezuz_id(previous);
        pb::RegisterResponse response;
        last = do_register(stub, request, &response);
        if (last.code != 0) break;
        EXPECT_EQ(response.parent_zezuz_id(), previous);
        // Each link's root key is the top parent's registry key, first 16 bytes, however deep the
        // child sits.
        EXPECT_EQ(response.root_zezuz_key(),
                  std::string(reinterpret_cast<const char*>(key_of(parent).bytes().bytes.data()), 16));
        previous = child.did;
    }
    // The exact lineage text from the registry, passed through as INVALID_ARGUMENT.
    EXPECT_EQ(last, (Outcome{3, "lineage validation failed: max delegation depth exceeded: depth 10 > max 10"}));
}

// An early challenge must stay valid while many others are issued, and flipping one nonce byte
// must not register.
TEST_F(LifecycleServiceTest, AChallengeOutlivesAFloodOfChallengesAndAnAlteredNonceIsRefused) {
    LifecycleGateway gateway(dir_.path());
    Stub& stub = gateway.stub();
    Agent honest{"acme", "core", did_of("Honest", 0)};
    // The honest agent's request, nonce included, is built before the flood, so its challenge is
    // the oldest outstanding one.
    const pb::RegisterRequest waiting = honest.register_request(stub);

    // Others ask for more challenges than a map of outstanding ones would hold (65,536): from four threads, through
    // the service the gRPC server calls (the transport adds nothing to what the challenges do, only time).
    Agent flooder{"acme", "core", did_of("Flooder", 0)};
    // One request reused for every flood challenge: same DID and key each time.
    pb::ChallengeRequest ask;
    *ask.mutable_zezuz_id() = flooder.id();
    ask.set_public_key(flooder.key->public_hex());
    constexpr int kThreads = 4;
    // 66000 / 4 + 1 = 16501 per thread, 66004 in all, more than the 65,536 named above.
    constexpr int kEach = 66000 / kThreads + 1;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread runs its own coroutine through gateway.run and adds its count to the shared
        // atomic.
        threads.emplace_back([&] {
            answered += gateway.run([&]() -> asio::awaitable<int> {
                int ok = 0;
                for (int i = 0; i < kEach; ++i) {
                    wire::Request<pb::ChallengeRequest> request;
                    request.message = ask;
                    // Calls the service object directly, not through gRPC, to keep the flood fast.
                    auto issuing = gateway.service().request_challenge(std::move(request));
                    auto issued = co_await std::move(issuing);
                    if (issued) ++ok;
                }
                co_return ok;
            });
        });
    }
    for (auto& thread : threads) thread.join();
    // Every one of the 66004 requests must have produced a challenge; none was refused for the
    // number outstanding.
    ASSERT_EQ(answered.load(), kThreads * kEach);
    // And through gRPC, after them.
    EXPECT_EQ(flooder.challenge(stub).nonce().size(), kNonceLength);

    // 29 s after its challenge the honest registrant still registers, once.
    gateway.clock().advance(std::chrono::seconds(29));
    EXPECT_EQ(do_register(stub, waiting), (Outcome{0, ""}));
    // The first success consumed the nonce; the replay is unknown.
    EXPECT_EQ(do_register(stub, waiting), (Outcome{16, std::string(kUnknownNonce)}));

    // An altered nonce: changed in its first half it names no challenge (the real one stays usable); changed in
    // its second half it names the challenge with a binding that was never issued, which uses the challenge up.
    struct Case {
        const char* what;
        std::size_t at;
        Outcome altered;
        Outcome real_after;
    };
    // Bytes 0 and 15 lie in the first half, bytes 16 and 31 in the second, the two edges on each
    // side.
    const Case cases[] = {
        {"first byte", 0, {16, std::string(kUnknownNonce)}, {0, ""}},
        {"fifteenth byte", 15, {16, std::string(kUnknownNonce)}, {0, ""}},
        {"sixteenth byte", 16, {16, std::string(kForeignNonce)}, {16, std::string(kUnknownNonce)}},
        {"last byte", 31, {16, std::string(kForeignNonce)}, {16, std::string(kUnknownNonce)}},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        Agent agent{"acme", "core", did_of("Altered", n++)};
        const pb::RegisterRequest real = agent.register_request(stub);
        pb::RegisterRequest altered = real;
        std::string nonce = altered.registration_nonce();
        // XOR with 0x20 flips one bit, so the byte always changes.
        nonce[c.at] = static_cast<char>(nonce[c.at] ^ 0x20);
        altered.set_registration_nonce(nonce);
        // Re-signed over the altered nonce, so the proof is valid and only the nonce lookup and
        // binding decide.
        altered.set_possession_proof(agent.key->sign(nonce));
        EXPECT_EQ(do_register(stub, altered), c.altered) << c.what;
        // After a first-half change the real challenge is untouched and registers. After a
        // second-half change it was used up, so the real request is refused as unknown.
        EXPECT_EQ(do_register(stub, real), c.real_after) << c.what;
    }
}

/// A valid did:key DID of exactly `size` bytes (at least 16), distinct per `n`.
std::string did_of_size(std::size_t size, std::size_t n) {
    // Pads with 'z', a valid base58 letter, or truncates. Cutting below the did_of length would
    // drop the per-n suffix, which is why the size must be at least 16.
    std::string did = did_of("Sized", n);
    did.resize(size, 'z');
    return did;
}

/// "<field> is too long: <size> bytes (at most <max>)".
std::string too_long(std::string_view field, std::size_t size, std::size_t max) {
    // For example, too_long("reason", 5, 4) yields "reason is too long: 5 bytes (at most 4)".
    return std::string(field) + " is too long: " + std::to_string(size) + " bytes (at most " + std::to_string(max) +
           ")";
}

// For each bounded field, one byte or entry over the bound is refused with code 3 before the nonce
// is looked at, and the same nonce then registers the field at its bound.
TEST_F(LifecycleServiceTest, EveryKeptTextIsBoundedAtItsEdgeAndARefusalLeavesTheNonceUsable) {
    LifecycleGateway gateway(dir_.path());
    Stub& stub = gateway.stub();
    using limits::kMaxIdBytes, limits::kMaxNameBytes, limits::kMaxTextBytes;

    // The agent id itself: the longest DID registers; one byte more is refused by both calls before any nonce is
    // looked at. It also serves as the parent of the longest parent id below.
    Agent longest{"acme", "core", did_of_size(kMaxIdBytes, 0)};
    // The longest DID is registered here first, both to show it is accepted and to serve as an
    // existing parent of maximal id length.
    pb::RegisterRequest request = longest.register_request(stub);
    request.set_name("longest");
    ASSERT_EQ(do_register(stub, request), (Outcome{0, ""}));
    // The refusal names the full field path and the one-over size.
    const Outcome did_refused{3, too_long("zezuz_id.zezuz_id", kMaxIdBytes + 1, kMaxIdBytes)};
    pb::ChallengeRequest challenge;
    *challenge.mutable_zezuz_id() = wire_id("acme", "core", did_of_size(kMaxIdBytes + 1, 1));
    challenge.set_public_key(longest.key->public_hex());
    pb::ChallengeResponse ignored;
    EXPECT_EQ(call([&](grpc::ClientContext& c) { return stub.RequestChallenge(&c, challenge, &ignored); }),
              did_refused);
    *request.mutable_zezuz_id() = challenge.zezuz_id();
    EXPECT_EQ(do_register(stub, request), did_refused);

    // Every other kept text: `fill` makes it `size` bytes (or entries) long; at the bound the registration goes
    // through, one over it is refused with `refusal(bound + 1)`.
    const auto text = [](std::size_t size) { return std::string(size, 'a'); };
    struct Case {
        const char* field;
        std::size_t bound;
        std::function<void(pb::RegisterRequest&, std::size_t)> fill;
        std::string refusal;
    };
    // Worked order: "k0" takes 2 key bytes plus min(size - 2, value bound) value bytes, and
    // further keys take what remains, so the map totals exactly `size` and no single value exceeds
    // its bound. That way only the total check can fire.
    const auto metadata_of_total = [](pb::RegisterRequest& r, std::size_t size) {
        // Keys "k0".."k4", each value at most the value bound, together `size` bytes.
        auto& metadata = *r.mutable_metadata();
        metadata.clear();
        for (std::size_t i = 0; size > 0; ++i) {
            const std::string key = "k" + std::to_string(i);
            // Assumes the remainder is at least the key's length; for the sizes used here it is,
            // since each earlier value stops at the value bound well above key length.
            const std::size_t value = std::min(size - key.size(), kMaxTextBytes);
            metadata[key] = std::string(value, 'v');
            size -= key.size() + value;
        }
    };
    // Splits `size` into names of at most the name bound, so only the total check can fire. The
    // letter cycles per name, so consecutive names differ.
    const auto tool_names_of_total = [](pb::RegisterRequest& r, std::size_t size) {
        // Names of at most the name bound each, together `size` bytes.
        r.clear_tool_names();
        for (std::size_t i = 0; size > 0; ++i) {
            const std::size_t name = std::min(size, kMaxNameBytes);
            r.add_tool_names(std::string(name, static_cast<char>('a' + i % 26)));
            size -= name;
        }
    };
    // In each row `fill` sets the field to the given length; the first row's refusal text fixes
    // the one-over size.
    const Case cases[] = {
        {"org id", kMaxIdBytes, [&](auto& r, std::size_t n) { r.mutable_zezuz_id()->set_org_id(text(n)); },
         too_long("zezuz_id.org_id", kMaxIdBytes + 1, kMaxIdBytes)},
        {"team id", kMaxIdBytes, [&](auto& r, std::size_t n) { r.mutable_zezuz_id()->set_team_id(text(n)); },
         too_long("zezuz_id.team_id", kMaxIdBytes + 1, kMaxIdBytes)},
        {"name", kMaxNameBytes, [&](auto& r, std::size_t n) { r.set_name(text(n)); },
         too_long("name", kMaxNameBytes + 1, kMaxNameBytes)},
        {"framework", kMaxNameBytes, [&](auto& r, std::size_t n) { r.set_framework(text(n)); },
         too_long("framework", kMaxNameBytes + 1, kMaxNameBytes)},
        {"version", kMaxNameBytes, [&](auto& r, std::size_t n) { r.set_version(text(n)); },
         too_long("version", kMaxNameBytes + 1, kMaxNameBytes)},
        {"spawning tool", kMaxNameBytes, [&](auto& r, std::size_t n) { r.set_spawned_by_tool(text(n)); },
         too_long("spawned_by_tool", kMaxNameBytes + 1, kMaxNameBytes)},
        {"parent id", kMaxIdBytes,
         [&](auto& r, std::size_t n) { r.set_parent_zezuz_id(n == kMaxIdBytes ? longest.did : text(n)); },
         too_long("parent_zezuz_id", kMaxIdBytes + 1, kMaxIdBytes)},
        {"delegation reason", kMaxTextBytes, [&](auto& r, std::size_t n) { r.set_delegation_reason(text(n)); },
         too_long("delegation_reason", kMaxTextBytes + 1, kMaxTextBytes)},
        {"tool count", limits::kMaxToolNames,
         [](auto& r, std::size_t n) {
             // Replaces the request's tool names with n distinct entries, so the one-over size is
             // 257 entries.
             r.clear_tool_names();
             for (std::size_t i = 0; i < n; ++i) r.add_tool_names("tool-" + std::to_string(i));
         },
         "tool_names has too many entries: 257 (at most 256)"},
        {"tool name", kMaxNameBytes, [&](auto& r, std::size_t n) { r.set_tool_names(0, text(n)); },
         too_long("tool name", kMaxNameBytes + 1, kMaxNameBytes)},
        {"tool names total", limits::kMaxToolNameBytes, tool_names_of_total,
         "tool_names is too large: 16385 bytes (at most 16384)"},
        {"metadata count", limits::kMaxMetadataEntries,
         [](auto& r, std::size_t n) {
             // Adds entries to whatever metadata the request already has; the one-over size is 65
             // entries.
             for (std::size_t i = 0; i < n; ++i) (*r.mutable_metadata())["key-" + std::to_string(i)] = "v";
         },
         "metadata has too many entries: 65 (at most 64)"},
        {"metadata key", kMaxNameBytes, [&](auto& r, std::size_t n) { (*r.mutable_metadata())[text(n)] = "v"; },
         too_long("metadata key", kMaxNameBytes + 1, kMaxNameBytes)},
        {"metadata value", kMaxTextBytes, [&](auto& r, std::size_t n) { (*r.mutable_metadata())["k"] = text(n); },
         too_long("metadata value", kMaxTextBytes + 1, kMaxTextBytes)},
        {"metadata total", limits::kMaxMetadataBytes, metadata_of_total,
         "metadata is too large: 16385 bytes (at most 16384)"},
    };
    std::size_t n = 0;
    // Each row uses a fresh agent and one challenge for both its refused and its accepted request.
    for (const Case& c : cases) {
        Agent agent{"acme", "core", did_of("Bounded", n++)};
        const pb::RegisterRequest valid = agent.register_request(stub);
        pb::RegisterRequest over = valid;
        c.fill(over, c.bound + 1);
        EXPECT_EQ(do_register(stub, over), (Outcome{3, c.refusal})) << c.field;
        // After n rows have begun, the registry holds the longest agent plus the n - 1 agents of
        // earlier rows: for the first row, 1.
        EXPECT_EQ(gateway.registry()->size(), n) << c.field;  // the longest agent and those of earlier rows

        // The refused call left its challenge in place: the same nonce registers the text at its bound.
        pb::RegisterRequest at_bound = valid;
        c.fill(at_bound, c.bound);
        ASSERT_EQ(do_register(stub, at_bound), (Outcome{0, ""})) << c.field;
        // The key is built from the request's own id, since the org and team rows change the id
        // fields themselves.
        const auto& id = at_bound.zezuz_id();
        EXPECT_TRUE(
            gateway.registry()->get(registry::proto_zezuz_id_to_key({id.org_id(), id.team_id(), id.zezuz_id()})))
            << c.field;
    }

    // The reason of a deregistration is only logged, and bounded all the same; a refused one deregisters nothing.
    Agent leaving{"acme", "core", did_of("Leaving", 0)};
    ASSERT_EQ(leaving.register_with(stub).code, 0);
    EXPECT_EQ(do_deregister(stub, deregister_of(leaving, text(kMaxTextBytes + 1))),
              (Outcome{3, too_long("reason", kMaxTextBytes + 1, kMaxTextBytes)}));
    EXPECT_TRUE(gateway.registry()->get(key_of(leaving)));
    // At exactly the bound the deregistration goes through and the record is gone.
    EXPECT_EQ(do_deregister(stub, deregister_of(leaving, text(kMaxTextBytes))), (Outcome{0, ""}));
    EXPECT_FALSE(gateway.registry()->get(key_of(leaving)));
}

// In tenanted mode an empty team is refused with code 9 (FAILED_PRECONDITION) before the public
// key is validated.
TEST_F(LifecycleServiceTest, TenantedGatewayRequiresATeamBeforeLookingAtTheKey) {
    LifecycleGateway gateway(dir_.path(), TenancyMode::Tenanted);
    Stub& stub = gateway.stub();
    const Outcome refused{9, "tenanted gateway: registration requires a non-empty team_id (VLMOR-4032)"};

    Agent teamless{"acme", "", did_of("Teamless", 0)};
    // register_with asks for a challenge and registers; the missing team is what refuses it.
    EXPECT_EQ(teamless.register_with(stub), refused);
    pb::RegisterRequest bad_key = teamless.register_request(stub);
    // The key is nonsense, yet the refusal is still the team one, not the key one, showing the
    // order of the checks.
    bad_key.set_public_key("nonsense");
    EXPECT_EQ(do_register(stub, bad_key), refused);

    // An empty org is accepted in tenanted mode; only the team is required.
    Agent orgless{"", "core", did_of("Orgless", 0)};
    pb::RegisterResponse response;
    EXPECT_EQ(orgless.register_with(stub, &response).code, 0);
    EXPECT_EQ(response.team_id(), "core");
}

// A team whose GetTeamMembers answer is full: a registration into it is refused with status 8 and leaves no trace;
// another organisation's team of the same name is served, and once an agent leaves the place is taken again.
TEST_F(LifecycleServiceTest, ARegistrationIntoAFullTeamIsRefusedAndLeavesNoTrace) {
    // Fillers go in through the registry with the team bound, bypassing the service, so they use
    // up the team's GetTeamMembers budget without stored rows.
    LifecycleGateway gateway(dir_.path());
    Stub& stub = gateway.stub();
    // Fillers registered directly, large ones first, then ones whose entries are smaller than a real registration's,
    // until the team takes none more: no room is left for a real one.
    std::vector<registry::ZezuzKey> fillers;
    // Larger delegation reasons use up the budget fastest; each smaller size then packs the
    // leftover until even a reason-less filler no longer fits.
    for (const std::size_t reason : {std::size_t{4096}, std::size_t{256}, std::size_t{0}}) {
        for (;;) {
            registry::ZezuzRecord r;
            // Filler ids are not did:key DIDs; direct registration skips the service's DID checks.
            r.zezuz_id = registry::proto_zezuz_id_to_key({"acme", "core", "f" + std::to_string(fillers.size())});
            r.root_zezuz_id = r.zezuz_id;
            r.name = "f";
            r.team_id = "core";
            r.org_id = "acme";
            if (reason != 0) r.delegation_reason = std::string(reason, 'r');
            const registry::ZezuzKey id = r.zezuz_id;
            // A refusal means this size no longer fits, which moves the loop to the next smaller
            // size.
            if (!gateway.registry()->register_zezuz(std::move(r), limits::kMaxTeamMembersAnswerBytes)) break;
            fillers.push_back(id);
        }
    }
    // A floor on how many fillers fit, so the bound is known to have been reached by many records.
    ASSERT_GT(fillers.size(), 850u);

    Agent late{"acme", "core", did_of("Late", 0)};
    // Code 8 is RESOURCE_EXHAUSTED, with the bound in bytes in the text.
    EXPECT_EQ(late.register_with(stub),
              (Outcome{8, "too many agents registered in this team (at most 4194304 bytes of GetTeamMembers entries)"}));
    EXPECT_FALSE(gateway.registry()->get(key_of(late)));
    // Nothing was stored: the fillers never went through storage and the refused agent wrote no
    // row.
    EXPECT_TRUE(gateway.stored_agents().empty());

    // Same team name under another org is a separate team with its own budget.
    Agent elsewhere{"globex", "core", did_of("Elsewhere", 0)};
    EXPECT_EQ(elsewhere.register_with(stub), (Outcome{0, ""}));

    // Removing one filler frees room, and the agent refused earlier now registers.
    ASSERT_TRUE(gateway.registry()->deregister(fillers.front(), registry::kOrphanSuspendSubtree));
    EXPECT_EQ(late.register_with(stub), (Outcome{0, ""}));
}

// A delegation tree without a team whose GetZezuzTree answer is full: a child registered into it is refused with
// status 8 and leaves no trace; another root's tree is served, and once an agent of the tree leaves the place is
// taken again.
TEST_F(LifecycleServiceTest, ARegistrationIntoAFullTreeWithoutATeamIsRefusedAndLeavesNoTrace) {
    // With an empty team no team bound applies; the tree under `root` is bounded by its
    // GetZezuzTree answer size instead.
    LifecycleGateway gateway(dir_.path());
    Stub& stub = gateway.stub();
    Agent root{"acme", "", did_of("Root", 0)};
    ASSERT_EQ(root.register_with(stub), (Outcome{0, ""}));
    auto child_of = [&](const Agent& parent, Agent& child) {
        pb::RegisterRequest request = child.register_request(stub);
        request.set_parent_zezuz_id(parent.did);
        return do_register(stub, request);
    };
    Agent first{"acme", "", did_of("First", 0)};
    ASSERT_EQ(child_of(root, first), (Outcome{0, ""}));

    // Fillers registered directly with the bounds a registration takes, large ones first, then ones whose nodes are
    // smaller than a real registration's, until the tree takes none more.
    std::vector<registry::ZezuzKey> fillers;
    for (const std::size_t reason : {std::size_t{4096}, std::size_t{256}, std::size_t{0}}) {
        // The 2000 cap ends the loop even if the bound never refuses; then the count assertion
        // below would still pass and the refusal check would fail.
        for (std::size_t n = 0; n < 2000; ++n) {  // far past the bound, should it not hold
            registry::ZezuzRecord r;
            r.zezuz_id = registry::proto_zezuz_id_to_key({"acme", "", "f" + std::to_string(fillers.size())});
            r.name = "f";
            r.org_id = "acme";
            // The first six fillers form a chain under `first`. After that each hangs under one of
            // fillers 1 to 5 (and 0 when the size is a multiple of 6), so the tree widens rather
            // than deepens past the depth limit.
            r.parent = fillers.empty() ? key_of(first) : fillers.back();  // a chain, then ever wider
            if (fillers.size() > 6) r.parent = fillers[fillers.size() % 6];
            r.depth = 2;
            if (reason != 0) r.delegation_reason = std::string(reason, 'r');
            const registry::ZezuzKey id = r.zezuz_id;
            // Both bounds are passed, so a refusal comes from whichever answer would grow too
            // large, here the tree's.
            if (!gateway.registry()->register_zezuz(std::move(r), limits::kMaxTeamMembersAnswerBytes,
                                                    limits::kMaxTreeAnswerBytes)) {
                break;
            }
            fillers.push_back(id);
        }
    }
    ASSERT_GT(fillers.size(), 890u);

    Agent late{"acme", "", did_of("Late", 0)};
    // A real child of `first` is refused because the tree it joins is full.
    EXPECT_EQ(child_of(first, late),
              (Outcome{8, "too many agents registered in this delegation tree (at most 4194304 bytes of GetZezuzTree "
                          "nodes)"}));
    EXPECT_FALSE(gateway.registry()->get(key_of(late)));
    // Only `root` and `first` went through the service, so only their rows exist.
    EXPECT_EQ(gateway.stored_agents().size(), 2u);  // the root and its first child

    // A different root starts its own tree with its own budget.
    Agent other_root{"acme", "", did_of("OtherRoot", 0)};
    ASSERT_EQ(other_root.register_with(stub), (Outcome{0, ""}));
    Agent elsewhere{"acme", "", did_of("Elsewhere", 0)};
    EXPECT_EQ(child_of(other_root, elsewhere), (Outcome{0, ""}));

    // Taking out the first filler with the cascade policy frees tree room, and `late` then
    // registers under `first`.
    ASSERT_TRUE(gateway.registry()->deregister(fillers.front(), registry::kOrphanCascade));
    EXPECT_EQ(child_of(first, late), (Outcome{0, ""}));
}

// Outside tenanted mode an empty team is allowed and is kept as absent, not as an empty string.
TEST_F(LifecycleServiceTest, SingleTenantGatewayRegistersWithoutTeam) {
    LifecycleGateway gateway(dir_.path());
    Agent teamless{"acme", "", did_of("Teamless", 0)};
    pb::RegisterResponse response;
    EXPECT_EQ(teamless.register_with(gateway.stub(), &response).code, 0);
    EXPECT_FALSE(response.has_team_id());
    EXPECT_FALSE(gateway.registry()->get(key_of(teamless))->team_id.has_value());
}

// Only wire value 1 stores Enforce. Observe and Disabled leave the mode unset and log a warning
// naming the weaker mode; 0 and the out-of-range 9 also leave it unset, silently.
TEST_F(LifecycleServiceTest, OnlyAnExplicitEnforceIsStoredAndWeakerModesAreRefusedWithAWarning) {
    LifecycleGateway gateway(dir_.path());
    struct Case {
        int wire;
        std::optional<registry::EnforcementMode> stored;
        const char* warned;
    };
    const Case cases[] = {{0, std::nullopt, nullptr},
                          {1, registry::EnforcementMode::Enforce, nullptr},
                          {2, std::nullopt, "weaker=Observe"},
                          {3, std::nullopt, "weaker=Disabled"},
                          {9, std::nullopt, nullptr}};
    std::size_t n = 0;
    for (const Case& c : cases) {
        // A capture per case, scoped to the loop body, so each case sees only its own warnings.
        platform::log::CaptureForTest capture(platform::log::Level::warn);
        Agent agent{"acme", "core", did_of("Mode", n++)};
        pb::RegisterRequest request = agent.register_request(gateway.stub());
        // The raw integer is cast to the enum, so 9, which names no mode, reaches the server as
        // sent.
        request.set_enforcement_mode(static_cast<pb::EnforcementMode>(c.wire));
        ASSERT_EQ(do_register(gateway.stub(), request).code, 0) << c.wire;
        // std::nullopt for every value but 1, so a weaker mode is never stored.
        EXPECT_EQ(gateway.registry()->get(key_of(agent))->enforcement_mode, c.stored) << c.wire;
        const bool warned = capture.contains(
            "ignoring client-supplied weaker enforcement_mode on self-registration; defaulting to Enforce "
            "(VLMOR-4121)");
        // The general warning appears exactly for the cases with a `warned` text.
        EXPECT_EQ(warned, c.warned != nullptr) << c.wire;
        if (c.warned) {
            EXPECT_TRUE(capture.contains(c.warned)) << c.wire;
        }
    }
}

// After a restart the record is restored without a token. Only a registration signed with the
// stored key takes a fresh one, and then only once.
TEST_F(LifecycleServiceTest, RestoredAgentTakesAFreshTokenWithItsOwnKeyOnly) {
    Agent kept{"acme", "core", did_of("Kept", 0)};
    Agent child{"acme", "core", did_of("Child", 0)};
    std::chrono::system_clock::time_point registered_at;
    {
        LifecycleGateway first(dir_.path());
        ASSERT_EQ(kept.register_with(first.stub()).code, 0);
        pb::RegisterRequest request = child.register_request(first.stub());
        request.set_parent_zezuz_id(kept.did);
        ASSERT_EQ(do_register(first.stub(), request).code, 0);
        registered_at = first.registry()->get(key_of(kept))->registered_at;
    }

    LifecycleGateway second(dir_.path());
    Stub& stub = second.stub();
    const registry::RecordSnapshot restored = second.registry()->get(key_of(kept));
    ASSERT_TRUE(restored);
    // Tokens are not restored; the public key is, and it is what reclaiming is checked against.
    EXPECT_TRUE(restored->credential_token.empty());
    EXPECT_EQ(restored->public_key, kept.key->public_hex());
    const std::string old_token = kept.token;
    // The old token, still held by the agent, no longer works after the restart.
    EXPECT_EQ(do_heartbeat(stub, heartbeat_of(kept)), (Outcome{16, "invalid credential token"}));

    // Somebody else's key for the same DID: refused, the record stays tokenless.
    Agent impostor{kept.org, kept.team, kept.did};
    EXPECT_EQ(impostor.register_with(stub),
              (Outcome{6, registry::RegistryError::already_registered(key_of(kept)).to_string()}));
    // The refused impostor must not leave a token on the record.
    EXPECT_TRUE(second.registry()->get(key_of(kept))->credential_token.empty());

    // The agent itself: a fresh token; the record (team, registration time) is kept.
    pb::RegisterResponse response;
    // register_with stores the new token in `kept`, which the later heartbeat and comparisons use.
    ASSERT_EQ(kept.register_with(stub, &response), (Outcome{0, ""}));
    EXPECT_NE(kept.token, old_token);
    EXPECT_EQ(response.team_id(), "core");
    EXPECT_EQ(response.heartbeat_interval_secs(), 30u);
    const registry::RecordSnapshot reclaimed = second.registry()->get(key_of(kept));
    EXPECT_EQ(reclaimed->credential_token, kept.token);
    // Compared at whole seconds: the registration time survives the restart and reclaiming.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(reclaimed->registered_at),
              std::chrono::floor<std::chrono::seconds>(registered_at));
    // The token index was updated too, so the token finds the agent.
    EXPECT_EQ(second.registry()->find_by_credential_token(kept.token), key_of(kept));
    pb::HeartbeatResponse beat;
    EXPECT_EQ(do_heartbeat(stub, heartbeat_of(kept), &beat), (Outcome{0, ""}));
    EXPECT_FALSE(beat.suspended());

    // Once it holds a token, the same key cannot take another one.
    const std::string token = kept.token;
    // With a token held, even the right key is refused as already registered, and the token stays
    // the same.
    EXPECT_EQ(kept.register_with(stub).code, 6);
    EXPECT_EQ(second.registry()->get(key_of(kept))->credential_token, token);

    // The child comes back the same way.
    EXPECT_EQ(child.register_with(stub).code, 0);
}

/// The root key a RegisterResponse carries for the tree topped by `agent`.
std::string root_key_of(const Agent& agent) {
    // Unlike the 16-byte comparison in the first test, the whole byte array of the key is taken
    // here.
    const registry::ZezuzKey key = key_of(agent);
    return std::string(reinterpret_cast<const char*>(key.bytes().bytes.data()), key.bytes().bytes.size());
}

// After a restart the agents are roots; registering again, each takes its parent, lineage, tier and tools as its
// first registration did, in whatever order they come back (children first here), and its row is stored again with
// what it declared and its first registration time.
TEST_F(LifecycleServiceTest, RestoredAgentsRegisteringAgainComeBackWhole) {
    Agent parent{"acme", "core", did_of("Parent", 0)};
    Agent child{"acme", "core", did_of("Child", 0)};
    Agent grandchild{"acme", "core", did_of("Grand", 0)};
    // Declares a tier and a single tool "shell"; with a parent it also sets the delegation reason.
    const auto request_of = [](const Agent& agent, Stub& stub, const Agent* above, int tier) {
        pb::RegisterRequest request = agent.register_request(stub);
        request.set_risk_tier(tier);
        request.clear_tool_names();
        request.add_tool_names("shell");
        if (above) {
            request.set_parent_zezuz_id(above->did);
            request.set_delegation_reason("delegated");
        }
        return request;
    };
    std::chrono::system_clock::time_point first_registered;
    {
        LifecycleGateway first(dir_.path());
        ASSERT_EQ(do_register(first.stub(), request_of(parent, first.stub(), nullptr, 1)).code, 0);
        ASSERT_EQ(do_register(first.stub(), request_of(child, first.stub(), &parent, 4)).code, 0);
        ASSERT_EQ(do_register(first.stub(), request_of(grandchild, first.stub(), &child, 2)).code, 0);
        first_registered = first.registry()->get(key_of(grandchild))->registered_at;
    }

    LifecycleGateway second(dir_.path());
    Stub& stub = second.stub();
    // An hour later, so a registration time set now would differ from the first one at second
    // granularity.
    second.clock().advance(std::chrono::hours(1));
    // Until they register again, the agents are roots with nothing but their name, team and key.
    for (const Agent* agent : {&parent, &child, &grandchild}) {
        const registry::RecordSnapshot restored = second.registry()->get(key_of(*agent));
        ASSERT_TRUE(restored);
        EXPECT_FALSE(restored->parent);
        EXPECT_EQ(restored->depth, 0u);
        EXPECT_EQ(restored->risk_tier, 0);
        EXPECT_TRUE(restored->tool_names.empty());
    }

    // Children first: the grandchild registers under the child while the child is still a restored
    // root.
    pb::RegisterRequest request = request_of(grandchild, stub, &child, 2);
    request.set_name("renamed");
    pb::RegisterResponse response;
    ASSERT_EQ(do_register(stub, request, &response), (Outcome{0, ""}));
    EXPECT_EQ(response.parent_zezuz_id(), child.did);
    EXPECT_EQ(response.team_id(), "core");
    // The child is a root at this point, so the grandchild's tree is rooted at the child.
    EXPECT_EQ(response.root_zezuz_key(), root_key_of(child));  // its parent is a root so far
    // The child registers under the parent; its root becomes the parent.
    ASSERT_EQ(do_register(stub, request_of(child, stub, &parent, 4), &response), (Outcome{0, ""}));
    EXPECT_EQ(response.root_zezuz_key(), root_key_of(parent));
    // The parent registers last as a root: no parent in the response, and its own key as root.
    ASSERT_EQ(do_register(stub, request_of(parent, stub, nullptr, 1), &response), (Outcome{0, ""}));
    EXPECT_EQ(response.root_zezuz_key(), root_key_of(parent));
    EXPECT_FALSE(response.has_parent_zezuz_id());

    // The grandchild's record now reflects its own registration plus its ancestors' later
    // re-registrations: depth 2 and root at the parent.
    const registry::RecordSnapshot g = second.registry()->get(key_of(grandchild));
    EXPECT_EQ(g->depth, 2u);
    EXPECT_EQ(g->root_zezuz_id, key_of(parent));
    EXPECT_EQ(g->parent_zezuz_id, child.did);
    EXPECT_EQ(g->risk_tier, 2);
    EXPECT_EQ(g->tool_names, (std::vector<std::string>{"shell"}));
    EXPECT_EQ(g->delegation_reason, "delegated");
    EXPECT_EQ(g->name, "renamed");
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(g->registered_at),
              std::chrono::floor<std::chrono::seconds>(first_registered));
    // Ancestors run nearest first: child, then parent.
    EXPECT_EQ(second.registry()->ancestors_of(key_of(grandchild)),
              (std::vector<registry::ZezuzKey>{key_of(child), key_of(parent)}));
    EXPECT_EQ(second.registry()->get(key_of(child))->risk_tier, 4);
    EXPECT_EQ(second.registry()->children_of(key_of(parent)), (std::vector<registry::ZezuzKey>{key_of(child)}));

    // Stored again with what it declared and its first registration time.
    bool found = false;
    // Finds the grandchild's row among all stored rows; it must exist, with the new name and the
    // first registration time.
    for (const storage::StoredZezuz& row : second.stored_agents()) {
        if (registry::ZezuzKey(row.zezuz_id) != key_of(grandchild)) continue;
        found = true;
        EXPECT_EQ(row.metadata.value("name", ""), "renamed");
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(row.registered_at),
                  std::chrono::floor<std::chrono::seconds>(first_registered));
    }
    EXPECT_TRUE(found);

    // Once only: registered again, it is registered.
    EXPECT_EQ(do_register(stub, request_of(grandchild, stub, &child, 2)).code, 6);
}

// A parent that does not take its child (past the deepest delegation, or a cycle) refuses the registration as it
// would a new agent's, and the agent stays as it came back, free to register otherwise.
TEST_F(LifecycleServiceTest, RestoredAgentsRegisteringAgainAreCheckedAsNewOnes) {
    // Two roots before the restart. Afterwards b goes under a, and then a under b would close a
    // loop.
    Agent a{"acme", "core", did_of("Loop", 0)};
    Agent b{"acme", "core", did_of("Loop", 1)};
    {
        LifecycleGateway first(dir_.path());
        ASSERT_EQ(a.register_with(first.stub()).code, 0);
        ASSERT_EQ(b.register_with(first.stub()).code, 0);
    }
    LifecycleGateway second(dir_.path());
    Stub& stub = second.stub();
    pb::RegisterRequest under_a = b.register_request(stub);
    under_a.set_parent_zezuz_id(a.did);
    // b reclaims under a, so a is now b's parent while a is still restored.
    ASSERT_EQ(do_register(stub, under_a).code, 0);
    pb::RegisterRequest under_b = a.register_request(stub);
    under_b.set_parent_zezuz_id(b.did);
    const Outcome refused = do_register(stub, under_b);
    // The cycle is refused as a new agent's would be, with the lineage prefix on the message.
    EXPECT_EQ(refused.code, 3);
    EXPECT_TRUE(refused.message.starts_with("lineage validation failed: circular agent delegation detected")) << refused;
    // a remains a restored agent waiting to register, untouched by the refusal.
    EXPECT_TRUE(second.registry()->awaits_registration(key_of(a)));
    // a then registers as a root.
    EXPECT_EQ(a.register_with(stub).code, 0);
    // b keeps depth 1 under a.
    EXPECT_EQ(second.registry()->get(key_of(b))->depth, 1u);
}

// A registration again whose row cannot be stored is refused as a first one is, and leaves the agent as it came
// back: without a token and in its old place, registering again once storage takes rows.
TEST_F(LifecycleServiceTest, RegisteringAgainWithoutStorageLeavesTheAgentRestored) {
    Agent parent{"acme", "core", did_of("Keep", 0)};
    Agent agent{"acme", "core", did_of("Keep", 1)};
    {
        LifecycleGateway first(dir_.path());
        ASSERT_EQ(parent.register_with(first.stub()).code, 0);
        ASSERT_EQ(agent.register_with(first.stub()).code, 0);
    }
    LifecycleGateway second(dir_.path());
    Stub& stub = second.stub();
    // Opens the gateway's SQLite file on a second connection, outside the gateway, to add or drop
    // a trigger.
    const auto exec = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_.path() / "agents.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    // Every INSERT into zezuz_registry now aborts with this message, so any new row fails to
    // store.
    exec("CREATE TRIGGER refuse_agents BEFORE INSERT ON zezuz_registry "
         "BEGIN SELECT RAISE(ABORT, 'agents are read-only'); END;");
    pb::RegisterRequest request = agent.register_request(stub);
    request.set_parent_zezuz_id(parent.did);
    pb::RegisterResponse response;
    // Code 13 is INTERNAL; the trigger's message is passed through in the status text.
    const Outcome o = do_register(stub, request, &response);
    EXPECT_EQ(o.code, 13) << o;
    EXPECT_NE(o.message.find("agents are read-only"), std::string::npos) << o;
    // The agent is as it was restored: no token and no parent, not listed as the parent's child,
    // and still awaiting registration.
    const registry::RecordSnapshot kept = second.registry()->get(key_of(agent));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->credential_token.empty());
    EXPECT_FALSE(kept->parent);
    EXPECT_TRUE(second.registry()->children_of(key_of(parent)).empty());
    EXPECT_TRUE(second.registry()->awaits_registration(key_of(agent)));

    // Once inserts work again, the same agent and parent register normally and the parent link
    // appears.
    exec("DROP TRIGGER refuse_agents;");
    request = agent.register_request(stub);
    request.set_parent_zezuz_id(parent.did);
    ASSERT_EQ(do_register(stub, request), (Outcome{0, ""}));
    EXPECT_EQ(second.registry()->get(key_of(agent))->parent, key_of(parent));
}

// A storage failure must not leave a registry record, so a second attempt is refused for storage
// again, not as a duplicate.
TEST_F(LifecycleServiceTest, FailedStorageWriteLeavesNoRecordBehind) {
    LifecycleGateway gateway(dir_.path());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_.path() / "agents.db").c_str(), &db), SQLITE_OK);
        // The trigger is created after the gateway opened the database, on a separate connection.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse_agents BEFORE INSERT ON zezuz_registry "
                               "BEGIN SELECT RAISE(ABORT, 'agents are read-only'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    Agent agent{"acme", "core", did_of("Unstored", 0)};
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Outcome o = agent.register_with(gateway.stub());
        EXPECT_EQ(o.code, 13) << o;
        // Storage errors are wrapped with this prefix, and the trigger text follows.
        EXPECT_TRUE(o.message.starts_with("storage backend error: ")) << o;
        EXPECT_NE(o.message.find("agents are read-only"), std::string::npos) << o;
        EXPECT_FALSE(gateway.registry()->get(key_of(agent)));
    }
}

// Heartbeat, Deregister and ControlStream must refuse the same inputs with the same status and
// text.
TEST_F(LifecycleServiceTest, TokenCheckedOperationsRefuseMissingIdsAndWrongOrEmptyTokens) {
    LifecycleGateway gateway(dir_.path());
    Stub& stub = gateway.stub();
    Agent agent{"acme", "core", did_of("Holder", 0)};
    ASSERT_EQ(agent.register_with(stub).code, 0);
    Agent stranger{"acme", "core", did_of("Stranger", 0)};

    struct Case {
        const char* what;
        // std::nullopt leaves zezuz_id unset on all three requests.
        std::optional<::velmora::common::v1::ZezuzId> id;
        std::string token;
        Outcome expected;
    };
    const Outcome invalid{16, "invalid credential token"};
    const Case cases[] = {
        {"no id", std::nullopt, agent.token, {3, "missing zezuz_id"}},
        {"empty token", agent.id(), "", invalid},
        {"wrong token", agent.id(), "00000000-0000-4000-8000-000000000000", invalid},
        {"token of another tenant's key", wire_id("other", "core", agent.did), agent.token, invalid},
        {"never registered", stranger.id(), agent.token, invalid},
    };
    for (const Case& c : cases) {
        pb::HeartbeatRequest heartbeat;
        pb::DeregisterRequest deregister;
        pb::ControlStreamRequest control;
        // The id and token are copied into all three requests so each call sees identical inputs.
        if (c.id) {
            *heartbeat.mutable_zezuz_id() = *c.id;
            *deregister.mutable_zezuz_id() = *c.id;
            *control.mutable_zezuz_id() = *c.id;
        }
        heartbeat.set_credential_token(c.token);
        deregister.set_credential_token(c.token);
        control.set_credential_token(c.token);
        EXPECT_EQ(do_heartbeat(stub, heartbeat), c.expected) << c.what;
        EXPECT_EQ(do_deregister(stub, deregister), c.expected) << c.what;
        // The control stream's refusal only appears at Finish, after a Read returns false without
        // any command.
        grpc::ClientContext context;
        auto reader = stub.ControlStream(&context, control);
        pb::ControlCommand command;
        EXPECT_FALSE(reader->Read(&command)) << c.what;
        EXPECT_EQ(outcome_of(reader->Finish()), c.expected) << c.what;
    }
    // None of the refused deregistrations removed the real agent.
    EXPECT_TRUE(gateway.registry()->get(key_of(agent)));
}

// Covers last-seen refresh, the suspended flag and the age sweep, which runs at most once per
// second and is driven by heartbeats.
TEST_F(LifecycleServiceTest, HeartbeatRefreshesLastSeenReportsSuspensionAndSweepsAtMostOncePerSecond) {
    LifecycleGateway gateway(dir_.path());
    Stub& stub = gateway.stub();
    Agent agent{"acme", "core", did_of("Beating", 0)};
    Agent aging{"acme", "short", did_of("Aging", 0)};
    ASSERT_EQ(agent.register_with(stub).code, 0);
    ASSERT_EQ(aging.register_with(stub).code, 0);

    // Five seconds after registration, so the last-seen change is exactly 5 s.
    gateway.clock().advance(std::chrono::seconds(5));
    pb::HeartbeatResponse response;
    ASSERT_EQ(do_heartbeat(stub, heartbeat_of(agent), &response), (Outcome{0, ""}));
    EXPECT_FALSE(response.suspended());
    EXPECT_FALSE(response.reserved_flag());
    const registry::RecordSnapshot seen = gateway.registry()->get(key_of(agent));
    EXPECT_EQ(seen->last_seen_at, gateway.clock().now());
    EXPECT_EQ(seen->last_seen_at - seen->registered_at, std::chrono::seconds(5));

    // Suspended for budget: the heartbeat says so and leaves the status alone.
    ASSERT_TRUE(gateway.registry()->suspend_zezuz(key_of(agent), registry::SuspendReason::budget_exceeded()));
    ASSERT_EQ(do_heartbeat(stub, heartbeat_of(agent), &response).code, 0);
    EXPECT_TRUE(response.suspended());
    EXPECT_TRUE(gateway.registry()->get(key_of(agent))->status.is_suspended());

    // Team "short" allows 3 s of age; the aging agent is 5 s old, but the sweep already ran in this second.
    gateway.registry()->set_team_max_age("short", 3);
    ASSERT_EQ(do_heartbeat(stub, heartbeat_of(agent)).code, 0);
    EXPECT_TRUE(gateway.registry()->get(key_of(aging))->status.is_active());
    // One second later a heartbeat sweeps, and the aging agent is deregistered by age.
    gateway.clock().advance(std::chrono::seconds(1));
    ASSERT_EQ(do_heartbeat(stub, heartbeat_of(agent)).code, 0);
    EXPECT_EQ(gateway.registry()->get(key_of(aging))->status, registry::ZezuzStatus::deregistered());
    // A deregistered-by-age agent still heartbeats (its record stays) and is not told to suspend.
    ASSERT_EQ(do_heartbeat(stub, heartbeat_of(aging), &response).code, 0);
    // Its record and token remain, so it still heartbeats, and it is not reported as suspended.
    EXPECT_FALSE(response.suspended());
}

// Removing a parent removes its record and row, suspends its child with a parent reason, and logs
// both effects.
TEST_F(LifecycleServiceTest, DeregisterRemovesRecordAndRowSuspendsChildrenAndLogsTheirEnvelopes) {
    LifecycleGateway gateway(dir_.path());
    Stub& stub = gateway.stub();
    Agent parent{"acme", "core", did_of("Leaving", 0)};
    Agent child{"acme", "core", did_of("Orphan", 0)};
    ASSERT_EQ(parent.register_with(stub).code, 0);
    pb::RegisterRequest request = child.register_request(stub);
    request.set_parent_zezuz_id(parent.did);
    pb::RegisterResponse registered;
    ASSERT_EQ(do_register(stub, request, &registered).code, 0);
    // do_register does not update the agent, so the child's token is copied by hand for the later
    // deregistration.
    child.token = registered.credential_token();
    ASSERT_EQ(gateway.stored_agents().size(), 2u);

    // Captures debug logs so the orphan and status-change lines are visible.
    platform::log::CaptureForTest capture(platform::log::Level::debug);
    pb::DeregisterResponse response;
    ASSERT_EQ(do_deregister(stub, deregister_of(parent, "shutting down"), &response), (Outcome{0, ""}));
    EXPECT_TRUE(response.success());
    EXPECT_EQ(response.zezuz_id(), parent.did);
    EXPECT_FALSE(gateway.registry()->get(key_of(parent)));
    EXPECT_EQ(gateway.registry()->get(key_of(child))->status,
              registry::ZezuzStatus::suspended(registry::SuspendReason::parent_deregistered()));
    // Only the child's row is left, keyed by its registry key bytes.
    const auto rows = gateway.stored_agents();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].zezuz_id, key_of(child).bytes());
    EXPECT_TRUE(capture.contains("orphan effect applied"));
    EXPECT_TRUE(capture.contains("action=suspended"));
    EXPECT_TRUE(capture.contains("zezuz.status_changed"));
    EXPECT_TRUE(capture.contains("parent agent deregistered"));
    // The child is named in the log by its key in UUID form.
    EXPECT_TRUE(capture.contains("zezuz_id=" + core::to_uuid_string(key_of(child).bytes())));
    EXPECT_TRUE(capture.contains("zezuz deregistered"));
    EXPECT_TRUE(capture.contains("reason=\"shutting down\""));

    // Gone: its token no longer works, so a second try is an authentication failure.
    EXPECT_EQ(do_deregister(stub, deregister_of(parent)), (Outcome{16, "invalid credential token"}));

    // A child whose row is missing already still deregisters.
    gateway.run([&]() -> asio::awaitable<bool> {
        auto deleting = gateway.storage()->delete_zezuz(key_of(child).bytes());
        auto deleted = co_await std::move(deleting);
        co_return deleted.has_value();
    });
    // Deregistering a record whose row is already gone still succeeds, and no rows remain.
    EXPECT_EQ(do_deregister(stub, deregister_of(child)), (Outcome{0, ""}));
    EXPECT_TRUE(gateway.stored_agents().empty());
}

// A second stream for the same agent closes the first with OK, and commands and the final status
// then reach the second.
TEST_F(LifecycleServiceTest, ASecondControlStreamEndsTheFirstAndReceivesCommands) {
    LifecycleGateway gateway(dir_.path());
    Stub& stub = gateway.stub();
    Agent agent{"acme", "core", did_of("Streaming", 0)};
    ASSERT_EQ(agent.register_with(stub).code, 0);
    pb::ControlStreamRequest request;
    *request.mutable_zezuz_id() = agent.id();
    request.set_credential_token(agent.token);

    grpc::ClientContext first_context;
    auto first = stub.ControlStream(&first_context, request);
    // Waiting for the first stream's metadata makes sure it is open before the second one starts,
    // so the order is fixed.
    first->WaitForInitialMetadata();
    grpc::ClientContext second_context;
    auto second = stub.ControlStream(&second_context, request);
    second->WaitForInitialMetadata();

    pb::ControlCommand command;
    // The first stream ends without commands once the second replaces it.
    EXPECT_FALSE(first->Read(&command));
    EXPECT_EQ(outcome_of(first->Finish()), (Outcome{0, ""}));

    // The registry's sender for the agent's current stream, the second one.
    auto sender = gateway.registry()->control_sender(key_of(agent));
    ASSERT_TRUE(sender);
    pb::ControlCommand sent;
    sent.mutable_first()->set_text("budget limit exceeded");
    // An empty optional means the command was accepted.
    ASSERT_FALSE(sender->try_send(registry::EncodedControlCommand{sent.SerializeAsString()}).has_value());
    // A status ends the stream with that code and text once the queued command has been delivered.
    ASSERT_FALSE(sender->try_send(registry::ControlStatus{9, "agent halted"}).has_value());
    // Dropping the sender releases the test's hold on the stream before reading.
    sender.reset();

    // The command arrives first, then the stream ends with the status that was sent.
    ASSERT_TRUE(second->Read(&command));
    EXPECT_EQ(command.first().text(), "budget limit exceeded");
    EXPECT_FALSE(second->Read(&command));
    EXPECT_EQ(outcome_of(second->Finish()), (Outcome{9, "agent halted"}));
}

}  // namespace
}  // namespace vl::gateway::lifecycle::testing
