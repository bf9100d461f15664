// The audit trail's syncs failing under eight callers, in the real binary: one failed sync while the store lags (its
// commits slowed to 1.5 s each) or keeps its own pace, and a disk whose write-back keeps failing while a file with
// nothing to write back still syncs. The faults are the preload library over fdatasync and fsync
// (sync_fault_preload.c); the binary, its store, its trail and the clients are real.

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/service/policy_service.h"
#include "tests/gateway/audit/audit_support.h"
#include "tests/gateway/server/agent_registration.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/gateway/server/sync_fault.h"
#include "tests/support/temp_dir.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::server::testing {
namespace {

namespace pb = ::velmora::policy::v1;
using namespace std::chrono_literals;
using vl::testing::entries_of;

constexpr const char* kPolicy = R"(version: "1"
scope: global
tools:
  search:
    allow: true
)";

constexpr int kCallers = 8;

fs::path audit_dir(const fs::path& home) { return home / ".local/share/vl/audit"; }

/// The files set aside beside the trail.
std::vector<fs::path> set_aside(const fs::path& home) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(audit_dir(home))) {
        if (entry.path().filename().string().find(".aside-") != std::string::npos) out.push_back(entry.path());
    }
    return out;
}

/// The trail's files: the one at the path and those set aside.
std::vector<fs::path> trail_files(const fs::path& home) {
    auto files = set_aside(home);
    files.push_back(audit_dir(home) / "gateway-default.jsonl");
    return files;
}

std::string trace_of(const core::AuditEntry& entry) {
    const auto payload = nlohmann::json::parse(entry.payload, nullptr, false);
    return payload.is_object() && payload.contains("trace_id") ? payload["trace_id"].get<std::string>() : "";
}

bool audit_refused(const grpc::Status& status) {
    return status.error_code() == grpc::StatusCode::UNAVAILABLE && status.error_message() == service::kAuditUnavailable;
}

/// Callers deciding `search` in a loop, each on a channel of its own, until stopped.
class Callers {
public:
    Callers(const std::string& address, int callers, std::string prefix) {
        for (int i = 0; i < callers; ++i) {
            threads_.emplace_back([this, address, i, prefix] {
                grpc::ChannelArguments args;
                args.SetInt("vl.test.caller", i);  // a connection each
                auto stub = pb::PolicyService::NewStub(
                    grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
                for (int n = 0; !done_; ++n) {
                    const std::string trace = prefix + "-" + std::to_string(i) + "-" + std::to_string(n);
                    grpc::ClientContext context;
                    context.set_deadline(std::chrono::system_clock::now() + 60s);
                    pb::CheckActionResponse response;
                    const auto status = stub->CheckAction(
                        &context, tool_call(Agent{"team", "did:example:a", ""}, "search", trace), &response);
                    if (status.ok() && response.decision() == pb::Decision(1)) {
                        std::lock_guard lock(mutex_);
                        answered_.push_back(trace);
                    } else if (audit_refused(status)) {
                        ++refused_;
                    } else {
                        std::lock_guard lock(mutex_);
                        others_.push_back(std::to_string(status.error_code()) + " " + status.error_message());
                    }
                }
            });
        }
    }
    ~Callers() { stop(); }

    void stop() {
        done_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    std::size_t answered() {
        std::lock_guard lock(mutex_);
        return answered_.size();
    }
    std::vector<std::string> answered_traces() {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    int refused() const { return refused_; }
    std::vector<std::string> others() {
        std::lock_guard lock(mutex_);
        return others_;
    }

    /// Waits (a bounded while) until `n` calls have been answered ALLOW; false if they were not.
    bool wait_answered(std::size_t n) {
        for (int i = 0; i < 2400 && answered() < n; ++i) std::this_thread::sleep_for(50ms);
        return answered() >= n;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> refused_{0};
    std::mutex mutex_;
    std::vector<std::string> answered_;
    std::vector<std::string> others_;
    std::vector<std::thread> threads_;
};

/// The value of `key=` in a log line, as a number; -1 when absent.
long long field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + key.size() + 2));
}

/// The log lines that hold `text`.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
}

