// A bystander's CheckAction latency while one team holds 2,000 approvals, on the real vl-gateway binary.
//
// Twenty agents of team "payments" ask for an action that needs a human, 100 calls each, all at once: every one
// arms an escalation timer, which is saved in ~/.vl/pending_escalations.json. Once all 2,000 are held they stay
// held for two seconds, then the callers give up (cancel their calls), which takes every timer back out of the
// file. A bystander agent of another team meanwhile calls CheckAction for an allowed tool, one call after another.
// Its latencies in each phase are set against an idle run of the same bystander on the same gateway just before:
//   arrive    from the first held call until every timer is in the file
//   held      the two seconds with all 2,000 held
//   withdraw  from the cancellations until every held call has ended and the file lists no timer
// Counters per phase: <phase>_p50_us, <phase>_p99_us, <phase>_max_us, <phase>_calls and <phase>_s (its length);
// idle_p50_us / idle_p99_us; held_p99_ratio, the held phase's p99 over the idle p99 (the target: at most 2).
//
// The run with argument 0 is the control: the same calls with the escalation scheduler disabled (its file is
// unreadable, so the gateway starts without it), to tell the cost of 2,000 calls arriving at once from the cost
// of saving their timers. VL_ESCALATION_BENCH_HELD (default 2000) changes the number of held approvals.

#include <benchmark/benchmark.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/grpc_load.h"
#include "tests/gateway/server/agent_registration.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/support/temp_dir.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace pb = ::velmora::policy::v1;
using vl::gateway::server::testing::count_of;
using vl::gateway::server::testing::GatewayProcess;
using vl::gateway::server::testing::read_text;
using Clock = std::chrono::steady_clock;

const int kHeld = vl::bench::env_or("VL_ESCALATION_BENCH_HELD", 2000);
constexpr std::size_t kHolders = 20;
constexpr int kIdleCalls = 1000;

constexpr const char* kPolicy = R"(version: "1"
scope: global
tools:
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
  search:
    allow: true
approval_timeout_secs: 3600
)";

struct Agent {
    std::string team;
    std::string did;
    std::string token;
};

/// Registers `did` in org/`team`; an empty token (and the reason on standard error) when that fails.
Agent register_agent(const std::shared_ptr<grpc::Channel>& channel, const std::string& team, const std::string& did) {
    const auto registered = vl::gateway::server::testing::register_did(channel, "org", team, did);
    if (!registered.error.empty()) std::fprintf(stderr, "%s: %s\n", did.c_str(), registered.error.c_str());
    return {team, did, registered.token};
}

pb::CheckActionRequest check_request(const Agent& agent, const std::string& tool, const std::string& args) {
    pb::CheckActionRequest request;
    request.mutable_zezuz_id()->set_org_id("org");
    request.mutable_zezuz_id()->set_team_id(agent.team);
    request.mutable_zezuz_id()->set_zezuz_id(agent.did);
    request.set_credential_token(agent.token);
    request.set_action_type(1);
    request.mutable_context()->mutable_tool_call()->set_tool_name(tool);
    request.mutable_context()->mutable_tool_call()->set_args_json(args);
    return request;
}

/// A channel of its own (not shared with other channels to the same address), so that the held calls spread over
/// several connections as separate clients' would.
std::shared_ptr<grpc::Channel> own_channel(const std::string& address) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

/// One allowed CheckAction of the bystander; its latency in microseconds, or a negative value when it failed.
double bystander_call(pb::PolicyService::Stub& stub, const pb::CheckActionRequest& request) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    pb::CheckActionResponse response;
    const auto began = Clock::now();
    const auto status = stub.CheckAction(&ctx, request, &response);
    if (!status.ok() || response.decision() != pb::DECISION_ALLOW) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - began).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[at];
}

