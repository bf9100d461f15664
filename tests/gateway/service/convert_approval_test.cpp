/*
 * Checks the approval conversions: an approval decision becoming a CheckAction response, a pending
 * approval view and an approval request becoming their protos, and a DecideRequest being parsed
 * into a request id and decision or an error. Each test builds core values by hand, converts them
 * and compares field by field. The shared id() helper gives every test the same UUID, so the
 * lowercase string form can be checked on the way out.
 */
#include <gtest/gtest.h>

#include "gateway/src/service/convert.h"

namespace vl::gateway::service {
namespace {

// Dereferences the parse result unchecked, so it relies on parse accepting this literal; its
// lowercase text is what the tests expect back.
platform::Uuid id() { return *platform::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"); }

// Approvals map to code 1 with an empty reason, even when the approver gave a note such as "fine".
// Rejections and denying timeouts map to 2. A plain timed-out deny gets the fixed reason "approval
// timed out".
TEST(ApprovalDecisionToResponse, Table) {
    struct Case {
        std::string name;
        runtime::ApprovalDecision decision;
        int code;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"approved", runtime::ApprovalDecision::approved("alice", "fine"), 1, ""},
        {"rejected", runtime::ApprovalDecision::rejected("bob", "too risky"), 2, "too risky"},
        {"timed out approve", runtime::ApprovalDecision::timed_out(runtime::TimeoutOutcome::approve()), 1, ""},
        {"timed out with reason",
         runtime::ApprovalDecision::timed_out(runtime::TimeoutOutcome::deny_with_reason("nobody came")), 2,
         "nobody came"},
        {"timed out plain", runtime::ApprovalDecision::timed_out(runtime::TimeoutOutcome::deny()), 2,
         "approval timed out"},
    };
    for (const auto& c : cases) {
        // The id, latency 42 and rule id are the same for every case, so the last four checks must
        // hold whatever the decision, and no decision yields a redaction.
        const auto response = approval_decision_to_response(c.decision, id(), 42, "requires_approval");
        EXPECT_EQ(response.decision(), c.code) << c.name;
        EXPECT_EQ(response.reason(), c.reason) << c.name;
        EXPECT_EQ(response.rule_id(), "requires_approval") << c.name;
        EXPECT_EQ(response.approval_id(), "0f8fad5b-d9cb-469f-a165-70867728950e") << c.name;
        EXPECT_EQ(response.latency_us(), 42u) << c.name;
        EXPECT_FALSE(response.has_redaction()) << c.name;
    }
}

// With no team the routing status is "no_team_id", and a team "payments" gives "routed:payments".
TEST(PendingToProto, RoutingStatusFallbacks) {
    runtime::PendingApprovalView view;
    view.id = id();
    view.zezuz_id = "did:key:zA";
    view.action = "action_type=3";
    view.condition_triggered = "requires_approval";
    view.submitted_at = 1700000000;
    view.timeout_secs = 60;
    auto out = pending_to_proto(view);
    EXPECT_EQ(out.request_id(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(out.zezuz_id(), "did:key:zA");
    EXPECT_EQ(out.action(), "action_type=3");
    EXPECT_EQ(out.condition_triggered(), "requires_approval");
    EXPECT_EQ(out.submitted_at(), 1700000000u);
    EXPECT_EQ(out.timeout_secs(), 60u);
    EXPECT_EQ(out.team_id(), "");
    EXPECT_EQ(out.routing_status(), "no_team_id");
    view.team_id = "payments";
    EXPECT_EQ(pending_to_proto(view).routing_status(), "routed:payments");
    // A non-empty status wins over the team-derived text, while team_id is still copied alongside
    // it.
    view.status = "routed_to_team_admin";
    EXPECT_EQ(pending_to_proto(view).routing_status(), "routed_to_team_admin");
    EXPECT_EQ(pending_to_proto(view).team_id(), "payments");
}

// Every field of the request is copied one to one; nothing is derived.
TEST(ApprovalEventToProto, CopiesTheRequest) {
    runtime::ApprovalRequest request;
    request.id = id();
    request.zezuz_id = "did:key:zB";
    request.action = "action_type=1";
    request.condition_triggered = "requires_approval";
    request.submitted_at = 5;
    request.timeout_secs = 7;
    const auto out = approval_event_to_proto(request);
    EXPECT_EQ(out.request_id(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(out.zezuz_id(), "did:key:zB");
    EXPECT_EQ(out.action(), "action_type=1");
    EXPECT_EQ(out.condition_triggered(), "requires_approval");
    EXPECT_EQ(out.submitted_at(), 5u);
    EXPECT_EQ(out.timeout_secs(), 7u);
}

TEST(DecideRequestToCore, DecisionsAndErrors) {
    approval_pb::DecideRequest request;
    // An uppercase id still yields id(), so request ids are compared case-insensitively once
    // parsed.
    request.set_request_id("0F8FAD5B-D9CB-469F-A165-70867728950E");
    request.set_decision(approval_pb::DECISION_TYPE_APPROVE);
    request.set_decided_by("alice");
    auto ok = decide_request_to_core(request);
    ASSERT_EQ(ok.index(), 0u);
    EXPECT_EQ(std::get<0>(ok).first, id());
    // An approve with no reason set carries nullopt, not an empty string.
    EXPECT_EQ(std::get<0>(ok).second, runtime::ApprovalDecision::approved("alice", std::nullopt));

    request.set_reason("ok by me");
    EXPECT_EQ(std::get<0>(decide_request_to_core(request)).second,
              runtime::ApprovalDecision::approved("alice", "ok by me"));

    request.set_decision(approval_pb::DECISION_TYPE_REJECT);
    EXPECT_EQ(std::get<0>(decide_request_to_core(request)).second,
              runtime::ApprovalDecision::rejected("alice", "ok by me"));

    // The dashless, braced and urn:uuid forms of the same UUID are all accepted.
    for (const char* form : {"0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                             "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        request.set_request_id(form);
        ASSERT_EQ(decide_request_to_core(request).index(), 0u) << form;
    }

    auto errors = [](approval_pb::DecideRequest r) {
        auto out = decide_request_to_core(r);
        return out.index() == 1 ? std::get<1>(out).message() : std::string("<ok>");
    };
    // With the decision still REJECT, clearing the reason gives the required-reason error.
    request.set_reason("");
    EXPECT_EQ(errors(request), "rejection reason is required");
    request.set_decision(static_cast<approval_pb::DecisionType>(0));
    EXPECT_EQ(errors(request), "decision type is unspecified");
    // An out-of-range value such as 3 is reported the same as 0.
    request.set_decision(static_cast<approval_pb::DecisionType>(3));
    EXPECT_EQ(errors(request), "decision type is unspecified");
    // The decision is still the out-of-range 3 here, yet the UUID error is reported, so the
    // request id is checked before the decision type.
    request.set_request_id("not-a-uuid");
    EXPECT_TRUE(errors(request).starts_with("invalid request_id UUID: ")) << errors(request);
}

}  // namespace
}  // namespace vl::gateway::service
