// The audit ingestion service through the real server: batches and streams, the refusal of events about
// another agent (nothing of a refused batch is written, a stream keeps what came before), and the entries the
// writer appends to the audit file, read back and verified as one chain.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/audit.h"
#include "core/time.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/service/convert.h"
#include "services_gateway.h"
#include "tests/gateway/audit/audit_support.h"

namespace vl::gateway::service::testing {
namespace {

namespace aupb = ::velmora::audit::v1;

aupb::AuditEvent event_of(const TestAgent& agent, const std::string& event_id) {
    aupb::AuditEvent event;
    *event.mutable_zezuz_id() = agent.wire_id();
    event.set_event_id(event_id);
    event.set_action_type(2);
    event.set_decision(velmora::policy::v1::DECISION_ALLOW);
    event.set_trace_id("trace-" + event_id);
    event.set_span_id("span-" + event_id);
    event.mutable_occurred_at()->set_unix_ms(1'700'000'000'123);
    return event;
}

std::vector<core::AuditEntry> read_entries(const std::filesystem::path& file) {
    std::vector<core::AuditEntry> entries;
    for (const std::string& line : vl::testing::file_lines(file)) {
        auto parsed = core::parse_audit_json(line);
        EXPECT_TRUE(std::holds_alternative<core::AuditEntry>(parsed)) << line;
        if (auto* entry = std::get_if<core::AuditEntry>(&parsed)) entries.push_back(std::move(*entry));
    }
    return entries;
}

class AuditServiceTest : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<aupb::AuditService::Stub> stub() {
        return aupb::AuditService::NewStub(gateway.channel(GetParam()));
    }

    std::pair<grpc::Status, aupb::ReportEventsResponse> report(const TestAgent* caller,
                                                               const std::vector<aupb::AuditEvent>& events) {
        grpc::ClientContext context;
        if (caller != nullptr) authenticate(context, *caller);
        set_deadline(context);
        aupb::ReportEventsRequest request;
        for (const auto& event : events) *request.add_events() = event;
        aupb::ReportEventsResponse response;
        grpc::Status status = stub()->ReportEvents(&context, request, &response);
        return {status, response};
    }

    std::pair<grpc::Status, std::uint64_t> stream(const TestAgent& caller,
                                                  const std::vector<aupb::AuditEvent>& events) {
        grpc::ClientContext context;
        authenticate(context, caller);
        set_deadline(context);
        aupb::StreamEventsResponse response;
        auto writer = stub()->StreamEvents(&context, &response);
        for (const auto& event : events) {
            if (!writer->Write(event)) break;  // the server has already answered
        }
        writer->WritesDone();
        grpc::Status status = writer->Finish();
        return {status, response.accepted()};
    }

