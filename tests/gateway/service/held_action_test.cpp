// An action that needs a human is scanned before it is held, from one policy file as from a directory: a blocked
// credential is refused at once; otherwise the approver is shown the action as the policy lets it pass (ListPending,
// WatchApprovals), and the approved answer carries what the answer would without an approval.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <tuple>

#include "services_gateway.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::service::testing {
namespace {

namespace apb = ::velmora::approval::v1;
namespace ppb = ::velmora::policy::v1;
using namespace std::chrono_literals;

constexpr const char* kAwsKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kPat = "ghp_1a2B3c4D5e6F7g8H9i0J1k2L3m4N5o6P7q8R";

std::string arguments() {
    return std::string(R"({"cmd":"aws s3 ls","key":")") + kAwsKey + R"(","token":")" + kPat + R"("})";
}

/// `shell` waits for a human; every other tool is allowed.
std::string policy(const std::string& credential_action) {
    return "version: \"1\"\nscope: global\ndata:\n  credential_action: " + credential_action +
           "\ntools:\n  shell:\n    allow: true\n    requires_approval_if: 'tool == \"shell\"'\n  \"*\":\n"
           "    allow: true\napproval_timeout_secs: 60\n";
}

Agent as_caller(const TestAgent& agent) { return Agent{agent.org, agent.team, agent.did, agent.token}; }

std::vector<std::string> plan_of(const ppb::CheckActionResponse& response) {
    std::vector<std::string> out;
    for (const auto& field : response.redaction().fields()) out.push_back(field.path() + "=" + field.replacement());
    return out;
}

struct Watch {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<apb::ApprovalUpdate>> reader;
};

class HeldAction : public ::testing::TestWithParam<std::tuple<bool, const char*>> {
protected:
    bool single_file() const { return std::get<0>(GetParam()); }
    std::string credential_action() const { return std::get<1>(GetParam()); }
};

TEST_P(HeldAction, ScannedBeforeItIsHeld) {
    ServicesGatewayOptions options;
    options.policy = policy(credential_action());
    options.single_file = single_file();
    ServicesGateway gateway(std::move(options));
    auto policy_stub = ppb::PolicyService::NewStub(gateway.channel());
    auto approvals = apb::ApprovalService::NewStub(gateway.channel());
    const TestAgent worker = gateway.agent("acme", "red", "did:key:zWorker");
    const TestAgent approver = gateway.agent("acme", "red", "did:key:zApprover");

    // What the same payload gets when no human is asked.
    const Answer unheld = check(*policy_stub, tool_call(as_caller(worker), "search", arguments()));
    ASSERT_TRUE(unheld.status.ok());

    Watch watch;
    authenticate(watch.context, approver);
    set_deadline(watch.context);
    watch.reader = approvals->WatchApprovals(&watch.context, apb::WatchApprovalsRequest());
    watch.reader->WaitForInitialMetadata();  // subscribed

    auto held = std::async(std::launch::async,
                           [&] { return check(*policy_stub, tool_call(as_caller(worker), "shell", arguments())); });

    if (credential_action() == "block") {
        const Answer answer = held.get();
        ASSERT_TRUE(answer.status.ok());
        EXPECT_EQ(answer.response.decision(), 2);
        EXPECT_EQ(answer.response.reason(), "credential detected");
        EXPECT_EQ(answer.response.rule_id(), "credential detected");
        EXPECT_TRUE(answer.response.approval_id().empty());
        EXPECT_EQ(unheld.response.reason(), "credential detected");
        // Nothing was filed: the first request the approver hears of is one filed afterwards.
        const std::string marker = gateway.file_approval(approver).to_string();
        apb::ApprovalUpdate update;
        ASSERT_TRUE(watch.reader->Read(&update));
        EXPECT_EQ(update.request_id(), marker);
        watch.context.TryCancel();
        return;
    }

    const std::string expected_action =
        R"(action_type=1 tool_call tool="shell" args={"cmd":"aws s3 ls","key":"[REDACTED:AwsAccessKey]",)"
        R"("token":"[REDACTED:GitHubPat]"})";
    apb::ApprovalUpdate update;
    ASSERT_TRUE(watch.reader->Read(&update));
    EXPECT_EQ(update.action(), expected_action);
    EXPECT_EQ(update.zezuz_id(), worker.did);
    watch.context.TryCancel();

    apb::ListPendingResponse pending;
    {
        grpc::ClientContext context;
        authenticate(context, approver);
        set_deadline(context);
        ASSERT_TRUE(approvals->ListPending(&context, apb::ListPendingRequest(), &pending).ok());
    }
    ASSERT_EQ(pending.approvals_size(), 1);
    EXPECT_EQ(pending.approvals(0).request_id(), update.request_id());
    EXPECT_EQ(pending.approvals(0).action(), expected_action);

    apb::DecideResponse decided;
    ASSERT_TRUE(approve_as(*approvals, approver, update.request_id(), decided).ok());
    ASSERT_TRUE(decided.success()) << decided.message();

    const Answer answer = held.get();
    ASSERT_TRUE(answer.status.ok());
    EXPECT_EQ(answer.response.approval_id(), update.request_id());
    // As without the approval: the redaction plan where the policy redacts, an allow where it only alerts.
    EXPECT_EQ(answer.response.decision(), unheld.response.decision());
    EXPECT_EQ(answer.response.reason(), unheld.response.reason());
    EXPECT_EQ(plan_of(answer.response), plan_of(unheld.response));
    if (credential_action() == "alert_only") {
        EXPECT_EQ(answer.response.decision(), 1);
        EXPECT_EQ(answer.response.rule_id(), "requires_approval");
    } else {
        EXPECT_EQ(answer.response.decision(), 4);
        EXPECT_EQ(answer.response.rule_id(), "data_pattern_scan");
        EXPECT_FALSE(plan_of(answer.response).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(OneFileAndDirectory, HeldAction,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("block", "redact_only",
                                                                                 "alert_and_redact", "alert_only")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "OneFile_" : "Directory_") +
                                    std::get<1>(info.param);
                         });

}  // namespace
}  // namespace vl::gateway::service::testing
