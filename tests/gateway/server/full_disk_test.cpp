// The vl-gateway process whose audit file stops taking lines while it serves, for each way a host can do that: a
// file-size limit (set before the gateway starts, with SIGXFSZ at its default action, as `ulimit -f` or systemd's
// LimitFSIZE= set it, then lowered from outside once an agent's flood of reported events has filled the room it
// left) and a file made immutable. Nobody is answered as if its line were written: decisions fail with status 14
// and are never allowed, events are not acknowledged, an approval step is held, and the process stays up. Once
// the cause is undone, the held step is written without any new call, every call is answered and written as
// before, and the trail is one verified chain of whole lines.

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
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

/// How a call ended: its status and, for a decision answered, the decision code.
struct Outcome {
    grpc::StatusCode code;
    std::string message;
    int decision = 0;
};

std::chrono::system_clock::time_point deadline() { return std::chrono::system_clock::now() + std::chrono::seconds(60); }

Outcome check(const std::shared_ptr<grpc::Channel>& channel, const Agent& agent, const std::string& tool,
              const std::string& trace, const std::string& args = "{}") {
    const pb::CheckActionRequest request = tool_call(agent, tool, trace, args);
    grpc::ClientContext context;
    context.set_deadline(deadline());
    pb::CheckActionResponse response;
    const auto status = pb::PolicyService::NewStub(channel)->CheckAction(&context, request, &response);
    return {status.error_code(), status.error_message(), status.ok() ? static_cast<int>(response.decision()) : 0};
}

/// A BatchCheck of `search` then `forbidden`, traced `trace`-1 and `trace`-2; the decision of the second when
/// answered.
Outcome batch(const std::shared_ptr<grpc::Channel>& channel, const Agent& agent, const std::string& trace) {
    pb::BatchCheckRequest request;
    *request.add_requests() = tool_call(agent, "search", trace + "-1");
    *request.add_requests() = tool_call(agent, "forbidden", trace + "-2");
    grpc::ClientContext context;
    context.set_deadline(deadline());
    pb::BatchCheckResponse response;
    const auto status = pb::PolicyService::NewStub(channel)->BatchCheck(&context, request, &response);
    const int decision = status.ok() && response.responses_size() == 2 ? static_cast<int>(response.responses(1).decision())
                                                                       : 0;
    return {status.error_code(), status.error_message(), decision};
}

apb::AuditEvent event_of(const Agent& agent, const std::string& id) {
    apb::AuditEvent event;
    event.set_event_id(id);
    event.mutable_zezuz_id()->set_org_id("org");
    event.mutable_zezuz_id()->set_team_id(agent.team);
    event.mutable_zezuz_id()->set_zezuz_id(agent.did);
    event.set_decision(pb::Decision(1));
    return event;
}

/// One ReportEvents call of `agent` with `events` events named `prefix`-n.
Outcome report(const std::shared_ptr<grpc::Channel>& channel, const Agent& agent, const std::string& prefix,
               int events) {
    apb::ReportEventsRequest request;
    for (int e = 0; e < events; ++e) *request.add_events() = event_of(agent, prefix + "-" + std::to_string(e));
    grpc::ClientContext context;
    context.AddMetadata("x-vl-credential-token", agent.token);
    context.set_deadline(deadline());
    apb::ReportEventsResponse response;
    const auto status = apb::AuditService::NewStub(channel)->ReportEvents(&context, request, &response);
    return {status.error_code(), status.error_message()};
}

/// One StreamEvents call of `agent` sending two events named `prefix`-n.
Outcome stream(const std::shared_ptr<grpc::Channel>& channel, const Agent& agent, const std::string& prefix) {
    grpc::ClientContext context;
    context.AddMetadata("x-vl-credential-token", agent.token);
    context.set_deadline(deadline());
    apb::StreamEventsResponse response;
    auto writer = apb::AuditService::NewStub(channel)->StreamEvents(&context, &response);
    for (int e = 0; e < 2; ++e) {
        if (!writer->Write(event_of(agent, prefix + "-" + std::to_string(e)))) break;
    }
    writer->WritesDone();
    const auto status = writer->Finish();
    return {status.error_code(), status.error_message()};
}