    ServicesGateway gateway;
};

TEST_P(AuditServiceTest, OnlyEventsAboutTheCallerAreIngested) {
    const TestAgent root = gateway.agent("acme", "red", "did:key:zAuditRoot");
    const TestAgent agent = gateway.agent("acme", "red", "did:key:zAuditAgent", root.key);
    const TestAgent same_did_elsewhere{"globex", "red", agent.did, "", {}};
    const TestAgent other = gateway.agent("acme", "red", "did:key:zAuditOther");
    aupb::AuditEvent anonymous_event = event_of(agent, "no-agent");
    anonymous_event.clear_zezuz_id();

    struct Refusal {
        std::string name;
        std::vector<aupb::AuditEvent> events;
    };
    const std::vector<Refusal> refusals = {
        {"last event names another agent", {event_of(agent, "r1"), event_of(agent, "r2"), event_of(other, "r3")}},
        {"same agent text in another organisation", {event_of(agent, "r4"), event_of(same_did_elsewhere, "r5")}},
        {"event without agent", {anonymous_event}},
    };
    for (const Refusal& r : refusals) {
        const auto [status, response] = report(&agent, r.events);
        EXPECT_EQ(status.error_code(), grpc::PERMISSION_DENIED) << r.name;
        EXPECT_EQ(status.error_message(), "audit event zezuz_id does not match the authenticated caller") << r.name;
    }
    const auto [unauthenticated, ignored] = report(nullptr, {event_of(agent, "r6")});
    EXPECT_EQ(unauthenticated.error_code(), grpc::UNAUTHENTICATED);

    const auto [empty_status, empty] = report(&agent, {});
    EXPECT_TRUE(empty_status.ok());
    EXPECT_EQ(empty.event_ids_size(), 0);

    // Accepted: one entry per event, in order, each shape mapped as stated below.
    aupb::AuditEvent tool = event_of(agent, "e1");
    tool.mutable_tool_call_detail()->set_tool_name("search");
    tool.set_parent_span_id("parent-1");
    aupb::AuditEvent deny = event_of(agent, "e2");
    deny.set_decision(velmora::policy::v1::DECISION_DENY);
    deny.set_action_type(-7);
    aupb::AuditEvent pending = event_of(agent, "e3");
    pending.set_decision(velmora::policy::v1::DECISION_PENDING_APPROVAL);
    pending.clear_occurred_at();
    pending.set_trace_id("");
    aupb::AuditEvent redacted = event_of(agent, "e4");
    redacted.set_decision(static_cast<velmora::policy::v1::Decision>(4));
    redacted.mutable_occurred_at()->set_unix_ms(std::numeric_limits<std::uint64_t>::max() / 1000);
    aupb::AuditEvent unspecified = event_of(agent, "e5");
    unspecified.set_decision(velmora::policy::v1::DECISION_UNSPECIFIED);
    aupb::AuditEvent unknown = event_of(agent, "e6");
    unknown.set_decision(static_cast<velmora::policy::v1::Decision>(99));
    const std::uint64_t reported_from = core::now_unix_nanos();
    const auto [ok_status, ok] = report(&agent, {tool, deny, pending, redacted, unspecified, unknown});
    const std::uint64_t reported_to = core::now_unix_nanos();
    ASSERT_TRUE(ok_status.ok()) << ok_status.error_message();
    EXPECT_EQ(std::vector<std::string>(ok.event_ids().begin(), ok.event_ids().end()),
              (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6"}));

    // A stream whose third event names another agent keeps the first two.
    const auto [stream_status, accepted] =
        stream(agent, {event_of(agent, "s1"), event_of(agent, "s2"), event_of(other, "s3"), event_of(agent, "s4")});
    EXPECT_EQ(stream_status.error_code(), grpc::PERMISSION_DENIED);
    EXPECT_EQ(stream_status.error_message(), "audit event zezuz_id does not match the authenticated caller");
    const auto [whole_status, whole] = stream(agent, {event_of(agent, "s5"), event_of(agent, "s6")});
    EXPECT_TRUE(whole_status.ok()) << whole_status.error_message();
    EXPECT_EQ(whole, 2u);
    const auto [none_status, none] = stream(agent, {});
    EXPECT_TRUE(none_status.ok());
    EXPECT_EQ(none, 0u);

    gateway.shutdown();
    const auto verified = audit::verify_audit_file(gateway.audit_file());
    ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
        << std::get<audit::AuditChainBreak>(verified).to_string();
    const std::vector<core::AuditEntry> entries = read_entries(gateway.audit_file());
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(nlohmann::json::parse(entry.payload).at("event_id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6", "s1", "s2", "s5", "s6"}));
    ASSERT_EQ(entries.size(), 10u);

    struct Expected {
        core::AuditEventType type;
        std::uint64_t timestamp_ns;
        std::string payload;
    };
    constexpr std::uint64_t kAt = 1'700'000'000'123ULL * 1'000'000ULL;
    const std::vector<Expected> expected = {
        {core::AuditEventType::ToolCallIntercepted, kAt,
         R"({"action":"search","action_type":2,"event_id":"e1","parent_span_id":"parent-1","span_id":"span-e1"})"},
        {core::AuditEventType::PolicyViolation, kAt,
         R"({"action_type":-7,"event_id":"e2","parent_span_id":"","span_id":"span-e2"})"},
        // Without occurred_at: the time the gateway took it in (checked below).
        {core::AuditEventType::ApprovalRequested, 0,
         R"({"action_type":2,"event_id":"e3","parent_span_id":"","span_id":"span-e3"})"},
        {core::AuditEventType::CredentialLeakBlocked, std::numeric_limits<std::uint64_t>::max(),
         R"({"action_type":2,"event_id":"e4","parent_span_id":"","span_id":"span-e4"})"},
        {core::AuditEventType::PolicyViolation, kAt,
         R"({"action_type":2,"event_id":"e5","parent_span_id":"","span_id":"span-e5"})"},
        {core::AuditEventType::PolicyViolation, kAt,
         R"({"action_type":2,"event_id":"e6","parent_span_id":"","span_id":"span-e6"})"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const core::AuditEntry& entry = entries[i];
        EXPECT_EQ(entry.event_type, expected[i].type) << i;
        if (i == 2) {
            EXPECT_GE(entry.timestamp_ns, reported_from);
            EXPECT_LE(entry.timestamp_ns, reported_to);
        } else {
            EXPECT_EQ(entry.timestamp_ns, expected[i].timestamp_ns) << i;
        }
        EXPECT_EQ(entry.payload, expected[i].payload) << i;
        // The entry's agent is the SHA-256 prefix of the agent text alone, not the registry key.
        EXPECT_EQ(entry.zezuz_id, core_zezuz_id(agent.did)) << i;
        EXPECT_NE(entry.zezuz_id, agent.key.bytes()) << i;
        // Lineage from the registry: team, depth and root; no organisation or parent.
        EXPECT_EQ(entry.team_id, std::optional<std::string>("red")) << i;
        EXPECT_EQ(entry.depth, std::optional<std::uint32_t>(1)) << i;
        EXPECT_EQ(entry.root_zezuz_id, std::optional<core::ZezuzId>(root.key.bytes())) << i;
        EXPECT_FALSE(entry.org_id.has_value()) << i;
        EXPECT_FALSE(entry.parent_zezuz_id.has_value()) << i;
    }
    EXPECT_EQ(entries[0].session_id, session_id_of("trace-e1"));
    EXPECT_EQ(entries[2].session_id, core::SessionId{});
}

TEST_P(AuditServiceTest, AgentWithoutTenantHasDepthOnlyInItsLineage) {
    const TestAgent agent = gateway.agent("", "", "did:key:zAuditLoner");
    ASSERT_TRUE(report(&agent, {event_of(agent, "only")}).first.ok());
    gateway.shutdown();
    const auto entries = read_entries(gateway.audit_file());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].team_id.has_value());
    EXPECT_EQ(entries[0].depth, std::optional<std::uint32_t>(0));
}

INSTANTIATE_TEST_SUITE_P(Transports, AuditServiceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

// Agent A floods the trail with reports from two threads while agent B makes 200 decisions: nothing is dropped.
// Every decision B was answered has its line, every event id A was given back is in the file, and the file is one
// verified chain. (A waits for room in its own share of the writer's queue; B never has to.)
TEST(AuditIngest, AFloodOfReportsDropsNothingAndLeavesOthersTheirEntries) {
    // A batch well over one caller's share of the writer's queue, so the flood
    // has to wait for room while the bystander's decisions keep arriving.
    constexpr int kBatch = 600;
    constexpr int kDecisions = 200;
    ServicesGateway gateway;
    const TestAgent flooder = gateway.agent("acme", "red", "did:key:zFlooder");
    const TestAgent bystander = gateway.agent("acme", "blue", "did:key:zBystander");
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::vector<std::string> decided;
    std::atomic<bool> deciding{true};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                auto stub = aupb::AuditService::NewStub(gateway.channel());
                // At least three batches each, and on until the bystander is done.
                for (int batch = 0; batch < 3 || deciding; ++batch) {
                    grpc::ClientContext context;
                    authenticate(context, flooder);
                    set_deadline(context);
                    aupb::ReportEventsRequest request;
                    for (int i = 0; i < kBatch; ++i) {
                        *request.add_events() =
                            event_of(flooder, std::to_string(t) + "-" + std::to_string(batch) + "-" + std::to_string(i));
                    }
                    aupb::ReportEventsResponse response;
                    const grpc::Status status = stub->ReportEvents(&context, request, &response);
                    ASSERT_TRUE(status.ok()) << status.error_message();
                    ASSERT_EQ(response.event_ids_size(), request.events_size());
                    std::lock_guard lock(mutex);
                    acknowledged.insert(response.event_ids().begin(), response.event_ids().end());
                }
            });
        }
        threads.emplace_back([&] {
            auto stub = velmora::policy::v1::PolicyService::NewStub(gateway.channel());
            for (int i = 0; i < kDecisions; ++i) {
                velmora::policy::v1::CheckActionRequest request;
                *request.mutable_zezuz_id() = bystander.wire_id();
                request.set_credential_token(bystander.token);
                request.set_trace_id("bystander-" + std::to_string(i));
                request.set_action_type(1);
                request.mutable_context()->mutable_tool_call()->set_tool_name("search");
                grpc::ClientContext context;
                set_deadline(context);
                velmora::policy::v1::CheckActionResponse response;
                const grpc::Status status = stub->CheckAction(&context, request, &response);
                ASSERT_TRUE(status.ok()) << status.error_message();
                std::lock_guard lock(mutex);
                decided.push_back(request.trace_id());
            }
            deciding = false;
        });
    }
    ASSERT_EQ(decided.size(), std::size_t{kDecisions});
    ASSERT_GE(acknowledged.size(), std::size_t{2 * 3 * kBatch});

    gateway.shutdown();
    const auto verified = audit::verify_audit_file(gateway.audit_file());
    ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
        << std::get<audit::AuditChainBreak>(verified).to_string();
    std::set<std::string> event_ids;
    std::set<std::string> traces;
    for (const auto& entry : read_entries(gateway.audit_file())) {
        const auto payload = nlohmann::json::parse(entry.payload);
        if (payload.contains("event_id")) event_ids.insert(payload["event_id"].get<std::string>());
        if (payload.contains("trace_id") && payload["trace_id"].is_string()) {
            traces.insert(payload["trace_id"].get<std::string>());
        }
    }
    std::size_t missing_events = 0;
    for (const auto& id : acknowledged) missing_events += !event_ids.contains(id);
    EXPECT_EQ(missing_events, 0u) << "of " << acknowledged.size() << " acknowledged events";
    for (const auto& trace : decided) EXPECT_TRUE(traces.contains(trace)) << trace;
}

// An event of an agent the registry does not hold has no lineage at all.
TEST(AuditIngest, EventOfAnUnregisteredAgentHasNoLineage) {
    auto registry = std::make_shared<registry::ZezuzRegistry>();
    const TestAgent agent{"acme", "red", "did:key:zUnregistered", "", {}};
    const auto entry = reported_event_entry(event_of(agent, "e1"), registry_key_of(agent.wire_id()), *registry);
    EXPECT_NE(entry.payload.find("\"e1\""), std::string::npos);
    EXPECT_FALSE(entry.team_id.has_value());
    EXPECT_FALSE(entry.depth.has_value());
}

}  // namespace
}  // namespace vl::gateway::service::testing
