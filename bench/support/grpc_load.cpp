/*
 * Shared machinery for the gRPC load benchmarks. It provides a policy service that answers every
 * CheckAction with a fixed allow, optionally after appending one line to a file. It also provides
 * call starters that issue one CheckAction or Heartbeat and judge its answer, and a driver that
 * keeps a number of lanes busy, each with one call in flight, until a total is reached. LoadServer
 * stands up a test server on TCP or a Unix socket. measure runs the driver once as a warm-up, then
 * once per timed iteration, and pools the latencies that report turns into calls_per_s, p50_us and
 * p99_us. The starters keep references to their stub and request vector, so both must outlive
 * every call the driver makes.
 */
#include "bench/support/grpc_load.h"

#include "gateway/src/wire/acceptor.h"
#include "gateway/src/wire/server.h"

#include <unistd.h>

#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace vl::bench {

namespace pb = velmora::policy::v1;
namespace zpb = velmora::zezuz::v1;
using Clock = std::chrono::steady_clock;

// Unset, unparsable, zero or negative values all fall back: "abc" gives 0 from atoi, so the
// fallback is used.
int env_or(const char* name, int fallback) {
    const char* value = std::getenv(name);
    const int parsed = value ? std::atoi(value) : 0;
    return parsed > 0 ? parsed : fallback;
}

// The server accepts neither gzip nor deflate, so the load measures uncompressed messages.
void common_settings(grpc::ServerBuilder& builder) {
    builder.SetMaxReceiveMessageSize(static_cast<int>(vl::gateway::wire::kFrameworkReceiveLimit));
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
}

// With a file descriptor, each call writes a line of exactly line_bytes bytes: 64 gives 63 'x'
// characters and a newline, and 0 gives a lone newline.
PlainPolicy::PlainPolicy(int append_fd, std::size_t line_bytes) : append_fd_(append_fd) {
    fixed_.set_decision(pb::DECISION_ALLOW);
    fixed_.set_latency_us(4);
    if (append_fd_ >= 0) {
        line_.assign(line_bytes > 0 ? line_bytes - 1 : 0, 'x');
        line_ += '\n';
    }
}

grpc::ServerUnaryReactor* PlainPolicy::CheckAction(grpc::CallbackServerContext* ctx, const pb::CheckActionRequest*,
                                                   pb::CheckActionResponse* response) {
    if (append_fd_ >= 0) {
        // The lock serializes concurrent handlers, so each line is written whole and in one piece.
        std::lock_guard lock(append_mutex_);
        // A failed or short write ends the call with INTERNAL, and the response is left unset.
        if (::write(append_fd_, line_.data(), line_.size()) != static_cast<ssize_t>(line_.size())) {
            auto* failed = ctx->DefaultReactor();
            failed->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "append failed"));
            return failed;
        }
    }
    *response = fixed_;
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
}

// The status is checked first, so a transport failure is reported in place of an unexpected
// answer. Only an OK status that was also as expected returns true.
bool expected_answer(std::string_view method, const grpc::Status& status, bool as_expected,
                     const std::string& unexpected) {
    if (!status.ok()) {
        std::fprintf(stderr, "%.*s call failed: status %d: %s\n", static_cast<int>(method.size()), method.data(),
                     static_cast<int>(status.error_code()), status.error_message().c_str());
        return false;
    }
    if (!as_expected) {
        std::fprintf(stderr, "%.*s call answered unexpectedly: %s\n", static_cast<int>(method.size()), method.data(),
                     unexpected.c_str());
        return false;
    }
    return true;
}

StartCall check_action_calls(pb::PolicyService::Stub& stub, const std::vector<pb::CheckActionRequest>& requests) {
    return [&stub, &requests](int, int n, std::function<void(bool)> done) {
        struct Call {
            grpc::ClientContext ctx;
            pb::CheckActionResponse response;
        };
        auto call = std::make_shared<Call>();
        // Call n uses request n modulo the vector's size: with 3 requests, call 4 sends
        // requests[1].
        stub.async()->CheckAction(&call->ctx, &requests[static_cast<std::size_t>(n) % requests.size()], &call->response,
                                  [call, done = std::move(done)](grpc::Status status) mutable {
                                      const auto& answer = call->response;
                                      const bool allowed = answer.decision() == pb::DECISION_ALLOW;
                                      const std::string unexpected =
                                          allowed ? std::string()
                                                  : "decision " + std::to_string(answer.decision()) + ": " +
                                                        answer.reason();
                                      release_before_done(call);
                                      done(expected_answer("CheckAction", status, allowed, unexpected));
                                  });
    };
}

