// CheckAction through the whole decision path against a plain generated callback service that answers a fixed
// CheckActionResponse, with the same framework settings, over a Unix socket and loopback TCP, at 1, 16, 64 and
// 256 callers; BM_CheckActionAccepted is the decision path with its connections taken by the gateway's own
// acceptor (as the process serves) instead of gRPC's listener. The decision path runs with a registered agent presenting its token, a four-document cascade
// (global, org, team, agent), 1 KB tool arguments, and the audit writer on a file and SQLite.
//
// Reports calls per second and p50/p99 latency per run. Servers are measured in interleaved rounds, so that a
// change in the machine's load hits both alike. VL_DECISION_BENCH_CALLS (calls per iteration, default 20000) and
// VL_DECISION_BENCH_ROUNDS (default 2) shorten or lengthen a run.
//
// BM_WaitingApprovals holds 10,000 CheckActions waiting for a human at once and reports the process's resident
// memory per waiting call and its thread count while they wait. Clients and server share the process, so the
// figure holds both ends' framework state: BM_HeldPlainCalls holds as many calls open in a plain generated
// service with the same clients, and the difference is what the decision path adds per waiting call.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/grpc_load.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/budget/tracker.h"
#include "gateway/src/engine/engine.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/service/policy_service.h"
#include "gateway/src/service/process_tuning.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "gateway/src/wire/server.h"
#include "platform/runtime.h"
#include "runtime/approval_queue.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace pb = velmora::policy::v1;
namespace wire = vl::gateway::wire;
namespace svc = vl::gateway::service;

const int kCallsPerIteration = vl::bench::env_or("VL_DECISION_BENCH_CALLS", 20000);
const int kRounds = vl::bench::env_or("VL_DECISION_BENCH_ROUNDS", 2);

constexpr const char* kOrg = "acme";
constexpr const char* kTeam = "payments";
constexpr const char* kAgent = "did:key:zBenchAgent";

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/// The decision path on real parts, in a directory of its own under the system temp dir.
class Gateway {
public:
    Gateway() : runtime_(4) {
        char pattern[] = "/tmp/vl-decision-bench-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        runtime_.start();
        blocking_ = std::make_shared<vl::platform::BlockingPool>(2);
        const fs::path policies = dir_ / "policies";
        fs::create_directories(policies);
        write(policies / "00-global.yaml", R"(version: "1"
scope: global
network:
  allowlist: ["*.example.test"]
data:
  credential_action: redact_only
tools:
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
  "*":
    allow: true
capabilities:
  deny: [terminal_exec]
budget:
  daily_limit_usd: 1000
  monthly_limit_usd: 10000
approval_timeout_secs: 3600
)");
        write(policies / "10-org.yaml", "version: \"1\"\nscope: org:acme\ntools:\n  search:\n    allow: true\n");
        write(policies / "20-team.yaml",
              "version: \"1\"\nscope: team:payments\ntools:\n  search:\n    allow: true\n    limit_per_hour: "
              "100000000\n");
        write(policies / "30-agent.yaml",
              "version: \"1\"\nscope: \"zezuz:" + vl::core::to_uuid_string(svc::core_zezuz_id(kAgent)) +
                  "\"\ntools:\n  search:\n    allow: true\n");
        tracker_ = std::make_shared<vl::gateway::budget::BudgetTracker>(
            vl::gateway::budget::PricingTable::default_table(), std::nullopt, std::nullopt,
            vl::gateway::budget::PersistedBudget{},
            vl::platform::Broadcast<vl::gateway::budget::BudgetAlert>::create(64));
        vl::gateway::engine::EngineOptions options;
        options.watch = false;
        auto loaded = vl::gateway::engine::PolicyEngine::load(policies, tracker_, options);
        if (!std::holds_alternative<std::unique_ptr<vl::gateway::engine::PolicyEngine>>(loaded)) std::abort();
        engine_ = std::move(std::get<std::unique_ptr<vl::gateway::engine::PolicyEngine>>(loaded));
        registry_ = std::make_shared<vl::gateway::registry::ZezuzRegistry>();
        engine_->set_registry(registry_);

        vl::gateway::registry::ZezuzRecord record;
        record.zezuz_id = vl::gateway::registry::proto_zezuz_id_to_key({kOrg, kTeam, kAgent});
        record.name = "bench";
        record.credential_token = token_ = "bench-token-0123456789";
        record.team_id = kTeam;
        record.org_id = kOrg;
        if (!registry_->register_zezuz(record)) std::abort();

        std::promise<void> ready;
        asio::co_spawn(
            runtime_.executor(),
            [this]() -> asio::awaitable<void> {
                auto opened = vl::gateway::storage::SqliteBackend::open((dir_ / "audit.db").string(), blocking_);
                auto backend = co_await std::move(opened);
                storage_ = *backend;
                auto migrate = storage_->migrate();
                (void)co_await std::move(migrate);
                vl::gateway::audit::AuditWriterOptions audit_options;
                audit_options.dir = dir_ / "audit";
                auto spawn = vl::gateway::audit::spawn_audit_writer(storage_, blocking_, audit_options);
                auto started = co_await std::move(spawn);
                audit_.emplace(std::get<vl::gateway::audit::AuditWriterHandle>(std::move(started)));
            },
            [&](std::exception_ptr e) {
                if (e) std::abort();
                ready.set_value();
            });
        ready.get_future().wait();

        approvals_ = vl::runtime::ApprovalQueue::create(runtime_.executor());
        service_ = std::make_shared<svc::PolicyServiceImpl>(engine_, registry_, audit_->producer, approvals_);
        service_->attach_anomaly(std::make_shared<vl::gateway::anomaly::AnomalyDetector>(),
                                 vl::platform::Broadcast<vl::gateway::anomaly::AnomalyEvent>::create(256));
        dispatch_ = std::make_unique<wire::DispatchService>(runtime_.io());
        dispatch_->add(svc::policy_dispatcher(service_));
    }

