// The escalation audit task against a real audit writer, approval queue and broadcast.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <thread>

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
        // The writer's last round lets go of its stage, and with it of the pool, on a thread of the pool: the pool
        // finishes that work before this fixture lets go of it, so it is never destroyed by its own thread.
        blocking_->join();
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

    /// Where the task runs: it races two waits, so on a strand, as spawn_escalation_audit_task runs it.
    asio::strand<platform::Runtime::executor_type> task_strand() { return asio::make_strand(runtime_.executor()); }

    /// Makes `id` a pending approval of team payments (for as long as the returned receiver's waiter lives).
    platform::OneshotReceiver<runtime::ApprovalDecision> submit(const platform::Uuid& id) {
        runtime::ApprovalRequest request;
        request.id = id;
        request.team_id = "payments";
        request.timeout_secs = 600;
        return queue_->submit(std::move(request)).second;
    }

    vl::testing::TempDir dir_;
    platform::Runtime runtime_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::optional<audit::AuditWriterHandle> writer_;
    std::shared_ptr<runtime::ApprovalQueue> queue_;
};

TEST_F(EscalationAuditTask, EntriesJoinTheWritersChainAndRoutingIsRecorded) {
    auto pending = submit(kId);
    const platform::Uuid other = platform::Uuid::v4();
    auto second = submit(other);

    auto events = platform::Broadcast<EscalationEvent>::create(4);
    auto receiver = events->subscribe();
    platform::CancellationToken stop;  // never cancelled here
    auto task = asio::co_spawn(
        task_strand(), run_escalation_audit(std::move(receiver), queue_, writer_->producer, stop), asio::use_future);
    events->send(EscalationEvent{other, "payments", {"cfo"}});
    events->send(EscalationEvent{kId, "payments", {"alice", "bob"}});
    events.reset();  // the scheduler is gone: the task reads what is left and ends
    task.get();

    for (const auto& view : queue_->list_pending()) {
        const std::string approvers = view.id == kId ? "alice,bob" : "cfo";
        EXPECT_EQ(view.status, "escalated:" + approvers);
        EXPECT_EQ(view.target_role, approvers);
        ASSERT_EQ(view.history.size(), 1u);
        EXPECT_EQ(view.history[0].action, "escalated");
        EXPECT_EQ(view.history[0].to_role, approvers);
    }

    const auto lines = finish_trail();
    ASSERT_EQ(lines.size(), 2u);
    // The writer numbers them in its own chain, from 0; no separate series.
    EXPECT_EQ(lines[0]["seq"], 0);
    EXPECT_EQ(lines[1]["seq"], 1);
}

// An escalation that fires for an approval no longer pending (decided, timed out, withdrawn, or of an earlier run)
// writes nothing: no entry, no routing record, one debug line. Events the task falls behind on are reported as a
// lag; the newest one, a pending approval's escalation, is never lost.
TEST_F(EscalationAuditTask, AnApprovalNoLongerPendingIsNotEscalated) {
    auto pending = submit(kId);
    const platform::Uuid decided = platform::Uuid::v4();
    auto decided_wait = submit(decided);
    ASSERT_TRUE(queue_->decide(decided, runtime::ApprovalDecision::approved("alice")).has_value());
    const platform::Uuid never_held = platform::Uuid::v4();

    auto events = platform::Broadcast<EscalationEvent>::create(4);
    auto receiver = events->subscribe();
    platform::CancellationToken stop;
    platform::log::CaptureForTest capture(platform::log::Level::debug);
    auto task = asio::co_spawn(
        task_strand(), run_escalation_audit(std::move(receiver), queue_, writer_->producer, stop), asio::use_future);
    // Twice what the receiver holds: unless the task keeps up, the oldest are lost and reported as a lag.
    for (int i = 0; i < 7; ++i) events->send(EscalationEvent{i % 2 == 0 ? decided : never_held, "ops", {}});
    events->send(EscalationEvent{kId, "payments", {"alice"}});
    events.reset();
    task.get();

    const auto view = queue_->list_pending();
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view[0].status, "escalated:alice");
    const auto lines = finish_trail();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].dump().find(kId.to_string()), std::string::npos);

    std::size_t not_escalated = 0;
    std::size_t lagged = 0;
    const std::string lag = "escalation audit subscriber lagged skipped=";
    for (const auto& entry : capture.entries()) {
        if (entry.line.starts_with("escalation fired but approval already resolved — no event emitted approval_id=")) {
            EXPECT_EQ(entry.level, platform::log::Level::debug);
            EXPECT_TRUE(entry.line.ends_with(decided.to_string()) || entry.line.ends_with(never_held.to_string()))
                << entry.line;
            ++not_escalated;
        }
        if (const auto at = entry.line.find(lag); at != std::string::npos) {
            lagged += std::stoul(entry.line.substr(at + lag.size()));
        }
    }
    EXPECT_EQ(not_escalated + lagged, 7u);
}

