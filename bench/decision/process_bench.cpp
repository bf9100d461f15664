// The gateway as its users run it: the real vl-gateway process (legacy gRPC mode, one allow-all policy document,
// audit to its file and its SQLite store), driven by a closed-loop load generator in this process, against the
// plain generated callback service in a process of its own (vl_plain_server) answering a fixed
// CheckActionResponse with the same framework settings. Both on a Unix socket and on loopback TCP, at 1, 16, 64
// and 256 callers, measured in interleaved rounds so that the machine's load hits both alike.
//
// Besides calls per second and p50/p99 latency, each run reports what the server process spent per call: context
// switches (every thread's voluntary and involuntary switches, from /proc) and CPU time (user + system). The
// gateway's runs name one registered agent, whose credential token every call presents, with 64-byte tool
// arguments.
//
//   BM_PlainWrite runs the plain service at one caller with one audit-sized line appended to a file (on the file
//   system of the gateway's audit file) before each answer: the framework's floor plus the one write system call
//   a decision's audit line costs, so that the gateway's remaining one-caller distance is its evaluation.
//   BM_Locked runs CheckAction at 64 callers while this process holds an exclusive transaction on the gateway's
//   SQLite store (~/.vlmr/local.db) for at least VL_DECISION_LOCK_SECONDS (default 10): answers must not wait for
//   the database, so its percentiles should be those of the unlocked run beside it.
//   BM_Heartbeat runs Heartbeat of 64 registered agents (one per caller) through the gateway, to set against the
//   plain service's CheckAction at 64 callers.
//
// VL_DECISION_BENCH_CALLS (calls per iteration, default 20000) and VL_DECISION_BENCH_ROUNDS (default 2) shorten or
// lengthen a run. Needs the vl-gateway and vl_plain_server binaries of the same build. With
// VL_DECISION_BENCH_BASELINE naming another vl-gateway binary (an earlier build), that one runs as a third server
// (BM_Baseline..., BM_BaselineHeartbeat) in the same rounds, so a change is measured against it on the same load.
// (No locked run of the baseline: a build whose answers wait for the database would take the busy time-out per
// call for the whole run.)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/child_process.h"
#include "bench/support/grpc_load.h"
#include "tests/gateway/server/agent_registration.h"

#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace pb = velmora::policy::v1;
namespace zpb = velmora::zezuz::v1;
using Clock = std::chrono::steady_clock;

const int kCallsPerIteration = vl::bench::env_or("VL_DECISION_BENCH_CALLS", 20000);
const int kRounds = vl::bench::env_or("VL_DECISION_BENCH_ROUNDS", 2);
const int kLockSeconds = vl::bench::env_or("VL_DECISION_LOCK_SECONDS", 10);
const char* const kBaselineGateway = std::getenv("VL_DECISION_BENCH_BASELINE");

enum class Server { plain, gateway, baseline, plain_write };
constexpr int kHeartbeatAgents = 64;

using vl::bench::Child;
using vl::bench::read_text;

/// What a process has spent so far: CPU seconds (every thread, living or gone) and context switches (the living
/// threads'; the servers' threads live for the whole run).
struct Spent {
    double cpu_s = 0;
    double switches = 0;
};

