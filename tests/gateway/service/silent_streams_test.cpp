// Streams whose first message never comes hold their places from the moment they start, over the real server: one
// agent's such streams are refused past its own bound, everyone's past the gateway's total, and each gives its place
// back however it ends (cancelled, past its deadline, its connection dropped), while having created nothing else.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "gateway/src/limits/limits.h"
#include "outcome.h"
#include "services_gateway.h"
#include "tests/gateway/wire/held_call.h"
#include "tests/gateway/wire/raw_http2.h"

#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace vl::gateway::service::testing {
namespace {

namespace apb = ::velmora::approval::v1;
namespace ipb = ::velmora::gateway::v1;
namespace ppb = ::velmora::policy::v1;
using wire::testing::RawStreams;
namespace zpb = ::velmora::zezuz::v1;
using wire::testing::HeldCall;
using namespace std::chrono_literals;

/// Polls `done` every 10 ms for up to 30 s.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

/// A Subscribe that sends nothing after its headers.
struct Silent {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<ipb::SubscribeRequest, ipb::InvalidationEvent>> stream;
    bool finished = false;

    ~Silent() {
        if (!finished) (void)cancel();
    }
    Outcome cancel() {
        context.TryCancel();
        return end();
    }
    /// How the stream ended: a refused one has ended at once, an accepted one when cancelled or past its deadline.
    Outcome end() {
        ipb::InvalidationEvent event;
        EXPECT_FALSE(stream->Read(&event));
        finished = true;
        return outcome_of(stream->Finish());
    }
};

std::unique_ptr<Silent> silent(ipb::InvalidationService::Stub& stub, const TestAgent& who,
                               std::chrono::seconds deadline = 120s) {
    auto call = std::make_unique<Silent>();
    authenticate(call->context, who);
    set_deadline(call->context, deadline);
    call->stream = stub.Subscribe(&call->context);
    return call;
}

constexpr std::string_view kSubscribePath = "/velmora.gateway.v1.InvalidationService/Subscribe";

TEST(SilentStreams, SubscribeStreamsHoldTheirPlacesFromTheirStartUntilTheyEnd) {
    constexpr std::size_t kTotal = 24;
    constexpr std::size_t kCap = limits::kMaxStreamsPerKind;
    static_assert(kCap + 4 < kTotal);
    ServicesGateway gateway(
        ServicesGatewayOptions{.totals = limits::Totals::create(kTotal, limits::kMaxHeldApprovals, limits::kMaxKeptEdges)});
    const auto& total = gateway.totals().open_streams;
    auto stub = ipb::InvalidationService::NewStub(gateway.channel());
    const TestAgent a = gateway.agent("acme", "red", "did:key:zA");
    const TestAgent b = gateway.agent("globex", "blue", "did:key:zB");
    const TestAgent c = gateway.agent("initech", "green", "did:key:zC");
    const Outcome own_bound = exhausted("open Subscribe streams for this agent", kCap);
    const Outcome at_total = exhausted("open streams in the gateway", kTotal);

    // A's streams take its places as they start: the one past its bound is refused, nothing having been sent.
    std::vector<std::unique_ptr<Silent>> held;
    for (std::size_t i = 0; i < kCap; ++i) held.push_back(silent(*stub, a));
    ASSERT_TRUE(eventually([&] { return total->held() == kCap; })) << total->held();
    EXPECT_EQ(silent(*stub, a)->end(), own_bound);

    // B fills the gateway's total: four streams on a connection of their own, the rest on the shared channel.
    RawStreams dropped(gateway.unix_target(), b.token, 4, kSubscribePath);
    for (std::size_t i = kCap + 4; i < kTotal; ++i) held.push_back(silent(*stub, b));
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal; })) << total->held();
    EXPECT_EQ(silent(*stub, c)->end(), at_total);
    EXPECT_EQ(silent(*stub, b)->end(), at_total);
    EXPECT_EQ(silent(*stub, a)->end(), own_bound);  // an agent at its own bound hears of it first
    EXPECT_EQ(total->held(), kTotal);

    // A cancelled stream gives its place back, to anyone.
    EXPECT_EQ(held.front()->cancel().code, grpc::StatusCode::CANCELLED);
    held.erase(held.begin());
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal - 1; })) << total->held();
    held.push_back(silent(*stub, c));
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal; })) << total->held();

    // So do the streams of a connection that drops.
    dropped.drop();
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal - 4; })) << total->held();

    // And a stream past its deadline: it was open (a refused one ends with its status at once), and its place
    // came back.
    EXPECT_EQ(silent(*stub, c, 1s)->end().code, grpc::StatusCode::DEADLINE_EXCEEDED);
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal - 4; })) << total->held();

    // None of them made a subscriber; every place comes back once they are all gone.
    held.clear();
    EXPECT_TRUE(eventually([&] { return total->held() == 0; })) << total->held();
    EXPECT_EQ(gateway.hub()->subscribers_of(a.key.bytes()), 0u);
    EXPECT_EQ(gateway.hub()->subscribers_of(b.key.bytes()), 0u);
    EXPECT_EQ(gateway.hub()->subscribers_of(c.key.bytes()), 0u);
}

