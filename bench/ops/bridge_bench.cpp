// Operator halts from the NATS bus to the in-process op-control broadcast, on loopback:
//   - delivery latency: one envelope at a time, from the publish on the bus to the moment a subscriber
//     of the publisher (as an OpControlStream would be) receives it; p50 and p99 over 10,000 envelopes;
//   - sustained rate: 100,000 envelopes published back to back, envelopes per second until the last
//     one has been forwarded.
// The program starts its own nats-server (JetStream, file storage) on a free port and stops it at exit.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nats/nats.h>

#include "gateway/src/ops/bridge.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/runtime.h"

namespace {

namespace ops = vl::gateway::ops;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Owns one nats-server for the whole program. The constructor starts it through the script named
// by VL_NATS_SERVER_SCRIPT and reads its URL back. The destructor stops it and deletes the scratch
// directory, so the server lives exactly as long as this object does in main.
class BenchServer {
public:
    BenchServer() {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // array ending in six X characters; the unique directory it creates holds the env file the
        // script writes.
        char dir[] = "/tmp/vl-nats-bench-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        env_ = dir_ + "/server.env";
        // The script's own output is discarded. A non-zero exit status aborts construction before
        // the env file is read.
        const std::string cmd = std::string("bash ") + VL_NATS_SERVER_SCRIPT + " start " + env_ + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot start nats-server");
        std::ifstream in(env_);
        for (std::string line; std::getline(in, line);) {
            // rfind with position 0 matches only a prefix, and substr(9) drops the nine characters
            // of "NATS_URL=". If several lines match, the last one wins.
            if (line.rfind("NATS_URL=", 0) == 0) url_ = line.substr(9);
        }
    }
    ~BenchServer() {
        // A failed stop only prints a warning, because a destructor must not throw; remove_all
        // still runs afterwards.
        const std::string cmd = std::string("bash ") + VL_NATS_SERVER_SCRIPT + " stop " + env_ + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "nats-server stop failed\n");
        std::filesystem::remove_all(dir_);
    }
    const std::string& url() const { return url_; }

private:
    std::string dir_, env_, url_;
};

/// The bridge on a runtime, with one subscriber coroutine stamping each arrival.
class Rig {
public:
    // The subscriber is created before the wait for BridgeState::Up, and the bench client connects
    // only after that wait. This means every envelope published later meets a running bridge and
    // an existing receiver.
    explicit Rig(const std::string& url) {
        runtime_.start();
        auto [task, health] = ops::spawn_bridge_with_health(
            runtime_.executor(), ops::OpControlNatsConfig{url, std::nullopt, std::nullopt, false}, publisher_,
            ops::BridgeOptions{stop_, std::chrono::seconds(1)});
        task_.emplace(std::move(task));
        health_ = health;
        // The receiver is held by a shared_ptr captured in the coroutine lambda, so it outlives
        // this constructor's scope.
        auto rx = std::make_shared<ops::OpControlReceiver>(publisher_->subscribe());
        auto reader = [rx, this]() -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await rx->recv();
                // Closed ends the reader. Lagged reports r.lagged envelopes the ring overwrote
                // before they were read; these are counted but neither stamped nor added to
                // received_.
                if (r.status == vl::platform::BroadcastRecv<ops::OpControlEnvelope>::Closed) co_return;
                if (r.status == vl::platform::BroadcastRecv<ops::OpControlEnvelope>::Lagged) {
                    lagged_.fetch_add(r.lagged);
                    continue;
                }
                // The arrival is stored as a raw steady_clock tick count, and last_arrival()
                // rebuilds it. The stamp is stored before received_ is incremented, so a thread
                // that sees the count change reads a stamp at least as recent as that arrival.
                last_arrival_ns_.store(Clock::now().time_since_epoch().count());
                received_.fetch_add(1);
            }
        };
        asio::co_spawn(runtime_.executor(), reader, asio::detached);
        while (health_.state() != ops::BridgeState::Up) std::this_thread::sleep_for(std::chrono::milliseconds(5));

        // A separate client connection plays the part of the operator publishing on the bus,
        // independent of the bridge's own connection.
        natsOptions* opts = nullptr;
        natsOptions_Create(&opts);
        natsOptions_SetURL(opts, url.c_str());
        if (natsConnection_Connect(&nc_, opts) != NATS_OK) throw std::runtime_error("bench client cannot connect");
        natsOptions_Destroy(opts);
    }
    // Cancelling stop_ asks the bridge to end. The loop then polls the task's done future so the
    // bridge has finished before the client connection and the publisher are released.
    ~Rig() {
        stop_.cancel();
        while (!task_->done.is_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        natsConnection_Destroy(nc_);
        publisher_.reset();
    }

    void publish(const std::string& body) {
        // The publish status is ignored. Every envelope goes to the same org-1/agent-1 subject.
        natsConnection_Publish(nc_, "velmora.opcontrol.org-1.agent-1", body.data(), static_cast<int>(body.size()));
    }
    void flush() { natsConnection_Flush(nc_); }

    std::uint64_t received() const { return received_.load(); }
    std::uint64_t lagged() const { return lagged_.load(); }
    Clock::time_point last_arrival() const { return Clock::time_point(Clock::duration(last_arrival_ns_.load())); }

private:
    vl::platform::Runtime runtime_{4};
    std::shared_ptr<ops::OpControlPublisher> publisher_ = std::make_shared<ops::OpControlPublisher>();
    vl::platform::CancellationToken stop_;
    std::optional<ops::BridgeTask> task_;
    ops::OpControlBridgeHealth health_;
    natsConnection* nc_ = nullptr;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> lagged_{0};
    std::atomic<Clock::rep> last_arrival_ns_{0};
};

