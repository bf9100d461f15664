// One agent of organisation "acme" names, in every method that takes an agent, team, approval, secret or
// subscriber id, a resource of organisation "globex": once in a team of the same name, once in another team.
// Every call is refused (or answers only acme's own data), no answer carries anything of globex's, and
// nothing of globex's changes.

#include <gtest/gtest.h>

#include <functional>

#include "core/audit.h"
#include "gateway/src/service/convert.h"
#include "services_gateway.h"
#include "tests/gateway/audit/audit_support.h"
#include "tests/gateway/lifecycle/lifecycle_gateway.h"

namespace vl::gateway::service::testing {
namespace {

namespace apb = ::velmora::approval::v1;
namespace aupb = ::velmora::audit::v1;
namespace ipb = ::velmora::gateway::v1;
namespace ppb = ::velmora::policy::v1;
namespace spb = ::velmora::secrets::v1;
namespace tpb = ::velmora::topology::v1;
namespace zpb = ::velmora::zezuz::v1;
using namespace std::chrono_literals;

/// What one call answered: its status and the response as text.
struct Answer {
    // The status as the client received it, which for refused calls carries the error message
    // checked against each row.
    grpc::Status status;
    std::string text;  // the response message's text form, empty when none

    // Joins the error message, error details and response text, so one search per marker covers
    // every part of an answer the client sees.
    std::string all() const { return status.error_message() + "\n" + status.error_details() + "\n" + text; }
};

/// Everything of one globex tenant that must never reach acme.
struct Victim {
    // Registered under globex with its own token; its DID, hex id, token and key UUID are all
    // markers.
    TestAgent agent;  // a root agent
    // Registered with the root agent's key as parent, so lineage and tree lookups have a globex
    // subtree to reach.
    TestAgent child;  // its child
    std::string approval_id;
    std::string secret_name;
    std::string secret_value;
    // Both victims use this name, and so does acme's Subscribe row, so that row shows subscriber
    // names are kept apart per tenant.
    std::string subscriber = "sub-shared-name";
    std::string invalidated_key;

    /// Texts an answer to acme must not contain.
    std::vector<std::string> markers() const {
        // The secret name and subscriber name are not markers, since acme's own requests carry
        // them.
        return {agent.did,       agent.hex(), child.did,
                child.hex(),     approval_id, secret_value,
                invalidated_key, agent.token, core::to_uuid_string(agent.key.bytes())};
    }
};

class CrossTenant : public ::testing::Test {
protected:
    template <class Stub>
    std::unique_ptr<typename Stub::Stub> stub() {
        // Each call builds a new stub on the gateway's channel, so rows share no stub state.
        return Stub::NewStub(gateway.channel());
    }

    // Creates a globex agent and child in the given team, one pending approval, one secret and one
    // subscriber holding one event. The two victims use the suffixes SAME and XTRA so their ids
    // and secrets differ.
    Victim victim(const std::string& team, const std::string& suffix) {
        Victim v;
        v.agent = gateway.agent("globex", team, "did:key:zVictim" + suffix);
        v.child = gateway.agent("globex", team, "did:key:zVictimKid" + suffix, v.agent.key);
        // A pending approval owned by the victim; the Decide row targets it, and the final checks
        // confirm it is still pending.
        v.approval_id = gateway.file_approval(v.agent).to_string();
        v.secret_name = "GLOBEX_ONLY_" + suffix;
        v.secret_value = "globex-secret-" + suffix;
        // Secret keys join org, team and name with the 0x1f separator, the same form the final
        // lookup uses.
        EXPECT_TRUE(gateway.secrets()
                        ->register_secret({"globex\x1f" + team + "\x1f" + v.secret_name, v.secret_value})
                        .has_value());
        v.invalidated_key = "globex-key-" + suffix;
        // Globex's subscriber exists and holds one unacknowledged event.
        gateway.hub()->subscribe(v.subscriber, invalidation::Tenant{"globex", team}, 0).value();
        // The subscriber started from sequence 0 and never acknowledges, so this event stays due
        // for replay; the end of the test relies on that.
        ipb::KeyInvalidated event;
        event.set_key(v.invalidated_key);
        gateway.hub()->fan_out(event, invalidation::Tenant{"globex", team});
        return v;
    }

