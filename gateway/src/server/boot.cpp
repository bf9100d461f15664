#include "gateway/src/server/boot.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/config.h"
#include "core/storage_settings.h"
#include "gateway/src/anomaly/anomaly.h"
#include "gateway/src/approval/routing_config.h"
#include "gateway/src/approval/startup.h"
#include "gateway/src/audit/paths.h"
#include "gateway/src/audit/trail_lock.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/budget/persistence.h"
#include "gateway/src/budget/tasks.h"
#include "gateway/src/edges/repo.h"
#include "gateway/src/engine/engine.h"
#include "gateway/src/events/delivery.h"
#include "gateway/src/lifecycle/lifecycle_service.h"
#include "gateway/src/limits/quota.h"
#include "gateway/src/lifecycle/tenancy.h"
#include "gateway/src/invalidation/hub.h"
#include "gateway/src/invalidation/service.h"
#include "gateway/src/ops/bridge.h"
#include "gateway/src/ops/publisher.h"
#include "gateway/src/ops/wire.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/retention/retention.h"
#include "gateway/src/server/escalation_audit.h"
#include "gateway/src/server/listen.h"
#include "gateway/src/secrets/store.h"
#include "gateway/src/service/approval_service.h"
#include "gateway/src/service/audit_service.h"
#include "gateway/src/service/budget_standing.h"
#include "gateway/src/service/policy_service.h"
#include "gateway/src/service/secrets_service.h"
#include "gateway/src/service/topology_service.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "gateway/src/wire/acceptor.h"
#include "gateway/src/wire/auth.h"
#include "gateway/src/wire/server.h"
#include "platform/debug_quote.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "runtime/approval_queue.h"

namespace vl::gateway::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using log = platform::log::Module<"vl_gateway::server">;

BootError BootError::message(std::string_view text) { return BootError{platform::debug_quote(text)}; }

struct Gateway::Parts {
    // First, so that it goes last: the trail is this process's until its writer has ended.
    std::optional<audit::AuditTrailLock> trail_lock;
    fs::path trail;
    std::shared_ptr<platform::BlockingPool> blocking;
    platform::CancellationToken shutdown;
    std::shared_ptr<storage::SqliteBackend> storage;
    std::shared_ptr<registry::ZezuzRegistry> registry;
    std::shared_ptr<runtime::ApprovalQueue> approvals;
    std::shared_ptr<platform::Broadcast<budget::BudgetAlert>> budget_alerts;
    std::optional<events::WebhookTask> webhook;
    BudgetSetup budget;
    std::shared_ptr<invalidation::InvalidationHub> hub;
    std::shared_ptr<engine::PolicyEngine> engine;
    std::optional<audit::AuditWriterHandle> audit;
    std::shared_ptr<approval::EscalationScheduler> escalations;
    std::shared_ptr<approval::DbEscalationScheduler> db_escalations;
    std::shared_ptr<anomaly::AnomalyDetector> detector;
    std::shared_ptr<platform::Broadcast<anomaly::AnomalyEvent>> anomaly_events;
    std::optional<platform::BroadcastReceiver<anomaly::AnomalyEvent>> anomaly_receiver;  // held unread
    std::shared_ptr<ops::OpControlPublisher> op_control;
    std::shared_ptr<edges::InMemoryEdgeRepo> edges;
    std::optional<edges::InMemoryEdgeRepo::EventReceiver> edge_receiver;  // held unread
    std::shared_ptr<service::PolicyServiceImpl> policy_service;
    // The process-wide bounds on what callers keep, shared by every service that takes such places.
    limits::Totals totals = limits::Totals::create();
    // What requests in progress may take together (VL_REQUEST_MEMORY_MB).
    wire::RequestMemorySettings request_memory;
    std::unique_ptr<wire::DispatchService> dispatch;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<wire::Acceptor> acceptor;  // after the server: it goes first, and hands nothing over after
    // The --socket path, ours from the listener checks until the listener listens.
    std::optional<SocketPathClaim> socket_claim;
};

Gateway::Gateway() : parts(std::make_unique<Parts>()) {}
Gateway::~Gateway() = default;

