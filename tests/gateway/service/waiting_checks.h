#pragma once
// CheckActions and BatchChecks that wait inside a test gateway for a human, started asynchronously and answered on
// gRPC's threads, for tests that fill the bounds on held approvals.

#include <grpcpp/client_context.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::service::testing {

/// CheckActions and BatchChecks that wait inside the gateway for a human, each answered on gRPC's threads.
class WaitingChecks {
public:
    explicit WaitingChecks(::velmora::policy::v1::PolicyService::Stub& stub) : stub_(stub) {}
    ~WaitingChecks() { cancel_all(); }

    void start(const ::velmora::policy::v1::CheckActionRequest& request) {
        Call* call = add();
        call->request = request;
        stub_.async()->CheckAction(&call->context, &call->request, &call->response,
                                   [this](grpc::Status status) { answer(std::move(status)); });
    }

    void start_batch(const ::velmora::policy::v1::BatchCheckRequest& batch) {
        Call* call = add();
        call->batch = batch;
        stub_.async()->BatchCheck(&call->context, &call->batch, &call->batch_response,
                                  [this](grpc::Status status) { answer(std::move(status)); });
    }

    /// Waits until `n` calls have been answered; their statuses.
    std::vector<grpc::Status> wait_answered(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_.size() >= n; });
        return answered_;
    }

    void cancel_all() {
        std::size_t started;
        {
            std::lock_guard lock(mutex_);
            for (auto& call : calls_) call->context.TryCancel();
            started = calls_.size();
        }
        (void)wait_answered(started);
    }

private:
    struct Call {
        grpc::ClientContext context;
        ::velmora::policy::v1::CheckActionRequest request;
        ::velmora::policy::v1::CheckActionResponse response;
        ::velmora::policy::v1::BatchCheckRequest batch;
        ::velmora::policy::v1::BatchCheckResponse batch_response;
    };

    Call* add() {
        auto call = std::make_unique<Call>();
        call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        Call* raw = call.get();
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        return raw;
    }

    void answer(grpc::Status status) {
        std::lock_guard lock(mutex_);
        answered_.push_back(std::move(status));
        changed_.notify_all();
    }

    ::velmora::policy::v1::PolicyService::Stub& stub_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Call>> calls_;
    std::vector<grpc::Status> answered_;
};

}  // namespace vl::gateway::service::testing
