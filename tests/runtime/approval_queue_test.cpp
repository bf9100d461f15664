#include "runtime/approval_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace vl::runtime {
namespace {

namespace log = platform::log;

ApprovalRequest make_request(std::uint64_t timeout_secs = 3600, std::optional<std::string> team = "team-a") {
    ApprovalRequest r;
    r.id = Uuid::v4();
    r.zezuz_id = "agent-7";
    r.action = "action_type=2";
    r.condition_triggered = "requires_approval";
    r.team_id = std::move(team);
    r.org_id = "org-a";
    r.on_timeout = TimeoutOutcome::deny_with_reason("approval timed out");
    r.submitted_at = 1700000000;
    r.timeout_secs = timeout_secs;
    return r;
}

/// Waits for a decision on the runtime, as the policy service does.
std::optional<ApprovalDecision> await_decision(platform::Runtime& rt, platform::OneshotReceiver<ApprovalDecision> rx) {
    auto waiting = asio::co_spawn(
        rt.executor(),
        [](platform::OneshotReceiver<ApprovalDecision> r) -> asio::awaitable<std::optional<ApprovalDecision>> {
            co_return co_await r.wait();
        }(std::move(rx)),
        asio::use_future);
    return waiting.get();
}

struct RecordingNotifier final : ApprovalResolvedNotifier {
    struct Call {
        std::string id;
        ApprovalDecision decision;
        std::optional<std::string> team;
        std::optional<std::string> org;
    };
    void notify_resolved(std::string request_id, const ApprovalDecision& decision, std::optional<std::string> team_id,
                         std::optional<std::string> org_id) override {
        std::lock_guard lock(mutex);
        calls.push_back({std::move(request_id), decision, std::move(team_id), std::move(org_id)});
    }
    std::vector<Call> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<Call> calls;
};

class ApprovalQueueTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    platform::Runtime rt{2, 1};
    std::shared_ptr<ApprovalQueue> queue = ApprovalQueue::create(rt.executor());
};

TEST_F(ApprovalQueueTest, DecisionReachesTheWaiterAndMovesTheRequestIntoTheHistory) {
    auto notifier = std::make_shared<RecordingNotifier>();
    ASSERT_TRUE(queue->set_resolved_notifier(notifier));
    const auto request = make_request();
    auto [id, rx] = queue->submit(request);
    EXPECT_EQ(id, request.id);

    auto pending = queue->list_pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, id);
    EXPECT_EQ(pending[0].zezuz_id, "agent-7");
    EXPECT_EQ(pending[0].team_id, "team-a");
    EXPECT_EQ(pending[0].timeout_secs, 3600u);
    EXPECT_FALSE(pending[0].status.has_value());
    EXPECT_TRUE(pending[0].history.empty());
    ASSERT_TRUE(queue->get_by_id(id).has_value());
    EXPECT_TRUE(std::holds_alternative<PendingApprovalView>(*queue->get_by_id(id)));

    ASSERT_TRUE(queue->decide(id, ApprovalDecision::approved("alice", "looks fine")));
    EXPECT_EQ(await_decision(rt, std::move(rx)), ApprovalDecision::approved("alice", "looks fine"));
    EXPECT_TRUE(queue->list_pending().empty());

    auto resolved = queue->get_by_id(id);
    ASSERT_TRUE(resolved.has_value());
    const auto& record = std::get<ResolvedRecord>(*resolved);
    EXPECT_EQ(record.request_id, id);
    EXPECT_EQ(record.outcome, "approved");
    EXPECT_EQ(record.decided_by, "alice");
    EXPECT_EQ(record.reason, "looks fine");
    EXPECT_EQ(record.action, "action_type=2");
    EXPECT_EQ(record.condition_triggered, "requires_approval");
    EXPECT_EQ(record.team_id, "team-a");
    EXPECT_EQ(record.submitted_at, 1700000000u);
    EXPECT_GT(record.resolved_at, 0u);

    const auto calls = notifier->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, id.to_string());
    EXPECT_EQ(calls[0].team, "team-a");
    EXPECT_EQ(calls[0].org, "org-a");
    EXPECT_EQ(calls[0].decision, ApprovalDecision::approved("alice", "looks fine"));
}

