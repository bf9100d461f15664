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

/// The audit service alone, its writer storing rows in SQLite.
class StoredAuditGateway {
public:
    StoredAuditGateway() : runtime_(2) {
        runtime_.start();
        blocking_ = std::make_shared<platform::BlockingPool>(2);
        registry_ = std::make_shared<registry::ZezuzRegistry>();
        store_ = run([this]() -> asio::awaitable<std::shared_ptr<storage::SqliteBackend>> {
            auto opening = storage::SqliteBackend::open((dir_.path() / "audit.db").string(), blocking_);
            auto opened = co_await std::move(opening);
            auto migrating = (*opened)->migrate();
            EXPECT_TRUE(co_await std::move(migrating));
            co_return *opened;
        });
        audit_ = run([this]() -> asio::awaitable<audit::AuditWriterHandle> {
            audit::AuditWriterOptions options;
            options.dir = dir_.path() / "audit";
            auto spawning = audit::spawn_audit_writer(store_, blocking_, options);
            auto started = co_await std::move(spawning);
            co_return std::get<audit::AuditWriterHandle>(std::move(started));
        });
        service_ = std::make_shared<AuditServiceImpl>(audit_->producer, registry_);
        dispatch_ = std::make_unique<wire::DispatchService>(runtime_.io());
        dispatch_->add(audit_dispatcher(service_, registry_));
        listener_.start(*dispatch_, dir_.path());
    }

    ~StoredAuditGateway() {
        shutdown();
        runtime_.stop();
        blocking_->join();
        runtime_.join();
    }

    /// Stops serving and waits until every line is written and every row stored.
    void shutdown() {
        listener_.stop();
        dispatch_.reset();
        if (!audit_) return;
        auto stopped = audit_->stopped;
        service_.reset();
        audit_.reset();
        stopped.wait();
    }

    TestAgent agent(const std::string& did) {
        registry::ZezuzRecord record;
        record.zezuz_id = registry::proto_zezuz_id_to_key({"acme", "red", did});
        record.name = did;
        record.credential_token = "token-" + did;
        record.team_id = "red";
        record.org_id = "acme";
        EXPECT_TRUE(registry_->register_zezuz(record).has_value());
        return TestAgent{"acme", "red", did, record.credential_token, record.zezuz_id};
    }

    std::unique_ptr<aupb::AuditService::Stub> stub() const {
        return aupb::AuditService::NewStub(listener_.channel(false));
    }

    /// The stored rows' times by the event id their payload names.
    std::map<std::string, std::uint64_t> stored_times() {
        auto rows = run(store_->query_audit_events({}));
        EXPECT_TRUE(rows.has_value());
        std::map<std::string, std::uint64_t> out;
        for (const auto& row : *rows) {
            const auto payload = row.payload ? *row.payload : nlohmann::json::parse(row.payload_text.value_or("{}"));
            out[payload.at("event_id").get<std::string>()] =
                static_cast<std::uint64_t>(row.ts.time_since_epoch().count());
        }
        return out;
    }

    fs::path audit_file() const { return dir_.path() / "audit" / "gateway-default.jsonl"; }

    template <class T>
    T run(asio::awaitable<T> task) {
        return vl::testing::run_on(runtime_.executor(), std::move(task));
    }
    template <class F>
    auto run(F make) -> typename decltype(make())::value_type {
        return vl::testing::run_on(runtime_.executor(), make());
    }

private:
    vl::testing::TempDir dir_;
    platform::Runtime runtime_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    std::shared_ptr<storage::SqliteBackend> store_;
    std::optional<audit::AuditWriterHandle> audit_;
    std::shared_ptr<AuditServiceImpl> service_;
    std::unique_ptr<wire::DispatchService> dispatch_;
    TestListener listener_;
};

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
    StoredAuditGateway gateway;
    const TestAgent agent = gateway.agent("did:key:zEventTime");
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
        const grpc::Status status = gateway.stub()->ReportEvents(&context, request, &response);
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
        auto writer = gateway.stub()->StreamEvents(&context, &response);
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
    const std::map<std::string, std::uint64_t> stored = gateway.stored_times();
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
