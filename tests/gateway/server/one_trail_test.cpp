// One audit trail, one gateway: a second vl-gateway process on the same trail (the same --audit-dir, the same HOME
// with the default directory, or the directory through a symbolic link) refuses to start, naming the trail and the
// holder's pid, while the first serves on; a kill -9 frees the trail. And the trail's file moved away under a serving
// gateway (renamed or deleted): every answered decision is in the old file or the new one at the path, each seq once,
// the new file taking the chain up.

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <signal.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/audit.h"
#include "gateway/src/audit/verify.h"
#include "tests/gateway/audit/audit_support.h"
#include "tests/gateway/server/agent_registration.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/support/temp_dir.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::server::testing {
namespace {

namespace pb = ::velmora::policy::v1;
using vl::testing::entries_of;

constexpr const char* kPolicy = R"(version: "1"
scope: global
tools:
  search:
    allow: true
)";

/// The trail under a HOME when no directory is named.
fs::path default_trail(const fs::path& home) { return home / ".local/share/vl/audit/gateway-default.jsonl"; }

/// One CheckAction of an agent the registry does not know (decided by the policy alone): true when answered ALLOW.
bool allowed(const std::string& address, const std::string& trace) {
    auto stub = pb::PolicyService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pb::CheckActionResponse response;
    const auto status = stub->CheckAction(&context, tool_call(Agent{"team", "did:example:a", ""}, "search", trace),
                                          &response);
    return status.ok() && response.decision() == pb::Decision(1);
}

std::string failure_of(const audit::AuditVerifyResult& result) {
    if (auto* broken = std::get_if<audit::AuditChainBreak>(&result)) return broken->to_string();
    return "";
}

struct SharedTrailCase {
    const char* name;
    /// The arguments of the first and of every later gateway, their HOMEs, and the trail they share.
    std::function<void(const fs::path& a, const fs::path& b, std::vector<std::string>& first,
                       std::vector<std::string>& second, fs::path& second_home, fs::path& trail)>
        set_up;
};

TEST(OneTrail, ASecondGatewayOnTheTrailRefusesToStartAndAKillFreesIt) {
    const std::vector<SharedTrailCase> cases{
        {"same_audit_dir",
         [](const fs::path& a, const fs::path& b, auto& first, auto& second, fs::path& second_home, fs::path& trail) {
             first.insert(first.end(), {"--audit-dir", (a / "trail").string()});
             second.insert(second.end(), {"--audit-dir", (a / "trail").string()});
             second_home = b;
             trail = a / "trail" / "gateway-default.jsonl";
         }},
        {"same_home_default_dir",
         [](const fs::path& a, const fs::path&, auto&, auto&, fs::path& second_home, fs::path& trail) {
             second_home = a;
             trail = default_trail(a);
         }},
        {"directory_through_a_symlink",
         [](const fs::path& a, const fs::path& b, auto& first, auto& second, fs::path& second_home, fs::path& trail) {
             fs::create_directories(a / "trail");
             fs::create_directory_symlink(a / "trail", b / "link");
             first.insert(first.end(), {"--audit-dir", (a / "trail").string()});
             second.insert(second.end(), {"--audit-dir", (b / "link").string()});
             second_home = b;
             trail = b / "link" / "gateway-default.jsonl";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vl::testing::TempDir home_a;
        vl::testing::TempDir home_b;
        const std::string policy = home_a.write("policy.yaml", kPolicy).string();
        std::vector<std::string> first_args{"--policy", policy, "--listen", "127.0.0.1:0"};
        std::vector<std::string> second_args = first_args;
        fs::path second_home;
        fs::path trail;
        c.set_up(home_a.path(), home_b.path(), first_args, second_args, second_home, trail);

        std::optional<GatewayProcess> first(std::in_place, home_a.path(), first_args);
        const auto address = first->wait_listening();
        ASSERT_TRUE(address) << first->out() << first->err();
        ASSERT_TRUE(allowed(*address, "first-1"));
        const std::string trail_before = read_text(trail);
        ASSERT_FALSE(trail_before.empty());

        const Finished refused = run_gateway(second_home, second_args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "Error: \"the audit trail " + trail.string() + " is in use by another gateway (pid " +
                                   std::to_string(first->pid()) +
                                   "): one gateway writes a trail at a time; stop that gateway first, or give this "
                                   "one its own --audit-dir\"\n");
        EXPECT_EQ(refused.out.find("gRPC server listening"), std::string::npos) << refused.out;
        EXPECT_EQ(read_text(trail), trail_before) << "the refused gateway touched the trail";
        // What reads no trail takes no lock.
        EXPECT_EQ(run_gateway(second_home, {"--version"}).status, 0);

        // The first serves on, and its trail is whole.
        EXPECT_TRUE(allowed(*address, "first-2"));

        // kill -9 frees the trail at once: the next gateway starts and goes on with the chain.
        first->signal(SIGKILL);
        EXPECT_EQ(first->wait(), 128 + SIGKILL);
        first.reset();
        GatewayProcess next(second_home, second_args);
        const auto next_address = next.wait_listening();
        ASSERT_TRUE(next_address) << next.out() << next.err();
        EXPECT_TRUE(allowed(*next_address, "next-1"));
        next.signal(SIGTERM);
        EXPECT_EQ(next.wait(), 0) << next.err();
        const auto verified = audit::verify_audit_file(trail);
        ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified)) << failure_of(verified);
        EXPECT_EQ(std::get<audit::AuditChainSummary>(verified).entries, 3u);
    }
}

