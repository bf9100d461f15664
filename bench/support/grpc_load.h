// Load-driving code the gRPC benchmarks share, so that every benchmark measures its servers the same way: the
// same framework settings, the same plain baseline service, the same driver keeping N calls in flight and the
// same counters.

#pragma once

#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

#include <benchmark/benchmark.h>
#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::gateway::wire {
class Acceptor;
}

namespace vl::bench {

/// The positive integer in environment variable `name`, or `fallback` when it is unset or not positive.
int env_or(const char* name, int fallback);

/// The framework settings every benchmarked server runs with: exactly those the dispatch registers, so that a
/// baseline and the gateway differ only in the work they do.
void common_settings(grpc::ServerBuilder& builder);

/// The plain generated callback service: a fixed allow, no work; the framework's own floor. With `append_fd`, it
/// also appends one line of `line_bytes` to that file before each answer, under a lock, as the audit writer does
/// for one decision: the framework's floor plus one write system call.
class PlainPolicy final : public velmora::policy::v1::PolicyService::CallbackService {
public:
    explicit PlainPolicy(int append_fd = -1, std::size_t line_bytes = kAuditLineBytes);
    grpc::ServerUnaryReactor* CheckAction(grpc::CallbackServerContext* ctx,
                                          const velmora::policy::v1::CheckActionRequest*,
                                          velmora::policy::v1::CheckActionResponse* response) override;

    /// About the size of the gateway's audit line for one benchmark decision.
    static constexpr std::size_t kAuditLineBytes = 1000;

private:
    velmora::policy::v1::CheckActionResponse fixed_;
    int append_fd_;
    std::string line_;
    std::mutex append_mutex_;
};

/// Whether a completed call came back as the benchmarks expect: `status` OK and the answer `as_expected`. When not,
/// says so on standard error (`unexpected`, the answer described, is printed in the second case), since drive()
/// then aborts and a bare abort would not tell which call failed or how.
bool expected_answer(std::string_view method, const grpc::Status& status, bool as_expected,
                     const std::string& unexpected = {});

/// Drops a completion callback's hold on its call's context: the context holds the channel, and once `done` has
/// counted the last call, the caller may drop its stub; a context let go only when gRPC destroys the callback
/// afterwards would then drop the channel's last reference on gRPC's own callback thread, whose teardown joins
/// that very thread (seen as "double free detected in tcache 2" between runs). Call it before `done`.
template <class Call>
void release_before_done(std::shared_ptr<Call>& call) {
    call.reset();
}

/// Issues call number `n` on caller lane `lane` and calls done(ok) when it completes.
using StartCall = std::function<void(int lane, int n, std::function<void(bool)> done)>;

/// CheckAction calls on `stub`, call number n sending requests[n % size]; a call counts as done only when it is
/// answered with an allow, which every server the benchmarks set side by side gives. `stub` and `requests` must
/// outlive the returned function.
StartCall check_action_calls(velmora::policy::v1::PolicyService::Stub& stub,
                             const std::vector<velmora::policy::v1::CheckActionRequest>& requests);

/// Heartbeat calls on `stub`, lane l sending requests[l % size] (one agent per caller, so each agent's heartbeats
/// follow one another); a call counts as done only when its agent is not answered suspended. `stub` and
/// `requests` must outlive the returned function.
StartCall heartbeat_calls(velmora::zezuz::v1::ZezuzLifecycleService::Stub& stub,
                          const std::vector<velmora::zezuz::v1::HeartbeatRequest>& requests);

/// Keeps `callers` calls outstanding until `total` have completed; aborts on a failed call, since a figure that
/// counts failures as calls would flatter the server. Returns the latencies in microseconds.
std::vector<double> drive(const StartCall& start, int total, int callers);

/// Sorts `all` and sets the calls_per_s, p50_us and p99_us counters.
void report(benchmark::State& state, std::vector<double>& all, double seconds);

/// Runs `run(warm_up)` once unmeasured, then `run(per_iteration)` for every iteration, and reports the collected
/// latencies against the time spent in the measured runs.
void measure(benchmark::State& state, int warm_up, int per_iteration,
             const std::function<std::vector<double>(int total)>& run);

/// Registers `fn(args...)` as a run of exactly `iterations` iterations, timed on the wall clock in milliseconds:
/// the work happens on the framework's threads, so the benchmark thread's CPU time would say nothing.
template <class Fn, class... Args>
benchmark::internal::Benchmark* register_run(const std::string& name, int iterations, Fn fn, Args&&... args) {
    return benchmark::RegisterBenchmark(name.c_str(), fn, std::forward<Args>(args)...)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations)
        ->UseRealTime();
}

/// A server with the common settings on a Unix socket in a fresh temp directory or on a loopback TCP port; shut
/// down and its directory removed when it goes.
class LoadServer {
public:
    /// `socket_dir_pattern` is a mkdtemp pattern, used only with `unix_socket`; `setup` registers the services.
    /// With `accept_on`, the gateway's own acceptor listens, on that context, and hands the connections to the
    /// server (as the gateway process serves); without it, gRPC listens itself.
    LoadServer(bool unix_socket, const char* socket_dir_pattern,
               const std::function<void(grpc::ServerBuilder&)>& setup, boost::asio::io_context* accept_on = nullptr);
    ~LoadServer();
    LoadServer(const LoadServer&) = delete;
    LoadServer& operator=(const LoadServer&) = delete;

    const std::string& target() const { return target_; }
    /// A fresh client channel to the server.
    std::shared_ptr<grpc::Channel> channel() const;

private:
    std::string sock_dir_;
    std::string target_;
    std::unique_ptr<grpc::Server> server_;
    std::unique_ptr<vl::gateway::wire::Acceptor> acceptor_;
};

}  // namespace vl::bench
