// The storage stage's work per audit row before SQLite sees it: the row built from the entry and the payload's
// stored text. A decision's payload is already in stored form and is kept as written; the same payload with one
// blank in it takes the parse and the dump, as every payload did before.
//
//   vl_bench_storage --benchmark_filter=Row

#include <benchmark/benchmark.h>

#include "core/audit.h"
#include "gateway/src/audit/bridge.h"
#include "gateway/src/storage/json_text.h"
#include "gateway/src/storage/timestamp_text.h"

namespace {

namespace au = vl::gateway::audit;
namespace st = vl::gateway::storage;

// The shape of a CheckAction decision's payload.
constexpr const char* kDecisionPayload =
    R"({"action_type":1,"callee_zezuz_id":null,"caller_zezuz_id":null,"decision":1,"delegation_reason":null,)"
    R"("depth":null,"latency_us":12,"org_id":"acme","parent_zezuz_id":null,"policy_rule":"allow-all",)"
    R"("reason":"","root_zezuz_id":null,"span_id":"span-1234","spawned_by_tool":null,"team_id":"payments",)"
    R"("trace_id":"trace-0000000000017"})";

void BM_Row(benchmark::State& state, bool compact) {
    std::string payload = kDecisionPayload;
    if (!compact) payload.insert(1, " ");
    vl::core::ZezuzId id;
    id.bytes[0] = 1;
    const auto entry = vl::core::AuditEntry::unchained(1735732800000000000ULL, vl::core::AuditEventType::ToolCallIntercepted,
                                                       id, vl::core::SessionId{}, payload);
    for (auto _ : state) {
        const auto event = au::audit_entry_to_storage_event(entry);
        auto text = st::audit_payload_text(event);
        auto ts = st::format_timestamp_text(event.ts);
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK_CAPTURE(BM_Row, kept_as_written, true);
BENCHMARK_CAPTURE(BM_Row, parsed_and_dumped, false);

}  // namespace
