// The decision path: cached and uncached cascade decisions, the single-document
// path, and scaling over threads (distinct agents, and one shared team).
//
// Cascade: Global, Org, Team and Zezuz documents with tools entries, limits,
// capabilities, an allow-list, sensitive patterns and budgets; the action is a
// tool call with a 1 KB JSON argument payload that holds no credential.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "gateway/src/budget/tracker.h"
#include "gateway/src/engine/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace vl::gateway;
using vl::gateway::engine::PolicyEngine;

// Count of team and zezuz documents written to the cascade; BM_Threads runs at most 8 threads, so
// with distinct agents each thread index from 0 to 7 finds its own team and zezuz document.
constexpr int kAgents = 8;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Gives every agent index its own id: byte b is 0x10 * (i + 1) + b, so agent 0 is 0x10, 0x11, …
// and agent 1 is 0x20, 0x21, …. zezuz_doc and ctx both call this, so a document's scope and a
// context's id match for the same index.
vl::core::ZezuzId agent(int i) {
    vl::core::ZezuzId id;
    for (std::size_t b = 0; b < id.bytes.size(); ++b) id.bytes[b] = static_cast<std::uint8_t>(0x10 * (i + 1) + b);
    return id;
}

// Appends row objects, each ending in a comma, until the text reaches 1000 bytes. The last comma
// then becomes the closing ']' of the rows array, and '}' closes the object. The JSON stays valid
// and has no amount key.
std::string payload_1k() {
    std::string s = R"({"query":"quarterly revenue by region","filters":{"region":["emea","apac","amer"],)"
                    R"("from":"2026-01-01","to":"2026-03-31"},"options":{"limit":100,"sort":"desc"},"rows":[)";
    for (int i = 0; s.size() < 1000; ++i) {
        s += R"({"id":)" + std::to_string(i) + R"(,"name":"line item number )" + std::to_string(i) + R"(","qty":3},)";
    }
    s.back() = ']';
    s += "}";
    return s;
}

// Also written alone as single.yaml for BM_SingleDocument; the "*" entry allows any tool not
// listed above it.
const std::string kGlobal = R"(scope: global
network:
  allowlist: ["*.example.test", "api.partner.test"]
data:
  sensitive_patterns: ['IBAN[A-Z0-9]{10,30}']
  credential_action: redact_only
tools:
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
  "*":
    allow: true
capabilities:
  deny: [terminal_exec]
budget:
  daily_limit_usd: 100
  monthly_limit_usd: 1000
  timezone: UTC
approval_timeout_secs: 300
)";

// The report tool's hourly limit is far above the number of calls a benchmark run makes, so the
// limit never turns a decision into a deny.
const std::string kOrg = R"(scope: org:acme
tools:
  shell:
    allow: false
  report:
    allow: true
    limit_per_hour: 4000000000
capabilities:
  allow: ["mcp_tool:report", "mcp_tool:search", "mcp_tool:deploy", file_read, network_outbound]
)";

// The scope "team:t<i>" matches the team_id that ctx builds. report carries an approval expression
// and search carries none, which gives the two cases of BM_CascadeUncached.
std::string team_doc(int i) {
    return "scope: team:t" + std::to_string(i) + R"(
data:
  sensitive_patterns: ['ACCT-[0-9]{8}']
  credential_action: block
tools:
  report:
    allow: true
    limit_per_hour: 4000000000
    requires_approval_if: 'args.amount > 500000'
  search:
    allow: true
budget:
  daily_limit_usd: 50
  action_on_exceed: suspend
)";
}

// The scope is the uuid form of agent(i), so it applies to the context ctx builds for that index.
// Neither of its denials touches the report or search calls being measured.
std::string zezuz_doc(int i) {
    return "scope: zezuz:" + vl::core::to_uuid_string(agent(i)) + R"(
tools:
  fetch:
    allow: false
capabilities:
  deny: [file_delete]
)";
}

// Three engines over the same documents, all sharing one budget tracker. single is loaded after
// cache_capacity is set to 0, so it runs without a cache, like uncached.
struct Fixture {
    fs::path dir;
    std::shared_ptr<budget::BudgetTracker> tracker;
    std::unique_ptr<PolicyEngine> cascade;
    std::unique_ptr<PolicyEngine> uncached;
    std::unique_ptr<PolicyEngine> single;
    // Built once and reused, so no benchmark loop pays for building the 1 KB payload.
    vl::core::GovernanceAction action = vl::core::ToolCall{"report", payload_1k()};