namespace {

std::string policy_error_debug(const engine::PolicyLoadError& error) {
    const char* variant = std::holds_alternative<engine::PolicyLoadError::Io>(error.value)           ? "Io"
                          : std::holds_alternative<engine::PolicyLoadError::Validation>(error.value) ? "Validation"
                                                                                                     : "History";
    return std::string(variant) + "(" + platform::debug_quote(error.to_string()) + ")";
}

/// ~/.vl (state) and ~/.vlmr (configuration), private, before anything opens a file in them, so that a first
/// start behaves like every later one. "." stands in for an unknown home, as for every state file.
std::optional<std::string> prepare_state_dirs() {
    const fs::path state = budget::default_budget_path().parent_path();
    const fs::path home = platform::home_dir();
    std::vector<fs::path> dirs{state};
    if (!home.empty()) dirs.push_back(home / ".vlmr");
    for (const auto& dir : dirs) {
        if (auto ec = platform::ensure_private_dir(dir)) {
            return "cannot create the state directory " + dir.string() + ": " + ec.message() +
                   " (check that HOME points to a writable directory)";
        }
    }
    return std::nullopt;
}

void setup_op_control(Gateway::Parts& parts, const asio::any_io_executor& executor,
                      std::optional<ops::OpControlNatsConfig> config) {
    parts.op_control = std::make_shared<ops::OpControlPublisher>();
    if (!config) {
        log::info(
            "op-control NATS bridge disabled (VL_OPCONTROL_NATS_URL unset) — op_control_stream serves in-process "
            "halts only");
        return;
    }
    log::info("op-control NATS bridge enabled — cross-process halts will be delivered to op_control_stream",
              {{"url", core::redact_url(config->url)}});
    ops::BridgeOptions options;
    options.stop = parts.shutdown;
    (void)ops::spawn_bridge_with_health(executor, std::move(*config), parts.op_control, std::move(options));
}

/// Where the gRPC server listens: a Unix socket path, or a TCP endpoint with the --listen text it came from.
struct ListenOn {
    std::optional<fs::path> socket;
    asio::ip::tcp::endpoint endpoint;
    std::string listen_text;
};

/// Builds the services, in the order they are served, binds the listener and starts the server. Returns the
/// bind error.
std::optional<BootError> serve(Gateway& gateway, platform::Runtime& runtime, const ListenOn& on,
                               const std::function<void()>& before_listen) {
    auto& parts = *gateway.parts;
    std::shared_ptr<const registry::ZezuzRegistry> registry = parts.registry;
    wire::TransportLimits transport_limits;
    transport_limits.request_memory = parts.request_memory;
    parts.dispatch = std::make_unique<wire::DispatchService>(runtime.io(), transport_limits);
    // After a burst of large requests the allocator would keep its peak: it is given back, off the serving threads,
    // at most once a second (large requests one after another end a burst each, and giving back walks the whole
    // heap). A burst that ends within the second is given back when the second is over, so the last of a run is too.
    struct GiveBack {
        std::atomic<bool> pending{false};
        std::atomic<std::chrono::steady_clock::rep> last{0};  // when memory was last given back
    };
    parts.dispatch->request_memory()->on_burst_end([io = runtime.io().get_executor(),
                                                    pool = std::weak_ptr(parts.blocking),
                                                    state = std::make_shared<GiveBack>()] {
        if (state->pending.exchange(true)) return;  // the coming one covers this burst too
        const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(state->last.load()));
        auto timer = std::make_shared<asio::steady_timer>(io, last + std::chrono::seconds(1));
        timer->async_wait([timer, pool, state](const boost::system::error_code& error) {
            auto blocking = pool.lock();
            if (error || !blocking) return;  // stopping: the process gives everything back
            asio::post(blocking->pool(), [state] {
                state->last.store(std::chrono::steady_clock::now().time_since_epoch().count());
                state->pending.store(false);  // a burst ending from here on is given back a second later
                platform::give_back_free_memory();
            });
        });
    });
    // Served in this order: policy, audit, lifecycle, approval, topology, secrets, invalidation.
    parts.dispatch->add(service::policy_dispatcher(parts.policy_service));
    parts.dispatch->add(service::audit_dispatcher(
        std::make_shared<service::AuditServiceImpl>(parts.audit->producer, parts.registry, parts.totals), registry));
    lifecycle::LifecycleOptions lifecycle_options;
    lifecycle_options.tenancy = lifecycle::tenancy_mode_from_env();
    lifecycle_options.open_streams = parts.totals.open_streams;
    lifecycle_options.within_budget = service::budget_standing(parts.engine);
    parts.dispatch->add(lifecycle::lifecycle_dispatcher(
        std::make_shared<lifecycle::ZezuzLifecycleServiceImpl>(parts.registry, std::move(lifecycle_options))));
    parts.dispatch->add(service::approval_dispatcher(
        std::make_shared<service::ApprovalServiceImpl>(parts.approvals, parts.escalations, parts.db_escalations,
                                                       parts.totals),
        registry));
    parts.dispatch->add(service::topology_dispatcher(
        std::make_shared<service::TopologyServiceImpl>(parts.registry, parts.edges, parts.totals), registry));
    parts.dispatch->add(service::secrets_dispatcher(
        std::make_shared<service::SecretsServiceImpl>(std::make_shared<secrets::InMemorySecretsStore>()), registry));
    std::shared_ptr<wire::InvalidationService> invalidation =
        std::make_shared<invalidation::InvalidationServiceImpl>(parts.hub, parts.totals);
    parts.dispatch->add({wire::make_dispatcher(invalidation), wire::strict_auth_interceptor(registry)});

