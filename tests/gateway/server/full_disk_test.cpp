// The vl-gateway process whose audit file cannot grow (a file-size limit set on the running process from outside,
// as a full file system would): an agent's flood of reported events fills what room there is, and then nobody is
// answered as if its line were written. Decisions fail with status 14 and are never allowed, events are not
// acknowledged, an approval step is held; once there is room again, every call is answered and written as before,
// the held step is written, and the trail is one verified chain of whole lines.

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/audit.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/service/audit_service.h"
#include "gateway/src/service/policy_service.h"
#include "tests/gateway/server/agent_registration.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/support/temp_dir.h"

#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::server::testing {
namespace {

namespace pb = ::velmora::policy::v1;
namespace apb = ::velmora::audit::v1;

constexpr const char* kPolicy = R"(version: "1"
scope: global
tools:
  search:
    allow: true
  forbidden:
    allow: false
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
approval_timeout_secs: 1
)";

/// A decision of `agent` on `tool`: the status and, when answered, the decision code.
struct Decided {
    grpc::StatusCode code;
    std::string message;
    int decision = 0;
};

Decided check(const std::shared_ptr<grpc::Channel>& channel, const Agent& agent, const std::string& tool,
              const std::string& trace, const std::string& args = "{}") {
    const pb::CheckActionRequest request = tool_call(agent, tool, trace, args);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pb::CheckActionResponse response;
    const auto status = pb::PolicyService::NewStub(channel)->CheckAction(&context, request, &response);
    return {status.error_code(), status.error_message(), status.ok() ? static_cast<int>(response.decision()) : 0};
}

/// One ReportEvents call of `agent` with `events` events named `prefix`-n.
grpc::Status report(const std::shared_ptr<grpc::Channel>& channel, const Agent& agent, const std::string& prefix,
                    int events) {
    apb::ReportEventsRequest request;
    for (int e = 0; e < events; ++e) {
        auto* event = request.add_events();
        event->set_event_id(prefix + "-" + std::to_string(e));
        event->mutable_zezuz_id()->set_org_id("org");
        event->mutable_zezuz_id()->set_team_id(agent.team);
        event->mutable_zezuz_id()->set_zezuz_id(agent.did);
        event->set_decision(pb::Decision(1));
    }
    grpc::ClientContext context;
    context.AddMetadata("x-vl-credential-token", agent.token);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    apb::ReportEventsResponse response;
    return apb::AuditService::NewStub(channel)->ReportEvents(&context, request, &response);
}

/// Sets the soft limit on the size of the files `pid` writes, its hard limit kept.
void limit_file_size(pid_t pid, rlim_t bytes) {
    rlimit now{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &now), 0);
    const rlimit wanted{bytes, now.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &wanted, nullptr), 0);
}

bool has_text(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class FullDisk : public ::testing::Test {
protected:
    fs::path audit_file() const { return home_.path() / ".local/share/vl/audit/gateway-default.jsonl"; }
    vl::testing::TempDir home_;
};

TEST_F(FullDisk, NoCallIsAnsweredAsWrittenAndTheTrailResumesWhole) {
    const std::vector<std::string> args{"--policy", home_.write("policy.yaml", kPolicy).string(), "--listen",
                                        "127.0.0.1:0"};
    // SIGXFSZ ignored (inherited through exec): a write past the limit fails with EFBIG instead of killing.
    GatewayProcess gateway(home_.path(), args, {}, "trap '' XFSZ");
    const auto address = gateway.wait_listening();
    ASSERT_TRUE(address) << gateway.out() << gateway.err();
    auto channel = grpc::CreateChannel(*address, grpc::InsecureChannelCredentials());
    const Agent flooder = registered(channel, "flood", "did:key:z6MkFxxdAgent1");
    const Agent honest = registered(channel, "calm", "did:key:z6MkHonestAgent2");
    EXPECT_EQ(check(channel, honest, "search", "room-allow").decision, 1);

    // Room for a little more trail (and for the process's log, which is far smaller), then the flood fills it.
    limit_file_size(gateway.pid(), static_cast<rlim_t>(fs::file_size(audit_file()) + 256 * 1024));
    int refused = 0;
    for (int call = 0; call < 2000 && refused == 0; ++call) {
        const auto status = report(channel, flooder, "flood-" + std::to_string(call), 200);
        if (status.ok()) continue;
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
        EXPECT_EQ(status.error_message(), service::kEventNotRecorded);
        ++refused;
    }
    ASSERT_EQ(refused, 1) << "the flood never filled the file";
    // What room the flood's last lines left could still take a short line: none is left.
    const auto full_size = fs::file_size(audit_file());
    limit_file_size(gateway.pid(), static_cast<rlim_t>(full_size));

    // While full: no decision is answered, so the agent does not act; no event is acknowledged.
    struct FullCase {
        const char* tool;
        const char* trace;
        const char* args;
    };
    const std::vector<FullCase> full_cases{{"search", "full-allow", "{}"},
                                           {"forbidden", "full-deny", "{}"},
                                           {"deploy", "full-approval", R"({"env":"prod"})"}};
    for (const auto& c : full_cases) {
        SCOPED_TRACE(c.trace);
        const Decided d = check(channel, honest, c.tool, c.trace, c.args);
        EXPECT_EQ(d.code, grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(d.message, service::kAuditUnavailable);
        EXPECT_EQ(d.decision, 0);
    }
    const auto full_report = report(channel, honest, "full-event", 1);
    EXPECT_EQ(full_report.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(fs::file_size(audit_file()), full_size);
    const std::string text_full = read_text(audit_file());
    ASSERT_FALSE(text_full.empty());
    EXPECT_EQ(text_full.back(), '\n') << "a torn last line";

    // Room again: the approval step held meanwhile is written without any new call, and calls are answered.
    limit_file_size(gateway.pid(), RLIM_INFINITY);
    for (int i = 0; i < 1200 && !has_text(read_text(audit_file()), "ApprovalRouted"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(check(channel, honest, "search", "again-allow").decision, 1);
    EXPECT_EQ(check(channel, honest, "forbidden", "again-deny").decision, 2);
    EXPECT_TRUE(report(channel, honest, "again-event", 1).ok());

    gateway.signal(SIGTERM);
    ASSERT_EQ(gateway.wait(), 0) << gateway.err();
    const std::string out = gateway.out();
    // One line for the first failure, then one a second at most: a handful, not one per entry.
    EXPECT_GE(count_of(out, "audit write failed"), 1u);
    EXPECT_LE(count_of(out, "audit write failed"), 20u) << out.substr(0, 20000);

    const auto verified = audit::verify_audit_file(audit_file());
    ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
        << std::get<audit::AuditChainBreak>(verified).to_string();
    const std::string trail = read_text(audit_file());
    for (const char* written : {"room-allow", "again-allow", "again-deny", "again-event", "ApprovalRouted"}) {
        EXPECT_TRUE(has_text(trail, written)) << written;
    }
    for (const char* dropped : {"full-allow", "full-deny", "full-event"}) {
        EXPECT_FALSE(has_text(trail, dropped)) << dropped << ": a refused call has a line";
    }
}

}  // namespace
}  // namespace vl::gateway::server::testing
