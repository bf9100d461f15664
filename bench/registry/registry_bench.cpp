// Lookups that sit on every gRPC call: the record by id and the agent by credential token.
// Each runs single-threaded and with 8 threads over 10,000 realistic records, every thread
// walking all of them. BM_CopyRecord shows what a deep copy per lookup would cost (the reason
// `get` hands out immutable snapshots), and BM_BaselineUnshared the machine's own 8-thread
// ceiling for similar work with nothing shared.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/src/registry/store.h"
#include "gateway/src/registry/token.h"

namespace {

using ZezuzId = vl::gateway::registry::ZezuzKey;
using vl::gateway::registry::ZezuzRecord;
using vl::gateway::registry::ZezuzRegistry;

constexpr int kAgents = 10'000;

struct Fixture {
    ZezuzRegistry registry;
    std::vector<ZezuzId> ids;
    std::vector<std::string> tokens;

    Fixture() {
        for (int n = 0; n < kAgents; ++n) {
            ZezuzRecord r;
            vl::platform::Uuid key;
            key.bytes[0] = static_cast<std::uint8_t>(n);
            key.bytes[1] = static_cast<std::uint8_t>(n >> 8);
            key.bytes[7] = 0x5a;
            r.zezuz_id = ZezuzId(key);
            r.name = "agent-" + std::to_string(n);
            r.credential_token = vl::gateway::registry::generate_credential_token();
            r.team_id = "team-" + std::to_string(n % 50);
            r.org_id = "org-" + std::to_string(n % 5);
            r.metadata = {{"env", "prod"}, {"owner", "platform-team"}};
            r.tool_names = {"search", "read_file", "llm_call"};
            r.framework = "langgraph";
            r.version = "1.4.2";
            r.public_key = std::string(64, 'a');
            r.root_zezuz_id = r.zezuz_id;
            (void)registry.register_zezuz(r);
            ids.push_back(r.zezuz_id);
            tokens.push_back(r.credential_token);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Get(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        auto record = f.registry.get(f.ids[i % kAgents]);
        benchmark::DoNotOptimize(record);
        i += 31;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Threads(1)->Threads(8)->UseRealTime();

// A full private copy of the record, taken under the shard's read lock (for comparison).
void BM_CopyRecord(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        std::optional<ZezuzRecord> copy;
        f.registry.read_record(f.ids[i % kAgents], [&](const ZezuzRecord& r) { copy.emplace(r); });
        benchmark::DoNotOptimize(copy);
        i += 31;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyRecord)->Threads(1)->Threads(8)->UseRealTime();

// Reading one field under the shard's read lock, without taking a snapshot.
void BM_ReadField(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        std::uint32_t depth = 0;
        f.registry.read_record(f.ids[i % kAgents], [&](const ZezuzRecord& r) { depth = r.depth; });
        benchmark::DoNotOptimize(depth);
        i += 31;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadField)->Threads(1)->Threads(8)->UseRealTime();

void BM_FindByCredentialToken(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        auto id = f.registry.find_by_credential_token(f.tokens[i % kAgents]);
        benchmark::DoNotOptimize(id);
        i += 31;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindByCredentialToken)->Threads(1)->Threads(8)->UseRealTime();

void BM_ValidateToken(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        const std::size_t k = i % kAgents;
        auto outcome = vl::gateway::registry::validate_token(f.registry, f.ids[k], f.tokens[k]);
        benchmark::DoNotOptimize(outcome);
        i += 31;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateToken)->Threads(1)->Threads(8)->UseRealTime();

// The machine's own ceiling: the same kind of work (hash a token, probe a private table) with
// nothing shared between threads. The registry's 8-thread figures are judged against this one.
void BM_BaselineUnshared(benchmark::State& state) {
    Fixture& f = fixture();
    std::unordered_map<std::string, int> local;
    for (int n = 0; n < kAgents; ++n) local.emplace(f.tokens[static_cast<std::size_t>(n)], n);
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        auto it = local.find(f.tokens[i % kAgents]);
        benchmark::DoNotOptimize(it);
        i += 31;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineUnshared)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