    // The gateway accepts connections itself and hands them to the server, so that running out of descriptors
    // only pauses accepting (gRPC's own listener stops for good) and the connections stay bounded.
    const std::uint64_t descriptors = current_descriptor_limit();
    wire::ConnectionLimits limits;
    limits.max_connections = connection_cap(descriptors);
    limits.first_request = wire::kFirstRequest;
    limits.request_hold = limits.idle + wire::kRequestHoldPastIdle;
    if (before_listen) before_listen();
    auto bound = on.socket ? wire::Acceptor::bind_unix(runtime.io(), *on.socket, limits)
                           : wire::Acceptor::bind_tcp(runtime.io(), on.endpoint, limits);
    // Listening (or not): the next start on the socket's folder may judge the path.
    parts.socket_claim.reset();
    const std::string shown = on.socket ? "unix:" + on.socket->string() : on.listen_text;
    if (!bound.has_value()) {
        return BootError::message("transport error: cannot listen on " + shown + ": " + bound.error() +
                                  "; choose another --listen or --socket");
    }
    parts.acceptor = std::move(bound.value());
    parts.dispatch->track(parts.acceptor->connection_use());
    grpc::ServerBuilder builder;
    parts.acceptor->configure(builder);
    parts.dispatch->register_on(builder);
    parts.server = builder.BuildAndStart();
    if (!parts.server) return BootError::message("transport error: the gRPC server did not start");
    parts.acceptor->start(*parts.server);
    gateway.listening_on_ = shown;
    if (!on.socket) {
        gateway.listening_on_ = shown.substr(0, shown.rfind(':') + 1) + std::to_string(parts.acceptor->port());
    }
    log::info("gRPC server listening", {{"addr", gateway.listening_on_}});
    const wire::TransportLimits& transport = transport_limits;
    log::info("gRPC connection bounds",
              {{"max_connections", limits.max_connections},
               {"idle_close_ms", static_cast<std::int64_t>(limits.idle.count())},
               {"first_request_ms", static_cast<std::int64_t>(limits.first_request->count())},
               {"request_hold_ms", static_cast<std::int64_t>(limits.request_hold->count())},
               {"descriptor_limit", descriptors},
               {"max_streams_per_connection", transport.max_concurrent_streams},
               {"transport_memory_bytes", transport.memory},
               {"request_time_ms", static_cast<std::int64_t>(transport.request_time.count())},
               {"request_memory_bytes", transport.request_memory.total}});
    return std::nullopt;
}

}  // namespace

