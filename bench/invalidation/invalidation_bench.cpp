// Invalidation hub: fan-out of one event to 1,000 live subscribers of one tenant (events per second, and
// the delay until the last subscriber has it), and the replay of a full ring to a reconnecting subscriber.

#include "gateway/src/invalidation/hub.h"
#include "gateway/src/invalidation/service.h"
#include "gateway/src/wire/server.h"
#include "platform/runtime.h"

#include "velmora/gateway/v1/invalidation.grpc.pb.h"

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <malloc.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vl::gateway::invalidation;
namespace platform = vl::platform;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const Tenant kTenant{std::string("acme"), "ops"};

// Subscribers parked on their receivers on a runtime of `workers` threads; counts what they receive.
struct LiveSubscribers {
    LiveSubscribers(std::shared_ptr<InvalidationHub> hub, int count, std::size_t workers) : runtime(workers, 1) {
        runtime.start();
        for (int i = 0; i < count; ++i) {
            auto sub = hub->subscribe("client-" + std::to_string(i), kTenant, 0).value();
            asio::co_spawn(runtime.executor(), consume(std::move(sub.receiver)), asio::detached);
        }
    }
    // `count` receivers of one plain broadcast: the cost of waking that many parked coroutines, without the hub.
    LiveSubscribers(platform::Broadcast<SharedEvent>& bus, int count, std::size_t workers) : runtime(workers, 1) {
        runtime.start();
        for (int i = 0; i < count; ++i) asio::co_spawn(runtime.executor(), consume(bus.subscribe()), asio::detached);
    }
    ~LiveSubscribers() {
        runtime.stop();
        runtime.join();
    }

    asio::awaitable<void> consume(platform::BroadcastReceiver<SharedEvent> rx) {
        for (;;) {
            auto recv = rx.recv();
            auto r = co_await std::move(recv);
            if (r.status == platform::BroadcastRecv<SharedEvent>::Closed) co_return;
            if (r.status == platform::BroadcastRecv<SharedEvent>::Lagged) lagged.fetch_add(r.lagged);
            if (!r.is_value()) continue;
            if (delivered.fetch_add(1, std::memory_order_acq_rel) + 1 == target.load(std::memory_order_acquire)) {
                std::lock_guard lock(mutex);
                done_at = Clock::now();
                cv.notify_all();
            }
        }
    }