    ~Gateway() {
        dispatch_.reset();
        if (audit_) {
            auto stopped = audit_->stopped;
            service_.reset();
            audit_.reset();
            stopped.wait();
        }
        runtime_.stop();
        runtime_.join();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void register_on(grpc::ServerBuilder& builder) { dispatch_->register_on(builder); }
    asio::io_context& io() { return runtime_.io(); }
    const std::string& token() const { return token_; }
    const fs::path& dir() const { return dir_; }
    vl::runtime::ApprovalQueue& approvals() { return *approvals_; }

private:
    fs::path dir_;
    vl::platform::Runtime runtime_;
    std::shared_ptr<vl::platform::BlockingPool> blocking_;
    std::shared_ptr<vl::gateway::budget::BudgetTracker> tracker_;
    std::shared_ptr<vl::gateway::engine::PolicyEngine> engine_;
    std::shared_ptr<vl::gateway::registry::ZezuzRegistry> registry_;
    std::shared_ptr<vl::gateway::storage::SqliteBackend> storage_;
    std::optional<vl::gateway::audit::AuditWriterHandle> audit_;
    std::shared_ptr<vl::runtime::ApprovalQueue> approvals_;
    std::shared_ptr<svc::PolicyServiceImpl> service_;
    std::unique_ptr<wire::DispatchService> dispatch_;
    std::string token_;
};

/// A CheckAction of the registered agent with 1 KB of tool arguments; `n` varies the arguments so that the
/// loop detector sees distinct calls, as a working agent's are.
pb::CheckActionRequest bench_request(const std::string& token, int n, const std::string& tool = "search",
                                     const std::string& extra = "") {
    pb::CheckActionRequest request;
    auto* id = request.mutable_zezuz_id();
    id->set_org_id(kOrg);
    id->set_team_id(kTeam);
    id->set_zezuz_id(kAgent);
    request.set_credential_token(token);
    request.set_trace_id("bench-trace-" + std::to_string(n % 1024));
    request.set_span_id("span");
    request.set_action_type(1);
    std::string args = "{\"n\":" + std::to_string(n) + extra + ",\"q\":\"";
    args.append(1024 - args.size() - 2, 'x');
    args.append("\"}");
    auto* call = request.mutable_context()->mutable_tool_call();
    call->set_tool_name(tool);
    call->set_args_json(args);
    return request;
}

/// Runs `total` calls with `callers` outstanding; returns the latencies in microseconds.
std::vector<double> drive(pb::PolicyService::Stub& stub, const std::string& token, int total, int callers) {
    std::vector<pb::CheckActionRequest> requests;
    for (int i = 0; i < 1024; ++i) requests.push_back(bench_request(token, i));
    return vl::bench::drive(vl::bench::check_action_calls(stub, requests), total, callers);
}

template <class Setup>
void run_benchmark(benchmark::State& state, bool unix_socket, const std::string& token, Setup setup,
                   asio::io_context* accept_on = nullptr) {
    const int callers = static_cast<int>(state.range(0));
    vl::bench::LoadServer server(unix_socket, "/tmp/vl-decision-sock-XXXXXX", setup, accept_on);
    auto stub = pb::PolicyService::NewStub(server.channel());
    const int per_iteration = callers == 1 ? std::max(1, kCallsPerIteration / 4) : kCallsPerIteration;
    vl::bench::measure(state, std::min(2000, per_iteration), per_iteration,
                       [&](int total) { return drive(*stub, token, total, callers); });
}

void BM_PlainGenerated(benchmark::State& state, bool unix_socket) {
    vl::bench::PlainPolicy service;
    run_benchmark(state, unix_socket, "bench-token-0123456789",
                  [&](grpc::ServerBuilder& b) { b.RegisterService(&service); });
}

void BM_CheckAction(benchmark::State& state, bool unix_socket) {
    Gateway gateway;
    run_benchmark(state, unix_socket, gateway.token(), [&](grpc::ServerBuilder& b) { gateway.register_on(b); });
}

/// The same, with the connections accepted by the gateway's own acceptor on its runtime, as the process serves.
void BM_CheckActionAccepted(benchmark::State& state, bool unix_socket) {
    Gateway gateway;
    run_benchmark(
        state, unix_socket, gateway.token(), [&](grpc::ServerBuilder& b) { gateway.register_on(b); }, &gateway.io());
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

/// A generated callback service that holds every CheckAction open until release(): what the framework alone
/// costs per open call, on both ends, to set against the waiting approvals' figure.
class HeldPolicy final : public pb::PolicyService::CallbackService {
public:
    grpc::ServerUnaryReactor* CheckAction(grpc::CallbackServerContext* ctx, const pb::CheckActionRequest*,
                                          pb::CheckActionResponse*) override {
        auto* reactor = ctx->DefaultReactor();
        std::lock_guard lock(mutex_);
        held_.push_back(reactor);
        return reactor;
    }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void release() {
        std::lock_guard lock(mutex_);
        for (auto* reactor : held_) reactor->Finish(grpc::Status::OK);
        held_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<grpc::ServerUnaryReactor*> held_;
};

/// Eight connections to the Unix socket `sock` (distinct channel arguments keep them apart), for the
/// held-call runs to spread their calls over.
std::vector<std::unique_ptr<pb::PolicyService::Stub>> connections(const std::string& sock) {
    std::vector<std::unique_ptr<pb::PolicyService::Stub>> stubs;
    for (int c = 0; c < 8; ++c) {
        grpc::ChannelArguments args;
        args.SetInt("vl.bench.connection", c);
        stubs.push_back(pb::PolicyService::NewStub(
            grpc::CreateCustomChannel("unix:" + sock, grpc::InsecureChannelCredentials(), args)));
    }
    return stubs;
}

/// `count` CheckActions of one request started across `stubs`; `wait` returns once every one has answered.
class OpenCalls {
public:
    OpenCalls(const std::vector<std::unique_ptr<pb::PolicyService::Stub>>& stubs, pb::CheckActionRequest request,
              int count)
        : request_(std::move(request)), count_(count) {
        for (int i = 0; i < count; ++i) {
            lanes_.push_back(std::make_unique<Lane>());
            stubs[static_cast<std::size_t>(i) % stubs.size()]->async()->CheckAction(
                &lanes_.back()->ctx, &request_, &lanes_.back()->response, [this](grpc::Status) {
                    if (finished_.fetch_add(1) + 1 == count_) all_done_.set_value();
                });
        }
    }
    void wait() { all_done_.get_future().wait(); }

private:
    struct Lane {
        grpc::ClientContext ctx;
        pb::CheckActionResponse response;
    };
    pb::CheckActionRequest request_;
    int count_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<int> finished_{0};
    std::promise<void> all_done_;
};

/// 10,000 CheckActions held open by the plain generated service, with the same clients as below.
void BM_HeldPlainCalls(benchmark::State& state) {
    const int held = static_cast<int>(state.range(0));
    for (auto _ : state) {
        char pattern[] = "/tmp/vl-decision-bench-XXXXXX";
        const fs::path dir = ::mkdtemp(pattern);
        HeldPolicy service;
        grpc::ServerBuilder builder;
        const std::string sock = (dir / "s").string();
        builder.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
        vl::bench::common_settings(builder);
        builder.RegisterService(&service);
        auto server = builder.BuildAndStart();
        auto stubs = connections(sock);
        // Settle the process as the waiting-approvals run does: 200 calls, each released at once.
        for (int i = 0; i < 200; ++i) {
            grpc::ClientContext ctx;
            pb::CheckActionResponse response;
            std::promise<void> answered;
            const auto request = bench_request("t", i);
            stubs[static_cast<std::size_t>(i) % stubs.size()]->async()->CheckAction(
                &ctx, &request, &response, [&](grpc::Status) { answered.set_value(); });
            while (service.held() == 0) std::this_thread::yield();
            service.release();
            answered.get_future().wait();
        }
        const long before_kib = resident_kib();
        OpenCalls calls(stubs, bench_request("t", 0, "deploy", ",\"env\":\"prod\""), held);
        while (service.held() < static_cast<std::size_t>(held)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        state.counters["held"] = held;
        state.counters["rss_per_held_call_kib"] =
            static_cast<double>(resident_kib() - before_kib) / static_cast<double>(held);
        service.release();
        calls.wait();
        server->Shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

/// 10,000 CheckActions waiting for a human at once, over one Unix-socket channel.
void BM_WaitingApprovals(benchmark::State& state) {
    const int waiting = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Gateway gateway;
        grpc::ServerBuilder builder;
        const std::string sock = (gateway.dir() / "s").string();
        builder.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
        vl::bench::common_settings(builder);
        gateway.register_on(builder);
        auto server = builder.BuildAndStart();
        auto stubs = connections(sock);
        auto& stub = stubs.front();
        // Settle the process first (first calls, allocator pools), then measure only what the waiters add.
        drive(*stub, gateway.token(), 200, 16);
        const long before_kib = resident_kib();
        const int threads_before = thread_count();

        OpenCalls calls(stubs, bench_request(gateway.token(), 0, "deploy", ",\"env\":\"prod\""), waiting);
        while (gateway.approvals().pending_count() < static_cast<std::size_t>(waiting)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const long during_kib = resident_kib();
        const int threads_during = thread_count();
        state.counters["waiting"] = waiting;
        state.counters["rss_per_waiting_call_kib"] =
            static_cast<double>(during_kib - before_kib) / static_cast<double>(waiting);
        state.counters["threads_before"] = threads_before;
        state.counters["threads_while_waiting"] = threads_during;
        // Approve them all; every waiting call answers.
        for (const auto& view : gateway.approvals().list_pending()) {
            (void)gateway.approvals().decide(view.id, vl::runtime::ApprovalDecision::approved("bench"));
        }
        calls.wait();
        server->Shutdown();
    }
}

const bool kRegistered = [] {
    // VL_DECISION_BENCH_FAST_LOCKS=1 switches abseil's deadlock detection off first, as the gateway process can.
    if (vl::bench::env_or("VL_DECISION_BENCH_FAST_LOCKS", 0) == 1) svc::disable_lock_deadlock_detection();
    for (int round = 0; round < kRounds; ++round) {
        for (const bool unix_socket : {true, false}) {
            const std::string transport = unix_socket ? "/unix" : "/tcp";
            for (const int callers : {1, 16, 64, 256}) {
                vl::bench::register_run("BM_PlainGenerated" + transport, 3, BM_PlainGenerated, unix_socket)
                    ->Arg(callers);
                vl::bench::register_run("BM_CheckAction" + transport, 3, BM_CheckAction, unix_socket)->Arg(callers);
                vl::bench::register_run("BM_CheckActionAccepted" + transport, 3, BM_CheckActionAccepted, unix_socket)
                    ->Arg(callers);
            }
        }
    }
    vl::bench::register_run("BM_HeldPlainCalls", 1, BM_HeldPlainCalls)->Arg(10000);
    vl::bench::register_run("BM_WaitingApprovals", 1, BM_WaitingApprovals)->Arg(10000);
    return true;
}();

}  // namespace