/// Sets the soft limit on the size of the files `pid` writes, its hard limit kept (so that it can be raised again).
void limit_file_size(pid_t pid, rlim_t bytes) {
    rlimit now{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &now), 0) << std::strerror(errno);
    const rlimit wanted{bytes, now.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &wanted, nullptr), 0) << std::strerror(errno);
}

/// Sets or clears the immutable attribute of `path` (chattr +i); false when the file system or this process's
/// capabilities do not allow it.
bool set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

bool has_text(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

/// What a row of the table works on.
struct Serving {
    GatewayProcess& gateway;
    std::shared_ptr<grpc::Channel> channel;
    Agent flooder;
    fs::path audit_file;
};

/// One way the audit file stops taking lines: set up before the gateway starts (a shell line run before it), made to
/// happen while it serves (false when this machine cannot: the row is skipped), and undone.
struct Cause {
    const char* name;
    std::string shell_setup;
    std::function<bool(Serving&)> apply;
    std::function<void(Serving&)> undo;
};

/// One call made while the file refuses lines and again after: how it is made, the message it fails with, and
/// the decision it gets once answered (0 for events).
struct Call {
    const char* name;
    std::function<Outcome(Serving&, const Agent&, const std::string&)> make;
    std::string_view refused_with;
    int decision;
};

TEST(FullDisk, NoCallIsAnsweredAsWrittenAndTheTrailResumesWhole) {
    const std::vector<Cause> causes{
        {"file-size limit", "ulimit -S -f 131072",  // 64 MiB in 512-byte blocks, inherited through exec
         [](Serving& s) {
             // Room for a little more trail (and for the process's log, which is far smaller), then the flood
             // fills it: the write that crosses the limit fails, and the gateway lives on.
             limit_file_size(s.gateway.pid(), static_cast<rlim_t>(fs::file_size(s.audit_file) + 256 * 1024));
             int refused = 0;
             for (int call = 0; call < 2000 && refused == 0; ++call) {
                 const Outcome o = report(s.channel, s.flooder, "flood-" + std::to_string(call), 200);
                 if (o.code == grpc::StatusCode::OK) continue;
                 EXPECT_EQ(o.code, grpc::StatusCode::UNAVAILABLE) << o.message;
                 EXPECT_EQ(o.message, service::kEventNotRecorded);
                 ++refused;
             }
             EXPECT_EQ(refused, 1) << "the flood never filled the file";
             // What room the flood's last lines left could still take a short line: none is left.
             limit_file_size(s.gateway.pid(), static_cast<rlim_t>(fs::file_size(s.audit_file)));
             return true;
         },
         [](Serving& s) { limit_file_size(s.gateway.pid(), RLIM_INFINITY); }},
        {"immutable file", "", [](Serving& s) { return set_immutable(s.audit_file, true); },
         [](Serving& s) { EXPECT_TRUE(set_immutable(s.audit_file, false)); }},
    };
    const std::vector<Call> calls{
        {"CheckAction allowed",
         [](Serving& s, const Agent& a, const std::string& p) { return check(s.channel, a, "search", p + "-allow"); },
         service::kAuditUnavailable, 1},
        {"CheckAction denied",
         [](Serving& s, const Agent& a, const std::string& p) { return check(s.channel, a, "forbidden", p + "-deny"); },
         service::kAuditUnavailable, 2},
        {"BatchCheck", [](Serving& s, const Agent& a, const std::string& p) { return batch(s.channel, a, p + "-batch"); },
         service::kAuditUnavailable, 2},
        {"ReportEvents",
         [](Serving& s, const Agent& a, const std::string& p) { return report(s.channel, a, p + "-report", 1); },
         service::kEventNotRecorded, 0},
        {"StreamEvents",
         [](Serving& s, const Agent& a, const std::string& p) { return stream(s.channel, a, p + "-stream"); },
         service::kEventNotRecorded, 0},
    };

    for (const Cause& cause : causes) {
        SCOPED_TRACE(cause.name);
        vl::testing::TempDir home;
        const fs::path file = home.path() / ".local/share/vl/audit/gateway-default.jsonl";
        const std::vector<std::string> args{"--policy", home.write("policy.yaml", kPolicy).string(), "--listen",
                                            "127.0.0.1:0"};
        GatewayProcess gateway(home.path(), args, {}, cause.shell_setup);
        const auto address = gateway.wait_listening();
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        auto channel = grpc::CreateChannel(*address, grpc::InsecureChannelCredentials());
        Serving serving{gateway, channel, registered(channel, "flood", "did:key:z6MkFxxdAgent1"), file};
        const Agent honest = registered(channel, "calm", "did:key:z6MkHonestAgent2");
        EXPECT_EQ(check(channel, honest, "search", "room-allow").decision, 1);

        if (!cause.apply(serving)) {
            std::cout << "[  SKIPPED ] " << cause.name << ": not possible on this machine\n";
            gateway.signal(SIGTERM);
            EXPECT_EQ(gateway.wait(), 0);
            continue;
        }
        // Whatever fails below, the file is left as it can be removed.
        struct Undo {
            const Cause& cause;
            Serving& serving;
            bool done = false;
            void operator()() {
                if (!done) cause.undo(serving);
                done = true;
            }
            ~Undo() { (*this)(); }
        } undo{cause, serving};
        const auto full_size = fs::file_size(file);

        // While the file refuses lines: no decision is answered, so the agent does not act; no event is
        // acknowledged; the approval a check asks for is held.
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            const Outcome o = call.make(serving, honest, "full");
            EXPECT_EQ(o.code, grpc::StatusCode::UNAVAILABLE) << o.message;
            EXPECT_EQ(o.message, call.refused_with);
            EXPECT_EQ(o.decision, 0);
        }
        const Outcome approval = check(channel, honest, "deploy", "full-approval", R"({"env":"prod"})");
        EXPECT_EQ(approval.code, grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(approval.message, service::kAuditUnavailable);
        EXPECT_FALSE(gateway.exited()) << gateway.err();
        EXPECT_EQ(fs::file_size(file), full_size);
        const std::string text_full = read_text(file);
        ASSERT_FALSE(text_full.empty());
        EXPECT_EQ(text_full.back(), '\n') << "a torn last line";

        // Undone: the approval step held meanwhile is written without any new call, and calls are answered.
        undo();
        for (int i = 0; i < 1200 && !has_text(read_text(file), "ApprovalRouted"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            const Outcome o = call.make(serving, honest, "again");
            EXPECT_EQ(o.code, grpc::StatusCode::OK) << o.message;
            EXPECT_EQ(o.decision, call.decision);
        }

        gateway.signal(SIGTERM);
        ASSERT_EQ(gateway.wait(), 0) << gateway.err();
        const std::string out = gateway.out();
        // One line for the first failure, then one a second at most: a handful, not one per entry.
        EXPECT_GE(count_of(out, "audit write failed"), 1u);
        EXPECT_LE(count_of(out, "audit write failed"), 20u) << out.substr(0, 20000);

        const auto verified = audit::verify_audit_file(file);
        ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
            << std::get<audit::AuditChainBreak>(verified).to_string();
        const std::string trail = read_text(file);
        for (const char* written : {"room-allow", "again-allow", "again-deny", "again-batch-1", "again-batch-2",
                                    "again-report-0", "again-stream-0", "again-stream-1", "ApprovalRouted"}) {
            EXPECT_TRUE(has_text(trail, written)) << written;
        }
        for (const char* refused : {"full-allow", "full-deny", "full-batch", "full-report", "full-stream"}) {
            EXPECT_FALSE(has_text(trail, refused)) << refused << ": a refused call has a line";
        }
    }
}

}  // namespace
}  // namespace vl::gateway::server::testing
