// Audit trail throughput: entries through the channel to the JSON-lines file and SQLite together.

// Options are written with designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
//
//   vl_bench_storage --benchmark_filter=Saturated   entries/s when producers keep the channel full
//   vl_bench_storage --benchmark_filter=Steady      drops while producers offer a steady 20,000/s

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/audit.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/log.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

namespace {

namespace au = vl::gateway::audit;
namespace st = vl::gateway::storage;

// An entry as producers submit it; the writer numbers, links and hashes it.
vl::core::AuditEntry entry(std::uint64_t n) {
    vl::core::ZezuzId id;
    id.bytes[0] = 1;
    vl::core::SessionId session{};
    return vl::core::AuditEntry::unchained(1735732800000000000ULL + n, vl::core::AuditEventType::ToolCallIntercepted,
                                           id, session, R"({"tool":"read_file","decision":"allow","latency_us":42})");
}

struct Rig {
    vl::testing::TempDir dir;
    vl::testing::SyncRunner runner;
    std::shared_ptr<st::SqliteBackend> store;
    std::optional<au::AuditWriterHandle> handle_slot;
    au::AuditWriterHandle* h = nullptr;

    explicit Rig(std::size_t capacity = au::kAuditChannelCapacity) {
        store = *runner.run(st::SqliteBackend::open((dir.path() / "store.db").string(), runner.blocking()));
        (void)runner.run(store->migrate());
        handle_slot.emplace(std::get<au::AuditWriterHandle>(runner.run(
            au::spawn_audit_writer(store, runner.blocking(), {.dir = dir.path(), .channel_capacity = capacity}))));
        h = &*handle_slot;
    }
    std::uint64_t stop() {
        auto stopped = h->stopped;
        handle_slot.reset();
        stopped.wait();
        return *runner.run(store->count_audit_events({}));
    }
};

// The channel holds every entry, so nothing is dropped and this measures what the writer sustains
// (numbering, hashing, file and SQLite).
void BM_AuditSaturated(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t rows = 0;
    for (auto _ : state) {
        Rig rig(count);
        for (std::uint64_t i = 0; i < count; ++i) rig.h->producer.submit(entry(i));
        rows = rig.stop();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_AuditSaturated)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Producers never wait: a paced 20,000 entries/s for two seconds, counting drops.
void BM_AuditSteady20k(benchmark::State& state) {
    constexpr std::uint64_t kRate = 20000;
    constexpr std::uint64_t kTotal = 2 * kRate;
    std::uint64_t dropped = 0, rows = 0;
    for (auto _ : state) {
        Rig rig;
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t n = 0; n < kTotal; ++n) {
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * 1000000000ULL / kRate));
            rig.h->producer.submit(entry(n));
        }
        dropped += rig.h->producer.dropped();
        rows += rig.stop();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_AuditSteady20k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
