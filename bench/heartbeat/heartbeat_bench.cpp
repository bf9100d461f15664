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
#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "gateway/src/lifecycle/lifecycle_service.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/wire/server.h"
#include "platform/runtime.h"

#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace pb = velmora::policy::v1;
namespace zpb = velmora::zezuz::v1;
namespace wire = vl::gateway::wire;
using Clock = std::chrono::steady_clock;

int env_or(const char* name, int fallback) {
    const char* value = std::getenv(name);
    const int parsed = value ? std::atoi(value) : 0;
    return parsed > 0 ? parsed : fallback;
}

const int kCallsPerIteration = env_or("VL_HEARTBEAT_BENCH_CALLS", 20000);
const int kRounds = env_or("VL_HEARTBEAT_BENCH_ROUNDS", 2);
constexpr int kCallers = 64;

void common_settings(grpc::ServerBuilder& builder) {
    builder.SetMaxReceiveMessageSize(static_cast<int>(wire::kFrameworkReceiveLimit));
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
}

/// The decision benchmark's plain service: a fixed allow, no work.
class PlainPolicy final : public pb::PolicyService::CallbackService {
public:
    PlainPolicy() {
        fixed_.set_decision(pb::DECISION_ALLOW);
        fixed_.set_latency_us(4);
    }
    grpc::ServerUnaryReactor* CheckAction(grpc::CallbackServerContext* ctx, const pb::CheckActionRequest*,
                                          pb::CheckActionResponse* response) override {
        *response = fixed_;
        auto* reactor = ctx->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

private:
    pb::CheckActionResponse fixed_;
};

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

/// Keeps `callers` calls outstanding until `total` have completed; `start(lane, n, done)` issues call number n on
/// caller lane `lane` and calls done(ok) when it completes. Returns the latencies in microseconds.
using StartCall = std::function<void(int lane, int n, std::function<void(bool)> done)>;

std::vector<double> drive(const StartCall& start, int total, int callers) {
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(total));
    std::mutex mutex;
    std::atomic<int> issued{0};
    std::atomic<int> completed{0};
    std::promise<void> done;
    std::function<void(int)> issue = [&](int lane) {
        const int n = issued.fetch_add(1);
        if (n >= total) return;
        const auto began = Clock::now();
        start(lane, n, [&, lane, began](bool ok) {
            if (!ok) std::abort();
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
            {
                std::lock_guard lock(mutex);
                latencies.push_back(us);
            }
            if (completed.fetch_add(1) + 1 == total) {
                done.set_value();
            } else {
                issue(lane);
            }
        });
    };
    for (int lane = 0; lane < callers; ++lane) issue(lane);
    done.get_future().wait();
    return latencies;
}

template <class Setup, class MakeStart>
void run_benchmark(benchmark::State& state, bool unix_socket, Setup setup, MakeStart make_start) {
    char pattern[] = "/tmp/vl-heartbeat-sock-XXXXXX";
    const std::string sock_dir = ::mkdtemp(pattern);
    grpc::ServerBuilder builder;
    int port = 0;
    if (unix_socket) {
        builder.AddListeningPort("unix:" + sock_dir + "/s", grpc::InsecureServerCredentials());
    } else {
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    }
    common_settings(builder);
    setup(builder);
    auto server = builder.BuildAndStart();
    const std::string target = unix_socket ? "unix:" + sock_dir + "/s" : "127.0.0.1:" + std::to_string(port);
    auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    const StartCall start = make_start(channel);
    drive(start, 2000, kCallers);  // warm-up
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        auto latencies = drive(start, kCallsPerIteration, kCallers);
        seconds += std::chrono::duration<double>(Clock::now() - began).count();
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    std::sort(all.begin(), all.end());
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    server->Shutdown();
    std::error_code ec;
    fs::remove_all(sock_dir, ec);
}

void BM_PlainGenerated(benchmark::State& state, bool unix_socket) {
    PlainPolicy service;
    pb::CheckActionRequest request;
    request.mutable_zezuz_id()->set_zezuz_id("did:key:zBench1");
    request.set_credential_token("bench-token-0");
    run_benchmark(
        state, unix_socket, [&](grpc::ServerBuilder& b) { b.RegisterService(&service); },
        [&](const std::shared_ptr<grpc::Channel>& channel) -> StartCall {
            auto stub = std::shared_ptr<pb::PolicyService::Stub>(pb::PolicyService::NewStub(channel));
            return [stub, &request](int, int, std::function<void(bool)> done) {
                struct Call {
                    grpc::ClientContext ctx;
                    pb::CheckActionResponse response;
                };
                auto call = std::make_shared<Call>();
                stub->async()->CheckAction(&call->ctx, &request, &call->response,
                                           [call, done = std::move(done)](grpc::Status status) {
                                               done(status.ok() && call->response.decision() == pb::DECISION_ALLOW);
                                           });
            };
        });
}

void BM_Heartbeat(benchmark::State& state, bool unix_socket) {
    Lifecycle lifecycle;
    run_benchmark(
        state, unix_socket, [&](grpc::ServerBuilder& b) { lifecycle.register_on(b); },
        [&](const std::shared_ptr<grpc::Channel>& channel) -> StartCall {
            auto stub = std::shared_ptr<zpb::ZezuzLifecycleService::Stub>(zpb::ZezuzLifecycleService::NewStub(channel));
            return [stub, &lifecycle](int lane, int, std::function<void(bool)> done) {
                struct Call {
                    grpc::ClientContext ctx;
                    zpb::HeartbeatResponse response;
                };
                auto call = std::make_shared<Call>();
                stub->async()->Heartbeat(&call->ctx, &lifecycle.requests()[static_cast<std::size_t>(lane)],
                                         &call->response, [call, done = std::move(done)](grpc::Status status) {
                                             done(status.ok() && !call->response.suspended());
                                         });
            };
        });
}

const bool kRegistered = [] {
    for (int round = 0; round < kRounds; ++round) {
        for (const bool unix_socket : {true, false}) {
            const std::string transport = unix_socket ? "/unix" : "/tcp";
            benchmark::RegisterBenchmark(("BM_PlainGenerated" + transport).c_str(), BM_PlainGenerated, unix_socket)
                ->Arg(kCallers)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("BM_Heartbeat" + transport).c_str(), BM_Heartbeat, unix_socket)
                ->Arg(kCallers)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3)
                ->UseRealTime();
        }
    }
    return true;
}();

}  // namespace