    ServicesGateway gateway;
};

TEST_F(CrossTenant, NothingOfAnotherOrganisationIsReachable) {
    const TestAgent acme = gateway.agent("acme", "red", "did:key:zAcmeCaller");
    // Shares acme's org and team. It owns the only approval acme may list and the one its watch
    // should see, and it is the second member GetTeamMembers returns.
    const TestAgent acme_peer = gateway.agent("acme", "red", "did:key:zAcmePeer");
    // The first victim's team has the same name "red" as acme's, so a check by team name alone
    // would let acme through; the second sits in "blue".
    const std::vector<std::pair<std::string, Victim>> victims = {
        {"same team name", victim("red", "SAME")},
        {"other team", victim("blue", "XTRA")},
    };

    // Every row runs with acme's credentials and a deadline, so only the ids named in the request
    // differ from an allowed call.
    const auto unary = [&](auto call) -> Answer {
        grpc::ClientContext context;
        authenticate(context, acme);
        set_deadline(context);
        return call(context);
    };
    // ShortDebugString gives the text form that the marker search scans.
    const auto text = [](const google::protobuf::Message& m) { return m.ShortDebugString(); };

    // A registration with a fresh key and a valid challenge proof, so only who is named decides the answer.
    const auto register_as = [&](grpc::ClientContext& c, const velmora::common::v1::ZezuzId& who,
                                 std::optional<std::string> parent) -> Answer {
        // A fresh key and a fresh challenge for each attempt, signed correctly, so a refusal can
        // only come from the id or parent named.
        const lifecycle::testing::Ed25519Signer key;
        auto lifecycle = stub<zpb::ZezuzLifecycleService>();
        zpb::ChallengeRequest challenge_request;
        *challenge_request.mutable_zezuz_id() = who;
        challenge_request.set_public_key(key.public_hex());
        zpb::ChallengeResponse challenge;
        // The challenge call carries no acme credentials; only the registration itself runs under
        // the row's authenticated context.
        grpc::ClientContext challenge_context;
        set_deadline(challenge_context);
        const grpc::Status issued = lifecycle->RequestChallenge(&challenge_context, challenge_request, &challenge);
        EXPECT_TRUE(issued.ok()) << issued.error_message();
        zpb::RegisterRequest request;
        *request.mutable_zezuz_id() = who;
        request.set_public_key(key.public_hex());
        request.set_registration_nonce(challenge.nonce());
        request.set_possession_proof(key.sign(challenge.nonce()));
        if (parent) request.set_parent_zezuz_id(*parent);
        zpb::RegisterResponse response;
        return Answer{lifecycle->Register(&c, request, &response), text(response)};
    };

    struct Row {
        std::string method;
        std::function<Answer(const Victim&)> call;
        // OK means the call is answered but may hold only acme's data; any other code means the
        // call is refused with a message starting with message.
        grpc::StatusCode code;  // OK: answered, with only acme's data
        std::string message;
    };
    const std::vector<Row> rows = {
        {"PolicyService/CheckAction",
         [&](const Victim& v) {
             // Names the victim's agent with acme's token. The status is still OK, and the refusal
             // shows up as a deny decision with a token-mismatch reason.
             return unary([&](grpc::ClientContext& c) {
                 ppb::CheckActionRequest request;
                 *request.mutable_zezuz_id() = v.agent.wire_id();
                 request.set_credential_token(acme.token);
                 request.mutable_context()->mutable_tool_call()->set_tool_name("search");
                 ppb::CheckActionResponse response;
                 const auto status = stub<ppb::PolicyService>()->CheckAction(&c, request, &response);
                 EXPECT_EQ(response.decision(), ppb::DECISION_DENY);
                 EXPECT_EQ(response.reason(), "credential token mismatch");
                 return Answer{status, text(response)};
             });
         },
         grpc::OK, ""},
        {"PolicyService/BatchCheck",
         [&](const Victim& v) {
             // One batch item naming the victim; it must come back as exactly one deny inside an
             // OK answer.
             return unary([&](grpc::ClientContext& c) {
                 ppb::BatchCheckRequest request;
                 auto* item = request.add_requests();
                 *item->mutable_zezuz_id() = v.agent.wire_id();
                 item->set_credential_token(acme.token);
                 item->mutable_context()->mutable_tool_call()->set_tool_name("search");
                 ppb::BatchCheckResponse response;
                 const auto status = stub<ppb::PolicyService>()->BatchCheck(&c, request, &response);
                 EXPECT_EQ(response.responses_size(), 1);
                 if (response.responses_size() == 1) {
                     EXPECT_EQ(response.responses(0).decision(), ppb::DECISION_DENY);
                 }
                 return Answer{status, text(response)};
             });
         },
         grpc::OK, ""},
        {"AuditService/ReportEvents",
         [&](const Victim& v) {
             // Reports an event under the victim's id; it is refused because the id is not the
             // authenticated caller.
             return unary([&](grpc::ClientContext& c) {
                 aupb::ReportEventsRequest request;
                 *request.add_events()->mutable_zezuz_id() = v.agent.wire_id();
                 aupb::ReportEventsResponse response;
                 return Answer{stub<aupb::AuditService>()->ReportEvents(&c, request, &response), text(response)};
             });
         },
         grpc::PERMISSION_DENIED, "audit event zezuz_id does not match the authenticated caller"},
        {"AuditService/StreamEvents",
         [&](const Victim& v) {
             // Writes one event naming the victim, then half-closes; the refusal arrives through
             // Finish.
             return unary([&](grpc::ClientContext& c) {
                 aupb::StreamEventsResponse response;
                 auto writer = stub<aupb::AuditService>()->StreamEvents(&c, &response);
                 aupb::AuditEvent event;
                 *event.mutable_zezuz_id() = v.agent.wire_id();
                 writer->Write(event);
                 writer->WritesDone();
                 return Answer{writer->Finish(), text(response)};
             });
         },
         grpc::PERMISSION_DENIED, "audit event zezuz_id does not match the authenticated caller"},
        {"ApprovalService/Decide",
         [&](const Victim& v) {
             // Tries to approve the victim's pending request; after all rows the final checks find
             // it still pending.
             return unary([&](grpc::ClientContext& c) {
                 apb::DecideRequest request;
                 request.set_request_id(v.approval_id);
                 request.set_decision(apb::DECISION_TYPE_APPROVE);
                 apb::DecideResponse response;
                 return Answer{stub<apb::ApprovalService>()->Decide(&c, request, &response), text(response)};
             });
         },
         grpc::PERMISSION_DENIED, "approval belongs to a different tenant"},
        {"ApprovalService/ListPending",
         [&](const Victim&) {
             // At least one approval must come back, and every one must be acme_peer's (filed
             // before the loop), never a victim's.
             return unary([&](grpc::ClientContext& c) {
                 apb::ListPendingResponse response;
                 const auto status =
                     stub<apb::ApprovalService>()->ListPending(&c, apb::ListPendingRequest(), &response);
                 EXPECT_GE(response.approvals_size(), 1);
                 for (const auto& approval : response.approvals()) EXPECT_EQ(approval.zezuz_id(), acme_peer.did);
                 return Answer{status, text(response)};
             });
         },
         grpc::OK, ""},
        {"ApprovalService/WatchApprovals",
         [&](const Victim& v) {
             return unary([&](grpc::ClientContext& c) {
                 auto reader = stub<apb::ApprovalService>()->WatchApprovals(&c, apb::WatchApprovalsRequest());
                 // Waiting for initial metadata lets the watch be in place before anything is
                 // filed.
                 reader->WaitForInitialMetadata();
                 // A globex request filed while acme watches, then one of acme's: acme sees only its own.
                 gateway.file_approval(v.child);
                 // Globex's request is filed first, so if it were delivered the first Read would
                 // return it instead of acme's.
                 const std::string own = gateway.file_approval(acme_peer).to_string();
                 apb::ApprovalUpdate update;
                 EXPECT_TRUE(reader->Read(&update));
                 EXPECT_EQ(update.request_id(), own);
                 // Cancels the open watch; the row's answer is the update read, so its status is
                 // reported as OK.
                 c.TryCancel();
                 (void)reader->Finish();
                 return Answer{grpc::Status::OK, text(update)};
             });
         },
         grpc::OK, ""},
        {"TopologyService/GetLineage",
         [&](const Victim& v) {
             return unary([&](grpc::ClientContext& c) {
                 tpb::GetLineageRequest request;
                 // Asks for the child's lineage by hex id; the refusal must happen before any
                 // ancestor of the victim is revealed.
                 request.set_zezuz_id(v.child.hex());
                 tpb::GetLineageResponse response;
                 return Answer{stub<tpb::TopologyService>()->GetLineage(&c, request, &response), text(response)};
             });
         },
         grpc::PERMISSION_DENIED, "zezuz belongs to a different tenant"},
        {"TopologyService/GetZezuzTree",
         [&](const Victim& v) {
             return unary([&](grpc::ClientContext& c) {
                 tpb::GetZezuzTreeRequest request;
                 request.set_zezuz_id(v.agent.hex());
                 tpb::GetZezuzTreeResponse response;
                 return Answer{stub<tpb::TopologyService>()->GetZezuzTree(&c, request, &response), text(response)};
             });
         },
         grpc::PERMISSION_DENIED, "zezuz belongs to a different tenant"},
        {"TopologyService/GetTeamMembers",
         [&](const Victim& v) {
             // Asked by team name alone: for "red" this lists acme's two agents and no globex
             // ones, while for "blue" the loop below expects a refusal.
             return unary([&](grpc::ClientContext& c) {
                 tpb::GetTeamMembersRequest request;
                 request.set_team_id(v.agent.team);
                 tpb::GetTeamMembersResponse response;
                 const auto status = stub<tpb::TopologyService>()->GetTeamMembers(&c, request, &response);
                 if (status.ok()) {
                     EXPECT_EQ(response.agents_size(), 2);  // acme's two agents of the same team name
                 }
                 return Answer{status, text(response)};
             });
         },
         grpc::OK, ""},  // the other-team victim's row expects 7; see below
        {"TopologyService/ReportEdge target",
         [&](const Victim& v) {
             // The victim is the target here and the source in the next row. Each refusal names
             // its end, and the empty edge store at the end shows neither edge was kept.
             return unary([&](grpc::ClientContext& c) {
                 tpb::ReportEdgeRequest request;
                 request.set_source_zezuz_id(acme.hex());
                 request.set_target_zezuz_id(v.agent.hex());
                 request.set_edge_type("calls");
                 tpb::ReportEdgeResponse response;
                 return Answer{stub<tpb::TopologyService>()->ReportEdge(&c, request, &response), text(response)};
             });
         },
         grpc::PERMISSION_DENIED, "target agent belongs to a different tenant"},
        {"TopologyService/ReportEdge source",
         [&](const Victim& v) {
             return unary([&](grpc::ClientContext& c) {
                 tpb::ReportEdgeRequest request;
                 request.set_source_zezuz_id(v.agent.hex());
                 request.set_target_zezuz_id(acme.hex());
                 request.set_edge_type("calls");
                 tpb::ReportEdgeResponse response;
                 return Answer{stub<tpb::TopologyService>()->ReportEdge(&c, request, &response), text(response)};
             });
         },
         grpc::PERMISSION_DENIED, "source agent belongs to a different tenant"},
        {"SecretsService/DispatchTool",
         [&](const Victim& v) {
             // Refers to globex's secret through a ${NAME} placeholder. Acme's lookup has no such
             // name, so the call fails as an unknown placeholder, and the secret's value must not
             // appear.
             return unary([&](grpc::ClientContext& c) {
                 spb::DispatchToolRequest request;
                 request.set_args_json(R"({"k":"${)" + v.secret_name + R"(}"})");
                 spb::DispatchToolResponse response;
                 return Answer{stub<spb::SecretsService>()->DispatchTool(&c, request, &response), text(response)};
             });
         },
         grpc::FAILED_PRECONDITION, "Unknown placeholder: ${"},
        {"InvalidationService/Subscribe",
         [&](const Victim& v) {
             // Opens a subscriber under globex's subscriber name from sequence 0. If names were
             // shared across tenants, globex's unacknowledged event would be replayed before
             // anything else.
             return unary([&](grpc::ClientContext& c) {
                 auto stream = stub<ipb::InvalidationService>()->Subscribe(&c);
                 ipb::SubscribeRequest opening;
                 opening.set_velmora_id(v.subscriber);
                 opening.mutable_initial()->set_last_seq_seen(0);
                 EXPECT_TRUE(stream->Write(opening));
                 stream->WaitForInitialMetadata();
                 // acme's own event marks where globex's replay would have had to come first.
                 ipb::KeyInvalidated own;
                 // Acme's own fan-out must be the first event read, proving no globex replay came
                 // ahead of it.
                 own.set_key("acme-key");
                 gateway.hub()->fan_out(own, invalidation::Tenant{"acme", "red"});
                 ipb::InvalidationEvent event;
                 EXPECT_TRUE(stream->Read(&event));
                 EXPECT_EQ(event.key_invalidated().key(), "acme-key");
                 // Acknowledging everything touches only acme's subscriber of that name.
                 ipb::SubscribeRequest ack;
                 // Acknowledges up to 1000, beyond any sequence, which affects only acme's
                 // subscriber; the final replay check confirms globex's stays unacknowledged.
                 ack.mutable_ack()->set_seq(1000);
                 stream->Write(ack);
                 stream->WritesDone();
                 c.TryCancel();
                 (void)stream->Finish();
                 return Answer{grpc::Status::OK, text(event)};
             });
         },
         grpc::OK, ""},
        {"ZezuzLifecycleService/Heartbeat",
         [&](const Victim& v) {
             // Heartbeat, Deregister and ControlStream name the victim with acme's token and are
             // refused as unauthenticated; the final checks find the victim still active with its
             // own token.
             return unary([&](grpc::ClientContext& c) {
                 zpb::HeartbeatRequest request;
                 *request.mutable_zezuz_id() = v.agent.wire_id();
                 request.set_credential_token(acme.token);
                 zpb::HeartbeatResponse response;
                 return Answer{stub<zpb::ZezuzLifecycleService>()->Heartbeat(&c, request, &response), text(response)};
             });
         },
         grpc::UNAUTHENTICATED, "invalid credential token"},
        {"ZezuzLifecycleService/Deregister",
         [&](const Victim& v) {
             return unary([&](grpc::ClientContext& c) {
                 zpb::DeregisterRequest request;
                 *request.mutable_zezuz_id() = v.agent.wire_id();
                 request.set_credential_token(acme.token);
                 zpb::DeregisterResponse response;
                 return Answer{stub<zpb::ZezuzLifecycleService>()->Deregister(&c, request, &response), text(response)};
             });
         },
         grpc::UNAUTHENTICATED, "invalid credential token"},
        {"ZezuzLifecycleService/ControlStream",
         [&](const Victim& v) {
             return unary([&](grpc::ClientContext& c) {
                 zpb::ControlStreamRequest request;
                 *request.mutable_zezuz_id() = v.agent.wire_id();
                 request.set_credential_token(acme.token);
                 auto reader = stub<zpb::ZezuzLifecycleService>()->ControlStream(&c, request);
                 zpb::ControlCommand command;
                 // No command may arrive before the stream ends with the refusal.
                 EXPECT_FALSE(reader->Read(&command));
                 return Answer{reader->Finish(), text(command)};
             });
         },
         grpc::UNAUTHENTICATED, "invalid credential token"},
        {"ZezuzLifecycleService/Register under another organisation's parent",
         [&](const Victim& v) {
             return unary([&](grpc::ClientContext& c) {
                 // Registers a new acme agent in the victim's team name with the victim's DID as
                 // parent; the parent is not found because the lookup is scoped to acme.
                 velmora::common::v1::ZezuzId who;
                 who.set_org_id("acme");
                 who.set_team_id(v.agent.team);
                 // The suffix is the team name's length, 3 for "red" and 4 for "blue", so the two
                 // victims' rows register distinct DIDs.
                 who.set_zezuz_id("did:key:zAcmeKid" + std::to_string(v.agent.team.size()));
                 return register_as(c, who, v.agent.did);
             });
         },
         grpc::INVALID_ARGUMENT, "parent_zezuz_id not found in registry"},
        {"ZezuzLifecycleService/Register as another organisation's agent",
         [&](const Victim& v) {
             // Reuses the victim's exact id with a fresh key, which is refused as already
             // registered; the final checks show the record and token unchanged.
             return unary([&](grpc::ClientContext& c) { return register_as(c, v.agent.wire_id(), std::nullopt); });
         },
         grpc::ALREADY_EXISTS, "zezuz already registered: "},
    };

    // Filed before the rows run, so ListPending has exactly one acme approval to return.
    gateway.file_approval(acme_peer);  // the one approval acme may list
    for (const auto& [victim_name, v] : victims) {
        for (const Row& row : rows) {
            const std::string where = row.method + " / " + victim_name;
            grpc::StatusCode code = row.code;
            std::string message = row.message;
            // GetTeamMembers is the one row whose answer depends on whether the team name matches
            // acme's; for another team it becomes a refusal.
            if (row.method == "TopologyService/GetTeamMembers" && v.agent.team != acme.team) {
                code = grpc::PERMISSION_DENIED;
                message = "team belongs to a different tenant";
            }
            const Answer answer = row.call(v);
            EXPECT_EQ(answer.status.error_code(), code) << where << ": " << answer.status.error_message();
            if (!message.empty()) {
                EXPECT_TRUE(answer.status.error_message().starts_with(message))
                    << where << ": " << answer.status.error_message();
            }
            // Every answer, refused or not, is searched for every marker of the victim being
            // named.
            for (const std::string& marker : v.markers()) {
                EXPECT_EQ(answer.all().find(marker), std::string::npos) << where << " leaked " << marker;
            }
        }
    }

    // Nothing of globex's changed.
    for (const auto& [victim_name, v] : victims) {
        // The approval is still a pending view, so the Decide attempt settled nothing.
        const auto approval = gateway.queue()->get_by_id(*platform::Uuid::parse(v.approval_id));
        ASSERT_TRUE(approval.has_value()) << victim_name;
        EXPECT_TRUE(std::holds_alternative<runtime::PendingApprovalView>(*approval)) << victim_name;
        for (const TestAgent* agent : {&v.agent, &v.child}) {
            // Both agents stay active with their original tokens, so no Heartbeat, Deregister or
            // Register attempt altered them.
            const auto record = gateway.registry()->get(agent->key);
            ASSERT_TRUE(record) << victim_name;
            EXPECT_TRUE(record->status.is_active()) << victim_name;
            EXPECT_EQ(record->credential_token, agent->token) << victim_name;
        }
        EXPECT_EQ(gateway.secrets()->lookup("globex\x1f" + v.agent.team + "\x1f" + v.secret_name), v.secret_value);
        // Globex's subscriber still replays its unacknowledged event.
        auto again = gateway.hub()->subscribe(v.subscriber, invalidation::Tenant{"globex", v.agent.team}, 0).value();
        // Exactly one replayed event remains, so acme's acknowledgement reached no globex
        // subscriber.
        ASSERT_EQ(again.replay.size(), 1u) << victim_name;
        EXPECT_EQ(again.replay[0]->key_invalidated().key(), v.invalidated_key) << victim_name;
    }
    // Neither ReportEdge attempt stored an edge.
    EXPECT_TRUE(gateway.edges()->edges().empty());

    // The audit trail holds only the impersonation records of acme's attempts, none of globex's own events.
    gateway.shutdown();
    // Every audit line must parse as an entry; lines of other agents are only checked for that.
    for (const std::string& line : vl::testing::file_lines(gateway.audit_file())) {
        auto parsed = core::parse_audit_json(line);
        ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(parsed)) << line;
        const auto& entry = std::get<core::AuditEntry>(parsed);
        for (const auto& [victim_name, v] : victims) {
            // Any entry recorded under a victim's core id must be an impersonation-attempt record,
            // so refused calls are logged and no globex event was accepted.
            if (entry.zezuz_id == core_zezuz_id(v.agent.did)) {
                EXPECT_EQ(entry.event_type, core::AuditEventType::A2AImpersonationAttempted) << line;
            }
        }
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