TEST_F(EscalationAuditTask, EndsOnShutdown) {
    auto events = platform::Broadcast<EscalationEvent>::create(4);
    platform::CancellationToken stop;
    auto task = asio::co_spawn(
        task_strand(), run_escalation_audit(events->subscribe(), queue_, writer_->producer, stop), asio::use_future);
    stop.cancel();
    task.get();
    EXPECT_TRUE(finish_trail().empty());
}

// The task races its receiver's wait against the stop. With several workers, an escalation and the stop can wake
// the two waits at the same moment on two threads: the wait that loses is cancelled while the other resumes, and
// neither may touch what the other has already let go of (the sanitizer build reports any such touch). Two threads
// released together send the escalation and cancel the stop, round after round.
TEST_F(EscalationAuditTask, AnEscalationArrivingWithTheStopEndsTheTaskCleanly) {
    constexpr int kRounds = 3000;
    platform::Runtime workers(8, 1);
    workers.start();
    auto events = platform::Broadcast<EscalationEvent>::create(approval::kEscalationBroadcastCapacity);
    auto scheduler = approval::EscalationScheduler::create(dir_.path() / "pending_escalations.json", events,
                                                           approval::kEscalationTickPeriod, blocking_, queue_);
    ASSERT_TRUE(scheduler.has_value());

    // Each waker runs its part of round `round` once the round is released, then counts itself done.
    std::atomic<int> released{-1};
    std::atomic<int> done{0};
    platform::CancellationToken stop;
    const auto waker = [&](bool sends) {
        for (int round = 0; round < kRounds; ++round) {
            while (released.load(std::memory_order_acquire) < round) std::this_thread::yield();
            if (sends) {
                events->send(EscalationEvent{platform::Uuid::v4(), "payments", {}});
            } else {
                stop.cancel();
            }
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::mt19937 rng(20261217);
    std::thread sender(waker, true);
    std::thread stopper(waker, false);
    for (int round = 0; round < kRounds; ++round) {
        stop = platform::CancellationToken();
        spawn_escalation_audit_task(workers.executor(), *scheduler, queue_, writer_->producer, stop);
        // Give the task a varying head start, so that it is parked in its race in most rounds.
        for (auto n = rng() % 2000; n > 0; --n) {
            if (n % 64 == 0) std::this_thread::yield();
        }
        released.store(round, std::memory_order_release);
        while (done.load(std::memory_order_acquire) < 2 * (round + 1)) std::this_thread::yield();
        // The task has ended once its receiver is gone.
        while (events->receiver_count() != 0) std::this_thread::yield();
    }
    sender.join();
    stopper.join();
    workers.stop();
    workers.join();
    // None of the escalations named a pending approval.
    EXPECT_TRUE(finish_trail().empty());
}

}  // namespace
}  // namespace vl::gateway::server::testing
