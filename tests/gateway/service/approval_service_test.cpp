// The approval service through the real server: what each tenant lists and watches, who may decide what, the
// request checks and their texts, and the escalation timer and row a decision cancels.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "velmora/policy/v1/policy.grpc.pb.h"

#include "services_gateway.h"

namespace vl::gateway::service::testing {
namespace {

namespace apb = ::velmora::approval::v1;
using namespace std::chrono_literals;

// Parameterised on the bool passed to gateway.channel. The instantiation at the end names true
// "UnixSocket" and false "Tcp". Each test instance gets its own ServicesGateway.
class ApprovalServiceTest : public ::testing::TestWithParam<bool> {
protected:
    // Builds a fresh stub per call, on the transport chosen by the test parameter.
    std::unique_ptr<apb::ApprovalService::Stub> stub() {
        return apb::ApprovalService::NewStub(gateway.channel(GetParam()));
    }

    // Calls ListPending with the caller's credentials and returns only the request ids. A failed
    // status is recorded as a test failure and yields an empty set.
    std::set<std::string> listed_by(const TestAgent& caller) {
        grpc::ClientContext context;
        authenticate(context, caller);
        set_deadline(context);
        apb::ListPendingResponse response;
        const grpc::Status status = stub()->ListPending(&context, apb::ListPendingRequest(), &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        std::set<std::string> ids;
        for (const auto& approval : response.approvals()) ids.insert(approval.request_id());
        return ids;
    }

    // decided_by defaults to "mallory". The test later checks that the stored decider is the
    // authenticated caller instead. The int is cast unchecked, so an out-of-range value such as 3
    // can be sent.
    std::pair<grpc::Status, apb::DecideResponse> decide(const TestAgent& caller, const std::string& request_id,
                                                        int decision, const std::string& reason = {},
                                                        const std::string& decided_by = "mallory") {
        grpc::ClientContext context;
        authenticate(context, caller);
        set_deadline(context);
        apb::DecideRequest request;
        request.set_request_id(request_id);
        request.set_decision(static_cast<apb::DecisionType>(decision));
        request.set_decided_by(decided_by);
        request.set_reason(reason);
        apb::DecideResponse response;
        grpc::Status status = stub()->Decide(&context, request, &response);
        return {status, response};
    }

    ServicesGateway gateway;
};

// Requesters in every tenant shape: two teams of one organisation, the same team name in another organisation,
// team-less agents of both organisations and an agent of neither.
struct Requesters {
    // Empty org or team strings give agents with no team, or with neither team nor organisation.
    explicit Requesters(ServicesGateway& gw)
        : acme_red(gw.agent("acme", "red", "did:key:zReqAcmeRed")),
          acme_blue(gw.agent("acme", "blue", "did:key:zReqAcmeBlue")),
          acme_none(gw.agent("acme", "", "did:key:zReqAcmeNone")),
          globex_red(gw.agent("globex", "red", "did:key:zReqGlobexRed")),
          globex_none(gw.agent("globex", "", "did:key:zReqGlobexNone")),
          nobody(gw.agent("", "", "did:key:zReqNobody")) {}
    TestAgent acme_red, acme_blue, acme_none, globex_red, globex_none, nobody;
};

// Four approvers, one per tenant shape, each list and watch the six requesters' approvals. Each
// must see exactly the names in its case, and a late subscriber must receive only what is filed
// after it subscribes.
TEST_P(ApprovalServiceTest, EachTenantListsAndWatchesOnlyWhatItMaySee) {
    Requesters req(gateway);
    const TestAgent approver_acme_red = gateway.agent("acme", "red", "did:key:zApproverAcmeRed");
    const TestAgent approver_acme_none = gateway.agent("acme", "", "did:key:zApproverAcmeNone");
    const TestAgent approver_globex_red = gateway.agent("globex", "red", "did:key:zApproverGlobexRed");
    const TestAgent approver_nobody = gateway.agent("", "", "did:key:zApproverNobody");

    struct Case {
        const TestAgent* caller;
        std::set<std::string> sees;  // requester names
    };
    // Expected visibility: an approver sees its own team, its organisation's team-less agents, and
    // the agent of neither. A team-less approver sees only the last two. acme_blue appears in no
    // case, since no approver here shares its team.
    const std::vector<Case> cases = {
        {&approver_acme_red, {"acme_red", "acme_none", "nobody"}},
        {&approver_acme_none, {"acme_none", "nobody"}},
        {&approver_globex_red, {"globex_red", "globex_none", "nobody"}},
        {&approver_nobody, {"nobody"}},
    };

    // Watchers subscribe before anything is filed; the response head arrives once the subscription exists.
    struct Watch {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReader<apb::ApprovalUpdate>> reader;
    };
    std::vector<std::unique_ptr<Watch>> watches;
    for (const Case& c : cases) {
        auto watch = std::make_unique<Watch>();
        authenticate(watch->context, *c.caller);
        set_deadline(watch->context);
        watch->reader = stub()->WatchApprovals(&watch->context, apb::WatchApprovalsRequest());
        watch->reader->WaitForInitialMetadata();
        watches.push_back(std::move(watch));
    }

    const std::vector<std::pair<std::string, const TestAgent*>> requesters = {
        {"acme_red", &req.acme_red},     {"acme_blue", &req.acme_blue},     {"acme_none", &req.acme_none},
        {"globex_red", &req.globex_red}, {"globex_none", &req.globex_none}, {"nobody", &req.nobody}};
    std::map<std::string, std::string> name_of;  // request id -> requester name
    // Files one approval per requester and maps its id to the requester's name. at() throws on an
    // id not filed here, so any stray listed or watched id fails the test.
    for (const auto& [name, agent] : requesters) name_of[gateway.file_approval(*agent).to_string()] = name;
    // Seen by every watcher: marks the end of what each one receives.
    const std::string last = gateway.file_approval(req.nobody).to_string();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::set<std::string> listed;
        for (const std::string& id : listed_by(*cases[i].caller)) {
            // last is a second approval of req.nobody and has no entry in name_of, so it is
            // skipped rather than looked up.
            if (id != last) listed.insert(name_of.at(id));
        }
        EXPECT_EQ(listed, cases[i].sees) << "ListPending, case " << i;

        std::set<std::string> watched;
        apb::ApprovalUpdate update;
        // Reads until the marker arrives or the stream ends. If the stream ends first, update does
        // not hold last and the next check fails.
        while (watches[i]->reader->Read(&update) && update.request_id() != last) {
            watched.insert(name_of.at(update.request_id()));
        }
        EXPECT_EQ(update.request_id(), last) << "WatchApprovals, case " << i;
        EXPECT_EQ(watched, cases[i].sees) << "WatchApprovals, case " << i;
        // Each stream is cancelled once its marker is read, so it does not wait out its deadline.
        watches[i]->context.TryCancel();
    }

