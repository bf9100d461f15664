// A unary call through the gateway's dispatch (callback generic service, interceptor, exact routing, strict
// decode, coroutine operation on the runtime) versus a plain generated callback service doing the same trivial
// work, on loopback with 64 calls in flight. Reports calls per second and p50/p99 latency.
//
// Two generic-API baselines place the dispatch between the framework's floor and its own cost: the bare generic
// service, and the same reading the body to its end and answering from a runtime worker (what the design fixes).
// Like with like: every server gets the same framework settings (those the dispatch registers with), every run
// uses its own fresh client channel with the same request, and the servers are measured in interleaved rounds
// so that a change in the machine's load hits all of them alike. VL_WIRE_BENCH_CALLS (calls per
// iteration, default 20000) and VL_WIRE_BENCH_ROUNDS (default 3) shorten or lengthen a run, e.g. under a profiler.

#include "gateway/src/wire/server.h"
#include "platform/runtime.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <boost/asio/post.hpp>
#include <grpc/compression.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

namespace {

namespace pb = velmora::policy::v1;
namespace wire = vl::gateway::wire;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 64;

int env_or(const char* name, int fallback) {
    const char* value = std::getenv(name);
    const int parsed = value ? std::atoi(value) : 0;
    return parsed > 0 ? parsed : fallback;
}

const int kCallsPerIteration = env_or("VL_WIRE_BENCH_CALLS", 20000);
const int kRounds = env_or("VL_WIRE_BENCH_ROUNDS", 3);

/// The framework settings every server in this benchmark runs with: exactly those the dispatch registers.
void common_settings(grpc::ServerBuilder& builder) {
    builder.SetMaxReceiveMessageSize(static_cast<int>(wire::kFrameworkReceiveLimit));
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
}

class TrivialPolicy final : public wire::PolicyService {
public:
    wire::UnaryResult<pb::CheckActionResponse> check_action(wire::Request<pb::CheckActionRequest> request) override {
        pb::CheckActionResponse response;
        response.set_decision(pb::DECISION_ALLOW);
        response.set_rule_id(request.message.trace_id());
        co_return response;
    }
};

class PlainPolicy final : public pb::PolicyService::CallbackService {
    grpc::ServerUnaryReactor* CheckAction(grpc::CallbackServerContext* ctx, const pb::CheckActionRequest* request,
                                          pb::CheckActionResponse* response) override {
        response->set_decision(pb::DECISION_ALLOW);
        response->set_rule_id(request->trace_id());
        auto* reactor = ctx->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
};

/// The framework's generic callback API alone: read one message and answer on gRPC's thread. With `hop` it also
/// pays the design's fixed costs (the rest of the body is read to its end, and the answer comes from a runtime
/// worker after one post), so that what separates it from the dispatch is the dispatch's own work.
class RawGeneric final : public grpc::CallbackGenericService {
public:
    explicit RawGeneric(boost::asio::io_context* hop = nullptr) : hop_(hop) {}

private:
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        class Reactor final : public grpc::ServerGenericBidiReactor {
        public:
            explicit Reactor(boost::asio::io_context* hop) : hop_(hop) { StartRead(&in_); }
            void OnReadDone(bool ok) override {
                if (!ok && !have_request_) {
                    Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
                } else if (hop_ == nullptr) {
                    answer();
                } else if (ok) {
                    have_request_ = true;
                    request_.Swap(&in_);
                    StartRead(&in_);
                } else {
                    boost::asio::post(*hop_, [this] { answer(); });
                }
            }
            void OnDone() override { delete this; }

        private:
            void answer() {
                grpc::ByteBuffer& raw = hop_ == nullptr ? in_ : request_;
                grpc::Slice slice;
                (void)raw.DumpToSingleSlice(&slice);
                pb::CheckActionRequest request;
                request.ParseFromArray(slice.begin(), static_cast<int>(slice.size()));
                pb::CheckActionResponse response;
                response.set_decision(pb::DECISION_ALLOW);
                response.set_rule_id(request.trace_id());
                bool own = false;
                (void)grpc::SerializationTraits<pb::CheckActionResponse>::Serialize(response, &out_, &own);
                StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
            }

            boost::asio::io_context* hop_;
            bool have_request_ = false;
            grpc::ByteBuffer in_, request_, out_;
        };
        return new Reactor(hop_);
    }

