// The time of a reported event: its own `occurred_at` when it has one, else the time the gateway took it in,
// in the trail's line and in the stored row alike (a row dated 1970 would be deleted by the next retention run).
// Through a real gRPC server with the audit writer storing rows in a SQLite file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/audit.h"
#include "core/time.h"
#include "services_gateway.h"
#include "tests/gateway/audit/audit_support.h"

namespace vl::gateway::service::testing {
namespace {

namespace aupb = ::velmora::audit::v1;

/// The stored rows' times by the event id their payload names.
std::map<std::string, std::uint64_t> stored_times(ServicesGateway& gateway) {
    auto rows = gateway.run([&]() -> asio::awaitable<storage::StorageResult<std::vector<storage::StorageAuditEvent>>> {
        auto querying = gateway.audit_store()->query_audit_events({});
        co_return co_await std::move(querying);
    });
    EXPECT_TRUE(rows.has_value());
    std::map<std::string, std::uint64_t> out;
    for (const auto& row : *rows) {
        const auto payload = row.payload ? *row.payload : nlohmann::json::parse(row.payload_text.value_or("{}"));
        out[payload.at("event_id").get<std::string>()] = static_cast<std::uint64_t>(row.ts.time_since_epoch().count());
    }
    return out;
}

enum class Time { Absent, Zero, Given };
constexpr std::uint64_t kGivenMs = 1'700'000'000'123ULL;

aupb::AuditEvent event_of(const TestAgent& agent, const std::string& id, Time time) {
    aupb::AuditEvent event;
    *event.mutable_zezuz_id() = agent.wire_id();
    event.set_event_id(id);
    event.set_decision(velmora::policy::v1::DECISION_ALLOW);
    if (time == Time::Zero) event.mutable_occurred_at()->set_unix_ms(0);
    if (time == Time::Given) event.mutable_occurred_at()->set_unix_ms(kGivenMs);
    return event;
}

/// What one event's time must be: its own, or within the call that reported it.
struct Window {
    std::uint64_t from_ns = 0, to_ns = 0;
};

TEST(ReportedEventTime, IsTheTimeTheGatewayTookItInWhenTheEventHasNone) {
    ServicesGatewayOptions options;
    options.store_audit_rows = true;
    ServicesGateway gateway(std::move(options));
    const TestAgent agent = gateway.agent("acme", "red", "did:key:zEventTime");
    const auto stub = aupb::AuditService::NewStub(gateway.channel());
    const std::pair<std::string, Time> events[] = {
        {"report-absent", Time::Absent}, {"report-zero", Time::Zero}, {"report-given", Time::Given}};
    std::map<std::string, Window> expected;

    {
        grpc::ClientContext context;
        authenticate(context, agent);
        set_deadline(context);
        aupb::ReportEventsRequest request;
        for (const auto& [id, time] : events) *request.add_events() = event_of(agent, id, time);
        aupb::ReportEventsResponse response;
        const std::uint64_t from = core::now_unix_nanos();
        const grpc::Status status = stub->ReportEvents(&context, request, &response);
        const std::uint64_t to = core::now_unix_nanos();
        ASSERT_TRUE(status.ok()) << status.error_message();
        for (const auto& [id, time] : events) {
            expected[id] = time == Time::Given ? Window{kGivenMs * 1'000'000, kGivenMs * 1'000'000} : Window{from, to};
        }
    }
    {
        grpc::ClientContext context;
        authenticate(context, agent);
        set_deadline(context);
        aupb::StreamEventsResponse response;
        const std::uint64_t from = core::now_unix_nanos();
        auto writer = stub->StreamEvents(&context, &response);
        ASSERT_TRUE(writer->Write(event_of(agent, "stream-absent", Time::Absent)));
        ASSERT_TRUE(writer->Write(event_of(agent, "stream-zero", Time::Zero)));
        writer->WritesDone();
        const grpc::Status status = writer->Finish();
        const std::uint64_t to = core::now_unix_nanos();
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(response.accepted(), 2u);
        expected["stream-absent"] = expected["stream-zero"] = Window{from, to};
    }

    gateway.shutdown();
    std::map<std::string, std::uint64_t> trail;
    for (const auto& entry : vl::testing::entries_of(vl::testing::read_file(gateway.audit_file()))) {
        trail[nlohmann::json::parse(entry.payload).at("event_id").get<std::string>()] = entry.timestamp_ns;
    }
    const std::map<std::string, std::uint64_t> stored = stored_times(gateway);
    ASSERT_EQ(trail.size(), expected.size());
    ASSERT_EQ(stored.size(), expected.size());
    for (const auto& [id, window] : expected) {
        EXPECT_GE(trail.at(id), window.from_ns) << id;
        EXPECT_LE(trail.at(id), window.to_ns) << id;
        EXPECT_EQ(stored.at(id), trail.at(id)) << id;
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
