#include "gateway/src/lifecycle/lifecycle_service.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "gateway/src/events/envelope.h"
#include "gateway/src/lifecycle/control_commands.h"
#include "gateway/src/limits/limits.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/storage_bridge.h"
#include "gateway/src/registry/token.h"
#include "gateway/src/storage/backend.h"
#include "gateway/src/wire/auth.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::lifecycle {

using log = platform::log::Module<"vl_gateway::lifecycle::lifecycle_service">;
namespace {

using common_pb = ::velmora::common::v1::ZezuzId;

/// gRPC status 6: the agent is registered already.
constexpr int kAlreadyExists = 6;

registry::WireZezuzId wire_id(const common_pb& id) { return {id.org_id(), id.team_id(), id.zezuz_id()}; }

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

template <class M>
wire::Result<wire::Response<M>> answer(M message) {
    return wire::Response<M>(std::move(message));
}

/// The checks every token-carrying operation starts with: the agent id is present and the token is the one the
/// registry holds for it. The agent's registry key, or the status to answer with.
template <class Req>
wire::Result<registry::ZezuzKey> authenticate(const registry::ZezuzRegistry& registry, const Req& request) {
    if (!request.has_zezuz_id()) return wire::Status::error(wire::code::kInvalidArgument, "missing zezuz_id");
    const registry::ZezuzKey id = registry::proto_zezuz_id_to_key(wire_id(request.zezuz_id()));
    if (!registry::validate_token(registry, id, request.credential_token()).is_valid()) {
        return wire::Status::error(wire::code::kUnauthenticated, "invalid credential token");
    }
    return id;
}

/// The mode a self-registering agent `id` gets: only an explicit enforce is stored; the weaker modes an agent
/// asks for itself are ignored (with a warning, at most one a second per agent: a registration refused as already
/// made can be sent again and again), and every other value leaves the mode unset, which enforces.
std::optional<registry::EnforcementMode> self_registered_mode(std::int32_t wire_value, const registry::ZezuzKey& id) {
    switch (wire_value) {
        case 1: return registry::EnforcementMode::Enforce;
        case 2:
        case 3: {
            constexpr std::string_view kWeaker =
                "ignoring client-supplied weaker enforcement_mode on self-registration; defaulting to Enforce "
                "(VLMOR-4121)";
            platform::log::limited().warn(log::target, agent_log_key(kWeaker, id), kWeaker,
                                          {{"weaker", wire_value == 2 ? "Observe" : "Disabled"}});
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

std::string key_bytes(const registry::ZezuzKey& id) {
    return std::string(reinterpret_cast<const char*>(id.bytes().bytes.data()), id.bytes().bytes.size());
}

/// The bounds of what a registration keeps: the agent's ids, its description and its metadata. Checked before
/// the challenge is used up, so a refused registration can be sent again, shortened, with the same nonce.
std::optional<wire::Status> check_registration_sizes(const zezuz_pb::RegisterRequest& message) {
    const common_pb& id = message.zezuz_id();
    if (auto status = limits::check_agent_id("zezuz_id", id.org_id(), id.team_id(), id.zezuz_id())) return status;
    const std::pair<std::string_view, std::string_view> names[] = {{"name", message.name()},
                                                                   {"framework", message.framework()},
                                                                   {"version", message.version()},
                                                                   {"spawned_by_tool", message.spawned_by_tool()}};
    for (const auto& [field, text] : names) {
        if (auto status = limits::check_length(field, text, limits::kMaxNameBytes)) return status;
    }
    if (auto status = limits::check_length("parent_zezuz_id", message.parent_zezuz_id(), limits::kMaxIdBytes)) {
        return status;
    }
    if (auto status = limits::check_length("delegation_reason", message.delegation_reason(), limits::kMaxTextBytes)) {
        return status;
    }
    if (auto status = limits::check_count("tool_names", message.tool_names_size(), limits::kMaxToolNames)) {
        return status;
    }
    std::size_t tool_name_bytes = 0;
    for (const std::string& tool : message.tool_names()) {
        if (auto status = limits::check_length("tool name", tool, limits::kMaxNameBytes)) return status;
        tool_name_bytes += tool.size();
    }
    if (auto status = limits::check_total("tool_names", tool_name_bytes, limits::kMaxToolNameBytes)) return status;
    if (auto status = limits::check_count("metadata", message.metadata_size(), limits::kMaxMetadataEntries)) {
        return status;
    }
    std::size_t metadata_bytes = 0;
    for (const auto& [key, value] : message.metadata()) {
        if (auto status = limits::check_length("metadata key", key, limits::kMaxNameBytes)) return status;
        if (auto status = limits::check_length("metadata value", value, limits::kMaxTextBytes)) return status;
        metadata_bytes += key.size() + value.size();
    }
    return limits::check_total("metadata", metadata_bytes, limits::kMaxMetadataBytes);
}

/// One control-channel item as a stream item: commands travel encoded, a status ends the stream.
struct ControlSource {
    registry::ControlReceiver receiver;
    limits::Place place;  // the agent's place among the open streams, given back with the stream

    asio::awaitable<std::optional<wire::StreamItem<zezuz_pb::ControlCommand>>> next() {
        auto received = receiver.recv();
        auto item = co_await std::move(received);
        if (!item) co_return std::nullopt;
        if (const auto* control_status = std::get_if<registry::ControlStatus>(&*item)) {
            co_return wire::StreamItem<zezuz_pb::ControlCommand>(
                wire::Status::error(control_status->code, control_status->message));
        }
        zezuz_pb::ControlCommand command;
        if (!command.ParseFromString(std::get<registry::EncodedControlCommand>(*item).bytes)) {
            // Only the gateway itself puts commands on the channel: an undecodable one is a bug, not input.
            log::error("control command could not be decoded — control stream ended");
            co_return wire::StreamItem<zezuz_pb::ControlCommand>(
                wire::Status::error(wire::code::kInternal, "control command could not be decoded"));
        }
        co_return wire::StreamItem<zezuz_pb::ControlCommand>(std::move(command));
    }
};

}  // namespace

std::string agent_log_key(std::string_view message, const registry::ZezuzKey& id) {
    std::string key;
    key.reserve(message.size() + 1 + id.bytes().bytes.size());
    key.append(message).push_back('\0');
    key.append(reinterpret_cast<const char*>(id.bytes().bytes.data()), id.bytes().bytes.size());
    return key;
}

wire::Result<ValidatedKey> validate_public_key(std::string_view text) {
    if (text.empty()) return wire::Status::error(wire::code::kInvalidArgument, "missing public_key");
    const auto decoded = platform::hex_decode(text);
    if (!decoded) return wire::Status::error(wire::code::kInvalidArgument, "public_key is not valid hex");
    if (decoded->size() != 32)
        return wire::Status::error(wire::code::kInvalidArgument, "public_key must be 32 bytes (64 hex chars)");
    ValidatedKey key;
    std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
    if (!is_ed25519_point(key.bytes))
        return wire::Status::error(wire::code::kInvalidArgument, "invalid Ed25519 public key");
    return key;
}

ZezuzLifecycleServiceImpl::ZezuzLifecycleServiceImpl(std::shared_ptr<registry::ZezuzRegistry> registry,
                                                     LifecycleOptions options)
    : registry_(std::move(registry)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<platform::SystemClock>()),
      challenge_store_(options.challenge_store ? std::move(options.challenge_store)
                                               : std::make_shared<InMemoryChallengeStore>(clock_)),
      tenancy_(options.tenancy),
      control_streams_(limits::Quota::create(
          limits::kMaxStreamsPerKind, "open ControlStream streams for this agent",
          options.open_streams ? std::move(options.open_streams) : limits::Totals::create().open_streams)),
      within_budget_(std::move(options.within_budget)) {}

// ---- RequestChallenge ------------------------------------------------------------------------------------------

wire::UnaryResult<zezuz_pb::ChallengeResponse> ZezuzLifecycleServiceImpl::request_challenge(
    wire::Request<zezuz_pb::ChallengeRequest> request) {
    using Answer = wire::Result<wire::Response<zezuz_pb::ChallengeResponse>>;
    const zezuz_pb::ChallengeRequest& message = request.message;
    if (!message.has_zezuz_id())
        co_return Answer(wire::Status::error(wire::code::kInvalidArgument, "missing zezuz_id"));
    const common_pb& named = message.zezuz_id();
    if (auto too_long = limits::check_agent_id("zezuz_id", named.org_id(), named.team_id(), named.zezuz_id())) {
        co_return Answer(std::move(*too_long));
    }
    if (auto invalid = registry::validate_proto_zezuz_id(wire_id(message.zezuz_id()))) {
        co_return Answer(wire::Status::error(wire::code::kInvalidArgument, std::move(*invalid)));
    }
    auto key = validate_public_key(message.public_key());
    if (!key) co_return Answer(key.error());

    const std::string& did = message.zezuz_id().zezuz_id();
    auto issuing = challenge_store_->issue(did, message.public_key());
    auto issued = co_await std::move(issuing);
    if (!issued) co_return Answer(issued.error());

    log::debug("registration challenge issued", {{"zezuz_id", did}});
    zezuz_pb::ChallengeResponse response;
    response.set_nonce(std::move(issued->nonce));
    response.set_expires_at_ms(static_cast<std::uint64_t>(issued->expires_at_ms));
    co_return answer(std::move(response));
}

// ---- Register --------------------------------------------------------------------------------------------------

wire::UnaryResult<zezuz_pb::RegisterResponse> ZezuzLifecycleServiceImpl::register_zezuz(
    wire::Request<zezuz_pb::RegisterRequest> request) {
    using Answer = wire::Result<wire::Response<zezuz_pb::RegisterResponse>>;
    zezuz_pb::RegisterRequest& message = request.message;

    // Who is registering, under which rule, with which key.
    if (!message.has_zezuz_id())
        co_return Answer(wire::Status::error(wire::code::kInvalidArgument, "missing zezuz_id"));
    if (auto too_large = check_registration_sizes(message)) co_return Answer(std::move(*too_large));
    const registry::WireZezuzId who = wire_id(message.zezuz_id());
    if (auto invalid = registry::validate_proto_zezuz_id(who)) {
        co_return Answer(wire::Status::error(wire::code::kInvalidArgument, std::move(*invalid)));
    }
    if (tenancy_ == TenancyMode::Tenanted && who.team_id.empty()) {
        co_return Answer(
            wire::Status::error(wire::code::kFailedPrecondition,
                                "tenanted gateway: registration requires a non-empty team_id (VLMOR-4032)"));
    }
    auto key = validate_public_key(message.public_key());
    if (!key) co_return Answer(key.error());

    // The challenge is used up here, whatever follows.
    auto consuming = challenge_store_->consume(message.registration_nonce(), who.zezuz_id, message.public_key());
    auto consumed = co_await std::move(consuming);
    if (!consumed) co_return Answer(consumed.error());

    const std::string& proof = message.possession_proof();
    if (proof.empty()) {
        co_return Answer(wire::Status::error(
            wire::code::kUnauthenticated,
            "missing possession_proof \xE2\x80\x94 credential_token requires proof of key possession"));
    }
    if (proof.size() != 64) {
        co_return Answer(
            wire::Status::error(wire::code::kUnauthenticated, "possession_proof must be a 64-byte Ed25519 signature"));
    }
    const std::string& nonce = message.registration_nonce();
    const std::span<const std::uint8_t> signed_bytes(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size());
    const std::span<const std::uint8_t> signature(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size());
    if (!ed25519_verify_strict(key->bytes, signed_bytes, signature)) {
        co_return Answer(
            wire::Status::error(wire::code::kUnauthenticated, "possession_proof did not verify against public_key"));
    }

    const registry::ZezuzKey id = registry::proto_zezuz_id_to_key(who);
    std::string token = registry::generate_credential_token();
    const auto now = clock_->now();

    registry::ZezuzRecord record;
    record.zezuz_id = id;
    if (!who.team_id.empty()) record.team_id = who.team_id;
    if (!who.org_id.empty()) record.org_id = who.org_id;

    if (message.has_parent_zezuz_id()) {
        // A parent lives under the same organisation and team as its child.
        const registry::ZezuzKey parent_id =
            registry::proto_zezuz_id_to_key({who.org_id, who.team_id, message.parent_zezuz_id()});
        const registry::RecordSnapshot parent = registry_->get(parent_id);
        if (!parent) {
            co_return Answer(
                wire::Status::error(wire::code::kInvalidArgument, "parent_zezuz_id not found in registry"));
        }
        record.depth = parent->depth + 1;
        record.root_zezuz_id = parent->root_zezuz_id.value_or(parent_id);
        record.parent = parent_id;
    } else {
        record.depth = 0;
        record.root_zezuz_id = id;
    }
    record.enforcement_mode = self_registered_mode(message.enforcement_mode(), id);

    record.name = message.name();
    record.framework = message.framework();
    record.version = message.version();
    record.risk_tier = message.risk_tier();
    record.tool_names.assign(message.tool_names().begin(), message.tool_names().end());
    record.public_key = message.public_key();
    record.credential_token = token;
    for (const auto& [name, value] : message.metadata()) record.metadata.emplace(name, value);
    if (message.has_parent_zezuz_id()) record.parent_zezuz_id = message.parent_zezuz_id();
    if (message.has_delegation_reason()) record.delegation_reason = message.delegation_reason();
    if (message.has_spawned_by_tool()) record.spawned_by_tool = message.spawned_by_tool();
    record.registered_at = now;
    record.last_seen_at = now;
    record.status = registry::ZezuzStatus::active();

    const std::shared_ptr<storage::StorageBackend>& backend = registry_->storage();
    const auto refused = [](const registry::RegistryError& error) {
        const int code = error.is<registry::RegistryError::AlreadyRegistered>() ? kAlreadyExists
                         : error.is<registry::RegistryError::Lineage>()         ? wire::code::kInvalidArgument
                         : error.is<registry::RegistryError::TeamFull>() || error.is<registry::RegistryError::TreeFull>()
                             ? wire::code::kResourceExhausted
                             : wire::code::kInternal;
        return Answer(wire::Status::error(code, error.to_string()));
    };
    zezuz_pb::RegisterResponse response;
    response.set_heartbeat_interval_secs(kHeartbeatIntervalSecs);
    if (message.has_parent_zezuz_id()) response.set_parent_zezuz_id(message.parent_zezuz_id());
    if (!who.team_id.empty()) response.set_team_id(who.team_id);

    // An agent restored from storage holds no token: the holder of its key registers it again, and it takes what
    // this registration declares, as its first registration did (its row is stored again, with its registration
    // time).
    if (registry_->awaits_registration(id)) {
        // The team's GetTeamMembers answer and the tree's GetZezuzTree answer must stay within what a client takes.
        auto again = registry_->register_restored(std::move(record), limits::kMaxTeamMembersAnswerBytes,
                                                  limits::kMaxTreeAnswerBytes);
        if (!again) co_return refused(again.error());
        if (backend) {
            auto upsert = backend->upsert_zezuz(registry::runtime_to_storage(*again->current));
            auto stored = co_await std::move(upsert);
            if (!stored) {
                // As it was: restored, waiting for a registration that can be stored.
                (void)registry_->undo_register_restored(*again->previous, token);
                co_return Answer(wire::Status::error(wire::code::kInternal,
                                                     "storage backend error: " + stored.error().to_string()));
            }
        }
        log::info("restored zezuz re-registered", {{"zezuz_id", who.zezuz_id}});
        response.set_credential_token(std::move(token));
        response.set_root_zezuz_key(key_bytes(again->current->root_zezuz_id.value_or(id)));
        co_return answer(std::move(response));
    }

    std::optional<storage::StoredZezuz> row;
    if (backend) row = registry::runtime_to_storage(record);
    const registry::ZezuzKey root = *record.root_zezuz_id;

    // The team's GetTeamMembers answer and the tree's GetZezuzTree answer must stay within what a client takes.
    auto registered =
        registry_->register_zezuz(std::move(record), limits::kMaxTeamMembersAnswerBytes, limits::kMaxTreeAnswerBytes);
    if (!registered) co_return refused(registered.error());

    if (backend) {
        auto upsert = backend->upsert_zezuz(std::move(*row));
        auto stored = co_await std::move(upsert);
        if (!stored) {
            // Leave no trace: the agent may register again once storage is back.
            (void)registry_->deregister(id, registry::kOrphanSuspendSubtree);
            co_return Answer(
                wire::Status::error(wire::code::kInternal, "storage backend error: " + stored.error().to_string()));
        }
    }

    log::info("zezuz registered", {{"zezuz_id", who.zezuz_id}});
    response.set_credential_token(std::move(token));
    response.set_root_zezuz_key(key_bytes(root));
    co_return answer(std::move(response));
}

// ---- Heartbeat -------------------------------------------------------------------------------------------------

void ZezuzLifecycleServiceImpl::maybe_sweep(std::int64_t now_unix_secs) {
    std::int64_t last = last_sweep_second_.load(std::memory_order_relaxed);
    while (now_unix_secs > last) {
        if (last_sweep_second_.compare_exchange_weak(last, now_unix_secs, std::memory_order_relaxed)) {
            (void)registry_->sweep_aged_agents(now_unix_secs);
            return;
        }
    }
}

bool ZezuzLifecycleServiceImpl::resume_if_within_budget(const registry::ZezuzKey& id, std::string_view did,
                                                        const std::optional<std::string>& org_id,
                                                        const std::optional<std::string>& team_id,
                                                        const std::vector<registry::RefusedCall>& refused) {
    if (!within_budget_ || !within_budget_(did, id, org_id, team_id, refused)) return false;
    // Only while the calls checked are still those the agent holds: one refused meanwhile keeps it suspended.
    if (!registry_->resume_if_only(id, registry::SuspendReason::budget_exceeded(), &refused)) return false;
    log::info("zezuz resumed: back within budget",
              {{"zezuz_id", did}, {"zezuz_key", registry::id_debug_string(id)}});
    return true;
}

wire::UnaryResult<zezuz_pb::HeartbeatResponse> ZezuzLifecycleServiceImpl::heartbeat(
    wire::Request<zezuz_pb::HeartbeatRequest> request) {
    using Answer = wire::Result<wire::Response<zezuz_pb::HeartbeatResponse>>;
    auto id = authenticate(*registry_, request.message);
    if (!id) co_return Answer(id.error());

    const auto now = clock_->now();
    bool should_suspend = false;
    bool for_budget = false;
    std::optional<std::string> org_id, team_id;
    std::vector<registry::RefusedCall> refused;
    // Read while the record is held for the update: the answer reflects the record this heartbeat touched.
    const bool found = registry_->update_record(*id, [&](registry::ZezuzRecord& r) {
        r.last_seen_at = now;
        should_suspend = r.status.is_suspended();
        for_budget = should_suspend && r.status.reason.kind == registry::SuspendReason::Kind::BudgetExceeded;
        if (for_budget) {
            org_id = r.org_id;
            team_id = r.team_id;
            refused = r.refused_calls;
        }
    });
    if (!found) {
        co_return Answer(
            wire::Status::error(wire::code::kNotFound, registry::RegistryError::not_found(*id).to_string()));
    }
    // An agent suspended for its budget is resumed here once the calls that suspended it would pass their budgets
    // again (a new day, window or month, or a limit raised or removed by a reload), and not before: resumed
    // earlier, its next such call would be refused and suspend it again.
    if (for_budget && resume_if_within_budget(*id, request.message.zezuz_id().zezuz_id(), org_id, team_id, refused)) {
        should_suspend = false;
    }
    log::debug("heartbeat received",
               {{"zezuz_id", request.message.zezuz_id().zezuz_id()}, {"should_suspend", should_suspend}});

    maybe_sweep(unix_seconds(now));

    zezuz_pb::HeartbeatResponse response;
    response.set_reserved_flag(false);
    response.set_suspended(should_suspend);
    co_return answer(std::move(response));
}

// ---- Deregister ------------------------------------------------------------------------------------------------

wire::UnaryResult<zezuz_pb::DeregisterResponse> ZezuzLifecycleServiceImpl::deregister(
    wire::Request<zezuz_pb::DeregisterRequest> request) {
    using Answer = wire::Result<wire::Response<zezuz_pb::DeregisterResponse>>;
    auto id = authenticate(*registry_, request.message);
    if (!id) co_return Answer(id.error());
    // The reason is only logged, but the log is kept too.
    if (auto too_long = limits::check_length("reason", request.message.reason(), limits::kMaxTextBytes)) {
        co_return Answer(std::move(*too_long));
    }

    auto removed = registry_->deregister(*id, registry::kOrphanSuspendSubtree);
    if (!removed) co_return Answer(wire::Status::error(wire::code::kNotFound, removed.error().to_string()));

    if (const std::shared_ptr<storage::StorageBackend>& backend = registry_->storage()) {
        auto deleting = backend->delete_zezuz(id->bytes());
        auto deleted = co_await std::move(deleting);
        if (!deleted && deleted.error().kind() != storage::StorageErrorKind::NotFound) {
            co_return Answer(
                wire::Status::error(wire::code::kNotFound, "storage backend error: " + deleted.error().to_string()));
        }
    }

    // Each effect's envelope is built only to be shown in a debug line.
    if (log::enabled(log::Level::debug)) {
        for (const registry::OrphanEffect& effect : removed->effects) {
            const nlohmann::json envelope = events::zezuz_status_changed_to_envelope(effect, kParentDeregisteredReason);
            log::debug("orphan effect applied",
                       {{"zezuz_id", effect.zezuz_id}, {"action", effect.action}, {"envelope", envelope.dump()}});
        }
    }

    const std::string& did = request.message.zezuz_id().zezuz_id();
    log::info("zezuz deregistered", {{"zezuz_id", did}, {"reason", request.message.reason()}});
    zezuz_pb::DeregisterResponse response;
    response.set_success(true);
    response.set_zezuz_id(did);
    co_return answer(std::move(response));
}

// ---- ControlStream ---------------------------------------------------------------------------------------------

wire::StreamResult<zezuz_pb::ControlCommand> ZezuzLifecycleServiceImpl::control_stream(
    wire::Request<zezuz_pb::ControlStreamRequest> request) {
    using Answer = wire::Result<wire::StreamResponse<zezuz_pb::ControlCommand>>;
    auto id = authenticate(*registry_, request.message);
    if (!id) co_return Answer(id.error());

    // Taken before the stream is opened: a refused stream leaves the agent's earlier one running.
    auto place = control_streams_->take(*id);
    if (!place) co_return Answer(std::move(place).error());
    auto opened = registry_->open_control_stream(*id);
    if (!opened) co_return Answer(wire::Status::error(wire::code::kNotFound, opened.error().to_string()));
    // Opened while the agent is suspended for its budget: told at once, as the stream open at the suspension was.
    // The channel is new, so the command finds room.
    if (auto sender = registry_->control_sender_to_tell(*id)) (void)sender->try_send(budget_suspension_command());

    // An agent may open its stream again at any pace (each ends the one before): a line a second per agent.
    constexpr std::string_view kOpened = "control stream opened";
    platform::log::limited().info(log::target, agent_log_key(kOpened, *id), kOpened,
                                  {{"zezuz_id", request.message.zezuz_id().zezuz_id()}});
    wire::StreamResponse<zezuz_pb::ControlCommand> response;
    response.stream = wire::MessageStream<zezuz_pb::ControlCommand>::from_source(ControlSource{std::move(*opened), std::move(*place)});
    co_return Answer(std::move(response));
}

// ---- Registration with the dispatch ----------------------------------------------------------------------------

wire::InterceptedDispatcher lifecycle_dispatcher(std::shared_ptr<ZezuzLifecycleServiceImpl> service) {
    auto registry = service->registry();
    return wire::InterceptedDispatcher{
        wire::make_dispatcher(std::shared_ptr<wire::ZezuzLifecycleService>(std::move(service))),
        wire::lenient_auth_interceptor(std::move(registry))};
}

}  // namespace vl::gateway::lifecycle
