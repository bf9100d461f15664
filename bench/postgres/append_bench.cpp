// Audit-row insert throughput of the PostgreSQL store on a local server: one row per call versus
// batches. The program starts its own throw-away cluster (durable defaults: fsync on) and stops it
// at exit. Set VL_BENCH_PG_FAST=1 to run the cluster with fsync off instead.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <latch>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "gateway/src/postgres/postgres_backend.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "tests/support/run_on.h"

namespace {

namespace st = vl::gateway::storage;
namespace pg = vl::gateway::postgres;
namespace asio = boost::asio;

// Works like the NATS helper: the script named by VL_PG_CLUSTER_SCRIPT starts a cluster whose
// settings, including PGPORT, are written to an env file in a fresh temporary directory.
class BenchCluster {
public:
    BenchCluster() {
        char dir[] = "/tmp/vl-pg-bench-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        env_ = dir_ + "/cluster.env";
        std::string cmd = std::string("bash ") + VL_PG_CLUSTER_SCRIPT + " start " + env_;
        // Only the presence of VL_BENCH_PG_FAST is checked, so any value, even 0, turns fsync and
        // synchronous commit off.
        if (std::getenv("VL_BENCH_PG_FAST")) cmd += " fsync=off synchronous_commit=off";
        if (std::system((cmd + " >/dev/null").c_str()) != 0) throw std::runtime_error("cannot start postgres");
        std::ifstream in(env_);
        for (std::string line; std::getline(in, line);) {
            // substr(7) drops the seven characters of "PGPORT=".
            if (line.rfind("PGPORT=", 0) == 0) port_ = line.substr(7);
        }
    }
    ~BenchCluster() {
        const std::string cmd = std::string("bash ") + VL_PG_CLUSTER_SCRIPT + " stop " + env_;
        // The stop status is ignored, because a destructor must not throw.
        [[maybe_unused]] int rc = std::system(cmd.c_str());
        std::remove(dir_.c_str());
    }
    std::string url() const { return "postgresql://postgres@127.0.0.1:" + port_ + "/postgres"; }

private:
    std::string dir_, env_, port_;
};

// Member order matters. cluster is declared first, so it starts before the runtime and the backend
// exist, and it is destroyed last, after the destructor body has released the backend and stopped
// the runtime.
struct Harness {
    Harness() : runtime(2), blocking(std::make_shared<vl::platform::BlockingPool>(8)) {
        vl::platform::log::set_level(vl::platform::log::Level::error);
        runtime.start();
        pg::PostgresConfig config;
        config.database_url = cluster.url();
        // A failed open throws with the backend's error text, and migrate must succeed before any
        // append runs.
        auto opened = run(pg::PostgresBackend::open(config, blocking));
        if (!opened) throw std::runtime_error(opened.error().to_string());
        backend = *opened;
        if (!run(backend->migrate())) throw std::runtime_error("migrate");
    }
    ~Harness() {
        backend.reset();
        runtime.stop();
        runtime.join();
    }

    template <class T>
    T run(asio::awaitable<T> aw) {
        return vl::testing::run_on(runtime.executor(), std::move(aw));
    }

    BenchCluster cluster;
    vl::platform::Runtime runtime;
    std::shared_ptr<vl::platform::BlockingPool> blocking;
    std::shared_ptr<pg::PostgresBackend> backend;
};

Harness& harness() {
    // As a function-local static, the harness and its cluster are created when a benchmark first
    // calls this, shared by every later benchmark, and torn down at program exit.
    static Harness h;
    return h;
}

st::StorageAuditEvent make_event(std::int64_t n) {
    st::StorageAuditEvent e;
    // Offsetting the base by n microseconds gives each event a distinct timestamp that grows with
    // n, and each event also gets a fresh v4 event_id.
    e.ts = st::Timestamp{std::chrono::microseconds{1735732800000000LL + n}};
    e.event_id = vl::platform::Uuid::v4();
    e.zezuz_id.bytes[0] = 0x42;
    e.team_id = "team-a";
    e.action = "tool_call";
    e.decision = "allow";
    e.matched_rule_id = "rule-7";
    e.payload = st::Json{{"tool", "read_file"}, {"path", "/srv/data/report.csv"}, {"bytes", 4096}};
    return e;
}

// The counter is shared by every benchmark, so numbering continues across runs and no two events
// share an n.
std::int64_t next_n = 0;

void BM_AppendSingle(benchmark::State& state) {
    auto& h = harness();
    for (auto _ : state) {
        const auto event = make_event(next_n++);
        auto r = h.run(h.backend->append_audit_event(event));
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendSingle)->UseRealTime();

// Several single appends in flight at once (the audit writer is one task, other callers may not be).
void BM_AppendSingleConcurrent(benchmark::State& state) {
    auto& h = harness();
    const auto in_flight = state.range(0);
    for (auto _ : state) {
        // The latch waits for in_flight completions. The completion handler counts down whether
        // the coroutine finished or threw, so wait returns in both cases.
        std::latch done(in_flight);
        for (std::int64_t i = 0; i < in_flight; ++i) {
            asio::co_spawn(
                h.runtime.executor(),
                [&h, n = next_n++]() -> asio::awaitable<void> {
                    const auto event = make_event(n);
                    (void)co_await h.backend->append_audit_event(event);
                },
                [&done](std::exception_ptr) { done.count_down(); });
        }
        done.wait();
    }
    // Each iteration inserts in_flight rows, for example 8 with Arg(8).
    state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_AppendSingleConcurrent)->Arg(8)->UseRealTime();

void BM_AppendBatched(benchmark::State& state) {
    auto& h = harness();
    const auto batch = state.range(0);
    for (auto _ : state) {
        std::vector<st::StorageAuditEvent> events;
        events.reserve(static_cast<std::size_t>(batch));
        for (std::int64_t i = 0; i < batch; ++i) events.push_back(make_event(next_n++));
        // The whole batch goes in one call, and the results are checked one by one, so any failed
        // row flags the run.
        auto results = h.run(h.backend->append_audit_events(std::move(events)));
        for (const auto& r : results) {
            if (!r) state.SkipWithError(r.error().to_string().c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AppendBatched)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