asio::awaitable<platform::Result<std::unique_ptr<Gateway>, BootError>> boot_legacy_grpc(
    Cli cli, platform::Runtime& runtime, std::function<void()> before_listen) {
    using Out = platform::Result<std::unique_ptr<Gateway>, BootError>;
    if (!cli.policy) co_return Out(BootError::message("--policy is required in legacy-grpc mode"));
    const fs::path policy_path = *cli.policy;
    platform::log::info("loading policy", {{"policy", policy_path.string()}});  // the driver's line: target vl_gateway

    auto loaded_config = core::GatewayConfig::load();
    if (auto* error = std::get_if<core::ConfigError>(&loaded_config)) co_return Out(BootError{error->debug_string()});
    const core::GatewayConfig config = std::get<core::GatewayConfig>(std::move(loaded_config));
    // Keys of the file that are not read: none may stand for TLS, authentication or a secret.
    if (auto refusal = core::unread_security_refusal(config, core::ServingMode::Grpc)) {
        co_return Out(BootError::message(*refusal));
    }
    auto sqlite_file = core::sqlite_file(config);
    if (auto* refused = std::get_if<std::string>(&sqlite_file)) co_return Out(BootError::message(*refused));
    const std::string storage_path = std::get<core::SqliteFile>(sqlite_file).path;
    core::warn_unread_keys(config);
    core::warn_unused_storage_settings(config, core::StorageUse::GrpcSqlite);
    // The bus settings: a switch the gateway cannot read stops the start before anything is opened.
    auto bus = ops::OpControlNatsConfig::from_env();
    if (!bus) co_return Out(BootError::message(bus.error()));
    if (auto error = prepare_state_dirs()) co_return Out(BootError::message(*error));
    auto request_memory = wire::request_memory_from_env();
    if (auto* refused = std::get_if<std::string>(&request_memory)) co_return Out(BootError::message(*refused));

    auto gateway = std::make_unique<Gateway>();
    auto& parts = *gateway->parts;
    parts.request_memory = std::get<wire::RequestMemorySettings>(request_memory);
    const auto executor = co_await asio::this_coro::executor;

    // One gateway per audit trail, decided before anything of this start is opened: a second one stops here, so it
    // neither touches the trail (whose recovery could cut what the first is writing) nor the store and budget.
    parts.trail = audit::audit_file_path(audit::default_audit_dir(), "gateway", "default");
    auto locked = audit::AuditTrailLock::acquire(parts.trail);
    if (auto* busy = std::get_if<audit::AuditTrailInUse>(&locked)) co_return Out(BootError::message(busy->to_string()));
    if (auto* error = std::get_if<audit::AuditIoError>(&locked)) {
        co_return Out(BootError::message("cannot open the audit trail: " + error->to_string() +
                                         " (check the audit directory, or set --audit-dir)"));
    }
    parts.trail_lock.emplace(std::get<audit::AuditTrailLock>(std::move(locked)));
    parts.blocking = std::make_shared<platform::BlockingPool>(4);

    // Store, registry and the agents it held.
    auto opening = storage::SqliteBackend::open(storage_path, parts.blocking);
    auto opened = co_await std::move(opening);
    if (!opened.has_value()) co_return Out(BootError{storage::debug_string(opened.error())});
    parts.storage = *opened;
    auto migrating = parts.storage->migrate();
    auto migrated = co_await std::move(migrating);
    if (!migrated.has_value()) co_return Out(BootError{storage::debug_string(migrated.error())});
    parts.registry = std::make_shared<registry::ZezuzRegistry>(registry::ZezuzRegistry().with_storage(parts.storage));
    auto rehydrating = parts.registry->rehydrate_from_storage();
    auto rehydrated = co_await std::move(rehydrating);
    if (!rehydrated.has_value()) co_return Out(BootError{rehydrated.error().debug_string()});

    // Retention; a schedule the validator refuses only disables it (logged by the engine's start).
    auto retention = retention::spawn_retention_engine(executor, parts.storage, config.storage.retention,
                                                       platform::CancellationToken());
    // Audit rows older than retention keeps are not stored again from the file. Any two day counts fit in
    // seconds; the storage stage's cut-off saturates, so a window longer than the time since 1970 keeps every line.
    std::optional<std::chrono::seconds> keep_rows_for;
    if (auto* spawned = std::get_if<retention::SpawnedRetention>(&retention)) {
        const auto kept = spawned->engine->config();
        if (!kept->dry_run) {
            keep_rows_for = std::chrono::seconds((std::uint64_t{kept->hot_days} + kept->warm_days) * 86400ULL);
        }
    }

    parts.approvals = runtime::ApprovalQueue::create(executor);
    parts.budget_alerts = platform::Broadcast<budget::BudgetAlert>::create(64);
    // Webhook delivery reads both broadcasts and may lag behind them; it never holds up the queue or the budget.
    parts.webhook =
        events::maybe_spawn_webhook(executor, *parts.blocking, parts.approvals, parts.budget_alerts->subscribe());

    // Listener checks come before anything else is started for the server, so that a refused address leaves no
    // half-built gateway behind.
    ListenOn listen_on;
    if (cli.socket) {
        log::info("starting gRPC server on UDS (per-RPC credential auth enforced)", {{"socket", cli.socket->string()}});
        auto claimed = SocketPathClaim::take(*cli.socket);
        if (!claimed) co_return Out(BootError::message(std::move(claimed).error()));
        parts.socket_claim.emplace(std::move(claimed).value());
        listen_on.socket = *cli.socket;
    } else {
        auto address = parse_listen_address(cli.listen);
        if (!address) {
            co_return Out(BootError::message("invalid socket address syntax: " + platform::debug_quote(cli.listen) +
                                             " (expected IPv4:port or [IPv6]:port, e.g. 127.0.0.1:50051)"));
        }
        if (auto refusal = grpc_tls_refusal()) co_return Out(BootError::message(*refusal));
        log::info("starting gRPC server on TCP (per-RPC credential auth enforced)", {{"addr", cli.listen}});
        listen_on.endpoint = *address;
        listen_on.listen_text = cli.listen;
    }

    // Budget state and its tasks.
    parts.budget = setup_budget(policy_path, parts.budget_alerts);
    if (parts.budget.persist) {
        asio::co_spawn(
            executor,
            budget::budget_flush_task(parts.budget.path, parts.budget.tracker, parts.blocking->pool(), parts.shutdown),
            asio::detached);
    }
    if (parts.budget.tracker->window()) {
        asio::co_spawn(executor, budget::budget_window_task(parts.budget.tracker, parts.shutdown), asio::detached);
    }

    parts.hub = invalidation::InvalidationHub::create();
    parts.approvals->set_resolved_notifier(parts.hub);

    std::error_code dir_ec;
    if (fs::is_directory(policy_path, dir_ec)) {
        log::info("loading policy cascade from directory", {{"dir", policy_path.string()}});
    }
    auto engine = engine::PolicyEngine::load(policy_path, parts.budget.tracker);
    if (auto* error = std::get_if<engine::PolicyLoadError>(&engine)) {
        co_return Out(BootError::message("failed to load policy: " + policy_error_debug(*error)));
    }
    parts.engine =
        std::shared_ptr<engine::PolicyEngine>(std::get<std::unique_ptr<engine::PolicyEngine>>(std::move(engine)));
    parts.engine->set_invalidation_hub(parts.hub);
    parts.engine->set_registry(parts.registry);

    // The lines whose rows the database lacks are read back once the gateway listens (see below).
    audit::AuditWriterOptions audit_options;
    audit_options.dir = parts.trail.parent_path();  // the trail locked above
    audit_options.keep_rows_for = keep_rows_for;
    audit_options.catch_up_at_start = false;
    auto spawning_writer = audit::spawn_audit_writer(parts.storage, parts.blocking, std::move(audit_options));
    auto writer = co_await std::move(spawning_writer);
    if (auto* error = std::get_if<audit::AuditIoError>(&writer)) {
        co_return Out(BootError::message("cannot open the audit trail: " + error->to_string() +
                                         " (check the audit directory, or set --audit-dir)"));
    }
    parts.audit = std::get<audit::AuditWriterHandle>(std::move(writer));

    auto starting_escalations = approval::start_escalation_scheduler(parts.approvals, parts.blocking, parts.shutdown);
    parts.escalations = co_await std::move(starting_escalations);
    auto starting_db_escalations =
        approval::start_db_escalation_scheduler(parts.approvals, parts.shutdown, parts.blocking);
    parts.db_escalations = co_await std::move(starting_db_escalations);
    spawn_escalation_audit_task(executor, parts.escalations, parts.approvals, parts.audit->producer, parts.shutdown);

    parts.detector = std::make_shared<anomaly::AnomalyDetector>();
    parts.anomaly_events = platform::Broadcast<anomaly::AnomalyEvent>::create(service::kAnomalyEventCapacity);
    parts.anomaly_receiver.emplace(parts.anomaly_events->subscribe());
    log::info("anomaly detection enabled on the gateway serve path");

    setup_op_control(parts, executor, std::move(*bus));

    parts.policy_service = std::make_shared<service::PolicyServiceImpl>(
        parts.engine, parts.registry, parts.audit->producer, parts.approvals, parts.totals);
    parts.policy_service->attach_anomaly(parts.detector, parts.anomaly_events);
    parts.policy_service->attach_op_control(parts.op_control);
    parts.policy_service->attach_stop(parts.shutdown);
    parts.policy_service->attach_escalation(
        parts.escalations, service::PolicyServiceImpl::load_routing_config(approval::default_routing_config_path()));

    auto [edge_repo, edge_events] = edges::InMemoryEdgeRepo::with_events(parts.registry);
    parts.edges = std::move(edge_repo);
    parts.edge_receiver.emplace(std::move(edge_events));

    if (config.storage.redis.enabled) {
        log::warn(
            "storage.redis.enabled = true but the `redis-cache` feature is not compiled in; using the in-memory "
            "registration challenge store");
    }

    if (auto error = serve(*gateway, runtime, listen_on, before_listen)) co_return Out(std::move(*error));
    // Listening: the storage stage may now read back, off the serving path, the lines of earlier runs whose rows
    // the database lacks.
    parts.audit->start_catch_up();
    co_return Out(std::move(gateway));
}

