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

#include "bench/support/grpc_load.h"
#include "gateway/src/wire/server.h"
#include "platform/runtime.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <vector>

namespace {

namespace pb = velmora::policy::v1;
namespace wire = vl::gateway::wire;

constexpr int kInFlight = 64;

const int kCallsPerIteration = vl::bench::env_or("VL_WIRE_BENCH_CALLS", 20000);
const int kRounds = vl::bench::env_or("VL_WIRE_BENCH_ROUNDS", 3);

class TrivialPolicy final : public wire::PolicyService {
public:
    wire::UnaryResult<pb::CheckActionResponse> check_action(wire::Request<pb::CheckActionRequest> request) override {
        pb::CheckActionResponse response;
        response.set_decision(pb::DECISION_ALLOW);
        response.set_rule_id(request.message.trace_id());
        co_return response;
    }
};

/// Answers from the request, as every other server in this benchmark does, so all of them do the same work.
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

template <class Setup>
void run_benchmark(benchmark::State& state, Setup setup) {
    vl::bench::LoadServer server(false, nullptr, setup);
    pb::CheckActionRequest request;
    request.set_trace_id("bench-trace");
    request.mutable_zezuz_id()->set_org_id("org");
    const std::vector<pb::CheckActionRequest> requests{request};
    auto stub = pb::PolicyService::NewStub(server.channel());
    const vl::bench::StartCall start = vl::bench::check_action_calls(*stub, requests);
    vl::bench::measure(state, std::min(2000, kCallsPerIteration), kCallsPerIteration,
                       [&](int total) { return vl::bench::drive(start, total, kInFlight); });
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
        vl::bench::register_run("BM_PlainGeneratedService", 10, BM_PlainGeneratedService);
        vl::bench::register_run("BM_RawGenericCallbackService", 10, BM_RawGenericCallbackService);
        vl::bench::register_run("BM_RawGenericReadToEndWithHop", 10, BM_RawGenericReadToEndWithHop);
        vl::bench::register_run("BM_GatewayDispatch", 10, BM_GatewayDispatch);
    }
    return true;
}();

}  // namespace