// Each envelope gets its own op_id: body(7) yields "op-7", with every other field fixed.
std::string body(std::size_t i) {
    return R"({"org_id":"org-1","team_id":"team-1","zezuz_id":"agent-1","op_id":"op-)" + std::to_string(i) +
           R"(","signal":3,"global":false})";
}

// Set in main before any benchmark runs; it points at the BenchServer living on main's stack.
BenchServer* server = nullptr;

void BM_HaltDeliveryLatency(benchmark::State& state) {
    Rig rig(server->url());
    constexpr std::size_t kEnvelopes = 10'000;
    std::vector<double> micros;
    micros.reserve(kEnvelopes);
    // Iterations(1) makes this loop run once, so micros ends with exactly kEnvelopes samples.
    for (auto _ : state) {
        micros.clear();
        for (std::size_t i = 0; i < kEnvelopes; ++i) {
            const std::string text = body(i);
            // The count is taken before publishing, and the loop spins until it changes. This
            // keeps a single envelope in flight, so each sample covers exactly one delivery.
            const auto before = rig.received();
            const auto start = Clock::now();
            rig.publish(text);
            while (rig.received() == before) std::this_thread::yield();
            // Each sample is the subscriber's arrival stamp minus the time taken just before the
            // publish, in microseconds.
            micros.push_back(std::chrono::duration<double, std::micro>(rig.last_arrival() - start).count());
        }
    }
    // Percentiles are read by index from the sorted samples: with 10,000 samples, p50 is
    // micros[5000], p99 is micros[9900], and max is the last element.
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_HaltDeliveryLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SustainedEnvelopes(benchmark::State& state) {
    Rig rig(server->url());
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> bodies;
    // The bodies are built before timing starts, so string formatting is not part of the measured
    // rate.
    for (std::size_t i = 0; i < n; ++i) bodies.push_back(body(i));
    // Completion is judged by the bridge's own forwarded counter rather than by the subscriber.
    // The counter is process-wide, so the wait below uses the difference from forwarded0: after
    // 10,000 earlier forwards, the loop waits for 110,000.
    auto& forwarded = vl::platform::metrics::counter("vl_op_control_bridge_forwarded_total");
    double rate = 0;
    for (auto _ : state) {
        const auto forwarded0 = forwarded.value();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            rig.publish(bodies[i]);
            if (i % 1000 == 999) rig.flush();  // let the server keep up instead of dropping a slow producer
        }
        // The final flush sends whatever the periodic flushes left in the buffer when n is not a
        // multiple of 1000.
        rig.flush();
        while (forwarded.value() - forwarded0 < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // For example, 100,000 envelopes over 0.5 s give 200,000 envelopes per second.
        rate = static_cast<double>(n) / seconds;
    }
    state.counters["envelopes_per_s"] = rate;
    // received and lagged show how many envelopes the subscriber saw, and how many it lost by
    // falling behind the ring.
    state.counters["received"] = static_cast<double>(rig.received());
    state.counters["lagged"] = static_cast<double>(rig.lagged());
}
BENCHMARK(BM_SustainedEnvelopes)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Logging is limited to warnings so bridge output does not mix with the results. s is destroyed
// only after Shutdown, so the server outlives every benchmark.
int main(int argc, char** argv) {
    vl::platform::log::set_level(vl::platform::log::Level::warn);
    benchmark::Initialize(&argc, argv);
    BenchServer s;
    server = &s;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