    // Expects `n` more deliveries; returns when all have arrived.
    void expect(std::uint64_t n) {
        std::lock_guard lock(mutex);
        done_at.reset();
        target.store(delivered.load() + n);
    }
    Clock::time_point wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done_at.has_value(); });
        return *done_at;
    }

    // Times each `send` until all `n` receivers have its event: the benchmark's iteration time, with the
    // median and 99th percentile of those times and the events per second.
    template <class Send>
    void time_to_last(benchmark::State& state, int n, Send send) {
        std::vector<double> latencies_us;
        for (auto _ : state) {
            expect(static_cast<std::uint64_t>(n));
            const auto start = Clock::now();
            send();
            const double us = std::chrono::duration<double, std::micro>(wait() - start).count();
            latencies_us.push_back(us);
            state.SetIterationTime(us / 1e6);
        }
        std::sort(latencies_us.begin(), latencies_us.end());
        auto pct = [&](double p) { return latencies_us[static_cast<std::size_t>(p * (latencies_us.size() - 1))]; };
        state.counters["p50_us"] = pct(0.50);
        state.counters["p99_us"] = pct(0.99);
        state.counters["events_per_s"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }

    platform::Runtime runtime;
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> target{0};
    std::atomic<std::uint64_t> lagged{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Clock::time_point> done_at;
};

pb::ApprovalResolved resolved() {
    pb::ApprovalResolved r;
    r.set_request_id("0193b2c4-5d6e-7f80-9a1b-2c3d4e5f6a7b");
    r.set_status(1);
    return r;
}

// One event at a time: fan-out, then wait until the last of the subscribers has it.
void BM_FanOutOneEventToLastSubscriber(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    auto hub = InvalidationHub::create();
    LiveSubscribers live(hub, subscribers, static_cast<std::size_t>(state.range(1)));
    live.time_to_last(state, subscribers, [&] { hub->fan_out(EventKind(resolved()), kTenant); });
    state.counters["lagged"] = static_cast<double>(live.lagged.load());
}
BENCHMARK(BM_FanOutOneEventToLastSubscriber)
    ->Args({1000, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// The floor under the one above: one send on a single broadcast that 1,000 parked receivers share, so the
// same number of coroutines wake, without numbering, rings or per-subscriber channels.
void BM_BaselineOneBroadcastToLastReceiver(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    auto bus = platform::Broadcast<SharedEvent>::create(kSubscriberCapacity);
    LiveSubscribers live(*bus, receivers, static_cast<std::size_t>(state.range(1)));
    auto event = std::make_shared<pb::InvalidationEvent>();
    *event->mutable_approval_resolved() = resolved();
    live.time_to_last(state, receivers, [&] { bus->send(SharedEvent(event)); });
}
BENCHMARK(BM_BaselineOneBroadcastToLastReceiver)
    ->Args({1000, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// Back-to-back bursts of 256 events (within the channel, so nothing lags): sustained events per second
// delivered to every subscriber.
void BM_FanOutBurst(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    constexpr int kBurst = 256;
    auto hub = InvalidationHub::create();
    LiveSubscribers live(hub, subscribers, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        live.expect(static_cast<std::uint64_t>(subscribers) * kBurst);
        const auto start = Clock::now();
        for (int i = 0; i < kBurst; ++i) hub->fan_out(EventKind(resolved()), kTenant);
        const auto end = live.wait();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.counters["lagged"] = static_cast<double>(live.lagged.load());
}
BENCHMARK(BM_FanOutBurst)->Args({1000, 4})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A reconnecting subscriber whose ring holds 1024 events asks for all of them.
void BM_Replay1024(benchmark::State& state) {
    auto hub = InvalidationHub::create();
    { auto first = hub->subscribe("client", kTenant, 0).value(); }
    for (int i = 0; i < 1024; ++i) hub->fan_out(EventKind(resolved()), kTenant);
    for (auto _ : state) {
        auto sub = hub->subscribe("client", kTenant, 0).value();
        if (sub.replay.size() != 1024) state.SkipWithError("replay is not 1024 events");
        benchmark::DoNotOptimize(sub.replay.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Replay1024)->Unit(benchmark::kMicrosecond);

// The same replay end to end: a client reconnects over loopback gRPC with nothing seen and reads the 1024
// held events (the Subscribe service, the dispatch and HTTP/2 included).
void BM_Replay1024OverGrpc(benchmark::State& state) {
    namespace wire = vl::gateway::wire;
    platform::Runtime runtime(4, 1);
    runtime.start();
    auto hub = InvalidationHub::create();
    { auto first = hub->subscribe("client", Tenant{}, 0).value(); }
    for (int i = 0; i < 1024; ++i) hub->fan_out(EventKind(resolved()), Tenant{});
    wire::DispatchService dispatch(runtime.io());
    dispatch.add({wire::make_dispatcher(std::make_shared<InvalidationServiceImpl>(hub)), wire::accept_all()});
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    dispatch.register_on(builder);
    auto server = builder.BuildAndStart();
    auto stub = pb::InvalidationService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    pb::SubscribeRequest opening;
    opening.set_velmora_id("client");
    opening.mutable_initial()->set_last_seq_seen(0);
    for (auto _ : state) {
        grpc::ClientContext context;
        auto stream = stub->Subscribe(&context);
        stream->Write(opening);
        pb::InvalidationEvent event;
        int read = 0;
        while (read < 1024 && stream->Read(&event)) ++read;
        if (read != 1024) state.SkipWithError("replay is not 1024 events");
        context.TryCancel();
        (void)stream->Finish();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
    server->Shutdown();
    runtime.stop();
    runtime.join();
}
BENCHMARK(BM_Replay1024OverGrpc)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap held per subscriber without an open stream: empty, and with a full ring (its channel then holds
// the same 1024 events). Bounds the memory of the hub's idle subscribers.
void BM_IdleSubscriberMemory(benchmark::State& state) {
    const bool full = state.range(0) != 0;
    constexpr int kSubscribers = 200;
    double per_subscriber = 0;
    for (auto _ : state) {
        const auto before = mallinfo2().uordblks;
        {
            auto hub = InvalidationHub::create();
            for (int i = 0; i < kSubscribers; ++i) {
                auto sub = hub->subscribe("client-" + std::to_string(i), kTenant, 0).value();
            }
            if (full) {
                for (int i = 0; i < 1024; ++i) hub->fan_out(EventKind(resolved()), kTenant);
            }
            per_subscriber = static_cast<double>(mallinfo2().uordblks - before) / kSubscribers;
        }
    }
    state.counters["bytes_per_subscriber"] = per_subscriber;
}
BENCHMARK(BM_IdleSubscriberMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
