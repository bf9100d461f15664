// A stop ends the open streams at once: every call answered by a stream (server-streaming and bidirectional,
// whether its operation is parked on its source or still waiting for its first message) ends with the stop's
// status and has its operation abandoned where it waits; streams that start afterwards get that status at once;
// unary calls and uploads are served on, for the server's shutdown to wait for.

#include "test_server.h"
#include "test_services.h"

#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/gateway/v1/invalidation.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

template <class Stream>
struct OpenCall {
    grpc::ClientContext context;
    std::unique_ptr<Stream> stream;
};

using Commands = OpenCall<grpc::ClientReader<zezuz_pb::ControlCommand>>;
using Subscription =
    OpenCall<grpc::ClientReaderWriter<invalidation_pb::SubscribeRequest, invalidation_pb::InvalidationEvent>>;

TEST(EndStreams, EndsEveryOpenStreamAndAnswersLaterOnesWithItsStatus) {
    auto lifecycle = std::make_shared<LifecycleImpl>();
    auto invalidation = std::make_shared<InvalidationImpl>();
    auto audit = std::make_shared<AuditImpl>();
    auto rejections = std::make_shared<std::atomic<int>>(0);
    TestServer server({{make_dispatcher(lifecycle), lenient_interceptor()},
                       {make_dispatcher(invalidation), strict_interceptor(rejections)},
                       {make_dispatcher(audit), lenient_interceptor()}});
    auto channel = server.channel(true);
    auto lifecycle_stub = zezuz_pb::ZezuzLifecycleService::NewStub(channel);
    auto invalidation_stub = invalidation_pb::InvalidationService::NewStub(channel);
    auto audit_stub = audit_pb::AuditService::NewStub(channel);

    const auto commands = [&] {
        auto call = std::make_unique<Commands>();
        call->context.set_deadline(std::chrono::system_clock::now() + 120s);
        call->stream = lifecycle_stub->ControlStream(&call->context, zezuz_pb::ControlStreamRequest());
        return call;
    };
    // Streams whose operation waits for a first message that never comes.
    const auto silent_subscription = [&] {
        auto call = std::make_unique<Subscription>();
        call->context.AddMetadata("x-vl-credential-token", "good");
        call->context.set_deadline(std::chrono::system_clock::now() + 120s);
        call->stream = invalidation_stub->Subscribe(&call->context);
        return call;
    };

    constexpr std::size_t kParked = 40;
    constexpr std::size_t kSilent = 20;
    // The first control stream reports when its source is released, and whether its token was cancelled by then.
    auto watch = std::make_shared<ReleaseWatch>();
    auto released = watch->released.get_future();
    auto token_cancelled = watch->token_cancelled.get_future();
    lifecycle->watch = watch;
    std::vector<std::unique_ptr<Commands>> parked;
    for (std::size_t i = 0; i < kParked; ++i) {
        parked.push_back(commands());
        if (i == 0) lifecycle->parked.wait_for(1);
    }
    lifecycle->parked.wait_for(kParked);
    std::vector<std::unique_ptr<Subscription>> silent;
    for (std::size_t i = 0; i < kSilent; ++i) silent.push_back(silent_subscription());

    // An upload is a call that ends by itself: it is not ended, and not counted among the streams.
    grpc::ClientContext upload_context;
    upload_context.AddMetadata("x-vl-credential-token", "good");
    audit_pb::StreamEventsResponse uploaded;
    auto upload = audit_stub->StreamEvents(&upload_context, &uploaded);
    audit_pb::AuditEvent event;
    event.set_event_id("e1");
    ASSERT_TRUE(upload->Write(event));
    ASSERT_TRUE(eventually([&] { return audit->ingested.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return server.dispatch().open_streams() == kParked + kSilent; }))
        << server.dispatch().open_streams();

    server.dispatch().end_streams(Status::error(code::kUnavailable, "stopping"));

    for (auto& call : parked) {
        zezuz_pb::ControlCommand command;
        EXPECT_FALSE(call->stream->Read(&command));
        const grpc::Status status = call->stream->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "stopping");
    }
    for (auto& call : silent) {
        invalidation_pb::InvalidationEvent received;
        EXPECT_FALSE(call->stream->Read(&received));
        const grpc::Status status = call->stream->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "stopping");
    }
    // The parked operation was abandoned where it waited: its source released, its token cancelled.
    ASSERT_EQ(released.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(token_cancelled.get());
    EXPECT_TRUE(eventually([&] { return server.dispatch().open_streams() == 0; })) << server.dispatch().open_streams();

    // A stream that starts now gets the stop's status at once, whatever its kind.
    {
        auto late = commands();
        zezuz_pb::ControlCommand command;
        EXPECT_FALSE(late->stream->Read(&command));
        const grpc::Status status = late->stream->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "stopping");
        auto late_subscription = silent_subscription();
        invalidation_pb::InvalidationEvent received;
        EXPECT_FALSE(late_subscription->stream->Read(&received));
        EXPECT_EQ(late_subscription->stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
    }
    EXPECT_EQ(lifecycle->parked.size(), kParked);  // the late one never reached its operation

    // Unary calls and the upload go on.
    grpc::ClientContext heartbeat_context;
    zezuz_pb::HeartbeatResponse beat;
    EXPECT_TRUE(lifecycle_stub->Heartbeat(&heartbeat_context, zezuz_pb::HeartbeatRequest(), &beat).ok());
    event.set_event_id("e2");
    EXPECT_TRUE(upload->Write(event));
    EXPECT_TRUE(upload->WritesDone());
    EXPECT_TRUE(upload->Finish().ok());
    EXPECT_EQ(uploaded.accepted(), 2u);
}

}  // namespace
}  // namespace vl::gateway::wire