BudgetSetup Gateway::budget() const { return parts->budget; }

StopEnd Gateway::stop(std::chrono::system_clock::time_point deadline) {
    auto& p = *parts;
    // Decisions waiting for a human end here (PolicyServiceImpl::attach_stop), withdrawing their approvals while the
    // uploads drain rather than after the deadline; the hub, whose streams end below, numbers no events for them.
    if (p.hub) p.hub->stop_taking_events();
    p.shutdown.cancel();
    // No connection is handed to the server once its shutdown has begun.
    if (p.acceptor) p.acceptor->stop();
    // Streams never end by themselves: they are ended now, so that the server's shutdown waits only for the calls
    // that do (a decision being made, an upload), and cancels at the deadline only what is still left of those.
    if (p.dispatch) p.dispatch->end_streams(wire::Status::error(wire::code::kUnavailable, std::string(kStopping)));
    if (p.server) {
        p.server->Shutdown(deadline);
        p.server->Wait();
        p.server.reset();
    }
    p.acceptor.reset();
    p.dispatch.reset();

    // Every call has ended. The budget is saved last, once the trail has taken or refused every line it was given
    // and the decisions of those lines have settled.
    std::shared_ptr<const service::UnsettledSpend> unsettled;
    if (p.policy_service) unsettled = p.policy_service->unsettled_spend();
    p.policy_service.reset();
    std::optional<audit::AuditWriterHandle> audit = std::move(p.audit);
    p.audit.reset();
    // The stop ends kShutdownGrace after its signal, kShutdownDrain of which the calls had: what is left, but the
    // room for the last save and the exit, is the trail's.
    const auto trail_end = deadline + (kShutdownGrace - kShutdownDrain - kLastSaveRoom);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(
                           trail_end - std::chrono::system_clock::now(), std::chrono::system_clock::duration::zero()));
    const StopEnd end = close_trail_then_save_budget(std::move(audit), std::move(unsettled), p.budget, until);
    if (end == StopEnd::Unfinished) return end;
    p.trail_lock.reset();
    return end;
}

}  // namespace vl::gateway::server
