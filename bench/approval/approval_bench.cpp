// The approval queue under load: submit+decide pairs on one thread (no audit sender, logging filtered
// out), and 10,000 requests pending at once: heap bytes per pending request beyond its texts (all texts
// here fit the string's inline buffer, so they cost no heap of their own) and the threads they hold.

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <vector>

#include "platform/log.h"
#include "runtime/approval_queue.h"

namespace {

namespace asio = boost::asio;
using namespace vl;
using runtime::ApprovalDecision;
using runtime::ApprovalQueue;
using runtime::ApprovalRequest;

ApprovalRequest request_for(const platform::Uuid& id) {
    ApprovalRequest r;
    r.id = id;
    r.zezuz_id = "agent-7";
    r.action = "action_type=2";
    r.condition_triggered = "requires_appr";  // inline-sized, as are the other texts
    r.team_id = "payments";
    r.on_timeout = runtime::TimeoutOutcome::deny_with_reason("timed out");
    r.submitted_at = 1700000000;
    r.timeout_secs = 300;
    return r;
}

std::vector<platform::Uuid> make_ids(std::size_t n) {
    std::vector<platform::Uuid> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ids.push_back(platform::Uuid::v4());
    return ids;
}

std::size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// One submit and its decision, with `state.range(0)` other requests pending all along. The pairs run
// on the runtime's thread, as the decision and approval calls do, so the runtime recycles the memory of
// each time-out's wait; every few pairs the loop yields so the cancelled waits complete, as they would
// between calls.
void BM_SubmitDecidePair(benchmark::State& state) {
    platform::log::set_level(platform::log::Level::warn);
    asio::io_context io;
    auto queue = ApprovalQueue::create(io.get_executor());
    std::vector<platform::OneshotReceiver<ApprovalDecision>> background;
    for (const auto& id : make_ids(static_cast<std::size_t>(state.range(0)))) {
        background.push_back(queue->submit(request_for(id)).second);
    }
    const auto ids = make_ids(1 << 16);
    auto pairs = [&]() -> asio::awaitable<void> {
        std::size_t i = 0;
        for (auto _ : state) {
            const auto& id = ids[i++ & 0xffff];
            auto [got, rx] = queue->submit(request_for(id));
            auto decided = queue->decide(got, ApprovalDecision::approved("alice"));
            benchmark::DoNotOptimize(decided);
            auto decision = rx.try_take();
            benchmark::DoNotOptimize(decision);
            if ((i & 15) == 0) co_await asio::post(io, asio::use_awaitable);
        }
        io.stop();  // the background requests' time-outs would keep the runtime running
    };
    asio::co_spawn(io, pairs(), asio::detached);
    io.run();
    state.SetItemsProcessed(state.iterations());
    state.counters["pairs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SubmitDecidePair)->Arg(0)->Arg(10000);

// 10,000 requests pending at once, each awaited by a coroutine as the decision call does.
void BM_TenThousandPending(benchmark::State& state) {
    platform::log::set_level(platform::log::Level::warn);
    constexpr std::size_t kPending = 10000;
    for (auto _ : state) {
        asio::io_context io;
        auto queue = ApprovalQueue::create(io.get_executor());
        auto ids = make_ids(kPending);
        std::vector<ApprovalRequest> requests;
        requests.reserve(kPending);
        for (const auto& id : ids) requests.push_back(request_for(id));
        const std::size_t threads_before = thread_count();

        const std::size_t heap_before = heap_in_use();
        std::vector<platform::OneshotReceiver<ApprovalDecision>> receivers;
        receivers.reserve(kPending);
        for (auto& r : requests) receivers.push_back(queue->submit(r).second);
        const std::size_t heap_queue = heap_in_use();

        std::size_t answered = 0;
        for (auto& rx : receivers) {
            asio::co_spawn(
                io,
                [](platform::OneshotReceiver<ApprovalDecision> r, std::size_t& n) -> asio::awaitable<void> {
                    auto got = co_await r.wait();
                    if (got) ++n;
                }(std::move(rx), answered),
                asio::detached);
        }
        io.poll();  // every call is now parked on its one-shot
        const std::size_t heap_waiting = heap_in_use();
        const std::size_t threads_during = thread_count();

        for (const auto& id : ids) (void)queue->decide(id, ApprovalDecision::approved("alice"));
        io.poll();
        if (answered != kPending) state.SkipWithError("not every waiting call was answered");

        state.counters["queue_bytes_per_pending"] =
            static_cast<double>(heap_queue - heap_before) / static_cast<double>(kPending);
        state.counters["with_waiting_call_bytes_per_pending"] =
            static_cast<double>(heap_waiting - heap_before) / static_cast<double>(kPending);
        state.counters["threads_added"] = static_cast<double>(threads_during) - static_cast<double>(threads_before);
    }
}
BENCHMARK(BM_TenThousandPending)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