// A server stream whose request message never comes holds its place from its headers on: its caller is known from
// them. The agent's next stream of the method, request and all, is refused at its bound; dropping the connection
// gives every place back.
TEST(SilentStreams, ServerStreamsWaitingForTheirRequestHoldTheirPlaces) {
    ServicesGateway gateway;
    const auto& total = gateway.totals().open_streams;
    const TestAgent a = gateway.agent("acme", "red", "did:key:zA");
    auto approvals = apb::ApprovalService::NewStub(gateway.channel());
    auto policy = ppb::PolicyService::NewStub(gateway.channel());
    struct Case {
        const char* method;
        std::string path;
        // Opens one more stream of the method as `a`, request and all, and returns how it ended (an accepted one is
        // cancelled once it receives an item).
        std::function<Outcome()> one_more;
    };
    const std::vector<Case> cases{
        {"WatchApprovals", "/velmora.approval.v1.ApprovalService/WatchApprovals",
         [&] {
             grpc::ClientContext context;
             authenticate(context, a);
             set_deadline(context);
             auto stream = approvals->WatchApprovals(&context, apb::WatchApprovalsRequest());
             apb::ApprovalUpdate update;
             if (stream->Read(&update)) context.TryCancel();
             return outcome_of(stream->Finish());
         }},
        {"OpControlStream", "/velmora.policy.v1.PolicyService/OpControlStream",
         [&] {
             grpc::ClientContext context;
             authenticate(context, a);
             set_deadline(context);
             ppb::OpControlSubscribeRequest request;
             *request.mutable_zezuz_id() = a.wire_id();
             auto stream = policy->OpControlStream(&context, request);
             ppb::OpControlSignal signal;
             if (stream->Read(&signal)) context.TryCancel();
             return outcome_of(stream->Finish());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        RawStreams waiting(gateway.unix_target(), a.token, limits::kMaxStreamsPerKind, c.path);
        ASSERT_TRUE(eventually([&] { return total->held() == limits::kMaxStreamsPerKind; })) << total->held();
        EXPECT_EQ(c.one_more(),
                  exhausted("open " + std::string(c.method) + " streams for this agent", limits::kMaxStreamsPerKind));
        waiting.drop();
        EXPECT_TRUE(eventually([&] { return total->held() == 0; })) << total->held();
    }
}

// A server stream whose request has not fully arrived when the request time has passed since it started (nothing
// after its headers, or a request without its end) is ended with status 4, whether or not it holds places, and gives
// back what it held: a ControlStream, which names its agent only in its request, lasts no longer than that.
TEST(SilentStreams, ServerStreamsWhoseRequestDoesNotArriveEndAfterTheRequestTime) {
    ServicesGateway gateway(ServicesGatewayOptions{.transport = wire::TransportLimits{.request_time = 300ms}});
    const auto& total = gateway.totals().open_streams;
    const TestAgent a = gateway.agent("acme", "red", "did:key:zA");
    auto channel = gateway.channel();
    zpb::ControlStreamRequest control;
    *control.mutable_zezuz_id() = a.wire_id();
    control.set_credential_token(a.token);
    ppb::OpControlSubscribeRequest op_control;
    *op_control.mutable_zezuz_id() = a.wire_id();
    struct Case {
        const char* method;
        std::string path;
        std::string request;
    };
    const std::vector<Case> cases{
        {"ControlStream", "/velmora.zezuz.v1.ZezuzLifecycleService/ControlStream", control.SerializeAsString()},
        {"WatchApprovals", "/velmora.approval.v1.ApprovalService/WatchApprovals",
         apb::WatchApprovalsRequest().SerializeAsString()},
        {"OpControlStream", "/velmora.policy.v1.PolicyService/OpControlStream", op_control.SerializeAsString()},
    };
    constexpr std::size_t kRaw = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        RawStreams raw(gateway.unix_target(), a.token, kRaw, c.path);
        HeldCall silent(channel, c.path, std::nullopt, a.token);
        HeldCall unfinished(channel, c.path, c.request, a.token);
        for (HeldCall* call : {&silent, &unfinished}) {
            const auto status = call->end();
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(status->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
            EXPECT_EQ(status->error_message(), "the request did not arrive within 0.3 s");
            EXPECT_EQ(call->received(), 0);
        }
        EXPECT_EQ(raw.wait_ended(kRaw), kRaw);
        EXPECT_TRUE(eventually([&] { return total->held() == 0 && gateway.open_stream_calls() == 0; }))
            << total->held() << " " << gateway.open_stream_calls();
        // None of them reached its operation: the agent has no control stream.
        EXPECT_FALSE(gateway.registry()->control_sender(a.key).has_value());
    }
}

// Clients that send their request with their headers are never timed: streams opened normally keep running well past
// the request time, and a channel made ready and left idle past it serves a server stream afterwards.
TEST(SilentStreams, HonestServerStreamsOutliveTheRequestTime) {
    ServicesGateway gateway(ServicesGatewayOptions{.transport = wire::TransportLimits{.request_time = 300ms}});
    const TestAgent a = gateway.agent("acme", "red", "did:key:zA");
    const TestAgent nobody = gateway.agent("", "", "did:key:zNobody");

    auto ready = gateway.channel(true);
    ASSERT_TRUE(ready->WaitForConnected(std::chrono::system_clock::now() + 30s));

    grpc::ClientContext control_context;
    set_deadline(control_context, 120s);
    zpb::ControlStreamRequest control;
    *control.mutable_zezuz_id() = a.wire_id();
    control.set_credential_token(a.token);
    auto commands = zpb::ZezuzLifecycleService::NewStub(gateway.channel())->ControlStream(&control_context, control);
    ASSERT_TRUE(eventually([&] { return gateway.registry()->control_sender(a.key).has_value(); }));
    grpc::ClientContext watch_context;
    authenticate(watch_context, a);
    set_deadline(watch_context, 120s);
    auto updates = apb::ApprovalService::NewStub(gateway.channel())->WatchApprovals(&watch_context,
                                                                                     apb::WatchApprovalsRequest());
    updates->WaitForInitialMetadata();

    // Well past the request time (no bound on how long it took: only that it is still open afterwards).
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(gateway.open_stream_calls(), 2u);

    zpb::ControlCommand command;
    command.mutable_first()->set_text("go on");
    auto sender = gateway.registry()->control_sender(a.key);
    ASSERT_TRUE(sender.has_value());
    ASSERT_FALSE(sender->try_send(registry::EncodedControlCommand{command.SerializeAsString()}).has_value());
    zpb::ControlCommand received;
    ASSERT_TRUE(commands->Read(&received));
    EXPECT_EQ(received.first().text(), "go on");
    const std::string id = gateway.file_approval(nobody).to_string();
    apb::ApprovalUpdate update;
    ASSERT_TRUE(updates->Read(&update));
    EXPECT_EQ(update.request_id(), id);

    // The channel made ready before all this, idle since, serves a server stream now.
    grpc::ClientContext late_context;
    authenticate(late_context, a);
    set_deadline(late_context, 120s);
    auto late = apb::ApprovalService::NewStub(ready)->WatchApprovals(&late_context, apb::WatchApprovalsRequest());
    late->WaitForInitialMetadata();
    const std::string next = gateway.file_approval(nobody).to_string();
    ASSERT_TRUE(late->Read(&update));
    EXPECT_EQ(update.request_id(), next);

    for (auto* context : {&control_context, &watch_context, &late_context}) context->TryCancel();
    EXPECT_EQ(commands->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(updates->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(late->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(eventually([&] { return gateway.open_stream_calls() == 0; })) << gateway.open_stream_calls();
}

}  // namespace
}  // namespace vl::gateway::service::testing
