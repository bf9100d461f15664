// A call whose request is read whole before its operation starts (a server-streaming method, or a unary one on a
// path with a query string) has the transport's request time to send it: one still waiting then is finished with
// status 4 and never runs, and gives back what it held. Calls that send their request with their headers, and
// streams that read their own request, are not timed. Ending such a call otherwise while it waits (the client
// cancelling, its connection dropping, a stop) leaves nothing behind.

#include "held_call.h"
#include "raw_http2.h"
#include "test_server.h"
#include "test_services.h"

#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/gateway/v1/invalidation.grpc.pb.h"
#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;
using namespace std::chrono_literals;

constexpr const char* kControlStream = "/velmora.zezuz.v1.ZezuzLifecycleService/ControlStream";
constexpr const char* kOpControlStream = "/velmora.policy.v1.PolicyService/OpControlStream";
constexpr const char* kCheckActionWithQuery = "/velmora.policy.v1.PolicyService/CheckAction?trace=1";

/// Polls `done` every 10 ms for up to 60 s: the sanitizer build on a shared machine is slow, and nothing here
/// asserts how fast.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string control_request() {
    zezuz_pb::ControlStreamRequest request;
    request.set_credential_token("t");
    return request.SerializeAsString();
}

std::string op_control_request() {
    policy_pb::OpControlSubscribeRequest request;
    request.mutable_zezuz_id()->set_zezuz_id("did:key:zA");
    return request.SerializeAsString();
}

std::string check_request() {
    policy_pb::CheckActionRequest request;
    request.set_trace_id("t");
    return request.SerializeAsString();
}

struct Services {
    std::shared_ptr<LifecycleImpl> lifecycle = std::make_shared<LifecycleImpl>();
    std::shared_ptr<PolicyImpl> policy = std::make_shared<PolicyImpl>();
    std::shared_ptr<InvalidationImpl> invalidation = std::make_shared<InvalidationImpl>();
    std::shared_ptr<AuditImpl> audit = std::make_shared<AuditImpl>();
    std::shared_ptr<std::atomic<int>> rejections = std::make_shared<std::atomic<int>>(0);

    std::unique_ptr<TestServer> serve(std::chrono::milliseconds request_time) const {
        return std::make_unique<TestServer>(
            std::vector<InterceptedDispatcher>{{make_dispatcher(lifecycle), lenient_interceptor()},
                                               {make_dispatcher(policy), lenient_interceptor()},
                                               {make_dispatcher(invalidation), strict_interceptor(rejections)},
                                               {make_dispatcher(audit), lenient_interceptor()}},
            2, TransportLimits{.request_time = request_time});
    }
};

