// Heartbeat through the real lifecycle service (dispatch, lenient interceptor, token check against the registry,
// last-seen update, the once-a-second age sweep) against the plain generated callback service of the decision
// benchmark, which answers a fixed CheckActionResponse, with the same framework settings. 64 callers, each
// heartbeating as its own registered agent, over a Unix socket and loopback TCP; the two servers are measured in
// interleaved rounds so that the machine's load hits both alike.
//
// Reports calls per second and p50/p99 latency per run; the figure that matters is heartbeats per second as a
// ratio to the plain service's calls per second. VL_HEARTBEAT_BENCH_CALLS (calls per iteration, default 20000)
// and VL_HEARTBEAT_BENCH_ROUNDS (default 2) shorten or lengthen a run.

#include <benchmark/benchmark.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench/support/grpc_load.h"
#include "gateway/src/lifecycle/lifecycle_service.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/wire/server.h"
#include "platform/runtime.h"

#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace {

namespace pb = velmora::policy::v1;
namespace zpb = velmora::zezuz::v1;
namespace wire = vl::gateway::wire;

const int kCallsPerIteration = vl::bench::env_or("VL_HEARTBEAT_BENCH_CALLS", 20000);
const int kRounds = vl::bench::env_or("VL_HEARTBEAT_BENCH_ROUNDS", 2);
constexpr int kCallers = 64;

/// The lifecycle service on the real dispatch with one registered agent per caller.
class Lifecycle {
public:
    Lifecycle() : runtime_(4) {
        runtime_.start();
        registry_ = std::make_shared<vl::gateway::registry::ZezuzRegistry>();
        for (int i = 0; i < kCallers; ++i) {
            vl::gateway::registry::ZezuzRecord record;
            const std::string did = "did:key:zBench" + std::to_string(i + 1);
            record.zezuz_id = vl::gateway::registry::proto_zezuz_id_to_key({"acme", "payments", did});
            record.name = did;
            record.credential_token = "bench-token-" + std::to_string(i);
            record.team_id = "payments";
            record.org_id = "acme";
            record.root_zezuz_id = record.zezuz_id;
            record.registered_at = record.last_seen_at = std::chrono::system_clock::now();
            if (!registry_->register_zezuz(record)) std::abort();
            zpb::HeartbeatRequest request;
            request.mutable_zezuz_id()->set_org_id("acme");
            request.mutable_zezuz_id()->set_team_id("payments");
            request.mutable_zezuz_id()->set_zezuz_id(did);
            request.set_credential_token(record.credential_token);
            request.set_active_runs(1);
            requests_.push_back(std::move(request));
        }
        service_ = std::make_shared<vl::gateway::lifecycle::ZezuzLifecycleServiceImpl>(registry_);
        dispatch_ = std::make_unique<wire::DispatchService>(runtime_.io());
        dispatch_->add(vl::gateway::lifecycle::lifecycle_dispatcher(service_));
    }
    ~Lifecycle() {
        runtime_.stop();
        runtime_.join();
    }
    void register_on(grpc::ServerBuilder& builder) { dispatch_->register_on(builder); }
    const std::vector<zpb::HeartbeatRequest>& requests() const { return requests_; }

private:
    vl::platform::Runtime runtime_;
    std::shared_ptr<vl::gateway::registry::ZezuzRegistry> registry_;
    std::shared_ptr<vl::gateway::lifecycle::ZezuzLifecycleServiceImpl> service_;
    std::unique_ptr<wire::DispatchService> dispatch_;
    std::vector<zpb::HeartbeatRequest> requests_;
};

template <class Setup, class MakeStart>
void run_benchmark(benchmark::State& state, bool unix_socket, Setup setup, MakeStart make_start) {
    vl::bench::LoadServer server(unix_socket, "/tmp/vl-heartbeat-sock-XXXXXX", setup);
    const vl::bench::StartCall start = make_start(server.channel());
    vl::bench::measure(state, 2000, kCallsPerIteration,
                       [&](int total) { return vl::bench::drive(start, total, kCallers); });
}

void BM_PlainGenerated(benchmark::State& state, bool unix_socket) {
    // The decision benchmark's plain service: a fixed allow, no work.
    vl::bench::PlainPolicy service;
    pb::CheckActionRequest request;
    request.mutable_zezuz_id()->set_zezuz_id("did:key:zBench1");
    request.set_credential_token("bench-token-0");
    const std::vector<pb::CheckActionRequest> requests{request};
    std::unique_ptr<pb::PolicyService::Stub> stub;
    run_benchmark(
        state, unix_socket, [&](grpc::ServerBuilder& b) { b.RegisterService(&service); },
        [&](const std::shared_ptr<grpc::Channel>& channel) {
            stub = pb::PolicyService::NewStub(channel);
            return vl::bench::check_action_calls(*stub, requests);
        });
}

void BM_Heartbeat(benchmark::State& state, bool unix_socket) {
    Lifecycle lifecycle;
    std::unique_ptr<zpb::ZezuzLifecycleService::Stub> stub;
    run_benchmark(
        state, unix_socket, [&](grpc::ServerBuilder& b) { lifecycle.register_on(b); },
        [&](const std::shared_ptr<grpc::Channel>& channel) {
            stub = zpb::ZezuzLifecycleService::NewStub(channel);
            return vl::bench::heartbeat_calls(*stub, lifecycle.requests());
        });
}

const bool kRegistered = [] {
    for (int round = 0; round < kRounds; ++round) {
        for (const bool unix_socket : {true, false}) {
            const std::string transport = unix_socket ? "/unix" : "/tcp";
            vl::bench::register_run("BM_PlainGenerated" + transport, 3, BM_PlainGenerated, unix_socket)->Arg(kCallers);
            vl::bench::register_run("BM_Heartbeat" + transport, 3, BM_Heartbeat, unix_socket)->Arg(kCallers);
        }
    }
    return true;
}();

}  // namespace
