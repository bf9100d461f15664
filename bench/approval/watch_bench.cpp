// WatchApprovals fan-out: while N watchers are open over loopback gRPC (spread over 8 connections), approval
// requests filed in bursts of 16 reach every watcher. Per burst: the wall time until the last watcher has the last
// request, and the CPU time of the whole process (server and the in-process clients together) per delivered
// update. Two servers side by side in one run:
//   - Gateway: the approval service behind its dispatch and strict interceptor, fed by the approval queue;
//   - Plain: a generated callback service that writes one prebuilt update to every open stream per request, the
//     framework's own floor for one message per stream (it still serialises the message once per stream, as every
//     typed gRPC write does).
// The difference between the two is what the gateway spends per stream beyond gRPC's write: the broadcast wake,
// the copy of the request, the tenant check, the conversion and the stream's own write path.

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/support/grpc_load.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/service/approval_service.h"
#include "gateway/src/service/convert.h"
#include "gateway/src/wire/server.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "runtime/approval_queue.h"

#include "velmora/approval/v1/approval.grpc.pb.h"

namespace {

namespace apb = ::velmora::approval::v1;
using namespace vl;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 16;  // below the queue's broadcast capacity of 64: nobody lags
constexpr int kConnections = 8;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

runtime::ApprovalRequest request_for(int n) {
    runtime::ApprovalRequest r;
    r.id = platform::Uuid::v4();
    r.zezuz_id = "did:key:z6MkwatchBenchAgent" + std::to_string(n);
    r.action = "action_type=2";
    r.condition_triggered = "requires_approval";
    r.on_timeout = runtime::TimeoutOutcome::deny_with_reason("approval timed out");
    r.submitted_at = 1700000000;
    r.timeout_secs = 3600;
    return r;
}

// Counts what every watcher receives and wakes the benchmark once a burst has reached all of them.
struct Deliveries {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> opened{0};
    std::uint64_t target = 0;
    std::mutex mutex;
    std::condition_variable cv;

    void add() {
        if (received.fetch_add(1) + 1 == target) {
            std::lock_guard lock(mutex);
            cv.notify_all();
        }
    }
    template <class Pred>
    bool wait_until(Pred pred) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(60), pred);
    }
};

class Watcher final : public grpc::ClientReadReactor<apb::ApprovalUpdate> {
public:
    Watcher(apb::ApprovalService::Stub& stub, const std::string& token, Deliveries& deliveries)
        : deliveries_(deliveries) {
        if (!token.empty()) context_.AddMetadata("x-vl-credential-token", token);
        stub.async()->WatchApprovals(&context_, &request_, this);
        StartRead(&update_);
        StartCall();
    }
    void OnReadInitialMetadataDone(bool) override {
        deliveries_.opened.fetch_add(1);
        std::lock_guard lock(deliveries_.mutex);
        deliveries_.cv.notify_all();
    }
    void OnReadDone(bool ok) override {
        if (!ok) return;
        deliveries_.add();
        StartRead(&update_);
    }
    void OnDone(const grpc::Status&) override {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    void stop() {
        context_.TryCancel();
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
    }

private:
    Deliveries& deliveries_;
    grpc::ClientContext context_;
    apb::WatchApprovalsRequest request_;
    apb::ApprovalUpdate update_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// The baseline server: every open stream gets each published update, one write in flight per stream.
class PlainWatch final : public apb::ApprovalService::CallbackService {
public:
    class Stream final : public grpc::ServerWriteReactor<apb::ApprovalUpdate> {
    public:
        explicit Stream(PlainWatch& owner) : owner_(owner) { StartSendInitialMetadata(); }
        void push(std::shared_ptr<const apb::ApprovalUpdate> update) {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(update));
            if (!writing_ && !finished_) {
                writing_ = true;
                StartWrite(queue_.front().get());
            }
        }
        void OnWriteDone(bool ok) override {
            std::lock_guard lock(mutex_);
            queue_.pop_front();
            writing_ = false;
            if (!ok || finished_) return;
            if (!queue_.empty()) {
                writing_ = true;
                StartWrite(queue_.front().get());
            }
        }
        void OnCancel() override {
            std::lock_guard lock(mutex_);
            if (!finished_) {
                finished_ = true;
                Finish(grpc::Status::CANCELLED);
            }
        }
        void OnDone() override {
            owner_.remove(this);
            delete this;
        }

    private:
        PlainWatch& owner_;
        std::mutex mutex_;
        std::deque<std::shared_ptr<const apb::ApprovalUpdate>> queue_;
        bool writing_ = false;
        bool finished_ = false;
    };

    grpc::ServerWriteReactor<apb::ApprovalUpdate>* WatchApprovals(grpc::CallbackServerContext*,
                                                                  const apb::WatchApprovalsRequest*) override {
        auto* stream = new Stream(*this);
        std::lock_guard lock(mutex_);
        streams_.insert(stream);
        return stream;
    }
    void publish(const runtime::ApprovalRequest& request) {
        auto update = std::make_shared<const apb::ApprovalUpdate>(gateway::service::approval_event_to_proto(request));
        std::lock_guard lock(mutex_);
        for (Stream* stream : streams_) stream->push(update);
    }
    void remove(Stream* stream) {
        std::lock_guard lock(mutex_);
        streams_.erase(stream);
    }

private:
    std::mutex mutex_;
    std::set<Stream*> streams_;
};

std::vector<std::unique_ptr<apb::ApprovalService::Stub>> stubs_for(const bench::LoadServer& server) {
    std::vector<std::unique_ptr<apb::ApprovalService::Stub>> stubs;
    for (int i = 0; i < kConnections; ++i) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per stub
        stubs.push_back(apb::ApprovalService::NewStub(
            grpc::CreateCustomChannel(server.target(), grpc::InsecureChannelCredentials(), args)));
    }
    return stubs;
}