bool wait_for_line(GatewayProcess& gateway, const std::string& text) {
    for (int i = 0; i < 2400; ++i) {
        if (gateway.out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

constexpr const char* kGivenUp = "audit file sync failed — rows of its lines not known to be on disk are never stored";

/// The seqs the ERROR lines about failed syncs name as given up, and where in its file each stretch begins.
struct GivenUp {
    std::set<std::uint64_t> seqs;
    std::vector<long long> from_offsets;
};

GivenUp given_up_in(const std::string& log) {
    GivenUp out;
    for (const auto& line : lines_with(log, kGivenUp)) {
        const long long from = field(line, "seq_from");
        const long long to = field(line, "seq_to");
        EXPECT_GE(from, 0) << line;
        EXPECT_GE(to, from) << line;
        for (long long seq = from; seq >= 0 && seq <= to; ++seq) out.seqs.insert(static_cast<std::uint64_t>(seq));
        out.from_offsets.push_back(field(line, "from_offset"));
    }
    return out;
}

/// The store of a gateway under `home`, read from this process (the gateway may still be running).
class Store {
public:
    explicit Store(const fs::path& home) {
        auto opened = runner_.run(storage::SqliteBackend::open((home / ".vlmr/local.db").string(), runner_.blocking()));
        EXPECT_TRUE(opened);
        if (opened) store_ = *opened;
    }
    std::uint64_t rows() { return store_ ? *runner_.run(store_->count_audit_events({})) : 0; }
    std::set<std::string> ids() {
        return store_ ? vl::testing::stored_row_ids(runner_, *store_) : std::set<std::string>{};
    }
    /// Waits (a bounded while) until the store holds `n` rows; what it holds.
    std::uint64_t wait_rows(std::uint64_t n) {
        std::uint64_t held = 0;
        for (int i = 0; i < 2400 && (held = rows()) < n; ++i) std::this_thread::sleep_for(50ms);
        return held;
    }

private:
    vl::testing::SyncRunner runner_;
    std::shared_ptr<storage::SqliteBackend> store_;
};

/// One sync of a trail file as the preload library saw it: the file's inode, its length when the sync was asked
/// for, and whether it succeeded.
struct TracedSync {
    unsigned long long inode;
    long long size;
    bool ok;
};

std::vector<TracedSync> traced(const fs::path& trace) {
    std::vector<TracedSync> out;
    std::istringstream in(read_text(trace));
    TracedSync sync{};
    long pid = 0;
    std::string result;
    while (in >> pid >> sync.inode >> sync.size >> result) {
        sync.ok = result == "ok";
        out.push_back(sync);
    }
    return out;
}

struct LagCase {
    const char* name;
    bool store_lags;  ///< every commit of the store takes 1.5 s
};

// One sync fails (EIO once) while eight callers decide. Whatever the store's pace, the lines given up are those the
// failed sync was the first to cover: they begin where the file stood when the sync before the last good one was
// asked for, not where the store had got to. The ERROR names exactly the seqs that have no row after a restart, and
// every other answered decision has its row.
TEST(TrailSyncs, OneFailedSyncGivesUpOnlyTheLinesItCoveredWhateverThePaceOfTheStore) {
    for (const auto& c : {LagCase{"the store lagging", true}, LagCase{"the store at its own pace", false}}) {
        SCOPED_TRACE(c.name);
        const vl::testing::TempDir home;
        const fs::path policy = home.write("policy.yaml", kPolicy);
        const fs::path trail_control = home.path() / "trail-control";
        const fs::path store_control = home.path() / "store-control";
        const fs::path trace = home.path() / "sync-trace";
        set_syncs(trail_control, "pass");
        set_syncs(store_control, c.store_lags ? "d" : "pass");
        const std::vector<std::string> args{"--policy", policy.string(), "--listen", "127.0.0.1:0"};
        std::vector<std::string> answered;
        std::string log;
        {
            GatewayProcess gateway(home.path(), args,
                                   sync_fault_env({{"VL_TEST_SYNC_CONTROL", trail_control.string()},
                                                   {"VL_TEST_STORE_SYNC_CONTROL", store_control.string()},
                                                   {"VL_TEST_SYNC_TRACE", trace.string()}}));
            const auto address = gateway.wait_listening();
            ASSERT_TRUE(address) << gateway.out() << gateway.err();
            Callers callers(*address, kCallers, "lag");
            ASSERT_TRUE(callers.wait_answered(3000));
            set_syncs(trail_control, "o");
            ASSERT_TRUE(wait_for_line(gateway, kGivenUp)) << gateway.out();
            ASSERT_FALSE(fs::exists(trail_control)) << "the failure was not used";
            // Decisions go on in the new file.
            ASSERT_TRUE(callers.wait_answered(callers.answered() + 1000));
            callers.stop();
            EXPECT_EQ(callers.refused(), 0);
            EXPECT_TRUE(callers.others().empty()) << callers.others().front();
            answered = callers.answered_traces();

            // Every line not given up gets its row: the store is let go at its own pace and waited for before the
            // stop, which would leave the rows of the file set aside to nobody.
            set_syncs(store_control, "pass");
            std::size_t lines = 0;
            for (const auto& file : trail_files(home.path())) lines += entries_of(read_text(file)).size();
            const GivenUp given_up = given_up_in(gateway.out());
            Store store(home.path());
            EXPECT_EQ(store.wait_rows(lines - given_up.seqs.size()), lines - given_up.seqs.size());
            gateway.signal(SIGTERM);
            EXPECT_EQ(gateway.wait(), 0) << gateway.out() << gateway.err();
            log = gateway.out();
        }
        // A restart, without faults: it reads back what the file at the path holds and goes on numbering.
        {
            GatewayProcess again(home.path(), args);
            const auto address = again.wait_listening();
            ASSERT_TRUE(address) << again.out() << again.err();
            Callers one(*address, 1, "after");
            ASSERT_TRUE(one.wait_answered(1));
            one.stop();
            again.signal(SIGTERM);
            EXPECT_EQ(again.wait(), 0) << again.out();
        }

        ASSERT_EQ(lines_with(log, kGivenUp).size(), 1u) << log;
        const GivenUp given_up = given_up_in(log);
        const auto aside = set_aside(home.path());
        ASSERT_EQ(aside.size(), 1u);
        Store store(home.path());
        const auto ids = store.ids();
        std::set<std::uint64_t> missing;
        std::set<std::uint64_t> seqs;
        std::map<std::string, std::uint64_t> seq_of_trace;
        for (const auto& file : trail_files(home.path())) {
            for (const auto& entry : entries_of(read_text(file))) {
                EXPECT_TRUE(seqs.insert(entry.seq).second) << "seq " << entry.seq << " twice";
                seq_of_trace[trace_of(entry)] = entry.seq;
                if (!ids.contains(audit::audit_entry_to_storage_event(entry).event_id.to_string())) {
                    missing.insert(entry.seq);
                }
            }
        }
        EXPECT_EQ(missing, given_up.seqs) << "the ERROR names seqs " << *given_up.seqs.begin() << ".."
                                          << *given_up.seqs.rbegin() << ", the store lacks " << missing.size();
        std::size_t lost = 0;
        for (const auto& trace_id : answered) {
            const auto found = seq_of_trace.find(trace_id);
            ASSERT_NE(found, seq_of_trace.end()) << "an answered decision is in no file: " << trace_id;
            lost += missing.contains(found->second) ? 1 : 0;
        }

        // The stretch given up begins no earlier than where the file stood when the sync before the last good one
        // was asked for: it is what the failed sync covered, however far behind the store was.
        struct stat st {};
        ASSERT_EQ(::stat(aside.front().c_str(), &st), 0);
        std::vector<TracedSync> syncs;
        for (const auto& sync : traced(trace)) {
            if (sync.inode == st.st_ino) syncs.push_back(sync);
        }
        std::size_t failed_at = 0;
        while (failed_at < syncs.size() && syncs[failed_at].ok) ++failed_at;
        ASSERT_LT(failed_at, syncs.size()) << "no failed sync of the file set aside";
        ASSERT_EQ(given_up.from_offsets.size(), 1u);
        const long long bound = failed_at >= 2 ? syncs[failed_at - 2].size : 0;
        EXPECT_GE(given_up.from_offsets.front(), bound)
            << "lines given up from offset " << given_up.from_offsets.front() << ", the file was " << bound
            << " long two syncs before the failure";
        std::cout << "[" << c.name << "] answered " << answered.size() << ", lost " << lost << " (seqs "
                  << missing.size() << "), the failed sync was asked for at " << syncs[failed_at].size
                  << " bytes, the sync before at " << (failed_at >= 1 ? syncs[failed_at - 1].size : 0) << "\n";

        for (const auto& file : trail_files(home.path())) {
            const auto verified = audit::verify_audit_file(file);
            EXPECT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
                << file << ": " << std::get<audit::AuditChainBreak>(verified).to_string();
        }
    }
}

// A disk whose data write-back keeps failing while a file with nothing to write back still syncs (a full thin
// volume whose journal is already provisioned, a network file system over quota), for ten seconds under eight
// callers. Calls are refused meanwhile; the gateway tries again at a pause that doubles to 2 s, each try proving
// that written data reaches the disk before lines are let in, so files are not set aside try after try; once the
// disk takes data again, calls are answered again without a restart. No call is answered as decided unless its line
// is in the trail, and every line without a row is one an ERROR names.
TEST(TrailSyncs, WriteBackThatKeepsFailingIsRefusedAndPacedUntilTheDiskReturns) {
    const vl::testing::TempDir home;
    const fs::path policy = home.write("policy.yaml", kPolicy);
    const fs::path trail_control = home.path() / "trail-control";
    set_syncs(trail_control, "pass");
    const std::vector<std::string> args{"--policy", policy.string(), "--listen", "127.0.0.1:0"};
    std::vector<std::string> answered;
    std::string log;
    std::size_t files_while_failing = 0;
    {
        GatewayProcess gateway(home.path(), args, sync_fault_env({{"VL_TEST_SYNC_CONTROL", trail_control.string()}}));
        const auto address = gateway.wait_listening();
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        Callers callers(*address, kCallers, "spell");
        ASSERT_TRUE(callers.wait_answered(500));
        set_syncs(trail_control, "e");
        // Ten seconds of failing write-back: the length of the spell, not a check of how long anything takes.
        const auto spell_end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < spell_end) {
            files_while_failing = std::max(files_while_failing, set_aside(home.path()).size());
            std::this_thread::sleep_for(20ms);
        }
        files_while_failing = std::max(files_while_failing, set_aside(home.path()).size());
        const int refused_while_failing = callers.refused();
        const std::size_t answered_while_failing = callers.answered();
        set_syncs(trail_control, "pass");
        // The disk is back: calls are answered again, without a restart.
        EXPECT_TRUE(callers.wait_answered(answered_while_failing + 200)) << "not answered after the disk returned";
        callers.stop();
        EXPECT_TRUE(callers.others().empty()) << callers.others().front();
        EXPECT_GT(refused_while_failing, 0) << "calls are not refused while write-back fails";
        answered = callers.answered_traces();
        std::cout << "refused " << refused_while_failing << ", files set aside " << files_while_failing << "\n";
        // Every line not given up has its row before the stop, which would leave those of a file set aside to
        // nobody.
        std::size_t lines = 0;
        for (const auto& file : trail_files(home.path())) lines += entries_of(read_text(file)).size();
        const std::size_t given_up = given_up_in(gateway.out()).seqs.size();
        Store store(home.path());
        EXPECT_EQ(store.wait_rows(lines - given_up), lines - given_up);
        gateway.signal(SIGTERM);
        EXPECT_EQ(gateway.wait(), 0) << gateway.out();
        log = gateway.out();
    }
    // One file for the first failure (the lines it covered), one for the failure that shows the disk keeps failing;
    // none for the tries after, which let no line in while data cannot be written back.
    EXPECT_GE(files_while_failing, 1u);
    EXPECT_LE(files_while_failing, 2u) << log;
    EXPECT_EQ(set_aside(home.path()).size(), files_while_failing);
    // The pause grew to its cap: tries are paced, and the error about them is not repeated at every try.
    const auto still_failing = lines_with(log, "audit file sync still failing");
    ASSERT_FALSE(still_failing.empty()) << log;
    EXPECT_EQ(field(still_failing.back(), "retry_in_ms"), 2000) << still_failing.back();
    EXPECT_LE(still_failing.size(), 15u);
    EXPECT_EQ(lines_with(log, "audit file syncs keep failing").size(), 1u) << log;

    // Every line without a row is one an ERROR names; every answered decision is in a file.
    {
        GatewayProcess again(home.path(), args);
        const auto address = again.wait_listening();
        ASSERT_TRUE(address) << again.out() << again.err();
        again.signal(SIGTERM);
        EXPECT_EQ(again.wait(), 0) << again.out();
    }
    const GivenUp given_up = given_up_in(log);
    Store store(home.path());
    const auto ids = store.ids();
    std::set<std::uint64_t> missing;
    std::set<std::string> traces;
    for (const auto& file : trail_files(home.path())) {
        for (const auto& entry : entries_of(read_text(file))) {
            traces.insert(trace_of(entry));
            if (!ids.contains(audit::audit_entry_to_storage_event(entry).event_id.to_string())) {
                missing.insert(entry.seq);
            }
        }
    }
    EXPECT_EQ(missing, given_up.seqs);
    std::size_t unwritten = 0;
    for (const auto& trace_id : answered) unwritten += traces.contains(trace_id) ? 0 : 1;
    EXPECT_EQ(unwritten, 0u);
    std::cout << "answered decisions without a row: " << missing.size() << " of " << answered.size() << "\n";
}

}  // namespace
}  // namespace vl::gateway::server::testing
