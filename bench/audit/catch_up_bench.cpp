// The catch-up as the gateway runs it: a vl-gateway process (legacy gRPC mode) started on an audit file of
// VL_CATCH_UP_LINES lines (default 100,000, about 330 bytes each, dated an hour ago) with an empty SQLite store, timed
// from "listening" (when the catch-up starts) until the store holds a row for every line. Each round starts a fresh
// process on a fresh copy of the file, synced before the clock starts as a trail written a while before a start is;
// VL_CATCH_UP_ROUNDS rounds (default 5).
//
// With VL_CATCH_UP_BENCH_BASELINE naming another vl-gateway binary (an earlier build), each round runs both, in
// alternating order, so that the machine's load hits both alike; the counters give each one's rows per second
// (min, median, max over the rounds).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/child_process.h"
#include "core/audit.h"
#include "core/time.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::atoi(text) : fallback;
}

const int kLines = env_int("VL_CATCH_UP_LINES", 100000);
const int kRounds = env_int("VL_CATCH_UP_ROUNDS", 5);
const char* const kBaseline = std::getenv("VL_CATCH_UP_BENCH_BASELINE");

/// The bench's directory: the audit file every round copies, and the policy.
struct Setup {
    fs::path dir;
    fs::path trail;
    fs::path policy;

    Setup() {
        char pattern[] = "/tmp/vl-catch-up-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        trail = dir / "trail.jsonl";
        policy = dir / "policy.yaml";
        std::ofstream(policy) << "version: \"1\"\nscope: global\ntools:\n  \"*\":\n    allow: true\n";
        std::ofstream out(trail, std::ios::binary);
        vl::core::ZezuzId agent;
        agent.bytes[0] = 7;
        const std::uint64_t at = vl::core::now_unix_nanos() - 3600ull * 1'000'000'000ull;
        vl::core::AuditHash previous{};
        std::string block;
        for (int seq = 0; seq < kLines; ++seq) {
            const std::string payload = R"({"tool":"search","decision":"allow","args":{"query":"quarterly report","n":)" +
                                        std::to_string(seq) + R"(},"pad":")" + std::string(seq % 64, 'p') + "\"}";
            const auto entry =
                vl::core::AuditEntry::make(static_cast<std::uint64_t>(seq), at + static_cast<std::uint64_t>(seq),
                                           vl::core::AuditEventType::ToolCallIntercepted, agent, {}, payload, previous);
            previous = entry.entry_hash;
            vl::core::append_json(entry, block);
            block.push_back('\n');
            if (block.size() > (1u << 20)) {
                out << block;
                block.clear();
            }
        }
        out << block;
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Setup& setup() {
    static const Setup s;
    return s;
}

/// Rows in the store, or -1 while it cannot be read yet (not made, or its tables not yet).
long long stored_rows(const fs::path& db) {
    if (!fs::exists(db)) return -1;
    sqlite3* handle = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM audit_events", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            rows = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return rows;
}

/// One run of `binary` on a fresh copy of the trail: seconds from "listening" until every line has its row.
double catch_up_seconds(const std::string& binary) {
    char pattern[] = "/tmp/vl-catch-up-run-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    fs::create_directories(home / "audit");
    fs::copy_file(setup().trail, home / "audit" / "gateway-default.jsonl");
    {
        // A trail written some time before a start is on disk by then (the kernel writes dirty pages back within
        // half a minute): so is the copy, before the clock starts.
        const int fd = ::open((home / "audit" / "gateway-default.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    double seconds = 0;
    {
        const vl::bench::Child gateway(home, {binary, "--mode", "legacy-grpc", "--policy", setup().policy.string(),
                                              "--audit-dir", (home / "audit").string(), "--socket",
                                              (home / "gw.sock").string()});
        gateway.wait_for("gRPC server listening");
        const auto began = Clock::now();
        const fs::path db = home / ".vlmr" / "local.db";
        while (stored_rows(db) < kLines) {
            if (Clock::now() > began + std::chrono::minutes(10)) {
                std::fprintf(stderr, "%s stored %lld of %d rows\n", binary.c_str(), stored_rows(db), kLines);
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        seconds = std::chrono::duration<double>(Clock::now() - began).count();
    }  // the gateway stops
    std::error_code ec;
    fs::remove_all(home, ec);
    return seconds;
}

void report(benchmark::State& state, const std::string& name, std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    state.counters[name + "_rows_per_s_min"] = rates.front();
    state.counters[name + "_rows_per_s_median"] = rates[rates.size() / 2];
    state.counters[name + "_rows_per_s_max"] = rates.back();
}

void BM_CatchUp(benchmark::State& state) {
    (void)setup();
    std::vector<double> gateway;
    std::vector<double> baseline;
    int round = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            // Alternating which goes first.
            const bool ours = (side == 0) == (round % 2 == 0);
            if (!ours && kBaseline == nullptr) continue;
            const double seconds = catch_up_seconds(ours ? VL_GATEWAY_BINARY : kBaseline);
            const double rate = kLines / seconds;
            (ours ? gateway : baseline).push_back(rate);
            std::fprintf(stderr, "round %d %s: %.3f s, %.0f rows/s\n", round, ours ? "gateway" : "baseline", seconds,
                         rate);
        }
        ++round;
    }
    report(state, "gateway", gateway);
    if (!baseline.empty()) report(state, "baseline", baseline);
}
BENCHMARK(BM_CatchUp)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(kRounds);

}  // namespace