/// Waits until the escalation file lists exactly `timers` timers; false after `limit`.
bool wait_for_timers(const fs::path& file, int timers, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (fs::exists(file) && count_of(read_text(file), "\"request_id\"") == static_cast<std::size_t>(timers)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

/// Waits until the gateway's log holds `lines` lines containing `text`; false after `limit`.
bool wait_for_log(const GatewayProcess& gateway, const std::string& text, int lines, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (count_of(gateway.out(), text) >= static_cast<std::size_t>(lines)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct Latencies {
    std::vector<double> us;
    void report(benchmark::State& state, const std::string& phase, double seconds) const {
        state.counters[phase + "_p50_us"] = percentile(us, 0.50);
        state.counters[phase + "_p99_us"] = percentile(us, 0.99);
        state.counters[phase + "_max_us"] = percentile(us, 1.0);
        state.counters[phase + "_calls"] = static_cast<double>(us.size());
        state.counters[phase + "_s"] = seconds;
    }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_BystanderWhileOneTeamHoldsApprovals(benchmark::State& state) {
    const bool escalations = state.range(0) != 0;
    const vl::testing::TempDir home;
    const fs::path policy = home.write("policy.yaml", kPolicy);
    const fs::path file = home.path() / ".vl/pending_escalations.json";
    if (!escalations) {
        fs::create_directories(file.parent_path());
        home.write(".vl/pending_escalations.json", "{");
    }
    GatewayProcess gateway(home.path(), {"--policy", policy.string(), "--listen", "127.0.0.1:0"});
    const auto address = gateway.wait_listening();
    if (!address) {
        state.SkipWithError("the gateway did not start");
        return;
    }

    auto channel = own_channel(*address);
    const Agent bystander = register_agent(channel, "ops", "did:key:zBystander");
    std::vector<Agent> holders;
    static constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    for (std::size_t i = 0; i < kHolders; ++i) {
        holders.push_back(register_agent(channel, "payments", "did:key:zHoder" + std::string(1, kBase58[i])));
    }
    if (bystander.token.empty() || std::any_of(holders.begin(), holders.end(), [](const Agent& a) {
            return a.token.empty();
        })) {
        state.SkipWithError("registration failed");
        return;
    }
    auto stub = pb::PolicyService::NewStub(channel);
    const auto allowed = check_request(bystander, "search", "{}");

    // Every held call is in the queue: its timer is in the file (or, without the scheduler, it was submitted).
    auto all_held = [&] {
        return escalations ? wait_for_timers(file, kHeld, std::chrono::seconds(1800))
                           : wait_for_log(gateway, "submitting to approval queue", kHeld, std::chrono::seconds(1800));
    };

    for (auto _ : state) {
        Latencies idle;
        for (int i = 0; i < kIdleCalls; ++i) {
            const double us = bystander_call(*stub, allowed);
            if (us < 0) {
                state.SkipWithError("an idle bystander call failed");
                return;
            }
            idle.us.push_back(us);
        }

        // The bystander keeps calling from its own thread; each latency goes to the phase its call started in.
        enum Phase { kArrive, kHeldPhase, kWithdraw, kDone };
        std::atomic<int> phase{kArrive};
        std::atomic<bool> failed{false};
        Latencies phases[3];
        std::thread caller([&] {
            for (int now = phase.load(); now != kDone; now = phase.load()) {
                const double us = bystander_call(*stub, allowed);
                if (us < 0) {
                    failed = true;
                    return;
                }
                phases[now].us.push_back(us);
            }
        });

        struct Held {
            grpc::ClientContext ctx;
            pb::CheckActionRequest request;
            pb::CheckActionResponse response;
        };
        std::vector<std::shared_ptr<grpc::Channel>> holder_channels;
        std::vector<std::unique_ptr<pb::PolicyService::Stub>> holder_stubs;
        for (std::size_t i = 0; i < kHolders; ++i) {
            holder_channels.push_back(own_channel(*address));
            holder_stubs.push_back(pb::PolicyService::NewStub(holder_channels.back()));
        }
        std::vector<std::shared_ptr<Held>> calls;
        std::atomic<int> finished{0};
        const auto arrival = Clock::now();
        for (int n = 0; n < kHeld; ++n) {
            auto call = std::make_shared<Held>();
            call->request = check_request(holders[static_cast<std::size_t>(n) % kHolders], "deploy",
                                          R"({"env":"prod","n":)" + std::to_string(n) + "}");
            holder_stubs[static_cast<std::size_t>(n) % kHolders]->async()->CheckAction(
                &call->ctx, &call->request, &call->response, [&finished, call](grpc::Status) mutable {
                    vl::bench::release_before_done(call);
                    ++finished;
                });
            calls.push_back(std::move(call));
        }
        const bool held_all = all_held();
        const double arrive_s = seconds_since(arrival);
        phase = kHeldPhase;
        const auto holding = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double held_s = seconds_since(holding);
        phase = kWithdraw;
        const auto withdrawal = Clock::now();
        for (auto& call : calls) call->ctx.TryCancel();
        while (finished.load() < kHeld) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool emptied = !escalations || wait_for_timers(file, 0, std::chrono::seconds(1800));
        const double withdraw_s = seconds_since(withdrawal);
        phase = kDone;
        caller.join();
        if (!held_all || !emptied) {
            state.SkipWithError("the held calls never all reached the queue, or their timers never left the file");
            return;
        }
        if (failed) {
            state.SkipWithError("a bystander call failed under load");
            return;
        }

        state.counters["idle_p50_us"] = percentile(idle.us, 0.50);
        state.counters["idle_p99_us"] = percentile(idle.us, 0.99);
        phases[kArrive].report(state, "arrive", arrive_s);
        phases[kHeldPhase].report(state, "held", held_s);
        phases[kWithdraw].report(state, "withdraw", withdraw_s);
        state.counters["held_p99_ratio"] = percentile(phases[kHeldPhase].us, 0.99) / percentile(idle.us, 0.99);
    }
    gateway.signal(SIGTERM);
    gateway.wait();
}
BENCHMARK(BM_BystanderWhileOneTeamHoldsApprovals)
    ->ArgName("escalations")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