    boost::asio::io_context* hop_;
};

/// Runs `total` CheckAction calls with kInFlight outstanding; returns the latencies in microseconds.
std::vector<double> drive(pb::PolicyService::Stub& stub, int total) {
    std::vector<double> latencies;
    latencies.reserve(total);
    std::mutex mutex;
    std::atomic<int> issued{0};
    std::atomic<int> completed{0};
    std::promise<void> done;
    pb::CheckActionRequest request;
    request.set_trace_id("bench-trace");
    request.mutable_zezuz_id()->set_org_id("org");

    struct Lane {
        grpc::ClientContext ctx;
        pb::CheckActionResponse response;
        Clock::time_point start;
    };
    std::function<void()> issue = [&] {
        if (issued.fetch_add(1) >= total) return;
        auto lane = std::make_shared<Lane>();
        lane->start = Clock::now();
        stub.async()->CheckAction(&lane->ctx, &request, &lane->response, [&, lane](grpc::Status status) {
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - lane->start).count();
            if (!status.ok()) std::abort();
            {
                std::lock_guard lock(mutex);
                latencies.push_back(us);
            }
            if (completed.fetch_add(1) + 1 == total) {
                done.set_value();
            } else {
                issue();
            }
        });
    };
    for (int i = 0; i < kInFlight; ++i) issue();
    done.get_future().wait();
    return latencies;
}

void report(benchmark::State& state, std::vector<double>& all, double seconds) {
    std::sort(all.begin(), all.end());
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
}

std::shared_ptr<grpc::Channel> connect(int port) {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
}

template <class Setup>
void run_benchmark(benchmark::State& state, Setup setup) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    common_settings(builder);
    setup(builder);
    auto server = builder.BuildAndStart();
    auto stub = pb::PolicyService::NewStub(connect(port));
    drive(*stub, std::min(2000, kCallsPerIteration));  // warm-up
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto latencies = drive(*stub, kCallsPerIteration);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    report(state, all, seconds);
    server->Shutdown();
}

void BM_PlainGeneratedService(benchmark::State& state) {
    PlainPolicy service;
    run_benchmark(state, [&](grpc::ServerBuilder& b) { b.RegisterService(&service); });
}

void BM_RawGenericCallbackService(benchmark::State& state) {
    RawGeneric service;
    run_benchmark(state, [&](grpc::ServerBuilder& b) { b.RegisterCallbackGenericService(&service); });
}

void BM_RawGenericReadToEndWithHop(benchmark::State& state) {
    vl::platform::Runtime runtime(4);
    runtime.start();
    RawGeneric service(&runtime.io());
    run_benchmark(state, [&](grpc::ServerBuilder& b) { b.RegisterCallbackGenericService(&service); });
    runtime.stop();
    runtime.join();
}

void BM_GatewayDispatch(benchmark::State& state) {
    vl::platform::Runtime runtime(4);
    runtime.start();
    wire::DispatchService dispatch(runtime.io());
    dispatch.add({wire::make_dispatcher(std::make_shared<TrivialPolicy>()),
                  [](const wire::Metadata& md, wire::Extensions&) -> std::optional<wire::Status> {
                      (void)wire::find_metadata(md, "x-vl-credential-token");
                      return std::nullopt;
                  }});
    run_benchmark(state, [&](grpc::ServerBuilder& b) { dispatch.register_on(b); });
    runtime.stop();
    runtime.join();
}

/// Interleaved rounds: plain, generic, dispatch, plain, generic, dispatch, ...
const bool kRegistered = [] {
    for (int round = 0; round < kRounds; ++round) {
        benchmark::RegisterBenchmark("BM_PlainGeneratedService", BM_PlainGeneratedService)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_RawGenericCallbackService", BM_RawGenericCallbackService)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_RawGenericReadToEndWithHop", BM_RawGenericReadToEndWithHop)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_GatewayDispatch", BM_GatewayDispatch)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