    // A watcher that subscribes after a request was filed does not receive it; ListPending still shows it.
    Watch late;
    authenticate(late.context, approver_nobody);
    late.context.set_deadline(std::chrono::system_clock::now() + 30s);
    late.reader = stub()->WatchApprovals(&late.context, apb::WatchApprovalsRequest());
    late.reader->WaitForInitialMetadata();
    // Filed after the late subscription, so this must be the first update received, not the
    // earlier `last`.
    const std::string next = gateway.file_approval(req.nobody).to_string();
    apb::ApprovalUpdate first;
    ASSERT_TRUE(late.reader->Read(&first));
    EXPECT_EQ(first.request_id(), next);
    EXPECT_EQ(first.zezuz_id(), req.nobody.did);
    EXPECT_EQ(first.condition_triggered(), "requires_approval");
    // `last` was filed before this watcher subscribed and was never streamed to it, yet
    // ListPending still returns it.
    EXPECT_TRUE(listed_by(approver_nobody).contains(last));
    late.context.TryCancel();
}

TEST_P(ApprovalServiceTest, WhoMayDecideAndTheRequestChecks) {
    Requesters req(gateway);
    const TestAgent approver = gateway.agent("acme", "red", "did:key:zApprover");

    // A fresh v4 id that was never filed.
    const std::string unknown = platform::Uuid::v4().to_string();
    const std::string decided_elsewhere = gateway.file_approval(req.globex_red).to_string();
    // Decided directly on the queue, bypassing the service, so the tenant check can be tried on an
    // already resolved approval.
    ASSERT_TRUE(gateway.queue()
                    ->decide(*platform::Uuid::parse(decided_elsewhere), runtime::ApprovalDecision::approved("someone"))
                    .has_value());

    struct Case {
        std::string name;
        std::string request_id;
        int decision;
        std::string reason;
        grpc::StatusCode code;
        std::string message;  // status message, or the response's message when the status is OK
        bool success = false;
    };
    const auto id_of = [&](const TestAgent& agent) { return gateway.file_approval(agent).to_string(); };
    // Order matters: indices are reused below (refused cases, case 7 for the anonymous call, case
    // 11 as the accepted one). Each id_of call files a new approval, so no two cases share one.
    // Case 3 shows the tenant check comes before the decision's validation. Case 10 shows an
    // unknown id returns OK with a message rather than an error status.
    const std::vector<Case> cases = {
        {"other team", id_of(req.acme_blue), 1, "", grpc::PERMISSION_DENIED, "approval belongs to a different tenant"},
        {"same team name, other organisation", id_of(req.globex_red), 1, "", grpc::PERMISSION_DENIED,
         "approval belongs to a different tenant"},
        {"team-less, other organisation", id_of(req.globex_none), 1, "", grpc::PERMISSION_DENIED,
         "approval belongs to a different tenant"},
        {"other tenant checked before the decision", id_of(req.acme_blue), 0, "", grpc::PERMISSION_DENIED,
         "approval belongs to a different tenant"},
        {"other tenant, already resolved", decided_elsewhere, 1, "", grpc::PERMISSION_DENIED,
         "approval belongs to a different tenant"},
        {"own request", id_of(approver), 1, "", grpc::PERMISSION_DENIED,
         "approval cannot be decided by the requesting agent"},
        {"own request, rejected", id_of(approver), 2, "no", grpc::PERMISSION_DENIED,
         "approval cannot be decided by the requesting agent"},
        {"decision unspecified", id_of(req.acme_red), 0, "", grpc::INVALID_ARGUMENT, "decision type is unspecified"},
        {"decision out of range", id_of(req.acme_red), 3, "", grpc::INVALID_ARGUMENT, "decision type is unspecified"},
        {"rejection without reason", id_of(req.acme_red), 2, "", grpc::INVALID_ARGUMENT,
         "rejection reason is required"},
        {"unknown approval", unknown, 1, "", grpc::OK, "approval request not found"},
        {"same team", id_of(req.acme_red), 1, "", grpc::OK, "", true},
        {"team-less, same organisation", id_of(req.acme_none), 2, "not today", grpc::OK, "", true},
        {"neither team nor organisation", id_of(req.nobody), 1, "fine", grpc::OK, "", true},
        {"upper-case id",
         [&] {
             // Upper-casing the hex digits of a freshly filed id. The decision is still accepted,
             // so the id is matched without regard to case.
             std::string id = id_of(req.acme_red);
             for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return id;
         }(),
         1, "", grpc::OK, "", true},
    };
    // Every case is decided by the same acme/red approver. An error status is compared by its
    // message; an OK status by success and the response message.
    for (const Case& c : cases) {
        const auto [status, response] = decide(approver, c.request_id, c.decision, c.reason);
        EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
        if (c.code == grpc::OK) {
            EXPECT_EQ(response.success(), c.success) << c.name;
            EXPECT_EQ(response.message(), c.message) << c.name;
        } else {
            EXPECT_EQ(status.error_message(), c.message) << c.name;
        }
    }

    // Refused decisions changed nothing: those approvals are still pending.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u}) {
        const auto found = gateway.queue()->get_by_id(*core::parse_uuid(cases[i].request_id));
        ASSERT_TRUE(found.has_value()) << cases[i].name;
        EXPECT_TRUE(std::holds_alternative<runtime::PendingApprovalView>(*found)) << cases[i].name;
    }

