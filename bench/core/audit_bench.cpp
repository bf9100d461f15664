// Cost of producing one audit line: building an entry (which hashes it) and writing its JSON.

#include <benchmark/benchmark.h>

#include <string>

#include "core/audit.h"

namespace {

using vl::core::AuditEntry;
using vl::core::AuditEventType;
using vl::core::AuditLineage;
using vl::core::ZezuzId;

// Pads with letters until the string is two short of size, then closes it. For 256, the 25-byte
// prefix grows to 254 and the closing adds 2, giving 256. A size below 27 still yields 27 bytes.
std::string payload_of(std::size_t size) {
    std::string out = R"({"tool":"search","args":")";
    while (out.size() + 2 < size) out.push_back('a' + static_cast<char>(out.size() % 26));
    return out + "\"}";
}

AuditLineage lineage() {
    ZezuzId root;
    root.bytes[0] = 1;
    return AuditLineage{"team-a", "org-1", "subtask", "spawn_agent", 2u, root, root};
}

void BM_AuditEntryHash(benchmark::State& state) {
    const std::string payload = payload_of(static_cast<std::size_t>(state.range(0)));
    std::uint64_t seq = 0;
    vl::core::AuditHash previous{};
    for (auto _ : state) {
        // The lineage is rebuilt inside the timed loop. Each entry takes the previous one's hash
        // and a new seq starting at 1, so the hashing runs over a real chain.
        auto entry = AuditEntry::make_with_lineage(++seq, 1700000000000000000ull, AuditEventType::ToolCallIntercepted,
                                                   ZezuzId{}, {}, payload, previous, lineage());
        previous = entry.entry_hash;
        benchmark::DoNotOptimize(previous);
    }
    // Only payload bytes are counted, not the lineage or other fields.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AuditEntryHash)->Arg(256)->Arg(4096);

void BM_AuditEntryJson(benchmark::State& state) {
    // The entry is built once outside the loop, so only append_json is timed.
    const auto entry =
        AuditEntry::make_with_lineage(1, 1700000000000000000ull, AuditEventType::ToolCallIntercepted, ZezuzId{}, {},
                                      payload_of(static_cast<std::size_t>(state.range(0))), {}, lineage());
    std::string line;
    for (auto _ : state) {
        line.clear();
        vl::core::append_json(entry, line);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AuditEntryJson)->Arg(256)->Arg(4096);

void BM_AuditEntryHashAndJson(benchmark::State& state) {
    const std::string payload = payload_of(static_cast<std::size_t>(state.range(0)));
    std::uint64_t seq = 0;
    vl::core::AuditHash previous{};
    for (auto _ : state) {
        auto entry = AuditEntry::make_with_lineage(++seq, 1700000000000000000ull, AuditEventType::ToolCallIntercepted,
                                                   ZezuzId{}, {}, payload, previous, lineage());
        previous = entry.entry_hash;
        // Unlike the JSON-only run, which reuses one string, to_json_line returns a new string on
        // every iteration.
        std::string line = vl::core::to_json_line(entry);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AuditEntryHashAndJson)->Arg(256)->Arg(4096);

}  // namespace
