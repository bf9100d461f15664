// Costs of the asynchronous platform primitives on the hot paths: the audit channel's try_send, the consumer's
// receive, broadcast fan-out, metric increments and filtered-out log calls.

#include "platform/broadcast.h"
#include "platform/channel.h"
#include "platform/log.h"
#include "platform/metrics.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace vl::platform;

// One try_send and one try_recv on an uncontended channel.
void BM_ChannelTrySendTryRecv(benchmark::State& state) {
    auto [tx, rx] = make_channel<std::uint64_t>(4096);
    std::uint64_t i = 0;
    for (auto _ : state) {
        auto back = tx.try_send(i++);
        benchmark::DoNotOptimize(back);
        auto v = rx.try_recv();
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelTrySendTryRecv);

// try_send against a full channel: the drop path of the audit channel.
void BM_ChannelTrySendFull(benchmark::State& state) {
    auto [tx, rx] = make_channel<std::uint64_t>(1);
    (void)tx.try_send(0);
    for (auto _ : state) {
        auto back = tx.try_send(1);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelTrySendFull);

// Producer threads pushing into one coroutine consumer on an io_context thread (capacity 4096, retry when full).
void BM_ChannelThreadsToCoroutine(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr int per_producer = 50000;
    for (auto _ : state) {
        auto [tx, rx] = make_channel<std::uint64_t>(4096);
        asio::io_context io;
        std::uint64_t received = 0;
        asio::co_spawn(
            io,
            [](Receiver<std::uint64_t> rx, std::uint64_t& received) -> asio::awaitable<void> {
                while (auto v = co_await rx.recv()) {
                    ++received;
                    while (rx.try_recv()) ++received;  // drain without suspending while items are there
                }
            }(std::move(rx), received),
            asio::detached);
        std::thread consumer([&io] { io.run(); });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([sender = tx]() mutable {
                for (std::uint64_t i = 0; i < per_producer; ++i) {
                    std::optional<std::uint64_t> item = i;
                    while ((item = sender.try_send(*item))) std::this_thread::yield();
                }
            });
        }
        { auto last = std::move(tx); }
        for (auto& t : threads) t.join();
        consumer.join();
        benchmark::DoNotOptimize(received);
    }
    state.SetItemsProcessed(state.iterations() * producers * per_producer);
}
BENCHMARK(BM_ChannelThreadsToCoroutine)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Broadcast send with N receivers that never read (the ring bounds their cost).
void BM_BroadcastSend(benchmark::State& state) {
    auto bus = Broadcast<std::string>::create(256);
    std::vector<BroadcastReceiver<std::string>> receivers;
    for (int i = 0; i < state.range(0); ++i) receivers.push_back(bus->subscribe());
    const std::string payload(64, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(bus->send(payload));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSend)->Arg(0)->Arg(1)->Arg(16)->Arg(256);

// Broadcast send plus one try_recv per receiver.
void BM_BroadcastSendAndRead(benchmark::State& state) {
    auto bus = Broadcast<std::string>::create(256);
    std::vector<BroadcastReceiver<std::string>> receivers;
    for (int i = 0; i < state.range(0); ++i) receivers.push_back(bus->subscribe());
    const std::string payload(64, 'x');
    for (auto _ : state) {
        bus->send(payload);
        for (auto& r : receivers) benchmark::DoNotOptimize(r.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSendAndRead)->Arg(1)->Arg(16);

void BM_CounterCached(benchmark::State& state) {
    auto& c = metrics::counter("bench_cached_total", {{"route", "check"}});
    for (auto _ : state) c.increment();
}
BENCHMARK(BM_CounterCached)->ThreadRange(1, 4);

void BM_CounterLookup(benchmark::State& state) {
    for (auto _ : state) metrics::counter("bench_lookup_total", {{"route", "check"}}).increment();
}
BENCHMARK(BM_CounterLookup)->ThreadRange(1, 4);

void BM_LogFilteredOut(benchmark::State& state) {
    log::set_level(log::Level::info);
    const std::string agent = "agent-7";
    for (auto _ : state) log::debug("decision made", {{"agent", agent}, {"allowed", true}, {"latency_us", 42}});
}
BENCHMARK(BM_LogFilteredOut);

// A line its module's own directive filters out while other targets are written at its level: the per-module
// cached level decides.
void BM_LogFilteredOutByTarget(benchmark::State& state) {
    using Quiet = log::Module<"vl_gateway::bench::quiet">;
    log::set_filter(*log::Filter::parse("debug,vl_gateway::bench::quiet=info"));
    const std::string agent = "agent-7";
    for (auto _ : state) Quiet::debug("decision made", {{"agent", agent}, {"allowed", true}, {"latency_us", 42}});
    log::set_level(log::Level::info);
}
BENCHMARK(BM_LogFilteredOutByTarget);

void BM_LogFormatLine(benchmark::State& state) {
    const std::string agent = "agent-7";
    for (auto _ : state) {
        log::Field fields[] = {{"agent", agent}, {"allowed", true}, {"latency_us", 42}, {"reason", "rule matched"}};
        benchmark::DoNotOptimize(log::format_line("decision made", fields));
    }
}
BENCHMARK(BM_LogFormatLine);

}  // namespace