std::string trace_of(const core::AuditEntry& entry) {
    const auto payload = nlohmann::json::parse(entry.payload, nullptr, false);
    return payload.is_object() && payload.contains("trace_id") ? payload["trace_id"].get<std::string>() : "";
}

struct MoveCase {
    const char* name;
    bool deleted;  // else renamed
};

TEST(OneTrail, TheTrailMovedAwayWhileServingLosesNoAnsweredDecision) {
    for (const auto& c : {MoveCase{"renamed", false}, MoveCase{"deleted", true}}) {
        SCOPED_TRACE(c.name);
        vl::testing::TempDir home;
        const std::vector<std::string> args{"--policy", home.write("policy.yaml", kPolicy).string(), "--listen",
                                            "127.0.0.1:0"};
        const fs::path trail = default_trail(home.path());
        const fs::path rotated = trail.parent_path() / "gateway-default.jsonl.1";
        std::vector<std::string> answered;
        std::string old_text;
        {
            GatewayProcess gateway(home.path(), args);
            const auto address = gateway.wait_listening();
            ASSERT_TRUE(address) << gateway.out() << gateway.err();
            int n = 0;
            auto call = [&] {
                const std::string trace = "call-" + std::to_string(n++);
                if (allowed(*address, trace)) answered.push_back(trace);
            };
            for (int i = 0; i < 20; ++i) call();
            std::ifstream old_file(trail, std::ios::binary);  // what the old file holds, wherever it goes
            if (c.deleted) {
                fs::remove(trail);
            } else {
                fs::rename(trail, rotated);
            }
            // Decisions go on; the gateway notices the move within a second and goes on in a new file. A bounded
            // number of calls, not a timing check.
            for (int i = 0; i < 1500; ++i) {
                call();
                if (fs::exists(trail) && entries_of(read_text(trail)).size() >= 20) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            gateway.signal(SIGTERM);
            ASSERT_EQ(gateway.wait(), 0) << gateway.err();
            std::stringstream text;
            text << old_file.rdbuf();
            old_text = text.str();

            std::size_t warned = 0;
            std::istringstream out(gateway.out());
            for (std::string line; std::getline(out, line);) {
                if (line.find("audit file moved away while the gateway runs") == std::string::npos) continue;
                ++warned;
                EXPECT_NE(line.find(c.deleted ? "old_file=deleted" : "old_file=" + rotated.string()),
                          std::string::npos)
                    << line;
                EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
            }
            EXPECT_EQ(warned, 1u) << gateway.out();
        }
        ASSERT_TRUE(fs::exists(trail));
        if (!c.deleted) {
            EXPECT_EQ(read_text(rotated), old_text);
        }

        const auto old_entries = entries_of(old_text);
        const auto new_entries = entries_of(read_text(trail));
        ASSERT_GE(old_entries.size(), 20u);
        ASSERT_GE(new_entries.size(), 20u);
        // Every answered decision is in one of the two files; seqs run on from one file to the other, each once.
        std::set<std::string> traces;
        std::uint64_t seq = 0;
        for (const auto* entries : {&old_entries, &new_entries}) {
            for (const auto& entry : *entries) {
                EXPECT_EQ(entry.seq, seq++);
                traces.insert(trace_of(entry));
            }
        }
        std::size_t missing = 0;
        for (const auto& trace : answered) missing += traces.contains(trace) ? 0 : 1;
        EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered decisions";
        EXPECT_EQ(new_entries.front().previous_hash, old_entries.back().entry_hash);
        const auto old_summary = audit::verify_audit_chain(old_text);
        const auto new_summary = audit::verify_audit_file(trail);
        ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(old_summary)) << failure_of(old_summary);
        ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(new_summary)) << failure_of(new_summary);
        EXPECT_EQ(std::get<audit::AuditChainSummary>(new_summary).start,
                  std::get<audit::AuditChainSummary>(old_summary).head);

        // A restart goes on from the new file.
        GatewayProcess again(home.path(), args);
        const auto address = again.wait_listening();
        ASSERT_TRUE(address) << again.out() << again.err();
        EXPECT_TRUE(allowed(*address, "after-restart"));
        again.signal(SIGTERM);
        EXPECT_EQ(again.wait(), 0) << again.err();
        const auto continued = audit::verify_audit_file(trail);
        ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(continued)) << failure_of(continued);
        EXPECT_EQ(std::get<audit::AuditChainSummary>(continued).head.next_seq, seq + 1);
    }
}

}  // namespace
}  // namespace vl::gateway::server::testing