Spent spent(pid_t pid) {
    Spent out;
    std::istringstream stat(read_text("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // utime and stime are fields 14 and 15; the command name (field 2) holds no spaces here.
    for (int i = 1; i <= 15 && stat >> field; ++i) {
        if (i >= 14) out.cpu_s += std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream status(read_text(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                out.switches += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return out;
}

/// Registers `did` in acme/payments through the challenge; its credential token.
std::string register_agent(const std::shared_ptr<grpc::Channel>& channel, const std::string& did) {
    auto registration = vl::gateway::server::testing::register_did(channel, "acme", "payments", did);
    if (!registration.error.empty()) {
        std::fprintf(stderr, "registering %s failed: %s\n", did.c_str(), registration.error.c_str());
        std::abort();
    }
    return registration.token;
}

// Numbered in base58's own digits (it has no 0).
std::string did_of(int n) {
    static constexpr char kDigits[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string did = "did:key:zProcessBench";
    do {
        did += kDigits[n % 58];
        n /= 58;
    } while (n > 0);
    return did;
}

/// The two servers of one transport, started once for the whole program.
class Servers {
public:
    explicit Servers(bool unix_socket) {
        char pattern[] = "/tmp/vl-process-bench-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::create_directories(dir_ / "plain");
        fs::create_directories(dir_ / "gateway");
        fs::create_directories(dir_ / "baseline");
        fs::create_directories(dir_ / "plain_write");
        {
            std::ofstream(dir_ / "policy.yaml") << "version: \"1\"\nscope: global\ntools:\n  \"*\":\n    allow: true\n";
        }
        const auto listen_args = [&](const char* name) -> std::vector<std::string> {
            if (unix_socket) return {"--socket", (dir_ / (std::string(name) + ".sock")).string()};
            return {"--listen", "127.0.0.1:0"};
        };
        const auto start = [&](Server server, std::vector<std::string> args, const char* name) {
            const auto index = static_cast<std::size_t>(server);
            const auto listening = listen_args(name);
            args.insert(args.end(), listening.begin(), listening.end());
            children_[index] = std::make_unique<Child>(dir_ / name, args);
        };
        const auto gateway_args = [&](const char* binary, const char* name) -> std::vector<std::string> {
            return {binary, "--mode", "legacy-grpc", "--policy", (dir_ / "policy.yaml").string(), "--audit-dir",
                    (dir_ / name / "audit").string()};
        };
        start(Server::plain, {VL_PLAIN_SERVER_BINARY}, "plain");
        start(Server::plain_write,
              {VL_PLAIN_SERVER_BINARY, "--append", (dir_ / "plain_write" / "audit.jsonl").string()}, "plain_write");
        start(Server::gateway, gateway_args(VL_GATEWAY_BINARY, "gateway"), "gateway");
        if (kBaselineGateway != nullptr) start(Server::baseline, gateway_args(kBaselineGateway, "baseline"), "baseline");
        for (const Server plain : {Server::plain, Server::plain_write}) {
            const auto index = static_cast<std::size_t>(plain);
            targets_[index] = children_[index]->wait_for("listening ");
        }
        for (const Server gateway : {Server::gateway, Server::baseline}) {
            const auto i = static_cast<std::size_t>(gateway);
            if (!children_[i]) continue;
            targets_[i] = children_[i]->wait_for("gRPC server listening addr=");
            if (unix_socket && targets_[i].rfind("unix:", 0) != 0) targets_[i] = "unix:" + targets_[i];
        }

        for (const Server server : {Server::gateway, Server::baseline}) {
            if (!children_[static_cast<std::size_t>(server)]) continue;
            const auto registering = channel(server);
            auto& tokens = tokens_[static_cast<std::size_t>(server)];
            for (int n = 0; n < kHeartbeatAgents; ++n) tokens.push_back(register_agent(registering, did_of(n)));
        }
        for (int i = 0; i < 1024; ++i) {
            requests_[1].push_back(check_request(i, tokens_[1][0]));
            requests_[2].push_back(check_request(i, tokens_[2].empty() ? std::string() : tokens_[2][0]));
        }
        requests_[0] = requests_[1];
        requests_[3] = requests_[1];
    }
    ~Servers() {
        for (auto& child : children_) child.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::shared_ptr<grpc::Channel> channel(Server server) const {
        grpc::ChannelArguments args;
        args.SetInt("vl.bench.channel", ++channels_);  // a connection of its own per run
        return grpc::CreateCustomChannel(targets_[static_cast<std::size_t>(server)],
                                         grpc::InsecureChannelCredentials(), args);
    }
    pid_t pid(Server server) const { return children_[static_cast<std::size_t>(server)]->pid(); }
    const std::vector<pb::CheckActionRequest>& requests(Server server) const {
        return requests_[static_cast<std::size_t>(server)];
    }
    const std::string& token(Server server, int n) const {
        return tokens_[static_cast<std::size_t>(server)][static_cast<std::size_t>(n)];
    }
    fs::path store(Server server) const {
        return dir_ / (server == Server::baseline ? "baseline" : "gateway") / ".vlmr" / "local.db";
    }

private:
    static pb::CheckActionRequest check_request(int n, const std::string& token) {
        pb::CheckActionRequest request;
        auto* id = request.mutable_zezuz_id();
        id->set_org_id("acme");
        id->set_team_id("payments");
        id->set_zezuz_id(did_of(0));
        request.set_credential_token(token);
        request.set_trace_id("bench-trace-" + std::to_string(n));
        request.set_action_type(1);
        std::string args = "{\"n\":" + std::to_string(n) + ",\"q\":\"";
        args.append(64 - args.size() - 2, 'x');
        args.append("\"}");
        auto* call = request.mutable_context()->mutable_tool_call();
        call->set_tool_name("search");
        call->set_args_json(args);
        return request;
    }

    fs::path dir_;
    std::array<std::unique_ptr<Child>, 4> children_;
    std::array<std::string, 4> targets_;
    std::array<std::vector<std::string>, 4> tokens_;
    std::array<std::vector<pb::CheckActionRequest>, 4> requests_;
    mutable int channels_ = 0;
};

Servers& servers(bool unix_socket) {
    static Servers unix_servers(true);
    static Servers tcp_servers(false);
    return unix_socket ? unix_servers : tcp_servers;
}

/// Runs the calls of `start` like vl::bench::measure, and adds what the server process spent per call.
void measure_process(benchmark::State& state, pid_t pid, int callers, const vl::bench::StartCall& start,
                     int min_seconds = 0) {
    const int per_iteration = callers == 1 ? std::max(1, kCallsPerIteration / 4) : kCallsPerIteration;
    vl::bench::drive(start, std::min(2000, per_iteration), callers);  // warm up
    std::vector<double> all;
    double seconds = 0;
    const Spent before = spent(pid);
    for (auto _ : state) {
        const auto began = Clock::now();
        do {
            auto latencies = vl::bench::drive(start, per_iteration, callers);
            all.insert(all.end(), latencies.begin(), latencies.end());
        } while (Clock::now() - began < std::chrono::seconds(min_seconds));
        seconds += std::chrono::duration<double>(Clock::now() - began).count();
    }
    const Spent after = spent(pid);
    const double calls = static_cast<double>(all.size());
    state.counters["server_cs_per_call"] = (after.switches - before.switches) / calls;
    state.counters["server_cpu_us_per_call"] = (after.cpu_s - before.cpu_s) * 1e6 / calls;
    vl::bench::report(state, all, seconds);
}

void BM_CheckAction(benchmark::State& state, bool unix_socket, Server server) {
    const auto& s = servers(unix_socket);
    auto stub = pb::PolicyService::NewStub(s.channel(server));
    measure_process(state, s.pid(server), static_cast<int>(state.range(0)),
                    vl::bench::check_action_calls(*stub, s.requests(server)));
}

/// A second connection holding the store's write lock, as another process with an exclusive transaction would.
class HeldLock {
public:
    explicit HeldLock(const fs::path& db) {
        // The gateway may be inside one of its own transactions: wait for it, as another process would.
        if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_busy_timeout(db_, 10000) != SQLITE_OK ||
            sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "cannot lock %s\n", db.c_str());
            std::abort();
        }
    }
    ~HeldLock() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }

private:
    sqlite3* db_ = nullptr;
};

void BM_Locked(benchmark::State& state, bool unix_socket, Server server) {
    const auto& s = servers(unix_socket);
    auto stub = pb::PolicyService::NewStub(s.channel(server));
    const HeldLock lock(s.store(server));
    measure_process(state, s.pid(server), static_cast<int>(state.range(0)),
                    vl::bench::check_action_calls(*stub, s.requests(server)), kLockSeconds);
}

void BM_Heartbeat(benchmark::State& state, bool unix_socket, Server server) {
    const auto& s = servers(unix_socket);
    auto stub = zpb::ZezuzLifecycleService::NewStub(s.channel(server));
    std::vector<zpb::HeartbeatRequest> requests;
    for (int n = 0; n < kHeartbeatAgents; ++n) {
        zpb::HeartbeatRequest request;
        request.mutable_zezuz_id()->set_org_id("acme");
        request.mutable_zezuz_id()->set_team_id("payments");
        request.mutable_zezuz_id()->set_zezuz_id(did_of(n));
        request.set_credential_token(s.token(server, n));
        request.set_active_runs(1);
        requests.push_back(std::move(request));
    }
    measure_process(state, s.pid(server), static_cast<int>(state.range(0)),
                    vl::bench::heartbeat_calls(*stub, requests));
}

const bool kRegistered = [] {
    for (int round = 0; round < kRounds; ++round) {
        for (const bool unix_socket : {true, false}) {
            const std::string transport = unix_socket ? "/unix" : "/tcp";
            const bool baseline = kBaselineGateway != nullptr;
            for (const int callers : {1, 16, 64, 256}) {
                vl::bench::register_run("BM_Plain" + transport, 1, BM_CheckAction, unix_socket, Server::plain)
                    ->Arg(callers);
                if (callers == 1) {
                    vl::bench::register_run("BM_PlainWrite" + transport, 1, BM_CheckAction, unix_socket,
                                            Server::plain_write)
                        ->Arg(callers);
                }
                vl::bench::register_run("BM_CheckAction" + transport, 1, BM_CheckAction, unix_socket, Server::gateway)
                    ->Arg(callers);
                if (baseline) {
                    vl::bench::register_run("BM_Baseline" + transport, 1, BM_CheckAction, unix_socket, Server::baseline)
                        ->Arg(callers);
                }
            }
            vl::bench::register_run("BM_Locked" + transport, 1, BM_Locked, unix_socket, Server::gateway)->Arg(64);
            vl::bench::register_run("BM_Heartbeat" + transport, 1, BM_Heartbeat, unix_socket, Server::gateway)
                ->Arg(kHeartbeatAgents);
            if (baseline) {
                vl::bench::register_run("BM_BaselineHeartbeat" + transport, 1, BM_Heartbeat, unix_socket,
                                        Server::baseline)
                    ->Arg(kHeartbeatAgents);
            }
        }
    }
    return true;
}();

}  // namespace
