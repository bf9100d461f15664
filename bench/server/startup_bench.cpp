// The real vl-gateway binary: time from start to listening with 10,000 stored agents, and resident memory idle
// and under 64 CheckAction callers.

#include <benchmark/benchmark.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/storage_bridge.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/runtime.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/support/temp_dir.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vl::gateway::server::testing::GatewayProcess;
namespace pb = ::velmora::policy::v1;

// Only the search tool is allowed, and it is the tool every caller in BM_MemoryUnder64Callers asks
// for.
constexpr const char* kPolicy = R"(version: "1"
scope: global
tools:
  search:
    allow: true
)";

// The store is opened and migrated, then agents are upserted one at a time, each awaited before
// the next. Agent i goes to team i modulo 50, so agent 123 is in team-23.
asio::awaitable<void> seed(std::string db, std::shared_ptr<vl::platform::BlockingPool> blocking, int agents) {
    auto opening = vl::gateway::storage::SqliteBackend::open(db, blocking);
    auto opened = co_await std::move(opening);
    auto store = *opened;
    auto migrating = store->migrate();
    (void)co_await std::move(migrating);
    for (int i = 0; i < agents; ++i) {
        vl::gateway::registry::ZezuzRecord record;
        const std::string did = "did:bench:" + std::to_string(i);
        record.zezuz_id = vl::gateway::registry::proto_zezuz_id_to_key({"org", "team-" + std::to_string(i % 50), did});
        record.name = did;
        record.team_id = "team-" + std::to_string(i % 50);
        record.org_id = "org";
        auto upsert = store->upsert_zezuz(vl::gateway::registry::runtime_to_storage(record));
        (void)co_await std::move(upsert);
    }
}

/// A HOME whose SQLite store holds `agents` agents, made once per size.
const vl::testing::TempDir& home_with(int agents) {
    // Homes are cached per size for the whole run. Both benchmarks share the 10,000-agent home,
    // which is seeded only once.
    static std::map<int, std::unique_ptr<vl::testing::TempDir>> homes;
    auto& home = homes[agents];
    if (home) return *home;
    home = std::make_unique<vl::testing::TempDir>();
    home->write("policy.yaml", kPolicy);
    // A one-thread runtime exists only for seeding. get() blocks until seed finishes, and the
    // runtime is stopped and joined before any gateway opens the store.
    vl::platform::Runtime runtime(1);
    runtime.start();
    auto blocking = std::make_shared<vl::platform::BlockingPool>(1);
    // The store is placed under the same HOME the gateway is later started with.
    asio::co_spawn(runtime.executor(), seed((home->path() / ".vlmr/local.db").string(), blocking, agents),
                   asio::use_future)
        .get();
    runtime.stop();
    runtime.join();
    return *home;
}

// Port 0 lets the system pick a free port; wait_listening reports the address actually bound.
std::vector<std::string> args(const vl::testing::TempDir& home) {
    return {"--policy", (home.path() / "policy.yaml").string(), "--listen", "127.0.0.1:0"};
}

// VmRSS in Linux's /proc status is given in kB. "VmRSS:   51200 kB" parses to 51200, because stod
// skips the blanks and stops at " kB", and that gives 50.0 MiB. A missing file or line yields 0.
double rss_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Manual time counts only spawning until listening; stopping and waiting for the gateway are left
// out of the measurement.
void BM_StartToListening(benchmark::State& state) {
    const auto& home = home_with(static_cast<int>(state.range(0)));
    double rss = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        GatewayProcess gateway(home.path(), args(home));
        if (!gateway.wait_listening()) {
            state.SkipWithError("the gateway did not start");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Sampled right after the gateway is listening and before any call, so the counter is the
        // last iteration's idle size.
        rss = rss_mb(gateway.pid());
        gateway.signal(SIGTERM);
        gateway.wait();
    }
    state.counters["rss_idle_mb"] = rss;
}
BENCHMARK(BM_StartToListening)->Arg(0)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A single gateway over the 10,000-agent home is hit by 64 threads calling without pause for five
// seconds. Memory is sampled every 100 ms to find the peak.
void BM_MemoryUnder64Callers(benchmark::State& state) {
    const auto& home = home_with(10000);
    GatewayProcess gateway(home.path(), args(home));
    const auto address = gateway.wait_listening();
    if (!address) {
        state.SkipWithError("the gateway did not start");
        return;
    }
    const double idle = rss_mb(gateway.pid());
    double peak = idle;
    std::uint64_t checks = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> done{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 64; ++t) {
            callers.emplace_back([&, t] {
                auto policy = pb::PolicyService::NewStub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));
                pb::CheckActionRequest request;
                request.mutable_zezuz_id()->set_org_id("org");
                request.mutable_zezuz_id()->set_team_id("team-1");
                // Each thread sends as a different agent in team-1, with no credential token.
                request.mutable_zezuz_id()->set_zezuz_id("did:caller:" + std::to_string(t));
                request.mutable_context()->mutable_tool_call()->set_tool_name("search");
                while (!stop) {
                    grpc::ClientContext ctx;
                    pb::CheckActionResponse response;
                    // Only OK statuses are counted; the decision itself is not checked.
                    if (policy->CheckAction(&ctx, request, &response).ok()) ++done;
                }
            });
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            peak = std::max(peak, rss_mb(gateway.pid()));
        }
        // Threads see the flag only between calls, so each one finishes its call in flight before
        // join returns.
        stop = true;
        for (auto& c : callers) c.join();
        checks += done;
    }
    state.counters["rss_idle_mb"] = idle;
    state.counters["rss_peak_mb"] = peak;
    // kIsRate divides by the run's real elapsed time, which is roughly the five seconds of load
    // plus thread start and join.
    state.counters["checks_per_s"] = benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
    gateway.signal(SIGTERM);
    gateway.wait();
}
BENCHMARK(BM_MemoryUnder64Callers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