StartCall heartbeat_calls(zpb::ZezuzLifecycleService::Stub& stub, const std::vector<zpb::HeartbeatRequest>& requests) {
    return [&stub, &requests](int lane, int, std::function<void(bool)> done) {
        struct Call {
            grpc::ClientContext ctx;
            zpb::HeartbeatResponse response;
        };
        auto call = std::make_shared<Call>();
        // Indexed by lane rather than call number, so each lane repeats the same heartbeat. A
        // suspended agent counts as an unexpected answer.
        stub.async()->Heartbeat(&call->ctx, &requests[static_cast<std::size_t>(lane) % requests.size()],
                                &call->response, [call, done = std::move(done)](grpc::Status status) mutable {
                                    const bool running = !call->response.suspended();
                                    release_before_done(call);
                                    done(expected_answer("Heartbeat", status, running, "suspended"));
                                });
    };
}

// Each lane starts one call, and each completion issues that lane's next call from inside its
// callback. The shared counter therefore hands out exactly total calls across all lanes. With 10
// calls and 4 lanes, the first 10 fetch_add results issue calls and any later ones return at once.
// Latencies are stored in completion order.
std::vector<double> drive(const StartCall& start, int total, int callers) {
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(total));
    std::mutex mutex;
    std::condition_variable all_returned;
    int returned = 0;  // completion callbacks that have returned, under `mutex`
    std::atomic<int> issued{0};
    std::function<void(int)> issue = [&](int lane) {
        const int n = issued.fetch_add(1);
        if (n >= total) return;
        const auto began = Clock::now();
        start(lane, n, [&, lane, began](bool ok) {
            // Any failed or unexpected answer ends the whole program.
            if (!ok) std::abort();
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
            {
                std::lock_guard lock(mutex);
                latencies.push_back(us);
            }
            issue(lane);
            // Counted last: once every callback is counted, none touches this frame again (the last one notifies
            // under the lock, so drive returns only after that callback has let go of it). Returning on the last
            // completion instead let callbacks still inside issue() use a frame that was gone.
            std::lock_guard lock(mutex);
            if (++returned == total) all_returned.notify_all();
        });
    };
    // Lanes beyond total find the counter already spent and issue nothing.
    for (int lane = 0; lane < callers; ++lane) issue(lane);
    std::unique_lock lock(mutex);
    // With total 0, the predicate holds at once and an empty vector is returned.
    all_returned.wait(lock, [&] { return returned == total; });
    return latencies;
}

// The vector is sorted, then ranked by index: with 1000 latencies, p50 is all[500] and p99 is
// all[990].
void report(benchmark::State& state, std::vector<double>& all, double seconds) {
    std::sort(all.begin(), all.end());
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
}

void measure(benchmark::State& state, int warm_up, int per_iteration,
             const std::function<std::vector<double>(int total)>& run) {
    // The warm-up's latencies are discarded.
    run(warm_up);
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        auto latencies = run(per_iteration);
        // Only the time inside run is summed, so calls_per_s counts calls over time spent driving,
        // not over setup.
        seconds += std::chrono::duration<double>(Clock::now() - began).count();
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    report(state, all, seconds);
}

LoadServer::LoadServer(bool unix_socket, const char* socket_dir_pattern,
                       const std::function<void(grpc::ServerBuilder&)>& setup, boost::asio::io_context* accept_on) {
    grpc::ServerBuilder builder;
    int port = 0;
    if (unix_socket) {
        std::string pattern = socket_dir_pattern;
        // mkdtemp fills in the pattern's trailing XXXXXX in place, so the pattern must end with
        // them.
        sock_dir_ = ::mkdtemp(pattern.data());
        target_ = "unix:" + sock_dir_ + "/s";
    }
    // When an io_context is given, the wire Acceptor binds the socket itself and configures the
    // builder; otherwise gRPC binds the port.
    if (accept_on != nullptr) {
        namespace wire = vl::gateway::wire;
        auto bound = unix_socket ? wire::Acceptor::bind_unix(*accept_on, sock_dir_ + "/s", {})
                                 : wire::Acceptor::bind_tcp(
                                       *accept_on, {boost::asio::ip::make_address("127.0.0.1"), 0}, {});
        if (!bound.has_value()) std::abort();
        acceptor_ = std::move(bound.value());
        acceptor_->configure(builder);
        port = acceptor_->port();
    } else if (unix_socket) {
        builder.AddListeningPort(target_, grpc::InsecureServerCredentials());
    } else {
        // gRPC writes the chosen port into port only once BuildAndStart has run.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    }
    common_settings(builder);
    setup(builder);
    server_ = builder.BuildAndStart();
    // The acceptor starts after the server is built, because it needs the running server.
    if (acceptor_) acceptor_->start(*server_);
    // The TCP port is known only once the server is bound.
    if (!unix_socket) target_ = "127.0.0.1:" + std::to_string(port);
}

LoadServer::~LoadServer() {
    // Accepting stops before the server shuts down. The acceptor is destroyed only after Shutdown
    // returns.
    if (acceptor_) acceptor_->stop();
    server_->Shutdown();
    acceptor_.reset();
    if (!sock_dir_.empty()) {
        std::error_code ec;
        // The error code keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(sock_dir_, ec);
    }
}

std::shared_ptr<grpc::Channel> LoadServer::channel() const {
    // Each call returns a newly created channel to the stored target.
    return grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
}

}  // namespace vl::bench