TEST_F(ApprovalQueueTest, RefusalsCarryTheirTexts) {
    auto [id, rx] = queue->submit(make_request());
    ASSERT_TRUE(queue->decide(id, ApprovalDecision::rejected("bob", "too risky")));

    auto second = queue->decide(id, ApprovalDecision::approved("carol"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ApprovalError::AlreadyDecided);
    EXPECT_EQ(to_string(second.error()), "approval request has already been decided");
    // The waiter receives only the first decision.
    EXPECT_EQ(await_decision(rt, std::move(rx)), ApprovalDecision::rejected("bob", "too risky"));

    auto unknown = queue->decide(Uuid::v4(), ApprovalDecision::approved("carol"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), ApprovalError::NotFound);
    EXPECT_EQ(to_string(unknown.error()), "approval request not found");
    EXPECT_FALSE(queue->get_by_id(Uuid::v4()).has_value());
}

TEST_F(ApprovalQueueTest, TimeOutsResolveWithTheRequestsOutcome) {
    auto timed_out = queue->subscribe_timed_out();
    struct Case {
        const char* name;
        std::uint64_t timeout;
        TimeoutOutcome outcome;
    };
    const Case cases[] = {
        {"zero seconds, deny with reason", 0, TimeoutOutcome::deny_with_reason("approval timed out")},
        {"zero seconds, approve", 0, TimeoutOutcome::approve()},
        {"one second, deny", 1, TimeoutOutcome::deny()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = make_request(c.timeout);
        request.on_timeout = c.outcome;
        auto [id, rx] = queue->submit(request);
        EXPECT_EQ(await_decision(rt, std::move(rx)), ApprovalDecision::timed_out(c.outcome));
        const auto lookup = queue->get_by_id(id);
        ASSERT_TRUE(lookup.has_value());
        const auto& record = std::get<ResolvedRecord>(*lookup);
        EXPECT_EQ(record.outcome, "timed_out");
        EXPECT_EQ(record.decided_by, "timeout");
        EXPECT_FALSE(record.reason.has_value());
        auto sent = timed_out.try_recv();
        ASSERT_TRUE(sent.is_value());
        EXPECT_EQ(sent.value, request);
        // A decision after the time-out is refused.
        EXPECT_EQ(queue->decide(id, ApprovalDecision::approved("late")).error(), ApprovalError::AlreadyDecided);
    }
    // Human decisions do not go on the timed-out broadcast.
    auto [a, rxa] = queue->submit(make_request());
    auto [b, rxb] = queue->submit(make_request());
    ASSERT_TRUE(queue->decide(a, ApprovalDecision::approved("alice")));
    ASSERT_TRUE(queue->decide(b, ApprovalDecision::rejected("alice", "no")));
    EXPECT_EQ(timed_out.try_recv().status, platform::BroadcastRecv<ApprovalRequest>::Empty);
}

TEST_F(ApprovalQueueTest, DecideRacingTheTimeOutHasExactlyOneWinner) {
    auto notifier = std::make_shared<RecordingNotifier>();
    ASSERT_TRUE(queue->set_resolved_notifier(notifier));
    constexpr int kRounds = 300;
    int decided = 0;
    int timed = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto [id, rx] = queue->submit(make_request(0));
        auto result = queue->decide(id, ApprovalDecision::approved("alice"));
        const auto got = await_decision(rt, std::move(rx));
        ASSERT_TRUE(got.has_value());
        if (result) {
            EXPECT_EQ(*got, ApprovalDecision::approved("alice"));
            ++decided;
        } else {
            EXPECT_EQ(result.error(), ApprovalError::AlreadyDecided);
            EXPECT_TRUE(got->timed_out_if() != nullptr);
            ++timed;
        }
    }
    EXPECT_EQ(decided + timed, kRounds);
    EXPECT_EQ(notifier->snapshot().size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(queue->pending_count(), 0u);
}

TEST_F(ApprovalQueueTest, HistoryKeepsTheNewestThousandResolutions) {
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < kApprovalHistoryLimit + 1; ++i) {
        auto [id, rx] = queue->submit(make_request());
        ASSERT_TRUE(queue->decide(id, ApprovalDecision::approved("alice")));
        ids.push_back(id);
    }
    EXPECT_EQ(queue->decide(ids[0], ApprovalDecision::approved("x")).error(), ApprovalError::NotFound);
    EXPECT_FALSE(queue->get_by_id(ids[0]).has_value());
    EXPECT_EQ(queue->decide(ids[1], ApprovalDecision::approved("x")).error(), ApprovalError::AlreadyDecided);
    EXPECT_TRUE(queue->get_by_id(ids[1]).has_value());
    EXPECT_TRUE(queue->get_by_id(ids.back()).has_value());
}

TEST_F(ApprovalQueueTest, RoutingIsKeptOnlyWhilePending) {
    EXPECT_FALSE(queue->record_routing(Uuid::v4(), "routed_to_org_admin", std::nullopt, 10, std::nullopt,
                                       RoutingHistoryEntry{"routed", "routed_to_org_admin", std::nullopt, 10}));
    auto [id, rx] = queue->submit(make_request());
    ASSERT_TRUE(queue->record_routing(id, "routed_to_team_admin", std::nullopt, 100, std::nullopt,
                                      RoutingHistoryEntry{"routed", "routed_to_team_admin", std::nullopt, 100}));
    ASSERT_TRUE(queue->record_routing(id, "escalated_to_OrgAdmin", "OrgAdmin", std::nullopt, std::nullopt,
                                      RoutingHistoryEntry{"escalated", "OrgAdmin", "TeamAdmin", 130}));
    // No target role given: the stored one stays; the step is still appended.
    ASSERT_TRUE(queue->record_routing(id, "escalated:sec-lead,cto", std::nullopt, std::nullopt, std::nullopt,
                                      RoutingHistoryEntry{"escalated", "sec-lead,cto", std::nullopt, 160}));
    auto view = std::get<PendingApprovalView>(*queue->get_by_id(id));
    EXPECT_EQ(view.status, "escalated:sec-lead,cto");
    EXPECT_EQ(view.target_role, "OrgAdmin");
    EXPECT_EQ(view.routed_at, 100u);
    EXPECT_FALSE(view.escalate_at.has_value());
    ASSERT_EQ(view.history.size(), 3u);
    EXPECT_EQ(view.history[1], (RoutingHistoryEntry{"escalated", "OrgAdmin", "TeamAdmin", 130}));
    EXPECT_EQ(queue->list_pending().at(0), view);

    ASSERT_TRUE(queue->decide(id, ApprovalDecision::approved("alice")));
    EXPECT_FALSE(
        queue->record_routing(id, "escalated_to_OrgAdmin", "OrgAdmin", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(std::holds_alternative<ResolvedRecord>(*queue->get_by_id(id)));
}

// A routing recorded while the request resolves (an escalation tick racing a decision, or a call withdrawing its
// request) is either removed with the request or never written: none outlives it. A leftover would stay for good,
// and would even show on a later request that reuses the id.
TEST_F(ApprovalQueueTest, RoutingRecordedWhileTheRequestResolvesIsNeverLeftBehind) {
    constexpr int kRounds = 20000;
    // Quiet: tens of thousands of request and decision lines would only slow the rounds down.
    struct Quiet {
        log::Level before = log::level();
        Quiet() { log::set_level(log::Level::warn); }
        ~Quiet() { log::set_level(before); }
    } quiet;
    auto request = make_request();
    const Uuid id = request.id;
    std::barrier both(2);
    std::atomic<int> recorded{0};
    std::thread router([&] {
        for (int i = 0; i < kRounds; ++i) {
            both.arrive_and_wait();  // the request is pending
            if (queue->record_routing(id, "escalated:sec-lead", "sec-lead", std::nullopt, std::nullopt,
                                      RoutingHistoryEntry{"escalated", "sec-lead", std::nullopt, 1})) {
                ++recorded;
            }
            both.arrive_and_wait();  // both are done
        }
    });
    int leftovers = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto [submitted, rx] = queue->submit(request);
        both.arrive_and_wait();
        EXPECT_TRUE(queue->resolve(id, ApprovalDecision::approved("alice")));
        both.arrive_and_wait();
        // Filed again under the same id with no routing of its own: whatever routing it shows was left behind.
        auto [again, rx_again] = queue->submit(request);
        const auto view = std::get<PendingApprovalView>(*queue->get_by_id(id));
        if (view.status.has_value()) ++leftovers;
        EXPECT_TRUE(queue->resolve(id, ApprovalDecision::approved("alice")));
    }
    router.join();
    EXPECT_EQ(leftovers, 0) << "of " << recorded.load() << " routings recorded in " << kRounds << " rounds";
    EXPECT_EQ(queue->pending_count(), 0u);
}

TEST_F(ApprovalQueueTest, TheFirstNotifierStays) {
    auto first = std::make_shared<RecordingNotifier>();
    auto second = std::make_shared<RecordingNotifier>();
    EXPECT_TRUE(queue->set_resolved_notifier(first));
    EXPECT_FALSE(queue->set_resolved_notifier(second));
    auto [id, rx] = queue->submit(make_request());
    ASSERT_TRUE(queue->decide(id, ApprovalDecision::approved("alice")));
    EXPECT_EQ(first->snapshot().size(), 1u);
    EXPECT_TRUE(second->snapshot().empty());
}

TEST_F(ApprovalQueueTest, ResubmittingAnIdClosesTheFirstWaiter) {
    auto request = make_request();
    auto [id1, rx1] = queue->submit(request);
    request.action = "action_type=5";
    auto [id2, rx2] = queue->submit(request);
    EXPECT_EQ(await_decision(rt, std::move(rx1)), std::nullopt);
    EXPECT_EQ(queue->pending_count(), 1u);
    EXPECT_EQ(queue->list_pending().at(0).action, "action_type=5");
    ASSERT_TRUE(queue->decide(id2, ApprovalDecision::approved("alice")));
    EXPECT_EQ(await_decision(rt, std::move(rx2)), ApprovalDecision::approved("alice"));
}

TEST_F(ApprovalQueueTest, ASubscriberReactingToTheBroadcastFindsTheRequest) {
    auto rx = queue->subscribe_requests();
    auto reacting = asio::co_spawn(
        rt.executor(),
        [](platform::BroadcastReceiver<ApprovalRequest> r,
           std::shared_ptr<ApprovalQueue> q) -> asio::awaitable<std::vector<bool>> {
            std::vector<bool> found;
            for (int i = 0; i < 50; ++i) {
                auto got = co_await r.recv();
                if (!got.is_value()) break;
                found.push_back(q->decide(got.value.id, ApprovalDecision::approved("watcher")).has_value());
            }
            co_return found;
        }(std::move(rx), queue),
        asio::use_future);
    std::vector<platform::OneshotReceiver<ApprovalDecision>> waiters;
    for (int i = 0; i < 50; ++i) waiters.push_back(queue->submit(make_request()).second);
    const auto found = reacting.get();
    ASSERT_EQ(found.size(), 50u);
    for (bool f : found) EXPECT_TRUE(f);
    for (auto& w : waiters) EXPECT_EQ(await_decision(rt, std::move(w)), ApprovalDecision::approved("watcher"));
}

TEST_F(ApprovalQueueTest, WaitingCallsHoldNoThread) {
    // Two workers carry a thousand waiting calls; each is answered once its decision arrives.
    constexpr int kWaiters = 1000;
    std::vector<Uuid> ids;
    std::vector<std::future<std::optional<ApprovalDecision>>> waits;
    for (int i = 0; i < kWaiters; ++i) {
        auto [id, rx] = queue->submit(make_request());
        ids.push_back(id);
        waits.push_back(asio::co_spawn(
            rt.executor(),
            [](platform::OneshotReceiver<ApprovalDecision> r) -> asio::awaitable<std::optional<ApprovalDecision>> {
                co_return co_await r.wait();
            }(std::move(rx)),
            asio::use_future));
    }
    EXPECT_EQ(queue->pending_count(), static_cast<std::size_t>(kWaiters));
    for (const auto& id : ids) ASSERT_TRUE(queue->decide(id, ApprovalDecision::rejected("bob", "no")));
    for (auto& w : waits) EXPECT_EQ(w.get(), ApprovalDecision::rejected("bob", "no"));
}

TEST_F(ApprovalQueueTest, LogsEachRequestAndResolution) {
    log::CaptureForTest capture(log::Level::info);
    auto request = make_request();
    auto [id, rx] = queue->submit(request);
    ASSERT_TRUE(queue->decide(id, ApprovalDecision::rejected("bob", "too risky")));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string id_text = id.to_string();
    EXPECT_EQ(lines[0], "approval requested event_type=ApprovalRequested request_id=" + id_text +
                            " zezuz_id=agent-7 action=\"action_type=2\" condition_triggered=requires_approval "
                            "timeout_secs=3600");
    EXPECT_EQ(lines[1], "approval decision recorded event_type=ApprovalDenied request_id=" + id_text +
                            " zezuz_id=agent-7 action=\"action_type=2\" decided_by=bob");
}

struct RecordingAuditSender final : ApprovalAuditSender {
    void submit(core::AuditEntry entry, std::string_view full_warning) override {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
        warnings.emplace_back(full_warning);
    }
    std::mutex mutex;
    std::vector<core::AuditEntry> entries;
    std::vector<std::string> warnings;
};

TEST_F(ApprovalQueueTest, AuditEntriesDescribeRequestsAndResolutions) {
    auto sender = std::make_shared<RecordingAuditSender>();
    queue->set_audit_sender(sender);
    auto [a, rxa] = queue->submit(make_request());
    auto [b, rxb] = queue->submit(make_request(0));
    ASSERT_TRUE(queue->decide(a, ApprovalDecision::approved("alice", "ok")));
    ASSERT_TRUE(await_decision(rt, std::move(rxb)).has_value());
    auto [c, rxc] = queue->submit(make_request());
    ASSERT_TRUE(queue->decide(c, ApprovalDecision::rejected("bob", "no")));

    std::vector<core::AuditEntry> entries;
    {
        std::lock_guard lock(sender->mutex);
        entries = sender->entries;
        for (const auto& w : sender->warnings) EXPECT_EQ(w, "audit channel full — approval event dropped");
    }
    ASSERT_EQ(entries.size(), 6u);
    const auto find = [&](core::AuditEventType type, const Uuid& id) -> const core::AuditEntry* {
        for (const auto& e : entries) {
            if (e.event_type == type && e.payload.find(id.to_string()) != std::string::npos) return &e;
        }
        return nullptr;
    };
    const auto* requested = find(core::AuditEventType::ApprovalRequested, a);
    ASSERT_NE(requested, nullptr);
    EXPECT_EQ(requested->payload,
              R"({"action":"action_type=2","condition_triggered":"requires_approval","request_id":")" + a.to_string() +
                  R"(","timeout_secs":3600,"zezuz_id":"agent-7"})");
    const auto agent_digest = platform::sha256(std::string_view("agent-7"));
    const auto session_digest = platform::sha256(a.to_string());
    EXPECT_TRUE(std::equal(requested->zezuz_id.bytes.begin(), requested->zezuz_id.bytes.end(), agent_digest.begin()));
    EXPECT_TRUE(std::equal(requested->session_id.begin(), requested->session_id.end(), session_digest.begin()));
    EXPECT_GT(requested->timestamp_ns, 0u);
    // The writer numbers and chains entries; the queue leaves those fields empty.
    EXPECT_EQ(requested->seq, 0u);
    EXPECT_EQ(requested->previous_hash, core::AuditHash{});
    EXPECT_EQ(requested->entry_hash, core::AuditHash{});

    const auto* granted = find(core::AuditEventType::ApprovalGranted, a);
    ASSERT_NE(granted, nullptr);
    EXPECT_EQ(
        granted->payload,
        R"({"action":"action_type=2","condition_triggered":"requires_approval","decided_by":"alice","request_id":")" +
            a.to_string() + R"(","zezuz_id":"agent-7"})");
    const auto* timed = find(core::AuditEventType::ApprovalTimedOut, b);
    ASSERT_NE(timed, nullptr);
    EXPECT_NE(timed->payload.find(R"("decided_by":"timeout")"), std::string::npos);
    EXPECT_NE(find(core::AuditEventType::ApprovalDenied, c), nullptr);
}

TEST_F(ApprovalQueueTest, ConcurrentSubmittersAndDecidersLoseNothing) {
    auto notifier = std::make_shared<RecordingNotifier>();
    ASSERT_TRUE(queue->set_resolved_notifier(notifier));
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::atomic<int> accepted{0};
    std::atomic<int> without_deadline{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const bool instant = i % 3 == 0;
                if (!instant) ++without_deadline;
                auto [id, rx] = queue->submit(make_request(instant ? 0 : 3600));
                if (i % 2 == 0)
                    queue->record_routing(id, "routed_to_team_admin", std::nullopt, 1, std::nullopt, std::nullopt);
                if (queue->decide(id, ApprovalDecision::approved("t" + std::to_string(t)))) ++accepted;
                (void)queue->list_pending();
            }
        });
    }
    for (auto& th : threads) th.join();
    // Every request was resolved exactly once, by its decision or its time-out.
    for (int spin = 0; spin < 2000 && notifier->snapshot().size() < kThreads * kPerThread; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(notifier->snapshot().size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(queue->pending_count(), 0u);
    EXPECT_GE(accepted.load(), without_deadline.load());
}

}  // namespace
}  // namespace vl::runtime
