// Client cancellation of a call whose operation is still waiting: the operation is abandoned where it waits
// (its frame released, nothing left parked), its request token is cancelled, and the client sees CANCELLED.
// Also many quick calls in flight at once on two workers, each finished from whichever worker ran it.

#include "test_server.h"

#include "gateway/src/wire/services.h"
#include "platform/channel.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;

/// Where the parked operations report: how many are waiting, and, once each is released, whether its request
/// token was cancelled by then.
class Parking {
public:
    void parked(platform::Sender<int> keep_open) {
        std::lock_guard lock(mutex_);
        senders_.push_back(std::move(keep_open));
        changed_.notify_all();
    }
    /// Waits until `n` operations have parked in all, or the call under test ended first; true when they did.
    bool wait_parked(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return senders_.size() >= n || call_ended_; });
        return senders_.size() >= n;
    }
    void call_ended() {
        std::lock_guard lock(mutex_);
        call_ended_ = true;
        changed_.notify_all();
    }
    void next_call() {
        std::lock_guard lock(mutex_);
        call_ended_ = false;
        released = {};
    }
    std::promise<bool> released;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::Sender<int>> senders_;  // never sent on: the operations wait until abandoned
    bool call_ended_ = false;
};

/// Reports its release, with the token's state at that moment.
struct ReleaseGuard {
    Parking* parking;
    platform::CancellationToken token;
    ~ReleaseGuard() { parking->released.set_value(token.is_cancelled()); }
};

class ParkingPolicy final : public PolicyService {
public:
    explicit ParkingPolicy(Parking* parking) : parking_(parking) {}

    /// Trace id "wait": parks until abandoned; anything else answers at once with the trace id.
    UnaryResult<policy_pb::CheckActionResponse> check_action(Request<policy_pb::CheckActionRequest> request) override {
        if (request.message.trace_id() == "wait") {
            ReleaseGuard guard{parking_, request.cancelled};
            co_await park();
        }
        policy_pb::CheckActionResponse response;
        response.set_reason(request.message.trace_id());
        co_return response;
    }

    /// Parks before answering, so the call is cancelled while no stream exists yet.
    StreamResult<policy_pb::OpControlSignal> op_control_stream(
        Request<policy_pb::OpControlSubscribeRequest> request) override {
        ReleaseGuard guard{parking_, request.cancelled};
        co_await park();
        co_return StreamResponse<policy_pb::OpControlSignal>{};
    }

private:
    asio::awaitable<void> park() {
        auto [tx, rx] = platform::make_channel<int>(1);
        parking_->parked(std::move(tx));
        std::optional<int> never = co_await rx.recv();
        (void)never;
    }

    Parking* parking_;
};

class Abandon : public ::testing::Test {
protected:
    Abandon() {
        std::vector<InterceptedDispatcher> services;
        services.push_back({make_dispatcher(policy), accept_all()});
        server = std::make_unique<TestServer>(std::move(services));
        stub = velmora::policy::v1::PolicyService::NewStub(server->channel());
    }

    Parking parking;
    std::shared_ptr<ParkingPolicy> policy = std::make_shared<ParkingPolicy>(&parking);
    std::unique_ptr<TestServer> server;
    std::unique_ptr<velmora::policy::v1::PolicyService::Stub> stub;
};

TEST_F(Abandon, ClientCancellationReleasesAWaitingOperation) {
    struct Case {
        const char* name;
        bool streaming;
    };
    std::size_t parked = 0;
    for (const auto& c : {Case{"unary", false}, Case{"server streaming, before its stream", true}}) {
        parking.next_call();
        auto released = parking.released.get_future();
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        // The blocking call runs aside; the test cancels it once its operation waits.
        auto call = std::async(std::launch::async, [&] {
            grpc::Status status;
            if (c.streaming) {
                auto reader = stub->OpControlStream(&ctx, {});
                velmora::policy::v1::OpControlSignal signal;
                while (reader->Read(&signal)) {}
                status = reader->Finish();
            } else {
                velmora::policy::v1::CheckActionRequest request;
                request.set_trace_id("wait");
                velmora::policy::v1::CheckActionResponse response;
                status = stub->CheckAction(&ctx, request, &response);
            }
            parking.call_ended();
            return status;
        });
        if (!parking.wait_parked(++parked)) {
            const grpc::Status status = call.get();
            FAIL() << c.name << ": the call ended before its operation waited: " << status.error_code() << " "
                   << status.error_message();
        }
        ctx.TryCancel();
        EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED) << c.name;
        EXPECT_TRUE(released.get()) << c.name;
    }
}

TEST_F(Abandon, ManyQuickCallsAtOnceAllAnswered) {
    constexpr int kCalls = 200;
    struct Lane {
        grpc::ClientContext ctx;
        velmora::policy::v1::CheckActionRequest request;
        velmora::policy::v1::CheckActionResponse response;
        std::promise<grpc::Status> done;
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < kCalls; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        lane->request.set_trace_id("call-" + std::to_string(i));
        stub->async()->CheckAction(&lane->ctx, &lane->request, &lane->response,
                                   [l = lane.get()](grpc::Status status) { l->done.set_value(std::move(status)); });
        lanes.push_back(std::move(lane));
    }
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_TRUE(lanes[i]->done.get_future().get().ok());
        EXPECT_EQ(lanes[i]->response.reason(), "call-" + std::to_string(i));
    }
}

}  // namespace
}  // namespace vl::gateway::wire