    // An accepted decision is recorded as made by the caller, whatever decided_by said; a second one is refused.
    const std::string accepted = cases[11].request_id;
    const auto record = gateway.queue()->get_by_id(*platform::Uuid::parse(accepted));
    ASSERT_TRUE(record && std::holds_alternative<runtime::ResolvedRecord>(*record));
    // The stored decider is the approver's own key rendered as a UUID string, not the "mallory"
    // sent in decided_by.
    EXPECT_EQ(std::get<runtime::ResolvedRecord>(*record).decided_by, core::to_uuid_string(approver.key.bytes()));
    EXPECT_EQ(std::get<runtime::ResolvedRecord>(*record).outcome, "approved");
    // A second decision on a resolved approval is not an RPC error: the status is OK and success
    // is false.
    const auto [again_status, again] = decide(approver, accepted, 2, "changed my mind");
    EXPECT_TRUE(again_status.ok());
    EXPECT_FALSE(again.success());
    EXPECT_EQ(again.message(), "approval request has already been decided");

    const auto [bad_status, bad] = decide(approver, "not-a-uuid", 1);
    EXPECT_EQ(bad_status.error_code(), grpc::INVALID_ARGUMENT);
    // Only the prefix is checked; the parse error's own text follows it.
    EXPECT_TRUE(bad_status.error_message().starts_with("invalid request_id UUID: ")) << bad_status.error_message();

