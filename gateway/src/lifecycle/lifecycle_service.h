#pragma once
// The agent lifecycle service: challenge-based registration, heartbeat, deregistration and the control stream.
//
// Registration proves possession of an Ed25519 key: RequestChallenge hands out a single-use nonce bound to the
// DID and the key text, and Register must bring that nonce back signed by the key. The other operations carry
// the credential token issued at registration in the request message and check it against the registry
// themselves; the lenient interceptor in front of the service plays no part in them.
//
// Credential tokens live in memory only. An agent restored from storage after a restart holds none, and comes back
// as a root with its name, team, organisation and key. It registers again with a proof by the same public key: it
// then gets a fresh token and takes what that registration declares (its parent, checked as for a new agent, risk
// tier, tools, description), as its first registration did, keeping its registration time. Any other registration
// of a registered agent is refused as already made.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/lifecycle/challenge_store.h"
#include "gateway/src/lifecycle/ed25519_key.h"
#include "gateway/src/lifecycle/tenancy.h"
#include "gateway/src/limits/quota.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/wire/dispatcher.h"
#include "gateway/src/wire/services.h"
#include "platform/clock.h"

namespace vl::gateway::lifecycle {

namespace zezuz_pb = wire::zezuz_pb;

/// The value of RegisterResponse.heartbeat_interval_secs.
inline constexpr std::uint64_t kHeartbeatIntervalSecs = 30;
/// The reason handed to the status-change envelope of each descendant of a deregistered agent.
inline constexpr std::string_view kParentDeregisteredReason = "parent agent deregistered";

/// Whether the calls that suspended an agent for its budget would no longer be refused for budget (with none
/// noted: whether it is within every budget in force): the agent named by its DID text and registry key, with the
/// organisation and team of its record and the refused calls it holds.
using WithinBudget = std::function<bool(std::string_view did, const registry::ZezuzKey& key,
                                        const std::optional<std::string>& org_id,
                                        const std::optional<std::string>& team_id,
                                        std::span<const registry::RefusedCall> refused)>;

/// How the service is set up. Every member may be left at its default.
struct LifecycleOptions {
    TenancyMode tenancy = TenancyMode::SingleTenant;
    /// Null: a new InMemoryChallengeStore on `clock`.
    std::shared_ptr<ChallengeStoreLike> challenge_store;
    /// Null: the system clock. Registration and heartbeat times and the age sweep read it.
    std::shared_ptr<const platform::Clock> clock;
    /// The process-wide total of open streams (limits::Totals) that ControlStreams count against. Null: a total
    /// of this service's own, at limits::kMaxOpenStreams.
    std::shared_ptr<limits::Total> open_streams;
    /// Asked by the heartbeat of an agent suspended for its budget alone: when it answers true, the agent is
    /// resumed before the heartbeat answers (unless a call was refused meanwhile). Empty: such a suspension is only
    /// reported.
    WithinBudget within_budget;
};

/// A public key text that passed validation, with its 32 bytes.
struct ValidatedKey {
    Ed25519PublicKey bytes{};
};

/// The key text checks shared by RequestChallenge and Register: status 3 "missing public_key", "public_key is not
/// valid hex", "public_key must be 32 bytes (64 hex chars)" or "invalid Ed25519 public key".
wire::Result<ValidatedKey> validate_public_key(std::string_view text);

class ZezuzLifecycleServiceImpl final : public wire::ZezuzLifecycleService {
public:
    explicit ZezuzLifecycleServiceImpl(std::shared_ptr<registry::ZezuzRegistry> registry,
                                       LifecycleOptions options = {});

    wire::UnaryResult<zezuz_pb::ChallengeResponse> request_challenge(
        wire::Request<zezuz_pb::ChallengeRequest> request) override;
    wire::UnaryResult<zezuz_pb::RegisterResponse> register_zezuz(
        wire::Request<zezuz_pb::RegisterRequest> request) override;
    wire::UnaryResult<zezuz_pb::HeartbeatResponse> heartbeat(
        wire::Request<zezuz_pb::HeartbeatRequest> request) override;
    wire::UnaryResult<zezuz_pb::DeregisterResponse> deregister(
        wire::Request<zezuz_pb::DeregisterRequest> request) override;
    /// The commands for the calling agent, from the subscription on; opening another ends the earlier stream. A
    /// stream opened while the agent is suspended for its budget starts with the command that says so.
    /// Status 8, before the earlier stream is ended, when the gateway holds limits::kMaxOpenStreams streams (or the
    /// agent limits::kMaxStreamsPerKind ControlStreams that have not yet gone away).
    wire::StreamResult<zezuz_pb::ControlCommand> control_stream(
        wire::Request<zezuz_pb::ControlStreamRequest> request) override;

    const std::shared_ptr<registry::ZezuzRegistry>& registry() const { return registry_; }
    const std::shared_ptr<ChallengeStoreLike>& challenge_store() const { return challenge_store_; }
    TenancyMode tenancy() const { return tenancy_; }

private:
    /// The registry's age sweep, run by a heartbeat when none ran yet in this wall-clock second.
    void maybe_sweep(std::int64_t now_unix_secs);
    /// Resumes an agent suspended for its budget alone once the calls `refused` that suspended it would no longer
    /// be refused for budget, and no other was refused since they were read; true when it did.
    bool resume_if_within_budget(const registry::ZezuzKey& id, std::string_view did,
                                 const std::optional<std::string>& org_id, const std::optional<std::string>& team_id,
                                 const std::vector<registry::RefusedCall>& refused);

    std::shared_ptr<registry::ZezuzRegistry> registry_;
    std::shared_ptr<const platform::Clock> clock_;
    std::shared_ptr<ChallengeStoreLike> challenge_store_;
    TenancyMode tenancy_;
    std::shared_ptr<limits::Quota> control_streams_;  // open ControlStreams per agent, within the open streams total
    WithinBudget within_budget_;
    std::atomic<std::int64_t> last_sweep_second_{INT64_MIN};
};

/// The key under which the line `message` about the agent `id` is rate-limited (platform/log_limiter.h): the
/// message, a NUL and the agent's registry key, so that every agent keeps its first line and then writes at most
/// one a second, however often it calls. The lines of the service that an agent can cause on every call
/// ("control stream opened", the weaker enforcement mode refused) are limited so.
std::string agent_log_key(std::string_view message, const registry::ZezuzKey& id);

/// The lifecycle service behind the lenient credential-token interceptor, ready for the dispatch.
wire::InterceptedDispatcher lifecycle_dispatcher(std::shared_ptr<ZezuzLifecycleServiceImpl> service);

}  // namespace vl::gateway::lifecycle