    Fixture() {
        std::random_device rd;
        // The random suffix keeps runs that happen at the same time out of each other's
        // directories.
        dir = fs::temp_directory_path() / ("vl-engine-bench-" + std::to_string(rd()));
        fs::create_directories(dir / "cascade");
        write_file(dir / "cascade" / "00-global.yaml", kGlobal);
        write_file(dir / "cascade" / "10-org.yaml", kOrg);
        for (int i = 0; i < kAgents; ++i) {
            write_file(dir / "cascade" / ("20-team-" + std::to_string(i) + ".yaml"), team_doc(i));
            write_file(dir / "cascade" / ("30-zezuz-" + std::to_string(i) + ".yaml"), zezuz_doc(i));
        }
        write_file(dir / "single.yaml", kGlobal);
        tracker = std::make_shared<budget::BudgetTracker>(budget::PricingTable::default_table(), std::nullopt,
                                                          std::nullopt, budget::PersistedBudget{},
                                                          vl::platform::Broadcast<budget::BudgetAlert>::create(64));
        engine::EngineOptions options;
        options.watch = false;
        cascade = take(PolicyEngine::load_cascade_from_dir_with_budget(dir / "cascade", tracker, options));
        options.cache_capacity = 0;  // every lookup misses
        uncached = take(PolicyEngine::load_cascade_from_dir_with_budget(dir / "cascade", tracker, options));
        single = take(PolicyEngine::load_from_file_with_budget(dir / "single.yaml", tracker, options));
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Aborts on a load error, because every benchmark needs all three engines; otherwise moves the
    // engine out of the result.
    static std::unique_ptr<PolicyEngine> take(engine::EngineLoadResult r) {
        if (auto* e = std::get_if<engine::PolicyLoadError>(&r)) {
            fprintf(stderr, "load failed: %s\n", e->to_string().c_str());
            std::abort();
        }
        return std::get<std::unique_ptr<PolicyEngine>>(std::move(r));
    }
};

// The static is built on first use, and the language makes that first use safe when BM_Threads
// threads arrive together. Its destructor removes the directory at exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The org is set through metadata as "acme", to match kOrg's scope.
engine::ZezuzContext ctx(int agent_index, int team_index) {
    engine::ZezuzContext c;
    c.zezuz_id = agent(agent_index);
    c.team_id = "t" + std::to_string(team_index);
    c.metadata["org_id"] = "acme";
    return c;
}

// Called once before the loop. Skipping with an error there means Google Benchmark runs no
// iterations, so the timing of a deny or redaction path is never reported as an allow.
void check_allowed(const engine::EvalResult& r, benchmark::State& state) {
    if (!r.result.is_allow() || !r.findings.empty()) state.SkipWithError("unexpected decision");
}

void BM_CascadeCached(benchmark::State& state) {
    auto& f = fixture();
    const auto c = ctx(0, 0);
    // This first call also fills the cache, so every iteration in the loop is a cache hit.
    check_allowed(f.cascade->evaluate(c, f.action), state);
    for (auto _ : state) benchmark::DoNotOptimize(f.cascade->evaluate(c, f.action));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CascadeCached);

// range(0) = 1: the hot tool's approval expression reads `args.amount` (the
// expression evaluator parses the 1 KB arguments); 0: a tool without expression.
void BM_CascadeUncached(benchmark::State& state) {
    auto& f = fixture();
    const auto c = ctx(0, 0);
    const vl::core::GovernanceAction action =
        vl::core::ToolCall{state.range(0) == 1 ? "report" : "search", payload_1k()};
    // With a capacity of 0, each iteration evaluates the full cascade.
    check_allowed(f.uncached->evaluate(c, action), state);
    for (auto _ : state) benchmark::DoNotOptimize(f.uncached->evaluate(c, action));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CascadeUncached)->ArgName("args_expr")->Arg(1)->Arg(0);

void BM_SingleDocument(benchmark::State& state) {
    auto& f = fixture();
    const auto c = ctx(0, 0);
    check_allowed(f.single->evaluate(c, f.action), state);
    for (auto _ : state) benchmark::DoNotOptimize(f.single->evaluate(c, f.action));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleDocument);

// Only the cache lookup of a decision: key (keyed hash of the 1 KB action) and get.
void BM_DecisionCacheLookup(benchmark::State& state) {
    auto& f = fixture();
    const auto c = ctx(0, 0);
    // Stores the decision, so each lookup below uses the same id, generation and action as that
    // entry and hits it.
    f.cascade->evaluate(c, f.action);
    const auto& cache = f.cascade->decision_cache();
    const auto gen = f.cascade->generation();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.get(engine::cache::CacheKey::make(c.zezuz_id, gen, f.action)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecisionCacheLookup);

// Thread scaling: range(0) = 1 distinct agents and teams, 0 one shared team; range(1) = 1 cached.
void BM_Threads(benchmark::State& state) {
    auto& f = fixture();
    // With distinct off, each thread still uses its own agent i but shares team t0.
    const int i = state.thread_index();
    const bool distinct = state.range(0) == 1;
    const auto c = ctx(i, distinct ? i : 0);
    // range(1) chooses between the cached cascade engine and the one with a zero-capacity cache.
    auto& engine = state.range(1) == 1 ? *f.cascade : *f.uncached;
    check_allowed(engine.evaluate(c, f.action), state);
    for (auto _ : state) benchmark::DoNotOptimize(engine.evaluate(c, f.action));
    state.SetItemsProcessed(state.iterations());
}
// ThreadRange(1, 8) runs 1, 2, 4 and 8 threads. Real time is reported because CPU time summed over
// threads would hide contention.
BENCHMARK(BM_Threads)
    ->ArgNames({"distinct", "cached"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->ThreadRange(1, 8)
    ->UseRealTime();

}  // namespace