// Opens `watchers` streams (tokens[i] for watcher i, none when empty), then times bursts filed by `file`.
void run_bursts(benchmark::State& state, const bench::LoadServer& server, const std::vector<std::string>& tokens,
                const std::function<void(const runtime::ApprovalRequest&)>& file) {
    const auto watchers = static_cast<std::uint64_t>(state.range(0));
    auto stubs = stubs_for(server);
    Deliveries deliveries;
    std::vector<std::unique_ptr<Watcher>> open;
    for (std::uint64_t i = 0; i < watchers; ++i) {
        open.push_back(std::make_unique<Watcher>(*stubs[i % stubs.size()], tokens.empty() ? std::string() : tokens[i],
                                                 deliveries));
    }
    if (!deliveries.wait_until([&] { return deliveries.opened.load() == watchers; })) {
        state.SkipWithError("watchers did not open");
        return;
    }
    double cpu = 0;
    std::uint64_t delivered = 0;
    int n = 0;
    for (auto _ : state) {
        deliveries.target = deliveries.received.load() + watchers * kBurst;
        const double cpu_before = cpu_seconds();
        const auto began = Clock::now();
        for (int i = 0; i < kBurst; ++i) file(request_for(n++));
        if (!deliveries.wait_until([&] { return deliveries.received.load() >= deliveries.target; })) {
            state.SkipWithError("a burst did not reach every watcher");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        cpu += cpu_seconds() - cpu_before;
        delivered += watchers * kBurst;
    }
    state.counters["cpu_us_per_delivery"] = delivered ? cpu * 1e6 / static_cast<double>(delivered) : 0;
    state.counters["deliveries"] = static_cast<double>(delivered);
    for (auto& watcher : open) watcher->stop();
}

void BM_GatewayWatchApprovals(benchmark::State& state) {
    platform::log::set_level(platform::log::Level::error);
    platform::Runtime runtime(4, 1);
    runtime.start();
    auto registry = std::make_shared<gateway::registry::ZezuzRegistry>();
    std::vector<std::string> tokens;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        gateway::registry::ZezuzRecord record;
        const std::string did = "did:key:z6MkWatcher" + std::to_string(i);
        record.zezuz_id = gateway::registry::proto_zezuz_id_to_key({"", "", did});
        record.name = did;
        record.credential_token = "token-" + did;
        record.root_zezuz_id = record.zezuz_id;
        (void)registry->register_zezuz(record);
        tokens.push_back(record.credential_token);
    }
    auto queue = runtime::ApprovalQueue::create(runtime.executor());
    auto service = std::make_shared<gateway::service::ApprovalServiceImpl>(queue, nullptr, nullptr);
    gateway::wire::DispatchService dispatch(runtime.io());
    dispatch.add(gateway::service::approval_dispatcher(service, registry));
    {
        bench::LoadServer server(true, "/tmp/vl-watch-bench-XXXXXX",
                                 [&](grpc::ServerBuilder& builder) { dispatch.register_on(builder); });
        std::vector<platform::OneshotReceiver<runtime::ApprovalDecision>> waiting;
        run_bursts(state, server, tokens,
                   [&](const runtime::ApprovalRequest& request) { waiting.push_back(queue->submit(request).second); });
    }
    runtime.stop();
    runtime.join();
}
BENCHMARK(BM_GatewayWatchApprovals)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_PlainWatchApprovals(benchmark::State& state) {
    PlainWatch plain;
    bench::LoadServer server(true, "/tmp/vl-watch-bench-XXXXXX",
                             [&](grpc::ServerBuilder& builder) { builder.RegisterService(&plain); });
    run_bursts(state, server, {}, [&](const runtime::ApprovalRequest& request) { plain.publish(request); });
}
BENCHMARK(BM_PlainWatchApprovals)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
