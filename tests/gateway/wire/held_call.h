#pragma once
// A real gRPC client call that holds a call open without its request: it sends its headers, then at most one
// message, and never half-closes.

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace vl::gateway::wire::testing {

/// A call on `method` through the generic stub that sends its headers, then `message` if given, and never
/// half-closes: what a client does that holds a call open without its request.
class HeldCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    HeldCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
             std::optional<std::string> message = std::nullopt, const std::string& token = {}) {
        if (!token.empty()) context_.AddMetadata("x-vl-credential-token", token);
        context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
        grpc::GenericStub stub(channel);
        stub.PrepareBidiStreamingCall(&context_, method, grpc::StubOptions(), this);
        StartRead(&in_);
        if (message) {
            grpc::Slice slice(*message);
            out_ = grpc::ByteBuffer(&slice, 1);
            StartWrite(&out_);
        }
        StartCall();
    }
    ~HeldCall() override {
        context_.TryCancel();
        (void)done_future_.wait_for(std::chrono::seconds(60));
    }
    HeldCall(const HeldCall&) = delete;

    void cancel() { context_.TryCancel(); }
    /// How the call ended; nullopt while it is still open after `wait`.
    std::optional<grpc::Status> end(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
        if (done_future_.wait_for(wait) != std::future_status::ready) return std::nullopt;
        return done_future_.get();
    }
    int received() const { return received_.load(); }

private:
    void OnReadDone(bool ok) override {
        if (!ok) return;
        ++received_;
        StartRead(&in_);
    }
    void OnDone(const grpc::Status& status) override { done_.set_value(status); }

    grpc::ClientContext context_;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    std::atomic<int> received_{0};
    std::promise<grpc::Status> done_;
    std::shared_future<grpc::Status> done_future_ = done_.get_future().share();
};

}  // namespace vl::gateway::wire::testing
