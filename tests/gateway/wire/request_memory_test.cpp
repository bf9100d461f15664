// The bound on the memory of requests in progress, on a real runtime: room taken and given back, the share kept for
// small requests, waits that get room, run out of time, are stopped or cancelled (leaving nothing queued or taken),
// the waiting room's own bound, the end of a burst, and the setting read from the environment.

#include "gateway/src/wire/request_memory.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string_view>
#include <thread>

#include "platform/runtime.h"
#include "tests/support/scoped_env.h"

namespace vl::gateway::wire {
namespace {

using namespace std::chrono_literals;
using Refusal = RequestMemory::Refusal;

constexpr std::size_t kTotal = 64'000'000;  // small requests: at most 1,000,000; large ones: 56,000,000 in all

bool charged(const RequestMemory::Taken& taken) { return std::holds_alternative<RequestMemory::Charge>(taken); }
std::optional<Refusal> refusal_of(const RequestMemory::Taken& taken) {
    if (const auto* refused = std::get_if<Refusal>(&taken)) return *refused;
    return std::nullopt;
}

/// A take() on a strand of the runtime, cancellable as a call's operation is: its outcome comes back in a future, once
/// the coroutine has ended. The signal and the promise are shared with the coroutine's completion, so that they outlive
/// whatever the runtime still does with them after the test has its outcome.
class Wait {
public:
    Wait(platform::Runtime& runtime, std::shared_ptr<RequestMemory> memory, std::size_t cost, std::size_t held = 1000)
        : strand_(asio::make_strand(runtime.io())) {
        auto task = [](std::shared_ptr<RequestMemory> memory, std::size_t cost,
                       std::size_t held) -> asio::awaitable<RequestMemory::Taken> {
            auto taking = memory->take(cost, held);
            co_return co_await std::move(taking);
        };
        result_ = outcome_->get_future();
        asio::co_spawn(strand_, task(std::move(memory), cost, held),
                       asio::bind_cancellation_slot(
                           cancel_->slot(), [signal = cancel_, outcome = outcome_](std::exception_ptr error,
                                                                                   RequestMemory::Taken taken) {
                               if (error) {
                                   outcome->set_exception(error);
                               } else {
                                   outcome->set_value(std::move(taken));
                               }
                           }));
    }
    ~Wait() {
        if (result_.valid()) result_.wait();
    }
    /// Cancels the wait as a call's abandonment does: on its strand. The emission may run after the wait has ended
    /// (and then cancels nothing).
    void cancel() {
        asio::post(strand_, [signal = cancel_] { signal->emit(asio::cancellation_type::terminal); });
    }
    bool done_within(std::chrono::milliseconds time) { return result_.wait_for(time) == std::future_status::ready; }
    RequestMemory::Taken get() { return result_.get(); }
    /// True when the wait ended by its cancellation.
    bool cancelled() {
        try {
            (void)result_.get();
            return false;
        } catch (const boost::system::system_error& error) {
            return error.code() == asio::error::operation_aborted;
        }
    }

private:
    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<asio::cancellation_signal> cancel_ = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<std::promise<RequestMemory::Taken>> outcome_ =
        std::make_shared<std::promise<RequestMemory::Taken>>();
    std::future<RequestMemory::Taken> result_;
};

/// Polls `condition` for up to five seconds.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class RequestMemoryTest : public ::testing::Test {
protected:
    RequestMemoryTest() : runtime(2) { runtime.start(); }
    ~RequestMemoryTest() override {
        runtime.stop();
        runtime.join();
    }
    std::shared_ptr<RequestMemory> make(std::chrono::milliseconds wait = 5s) {
        return RequestMemory::create({.total = kTotal, .wait = wait});
    }
    platform::Runtime runtime;
};

TEST_F(RequestMemoryTest, TakesWhatFitsAndKeepsAShareForSmallRequests) {
    struct Case {
        const char* what;
        std::size_t held;  // in use before
        std::size_t cost;
        std::optional<Refusal> refused;
    };
    const Case cases[] = {
        {"small into an empty bound", 0, 1000, std::nullopt},
        {"large into an empty bound", 0, 40'000'000, std::nullopt},
        {"large up to its limit", 16'000'000, 40'000'000, std::nullopt},
        {"large one byte past its limit", 16'000'001, 40'000'000, Refusal::NoRoom},
        {"large past its limit alone", 0, 56'000'001, Refusal::TooLarge},
        {"small into the share kept for it", 56'000'000, 1'000'000, std::nullopt},
        {"small up to the total", 63'000'000, 1'000'000, std::nullopt},
        {"small one byte past the total", 63'000'001, 1'000'000, Refusal::NoRoom},
        {"just over small into the share", 56'000'000, 1'000'001, Refusal::NoRoom},
    };
    for (const auto& c : cases) {
        auto memory = make();
        // What is in use before: one large request, and small ones past the large requests' limit.
        std::vector<RequestMemory::Charge> before;
        for (std::size_t held = 0; held < c.held;) {
            const std::size_t piece = held == 0 ? std::min<std::size_t>(c.held, 56'000'000)
                                                : std::min<std::size_t>(c.held - held, 1'000'000);
            auto taken = memory->take_now(piece);
            ASSERT_TRUE(charged(taken)) << c.what;
            before.push_back(std::move(std::get<RequestMemory::Charge>(taken)));
            held += piece;
        }
        auto taken = memory->take_now(c.cost);
        EXPECT_EQ(refusal_of(taken), c.refused) << c.what;
        EXPECT_EQ(memory->in_use(), c.held + (c.refused ? 0 : c.cost)) << c.what;
    }
    // Charges give their room back when dropped, and moved-from ones hold nothing.
    auto memory = make();
    {
        auto taken = memory->take_now(5000);
        auto charge = std::move(std::get<RequestMemory::Charge>(taken));
        RequestMemory::Charge moved = std::move(charge);
        EXPECT_EQ(memory->in_use(), 5000u);
    }
    EXPECT_EQ(memory->in_use(), 0u);
}

TEST_F(RequestMemoryTest, RefusalsSayWhy) {
    auto memory = make();
    const Status busy = memory->refusal(Refusal::NoRoom, 48'000'000);
    EXPECT_EQ(busy.code, code::kResourceExhausted);
    EXPECT_EQ(busy.message,
              "the gateway's memory for requests in progress is taken (64 MB, VL_REQUEST_MEMORY_MB): this request would "
              "take 48 MB; try again shortly");
    EXPECT_EQ(memory->refusal(Refusal::Busy, 48'000'000).message, busy.message);
    const Status large = memory->refusal(Refusal::TooLarge, 60'000'000);
    EXPECT_EQ(large.code, code::kResourceExhausted);
    EXPECT_EQ(large.message,
              "the request would take 60 MB of memory while it is served, more than the gateway's bound on requests in "
              "progress allows one request (56 MB of 64 MB, VL_REQUEST_MEMORY_MB); send a smaller request");
    const Status stopping = memory->refusal(Refusal::Stopping, 1);
    EXPECT_EQ(stopping.code, code::kUnavailable);
    EXPECT_EQ(stopping.message, "the gateway is stopping");
}

TEST_F(RequestMemoryTest, AWaitGetsTheRoomGivenBack) {
    auto memory = make();
    auto first = memory->take_now(40'000'000);
    ASSERT_TRUE(charged(first));
    Wait wait(runtime, memory, 30'000'000);
    ASSERT_TRUE(eventually([&] { return memory->waiting() == 1; }));
    // A large request that comes meanwhile queues behind the waiting one, though it would fit.
    EXPECT_EQ(refusal_of(memory->take_now(10'000'000)), Refusal::NoRoom);
    // A small one does not.
    EXPECT_TRUE(charged(memory->take_now(1000)));
    EXPECT_FALSE(wait.done_within(50ms));
    first = Refusal::NoRoom;  // gives the room back
    ASSERT_TRUE(wait.done_within(5s));
    auto taken = wait.get();
    ASSERT_TRUE(charged(taken));
    EXPECT_EQ(memory->in_use(), 30'000'000u);
    EXPECT_EQ(memory->waiting(), 0u);
    taken = Refusal::NoRoom;
    EXPECT_EQ(memory->in_use(), 0u);
}

TEST_F(RequestMemoryTest, AWaitThatGetsNoRoomInTimeIsRefused) {
    auto memory = make(100ms);
    auto first = memory->take_now(40'000'000);
    Wait wait(runtime, memory, 30'000'000);
    ASSERT_TRUE(wait.done_within(5s));
    EXPECT_EQ(refusal_of(wait.get()), Refusal::NoRoom);
    EXPECT_EQ(memory->waiting(), 0u);
    EXPECT_EQ(memory->in_use(), 40'000'000u);
    // A request too large for the bound is refused without waiting.
    Wait large(runtime, memory, 57'000'000);
    ASSERT_TRUE(large.done_within(50ms));
    EXPECT_EQ(refusal_of(large.get()), Refusal::TooLarge);
}

TEST_F(RequestMemoryTest, TheWaitingRoomIsBoundedToo) {
    auto memory = make();
    auto first = memory->take_now(50'000'000);
    // Those waiting may hold a quarter of the total: 16 MB.
    Wait a(runtime, memory, 20'000'000, 10'000'000);
    ASSERT_TRUE(eventually([&] { return memory->waiting() == 1; }));
    Wait b(runtime, memory, 20'000'000, 6'000'000);
    ASSERT_TRUE(eventually([&] { return memory->waiting() == 2; }));
    Wait c(runtime, memory, 20'000'000, 1);
    ASSERT_TRUE(c.done_within(5s));
    EXPECT_EQ(refusal_of(c.get()), Refusal::Busy);
    memory->stop(Status::error(code::kUnavailable, "stopping for the test"));
    EXPECT_EQ(refusal_of(a.get()), Refusal::Stopping);
    EXPECT_EQ(refusal_of(b.get()), Refusal::Stopping);
}

TEST_F(RequestMemoryTest, AStopEndsEveryWaitAndRefusesLaterOnes) {
    auto memory = make();
    auto first = memory->take_now(50'000'000);
    Wait a(runtime, memory, 20'000'000);
    Wait b(runtime, memory, 20'000'000);
    ASSERT_TRUE(eventually([&] { return memory->waiting() == 2; }));
    memory->stop(Status::error(code::kUnavailable, "the gateway is stopping"));
    EXPECT_EQ(refusal_of(a.get()), Refusal::Stopping);
    EXPECT_EQ(refusal_of(b.get()), Refusal::Stopping);
    EXPECT_EQ(memory->waiting(), 0u);
    EXPECT_EQ(memory->in_use(), 50'000'000u);
    Wait later(runtime, memory, 20'000'000);
    EXPECT_EQ(refusal_of(later.get()), Refusal::Stopping);
    EXPECT_EQ(memory->refusal(Refusal::Stopping, 1).message, "the gateway is stopping");
    // What fits is still taken: the calls a stop lets finish are served.
    EXPECT_TRUE(charged(memory->take_now(1000)));
}

TEST_F(RequestMemoryTest, ACancelledWaitLeavesNothingQueuedOrTaken) {
    auto memory = make();
    auto first = memory->take_now(50'000'000);
    Wait wait(runtime, memory, 20'000'000);
    ASSERT_TRUE(eventually([&] { return memory->waiting() == 1; }));
    wait.cancel();
    ASSERT_TRUE(wait.done_within(5s));
    EXPECT_TRUE(wait.cancelled());
    EXPECT_EQ(memory->waiting(), 0u);
    first = Refusal::NoRoom;
    EXPECT_EQ(memory->in_use(), 0u);
}

TEST_F(RequestMemoryTest, CancellationsRacingGrantsLeaveNothingTaken) {
    auto memory = make(2s);
    for (int round = 0; round < 200; ++round) {
        auto first = memory->take_now(50'000'000);
        ASSERT_TRUE(charged(first));
        Wait wait(runtime, memory, 20'000'000);
        ASSERT_TRUE(eventually([&] { return memory->waiting() == 1; }))
            << "round " << round << " in use " << memory->in_use() << " waiting " << memory->waiting()
            << " done " << wait.done_within(0ms);
        // The room comes back as the wait is cancelled: either may win, and neither leaves room taken.
        std::thread giver([&] { first = Refusal::NoRoom; });
        wait.cancel();
        giver.join();
        ASSERT_TRUE(wait.done_within(5s));
        if (!wait.cancelled()) {
            // Granted before the cancellation reached it: the charge went with the wait's result.
        }
        ASSERT_TRUE(eventually([&] { return memory->in_use() == 0; })) << "round " << round;
        ASSERT_EQ(memory->waiting(), 0u);
    }
}

TEST_F(RequestMemoryTest, TheEndOfABurstIsReported) {
    auto memory = make();
    std::atomic<int> reports{0};
    memory->on_burst_end([&] { reports.fetch_add(1); });
    {
        auto small = memory->take_now(3'000'000);
        auto other = memory->take_now(3'000'000);
    }
    EXPECT_EQ(reports.load(), 0);  // no burst: an eighth of 64 MB was never passed
    {
        auto large = memory->take_now(10'000'000);
        auto more = memory->take_now(1'000'000);
    }
    EXPECT_EQ(reports.load(), 1);
    {
        auto large = memory->take_now(10'000'000);
        auto keep = memory->take_now(5'000'000);  // over a sixteenth: the burst has not ended
        large = Refusal::NoRoom;
        EXPECT_EQ(reports.load(), 1);
    }
    EXPECT_EQ(reports.load(), 2);
}

TEST_F(RequestMemoryTest, HeldChargesKeepWhatTheyHoldAndNeverTakeTheSmallRequestsShare) {
    auto memory = make();
    const auto take = [&](std::size_t cost) {
        auto taken = memory->take_now(cost);
        EXPECT_TRUE(charged(taken)) << cost;
        return std::move(std::get<RequestMemory::Charge>(taken));
    };
    // A call counted at 30 MB that waits with 4 MB of it: the rest is given back as the part split off goes.
    auto first = take(30'000'000);
    {
        RequestMemory::Charge rest;
        ASSERT_TRUE(memory->hold(first, 4'000'000, rest));
        EXPECT_TRUE(first.held());
        EXPECT_EQ(first.bytes(), 4'000'000u);
        EXPECT_EQ(rest.bytes(), 26'000'000u);
        EXPECT_FALSE(rest.held());
        EXPECT_EQ(memory->in_use(), 30'000'000u);
    }
    EXPECT_EQ(memory->in_use(), 4'000'000u);
    EXPECT_EQ(memory->held(), 4'000'000u);

    // Holding again sets what it holds: more is taken (within the total), less given back.
    {
        RequestMemory::Charge rest;
        ASSERT_TRUE(memory->hold(first, 9'000'000, rest));
        EXPECT_EQ(first.bytes(), 9'000'000u);
        EXPECT_EQ(rest.bytes(), 0u);
        EXPECT_EQ(memory->in_use(), 9'000'000u);
        EXPECT_EQ(memory->held(), 9'000'000u);
        ASSERT_TRUE(memory->hold(first, 1'000'000, rest));
        EXPECT_EQ(rest.bytes(), 8'000'000u);
    }
    EXPECT_EQ(memory->held(), 1'000'000u);
    EXPECT_EQ(memory->in_use(), 1'000'000u);
    {
        // More than the total has room for is refused, the charge left as it was.
        auto large = take(50'000'000);
        auto small = take(1'000'000);
        RequestMemory::Charge rest;
        EXPECT_FALSE(memory->hold(small, 14'000'000, rest));
        EXPECT_FALSE(small.held());
        EXPECT_EQ(small.bytes(), 1'000'000u);
        EXPECT_EQ(memory->held(), 1'000'000u);
        EXPECT_EQ(memory->in_use(), 52'000'000u);
    }

    // Held charges together stop at the large requests' limit (56 MB), whatever else is in use.
    std::vector<RequestMemory::Charge> waiting;
    for (int i = 0; i < 11; ++i) {
        waiting.push_back(take(5'000'000));
        RequestMemory::Charge rest;
        ASSERT_TRUE(memory->hold(waiting.back(), 5'000'000, rest)) << i;
    }
    EXPECT_EQ(memory->held(), 56'000'000u);
    // A small call that would wait (counted in the small requests' share) finds held charges full: refused, its
    // charge unchanged.
    auto small = take(1'000'000);
    {
        RequestMemory::Charge rest;
        EXPECT_FALSE(memory->hold(small, 1'000, rest));
        EXPECT_FALSE(small.held());
        EXPECT_EQ(small.bytes(), 1'000'000u);
        EXPECT_EQ(rest.bytes(), 0u);
    }
    // The share kept for small requests is there for them all the same, and large ones wait for a held charge to go.
    std::vector<RequestMemory::Charge> smalls;
    for (int i = 0; i < 7; ++i) smalls.push_back(take(1'000'000));
    EXPECT_EQ(memory->in_use(), 64'000'000u);
    EXPECT_EQ(refusal_of(memory->take_now(2'000'000)), Refusal::NoRoom);
    smalls.clear();
    small = RequestMemory::Charge();
    EXPECT_EQ(refusal_of(memory->take_now(2'000'000)), Refusal::NoRoom);
    waiting.pop_back();
    EXPECT_EQ(memory->held(), 51'000'000u);
    EXPECT_TRUE(charged(memory->take_now(2'000'000)));

    // Held charges give their room back when they go, moved or not.
    RequestMemory::Charge moved = std::move(first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(first.held());
    moved = RequestMemory::Charge();
    waiting.clear();
    EXPECT_EQ(memory->held(), 0u);
    EXPECT_EQ(memory->in_use(), 0u);
    // A charge of no bound is left as it is.
    RequestMemory::Charge none;
    RequestMemory::Charge rest;
    EXPECT_TRUE(memory->hold(none, 100, rest));
    EXPECT_FALSE(none.held());
}

TEST(MethodMemoryTest, EveryMethodHasItsRowAndTheCostsAddUp) {
    // Every method of the seven services is in the table once (the dispatch refuses to start otherwise).
    std::set<std::string_view> paths;
    for (const auto& row : method_memory_table()) {
        EXPECT_TRUE(paths.insert(row.path).second) << row.path;
        EXPECT_GE(row.multiple, 3u) << row.path;
        EXPECT_EQ(method_memory(row.path), &row);
    }
    EXPECT_EQ(paths.size(), 19u);
    EXPECT_EQ(method_memory("/velmora.policy.v1.PolicyService/checkaction"), nullptr);

    const std::string message(1000, 'x');
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    const MethodMemory& heartbeat = *method_memory("/velmora.zezuz.v1.ZezuzLifecycleService/Heartbeat");
    EXPECT_EQ(request_cost(heartbeat, bytes, 500), heartbeat.multiple * 1000 + 500);
    // A decision holds its own state besides its bytes; a batch holds one for each request (field 1).
    const MethodMemory& check = *method_memory("/velmora.policy.v1.PolicyService/CheckAction");
    EXPECT_EQ(request_cost(check, bytes, 0), check.multiple * 1000 + kDecisionBytes);
    // The findings it may list come with the size of the action it judges (field 6), at most 64.
    const auto with_action = [](std::size_t action) {
        std::string message = "\x32";
        message.push_back(static_cast<char>(action));
        return message + std::string(action, 'a');
    };
    for (const std::size_t action : {std::size_t{0}, std::size_t{10}, std::size_t{64}, std::size_t{100}}) {
        const std::string message = with_action(action);
        const std::span<const std::uint8_t> encoded(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                    message.size());
        EXPECT_EQ(decision_holds(encoded), kDecisionBytes + kListedFindingBytes * std::min<std::size_t>(action, 64))
            << action;
    }
    const MethodMemory& batch = *method_memory("/velmora.policy.v1.PolicyService/BatchCheck");
    const std::string three = std::string("\x0a\x02", 2) + "ab" + std::string("\x0a\x00", 2) + std::string("\x0a\x01", 2) + "c";
    const std::span<const std::uint8_t> items(reinterpret_cast<const std::uint8_t*>(three.data()), three.size());
    EXPECT_EQ(request_cost(batch, items, 0), batch.multiple * three.size() + 3 * kDecisionBytes);
}

TEST(MethodMemoryTest, AJsonTreeIsEstimatedFromItsText) {
    const auto holds = [](std::string_view text) {
        return json_tree_holds({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    };
    struct Case {
        std::string_view text;
        std::size_t bytes;
    };
    // Per value: a slot of 48 in an array or a node of 96 in an object, and its own 64 (object), 32 (array, string)
    // or 48 (a number written out longer: with a fraction or an exponent); keys are part of their member.
    const Case cases[] = {
        {"", 0},
        {"0", 0},
        {"-12", 0},
        {"1.5", 48},
        {"true", 0},
        {R"("text")", 32},
        {"{}", 64},
        {"[]", 32},
        {"[{},{}]", 32 + 2 * (48 + 64)},
        {R"({"a":0,"b":"x","c":[true,null]})", 64 + 96 + (96 + 32) + (96 + 32) + 2 * 48},
        {R"({"a\"b":{"c,d":"e]"}})", 64 + (96 + 64) + (96 + 32)},
        {" [ 1e15 , -2.5E-3, 7 ] ", 32 + 2 * (48 + 48) + 48},
        // Malformed text is counted as far as it goes.
        {"[[[", 3 * 32 + 2 * 48},
        {"]]]}", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(holds(c.text), c.bytes) << c.text;
    // Values deeper than the parse keeps them are not counted.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_EQ(holds(deep), 32 + 128 * (48 + 32));
}

TEST(RequestMemorySettingsTest, ReadFromTheEnvironment) {
    struct Case {
        std::optional<const char*> value;
        std::optional<std::size_t> total;  // nullopt: refused
    };
    const Case cases[] = {
        {std::nullopt, kDefaultRequestMemory},
        {"", kDefaultRequestMemory},
        {"256", 256'000'000},
        {"16", 16'000'000},
        {"1048576", 1'048'576'000'000},
        {"15", std::nullopt},
        {"1048577", std::nullopt},
        {"0", std::nullopt},
        {"-64", std::nullopt},
        {"64MB", std::nullopt},
        {" 64", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        vl::testing::ScopedEnv env(
            {{"VL_REQUEST_MEMORY_MB", c.value ? std::optional<std::string>(*c.value) : std::nullopt}});
        const auto read = request_memory_from_env();
        const std::string shown = c.value ? *c.value : "(unset)";
        if (c.total) {
            ASSERT_TRUE(std::holds_alternative<RequestMemorySettings>(read)) << shown;
            EXPECT_EQ(std::get<RequestMemorySettings>(read).total, *c.total) << shown;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(read)) << shown;
            EXPECT_EQ(std::get<std::string>(read),
                      "VL_REQUEST_MEMORY_MB must be a whole number of MB from 16 to 1048576, not \"" +
                          std::string(*c.value) + "\"")
                << shown;
        }
    }
}

}  // namespace
}  // namespace vl::gateway::wire