    // Without a credential token nothing is listed or decided.
    grpc::ClientContext anonymous;
    set_deadline(anonymous);
    apb::DecideResponse ignored;
    apb::DecideRequest request;
    // Case 7 was refused and is still pending, so only the missing token can explain this refusal.
    request.set_request_id(cases[7].request_id);
    request.set_decision(apb::DECISION_TYPE_APPROVE);
    const grpc::Status refused = stub()->Decide(&anonymous, request, &ignored);
    EXPECT_EQ(refused.error_code(), grpc::UNAUTHENTICATED);
    EXPECT_EQ(refused.error_message(), "missing credential token");
}

// One approval gets both a file-backed escalation timer and a database escalation row, another
// gets neither. Deciding the first must clear both; deciding the second must leave the first's
// timer alone.
TEST_P(ApprovalServiceTest, AcceptedDecisionCancelsTheEscalationTimerAndRow) {
    const TestAgent requester = gateway.agent("acme", "red", "did:key:zEscalated");
    const TestAgent approver = gateway.agent("acme", "red", "did:key:zEscalationApprover");
    const platform::Uuid escalated = gateway.file_approval(requester);
    const platform::Uuid plain = gateway.file_approval(requester);
    // run drives the coroutine to completion on the gateway's executor before the test goes on.
    // The timer and the row are set up for `escalated` only.
    gateway.run([&]() -> asio::awaitable<bool> {
        auto arm = gateway.escalations()->register_escalation(escalated, "red", {"sec-lead"}, 3600);
        auto armed = co_await std::move(arm);
        EXPECT_TRUE(armed.has_value());
        auto schedule = gateway.db_escalations()->schedule(escalated, "red", "OrgAdmin", "TeamAdmin", 4'000'000'000);
        auto scheduled = co_await std::move(schedule);
        EXPECT_TRUE(scheduled.has_value());
        co_return true;
    });
    ASSERT_EQ(gateway.escalations()->pending().size(), 1u);

    // An approval without timer or row is decided all the same.
    EXPECT_TRUE(decide(approver, plain.to_string(), 1).second.success());
    // Deciding the approval without a timer leaves the other approval's timer in place.
    EXPECT_EQ(gateway.escalations()->pending().size(), 1u);

    EXPECT_TRUE(decide(approver, escalated.to_string(), 2, "too risky").second.success());
    EXPECT_TRUE(gateway.escalations()->pending().empty());
    // Loaded from the scheduler's own path: the saved copy must be emptied too, not just the
    // in-memory list.
    const auto on_file = approval::load_escalations(gateway.escalations()->path());
    ASSERT_TRUE(on_file.has_value());
    EXPECT_TRUE(on_file->empty());
    // The row is gone: deleting it again finds nothing.
    const bool row_left = gateway.run([&]() -> asio::awaitable<bool> {
        auto cancel = gateway.db_escalations()->cancel(escalated);
        auto deleted = co_await std::move(cancel);
        co_return deleted.has_value() && deleted.value();
    });
    EXPECT_FALSE(row_left);
}

// A real CheckAction files the approval and blocks. A stranger's decision and the requester's own
// are refused, then a peer's rejection reaches the waiting call with its reason and approval id.
TEST_P(ApprovalServiceTest, DecisionPathRequestDecidedByAPeerOnly) {
    // The request comes from the policy service, filed as a CheckAction waits for it.
    const TestAgent requester = gateway.agent("acme", "red", "did:key:zWaiting");
    const TestAgent peer = gateway.agent("acme", "red", "did:key:zPeer");
    const TestAgent stranger = gateway.agent("globex", "red", "did:key:zStranger");

    velmora::policy::v1::CheckActionResponse outcome;
    grpc::Status outcome_status;
    // CheckAction blocks until the approval is decided, so it runs on its own thread. outcome and
    // outcome_status are written there and read only after join.
    std::thread waiter([&] {
        auto policy = velmora::policy::v1::PolicyService::NewStub(gateway.channel(GetParam()));
        velmora::policy::v1::CheckActionRequest request;
        *request.mutable_zezuz_id() = requester.wire_id();
        request.set_credential_token(requester.token);
        request.set_action_type(1);
        auto* call = request.mutable_context()->mutable_tool_call();
        call->set_tool_name("deploy");
        call->set_args_json(R"({"env":"prod"})");
        grpc::ClientContext context;
        set_deadline(context, std::chrono::seconds(60));
        outcome_status = policy->CheckAction(&context, request, &outcome);
    });
    std::string id;
    // Polls up to 3000 times, 10 ms apart (about 30 s). This gateway files nothing else, so any
    // pending approval is the waiter's.
    for (int i = 0; i < 3000 && id.empty(); ++i) {
        for (const auto& pending : gateway.queue()->list_pending()) id = pending.id.to_string();
        if (id.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(listed_by(peer).contains(id));
    EXPECT_FALSE(listed_by(stranger).contains(id));

    // Both refused decisions must leave the approval pending; otherwise the peer's rejection below
    // could not succeed.
    const auto [foreign, foreign_answer] = decide(stranger, id, 1);
    EXPECT_EQ(foreign.error_code(), grpc::PERMISSION_DENIED);
    EXPECT_EQ(foreign.error_message(), "approval belongs to a different tenant");
    const auto [own, own_answer] = decide(requester, id, 1);
    EXPECT_EQ(own.error_code(), grpc::PERMISSION_DENIED);
    EXPECT_EQ(own.error_message(), "approval cannot be decided by the requesting agent");
    const auto [peer_status, peer_answer] = decide(peer, id, 2, "not in production");
    EXPECT_TRUE(peer_status.ok());
    EXPECT_TRUE(peer_answer.success());

    waiter.join();
    ASSERT_TRUE(outcome_status.ok()) << outcome_status.error_message();
    EXPECT_EQ(outcome.decision(), velmora::policy::v1::DECISION_DENY);
    EXPECT_EQ(outcome.reason(), "not in production");
    EXPECT_EQ(outcome.approval_id(), id);
}

// The lambda turns the bool parameter into readable test names for the two transports.
INSTANTIATE_TEST_SUITE_P(Transports, ApprovalServiceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

}  // namespace
}  // namespace vl::gateway::service::testing
