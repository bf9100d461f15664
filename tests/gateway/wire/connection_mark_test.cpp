// Which calls mark the connection they arrive on as used, for the acceptor's first-request watch: a unary call
// once its request has come and a client-streaming or bidirectional call once it starts, whether or not the
// interceptor accepts its credentials. Connections are handed to the server by descriptor, as the acceptor does.

#include "test_server.h"
#include "test_services.h"

#include "gateway/src/wire/connection_use.h"

#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/gateway/v1/invalidation.grpc.pb.h"
#include "velmora/secrets/v1/secrets.grpc.pb.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;
using namespace std::chrono_literals;

class FdServer {
public:
    FdServer() : runtime_(2), dispatch_(runtime_.io()) {
        runtime_.start();
        auto rejections = std::make_shared<std::atomic<int>>(0);
        dispatch_.add({make_dispatcher(std::make_shared<AuditImpl>()), strict_interceptor(rejections)});
        dispatch_.add({make_dispatcher(std::make_shared<InvalidationImpl>()), strict_interceptor(rejections)});
        dispatch_.add({make_dispatcher(std::make_shared<SecretsImpl>()), strict_interceptor(rejections)});
        dispatch_.track(use_);
        grpc::ServerBuilder builder;
        dispatch_.register_on(builder);
        server_ = builder.BuildAndStart();
    }
    ~FdServer() {
        server_->Shutdown(std::chrono::system_clock::now() + 5s);
        runtime_.stop();
        runtime_.join();
    }

    /// A new connection handed to the server, its mark cleared; the client's channel and the server's descriptor.
    std::pair<std::shared_ptr<grpc::Channel>, int> connect() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return {nullptr, -1};
        use_->clear(fds[0]);
        grpc::AddInsecureChannelFromFd(server_.get(), fds[0]);
        return {grpc::CreateInsecureChannelFromFd("test", fds[1]), fds[0]};
    }
    const ConnectionUse& use() const { return *use_; }

private:
    platform::Runtime runtime_;
    DispatchService dispatch_;
    std::shared_ptr<ConnectionUse> use_ = std::make_shared<ConnectionUse>(65536);
    std::unique_ptr<grpc::Server> server_;
};

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(ConnectionMarks, ACallMarksItsConnectionWhetherOrNotItsCredentialsAreAccepted) {
    FdServer server;
    struct Case {
        const char* name;
        // Makes the call on the channel; returns once the server has answered it, or at once for a stream left open.
        std::function<void(const std::shared_ptr<grpc::Channel>&, std::vector<std::shared_ptr<void>>&)> call;
    };
    const auto token = [](grpc::ClientContext& context, const char* value) {
        if (value != nullptr) context.AddMetadata("x-vl-credential-token", value);
    };
    const auto unary = [&](const char* with) {
        return [&, with](const std::shared_ptr<grpc::Channel>& channel, std::vector<std::shared_ptr<void>>&) {
            grpc::ClientContext context;
            token(context, with);
            secrets_pb::DispatchToolResponse response;
            (void)secrets_pb::SecretsService::NewStub(channel)->DispatchTool(&context, secrets_pb::DispatchToolRequest(),
                                                                             &response);
        };
    };
    const auto upload = [&](const char* with) {
        return [&, with](const std::shared_ptr<grpc::Channel>& channel, std::vector<std::shared_ptr<void>>&) {
            grpc::ClientContext context;
            token(context, with);
            audit_pb::StreamEventsResponse response;
            auto writer = audit_pb::AuditService::NewStub(channel)->StreamEvents(&context, &response);
            (void)writer->WritesDone();
            (void)writer->Finish();
        };
    };
    // A Subscribe whose first message never comes, left open until the test ends.
    struct Silent {
        grpc::ClientContext context;
        std::unique_ptr<invalidation_pb::InvalidationService::Stub> stub;
        std::unique_ptr<grpc::ClientReaderWriter<invalidation_pb::SubscribeRequest, invalidation_pb::InvalidationEvent>>
            stream;
        ~Silent() {
            context.TryCancel();
            (void)stream->Finish();
        }
    };
    const auto silent_subscription = [&](const std::shared_ptr<grpc::Channel>& channel,
                                         std::vector<std::shared_ptr<void>>& keep) {
        auto silent = std::make_shared<Silent>();
        token(silent->context, "good");
        silent->stub = invalidation_pb::InvalidationService::NewStub(channel);
        silent->stream = silent->stub->Subscribe(&silent->context);
        keep.push_back(silent);
    };
    const std::vector<Case> cases{
        {"a unary call refused for a missing token", unary(nullptr)},
        {"a unary call refused for an unknown token", unary("bad")},
        {"a unary call accepted", unary("good")},
        {"a client stream refused for a missing token", upload(nullptr)},
        {"a client stream refused for an unknown token", upload("bad")},
        {"a client stream accepted", upload("good")},
        {"a bidirectional stream without its first message", silent_subscription},
    };
    std::vector<std::shared_ptr<void>> keep;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [channel, fd] = server.connect();
        ASSERT_GE(fd, 0);
        c.call(channel, keep);
        EXPECT_TRUE(eventually([&, fd = fd] { return server.use().used(fd); }));
    }
    // A connection that carries nothing stays unmarked, while one beside it is marked.
    auto [idle, idle_fd] = server.connect();
    auto [busy, busy_fd] = server.connect();
    unary("bad")(busy, keep);
    EXPECT_TRUE(eventually([&, fd = busy_fd] { return server.use().used(fd); }));
    EXPECT_FALSE(server.use().used(idle_fd));
}

}  // namespace
}  // namespace vl::gateway::wire