TEST(RequestTime, TheTextNamesTheTimeInSeconds) {
    struct Case {
        std::chrono::milliseconds time;
        const char* text;
    };
    const Case cases[] = {
        {10s, "the request did not arrive within 10 s"},    {120s, "the request did not arrive within 120 s"},
        {300ms, "the request did not arrive within 0.3 s"}, {1500ms, "the request did not arrive within 1.5 s"},
        {1ms, "the request did not arrive within 0.001 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Status status = request_late_status(c.time);
        EXPECT_EQ(status.code, code::kDeadlineExceeded);
        EXPECT_EQ(status.message, c.text);
    }
    EXPECT_EQ(TransportLimits{}.request_time, 10s);
}

TEST(RequestTime, CallsWhoseRequestHasNotArrivedAreEndedWithoutRunning) {
    const Services services;
    auto server = services.serve(300ms);
    auto channel = server->channel(true);

    // Honest neighbours on the same connection: a control stream that sent its request, a bidirectional stream and
    // an upload that have sent nothing yet. None of them is timed.
    grpc::ClientContext control_context;
    control_context.set_deadline(std::chrono::system_clock::now() + 300s);
    auto control = zezuz_pb::ZezuzLifecycleService::NewStub(channel)->ControlStream(&control_context,
                                                                                    zezuz_pb::ControlStreamRequest());
    services.lifecycle->parked.wait_for(1);
    grpc::ClientContext subscribe_context;
    subscribe_context.AddMetadata("x-vl-credential-token", "good");
    subscribe_context.set_deadline(std::chrono::system_clock::now() + 300s);
    auto subscription = invalidation_pb::InvalidationService::NewStub(channel)->Subscribe(&subscribe_context);
    grpc::ClientContext upload_context;
    upload_context.AddMetadata("x-vl-credential-token", "good");
    upload_context.set_deadline(std::chrono::system_clock::now() + 300s);
    audit_pb::StreamEventsResponse uploaded;
    auto upload = audit_pb::AuditService::NewStub(channel)->StreamEvents(&upload_context, &uploaded);
    ASSERT_TRUE(eventually([&] { return server->dispatch().open_streams() == 2; }))
        << server->dispatch().open_streams();

    struct Case {
        const char* name;
        const char* path;
        std::optional<std::string> message;  // sent without the half-close; nullopt: headers only
    };
    const std::vector<Case> cases{
        {"ControlStream, headers only", kControlStream, std::nullopt},
        {"ControlStream, request without its end", kControlStream, control_request()},
        {"OpControlStream, headers only", kOpControlStream, std::nullopt},
        {"OpControlStream, request without its end", kOpControlStream, op_control_request()},
        {"unary with a query, headers only", kCheckActionWithQuery, std::nullopt},
        {"unary with a query, request without its end", kCheckActionWithQuery, check_request()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<HeldCall>> held;
        for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<HeldCall>(channel, c.path, c.message));
        for (auto& call : held) {
            const auto status = call->end();
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(status->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
            EXPECT_EQ(status->error_message(), "the request did not arrive within 0.3 s");
            EXPECT_EQ(call->received(), 0);
        }
        // Gone from the open streams; their operations never ran.
        EXPECT_TRUE(eventually([&] { return server->dispatch().open_streams() == 2; }))
            << server->dispatch().open_streams();
        EXPECT_EQ(services.lifecycle->parked.size(), 1u);
        EXPECT_EQ(services.policy->checks.load(), 0);
    }

    // The neighbours are still there and work, well past the request time.
    ASSERT_EQ(services.lifecycle->parked.size(), 1u);
    services.lifecycle->parked.send_and_close("still here");
    zezuz_pb::ControlCommand command;
    ASSERT_TRUE(control->Read(&command));
    EXPECT_EQ(command.first().text(), "still here");
    invalidation_pb::SubscribeRequest initial;
    initial.mutable_initial()->set_last_seq_seen(10);
    ASSERT_TRUE(subscription->Write(initial));
    invalidation_pb::InvalidationEvent event;
    ASSERT_TRUE(subscription->Read(&event));
    EXPECT_EQ(event.seq(), 11u);
    audit_pb::AuditEvent audit_event;
    audit_event.set_event_id("late");
    ASSERT_TRUE(upload->Write(audit_event));
    ASSERT_TRUE(upload->WritesDone());
    EXPECT_TRUE(upload->Finish().ok());
    EXPECT_EQ(uploaded.accepted(), 1u);
    subscribe_context.TryCancel();
    EXPECT_EQ(subscription->Finish().error_code(), grpc::StatusCode::CANCELLED);
    control_context.TryCancel();
    (void)control->Finish();

    // An honest call on the same road is answered as ever.
    const RawOutcome answered = RawCall::run(channel, kCheckActionWithQuery, {check_request()});
    EXPECT_TRUE(answered.status.ok()) << answered.status.error_message();
    EXPECT_EQ(services.policy->checks.load(), 1);
}

// The request's end and the request time racing: each call either runs (and is answered) or is late (and never
// runs), never both and never anything else.
TEST(RequestTime, ARequestEndingAsTheTimeRunsOutEitherRunsOrIsLate) {
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 24;
    for (const auto time : {1ms, 3ms, 10ms}) {
        SCOPED_TRACE(time.count());
        const Services services;
        auto server = services.serve(time);
        auto channel = server->channel(true);
        const std::string late_text = request_late_status(time).message;
        std::atomic<int> answered{0};
        std::atomic<int> late{0};
        std::atomic<int> other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kCallsPerThread; ++i) {
                    const RawOutcome out = RawCall::run(channel, kCheckActionWithQuery, {check_request()});
                    if (out.status.ok() && out.messages.size() == 1) {
                        ++answered;
                    } else if (out.status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
                               out.status.error_message() == late_text && out.messages.empty()) {
                        ++late;
                    } else {
                        ++other;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(other.load(), 0);
        EXPECT_EQ(answered.load() + late.load(), kThreads * kCallsPerThread);
        EXPECT_EQ(services.policy->checks.load(), answered.load());
        EXPECT_TRUE(eventually([&] { return server->dispatch().open_streams() == 0; }));
    }
}

// Calls ended some other way while their request is awaited (a request time far longer than the test): each ends
// as that way says, its operation never runs, and it leaves the open streams. Under the sanitizers this also checks
// that the armed timer touches nothing once the call is gone.
TEST(RequestTime, CallsEndedOtherwiseWhileTheirRequestIsAwaited) {
    struct Case {
        const char* name;
        std::function<void(TestServer&, std::vector<std::unique_ptr<HeldCall>>&)> end;
        grpc::StatusCode code;  // how the held calls end
        std::size_t raw_left;   // of the raw connection's calls, those still open afterwards
    };
    const std::vector<Case> cases{
        {"the client cancels",
         [](TestServer&, std::vector<std::unique_ptr<HeldCall>>& calls) {
             for (auto& call : calls) call->cancel();
         },
         grpc::StatusCode::CANCELLED, 12},
        {"the open streams are ended",
         [](TestServer& server, std::vector<std::unique_ptr<HeldCall>>&) {
             server.dispatch().end_streams(Status::error(code::kUnavailable, "stopping"));
         },
         grpc::StatusCode::UNAVAILABLE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Services services;
        auto server = services.serve(600s);
        auto channel = server->channel(true);
        std::vector<std::unique_ptr<HeldCall>> calls;
        for (int i = 0; i < 6; ++i) {
            calls.push_back(std::make_unique<HeldCall>(channel, kControlStream));
            calls.push_back(std::make_unique<HeldCall>(channel, kOpControlStream, op_control_request()));
        }
        RawStreams dropped(server->unix_target(), {}, 12, kControlStream);
        ASSERT_TRUE(eventually([&] { return server->dispatch().open_streams() == 24; }))
            << server->dispatch().open_streams();
        c.end(*server, calls);
        for (auto& call : calls) {
            const auto status = call->end();
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(status->error_code(), c.code) << status->error_message();
        }
        EXPECT_TRUE(eventually([&] { return server->dispatch().open_streams() == c.raw_left; }))
            << server->dispatch().open_streams();
        // The raw connection's calls go once it drops.
        dropped.drop();
        EXPECT_TRUE(eventually([&] { return server->dispatch().open_streams() == 0; }))
            << server->dispatch().open_streams();
        EXPECT_EQ(services.lifecycle->parked.size(), 0u);
    }

    // A server that shuts down with such calls open ends them, their timers armed.
    const Services services;
    auto server = services.serve(600s);
    auto channel = server->channel(true);
    std::vector<std::unique_ptr<HeldCall>> calls;
    for (int i = 0; i < 6; ++i) calls.push_back(std::make_unique<HeldCall>(channel, kControlStream));
    RawStreams raw(server->unix_target(), {}, 6, kControlStream);
    ASSERT_TRUE(eventually([&] { return server->dispatch().open_streams() == 12; }))
        << server->dispatch().open_streams();
    server.reset();
    for (auto& call : calls) {
        const auto status = call->end();
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(status->error_code(), grpc::StatusCode::OK);
        EXPECT_NE(status->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
    EXPECT_EQ(services.lifecycle->parked.size(), 0u);
}

}  // namespace
}  // namespace vl::gateway::wire
