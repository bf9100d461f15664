// The escalation audit task against a real audit writer, approval queue and broadcast.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "gateway/src/audit/verify.h"
#include "gateway/src/server/escalation_audit.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::server::testing {
namespace {

namespace asio = boost::asio;
using approval::EscalationEvent;

const platform::Uuid kId = *platform::Uuid::parse("6f1c1e4e-2a57-4c7e-9d1b-0c2b5a1f9e11");

TEST(EscalationPayload, Table) {
    struct Case {
        std::vector<std::string> approvers;
        std::string payload;
    };
    const std::vector<Case> cases{
        {{"alice", "bob"},
         R"({"approval_id":"6f1c1e4e-2a57-4c7e-9d1b-0c2b5a1f9e11","escalation_approvers":["alice","bob"],)"
         R"("from_role":"payments","team_id":"payments","to_role":"alice,bob"})"},
        {{},
         R"({"approval_id":"6f1c1e4e-2a57-4c7e-9d1b-0c2b5a1f9e11","escalation_approvers":[],)"
         R"("from_role":"payments","team_id":"payments","to_role":""})"},
    };
    for (const auto& c : cases) {
        const EscalationEvent event{kId, "payments", c.approvers};
        EXPECT_EQ(escalation_payload(event), c.payload);
        const core::AuditEntry entry = escalation_entry(event, 42);
        EXPECT_EQ(entry.event_type, core::AuditEventType::ApprovalEscalated);
        EXPECT_EQ(entry.timestamp_ns, 42u);
        EXPECT_EQ(entry.zezuz_id, core::ZezuzId{});
        EXPECT_EQ(entry.session_id, core::SessionId{});
    }
}

class EscalationAuditTask : public ::testing::Test {
protected:
    EscalationAuditTask() : runtime_(2) {
        runtime_.start();
        blocking_ = std::make_shared<platform::BlockingPool>(1);
        audit::AuditWriterOptions options;
        options.dir = dir_.path();
        auto started = asio::co_spawn(runtime_.executor(), audit::spawn_audit_writer(nullptr, blocking_, options),
                                      asio::use_future)
                           .get();
        writer_.emplace(std::get<audit::AuditWriterHandle>(std::move(started)));
        queue_ = runtime::ApprovalQueue::create(runtime_.executor());
    }
    ~EscalationAuditTask() override {
        if (writer_) {
            auto stopped = writer_->stopped;
            writer_.reset();
            stopped.wait();
        }
        runtime_.stop();
        runtime_.join();
    }

    /// Lets go of the writer and returns the trail once it is flushed.
    std::vector<nlohmann::json> finish_trail() {
        auto stopped = writer_->stopped;
        writer_.reset();
        stopped.wait();
        const auto verified = audit::verify_audit_file(dir_.path() / "gateway-default.jsonl");
        EXPECT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified));
        std::vector<nlohmann::json> lines;
        std::istringstream in(read_text(dir_.path() / "gateway-default.jsonl"));
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    vl::testing::TempDir dir_;
    platform::Runtime runtime_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::optional<audit::AuditWriterHandle> writer_;
    std::shared_ptr<runtime::ApprovalQueue> queue_;
};

TEST_F(EscalationAuditTask, EntriesJoinTheWritersChainAndRoutingIsRecorded) {
    runtime::ApprovalRequest request;
    request.id = kId;
    request.team_id = "payments";
    request.timeout_secs = 600;
    auto pending = queue_->submit(request);
    const platform::Uuid decided = platform::Uuid::v4();  // never pending: its routing cannot be recorded

    auto events = platform::Broadcast<EscalationEvent>::create(4);
    auto receiver = events->subscribe();
    platform::CancellationToken stop;  // never cancelled here
    platform::log::CaptureForTest capture;
    auto task =
        asio::co_spawn(runtime_.executor(), run_escalation_audit(std::move(receiver), queue_, writer_->producer, stop),
                       asio::use_future);
    // Twice what the receiver holds: unless the task keeps up, the oldest are lost and reported as a lag. The
    // newest one, the pending request's escalation, is never lost.
    for (int i = 0; i < 7; ++i) events->send(EscalationEvent{decided, "ops", {}});
    events->send(EscalationEvent{kId, "payments", {"alice", "bob"}});
    events.reset();  // the scheduler is gone: the task reads what is left and ends
    task.get();

    const auto view = queue_->list_pending().front();
    EXPECT_EQ(view.status, "escalated:alice,bob");
    EXPECT_EQ(view.target_role, "alice,bob");
    ASSERT_EQ(view.history.size(), 1u);
    EXPECT_EQ(view.history[0].action, "escalated");
    EXPECT_EQ(view.history[0].to_role, "alice,bob");

    const auto lines = finish_trail();
    ASSERT_GE(lines.size(), 2u);
    // The writer numbers them in its own chain, from 0; no separate series.
    EXPECT_EQ(lines[0]["seq"], 0);
    EXPECT_EQ(lines[1]["seq"], 1);
    // Every lost event is reported, in one lag report or in several (the task may fall behind more than once).
    const std::size_t lost = 8 - lines.size();
    std::size_t reported = 0;
    const std::string lag = "escalation audit subscriber lagged skipped=";
    for (const auto& line : capture.lines()) {
        if (const auto at = line.find(lag); at != std::string::npos) {
            reported += std::stoul(line.substr(at + lag.size()));
        }
    }
    EXPECT_EQ(reported, lost);
}

TEST_F(EscalationAuditTask, EndsOnShutdown) {
    auto events = platform::Broadcast<EscalationEvent>::create(4);
    platform::CancellationToken stop;
    auto task =
        asio::co_spawn(runtime_.executor(), run_escalation_audit(events->subscribe(), queue_, writer_->producer, stop),
                       asio::use_future);
    stop.cancel();
    task.get();
    EXPECT_TRUE(finish_trail().empty());
}

}  // namespace
}  // namespace vl::gateway::server::testing
