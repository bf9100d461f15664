/*
 * Runs a gRPC server over a dispatch whose runtime is started before services are added and the
 * server is built, so handlers have threads by the time calls arrive. Destruction shuts the server
 * down with a five-second grace before stopping and joining the runtime. The interceptors read the
 * credential-token metadata and attach a TestCaller only for the value "good". RawCall drives one
 * generic bidirectional call from a stack object. Writes are chained one at a time through
 * OnWriteDone, reads re-arm until the server ends the stream, and run blocks until OnDone, the
 * reactor's last callback, fulfils its promise.
 */
#pragma once
// A real gRPC server on loopback TCP (port chosen by the system) and on a Unix socket in a temp dir, serving
// the dispatch with in-test service implementations, plus a raw client that sends chosen message bytes.

#include "gateway/src/wire/server.h"
#include "platform/runtime.h"
#include "tests/support/temp_dir.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace vl::gateway::wire::testing {

/// The caller the test interceptors attach for the token "good".
struct TestCaller {
    std::string agent;
};

/// Strict: no token → 16 "missing credential token"; unknown token → 16 "invalid credential token".
inline Interceptor strict_interceptor(std::shared_ptr<std::atomic<int>> rejections) {
    // The rejection counter is shared with the test, so it can count the calls turned away;
    // returning nullopt lets the call proceed.
    return [rejections](const Metadata& md, Extensions& ext) -> std::optional<Status> {
        const std::string* token = find_metadata(md, "x-vl-credential-token");
        if (token == nullptr) {
            ++*rejections;
            return Status{code::kUnauthenticated, "missing credential token", {}, {}};
        }
        if (*token != "good") {
            ++*rejections;
            return Status{code::kUnauthenticated, "invalid credential token", {}, {}};
        }
        ext.insert(TestCaller{"agent-1"});
        return std::nullopt;
    };
}

/// Lenient: attaches the caller when the token resolves, never rejects.
inline Interceptor lenient_interceptor() {
    return [](const Metadata& md, Extensions& ext) -> std::optional<Status> {
        const std::string* token = find_metadata(md, "x-vl-credential-token");
        // A missing or different token leaves the extensions untouched, so handlers see no
        // TestCaller.
        if (token != nullptr && *token == "good") ext.insert(TestCaller{"agent-1"});
        return std::nullopt;
    };
}

class TestServer {
public:
    explicit TestServer(std::vector<InterceptedDispatcher> services, std::size_t workers = 2,
                        TransportLimits limits = {})
        : runtime_(workers), dispatch_(runtime_.io(), limits) {
        runtime_.start();
        for (auto& s : services) dispatch_.add(std::move(s));
        dir_ = temp_.path().string();
        grpc::ServerBuilder builder;
        // Port 0 lets the system pick a free port; gRPC writes the chosen number into port_ during
        // BuildAndStart, and tcp_target reads it from there.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.AddListeningPort("unix:" + dir_ + "/gateway.sock", grpc::InsecureServerCredentials());
        // Services must be registered on the builder before BuildAndStart.
        dispatch_.register_on(builder);
        server_ = builder.BuildAndStart();
    }
    ~TestServer() {
        // The server stops first, waiting up to five seconds for calls in flight, so no handler is
        // still running when the runtime's threads are stopped and joined.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
        runtime_.stop();
        runtime_.join();
    }

    DispatchService& dispatch() { return dispatch_; }
    std::string tcp_target() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string unix_target() const { return "unix:" + dir_ + "/gateway.sock"; }
    std::shared_ptr<grpc::Channel> channel(bool unix_socket = false) const {
        grpc::ChannelArguments args;
        // 64 MiB in both directions, above gRPC's default receive limit of 4 MiB, so the client
        // does not refuse large messages itself.
        args.SetMaxSendMessageSize(64 * 1024 * 1024);
        args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
        return grpc::CreateCustomChannel(unix_socket ? unix_target() : tcp_target(), grpc::InsecureChannelCredentials(),
                                         args);
    }

private:
    platform::Runtime runtime_;
    DispatchService dispatch_;
    vl::testing::TempDir temp_;
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

/// The outcome of a raw call.
struct RawOutcome {
    grpc::Status status;
    std::vector<std::string> messages;
    std::multimap<std::string, std::string> initial_metadata;
    std::multimap<std::string, std::string> trailing_metadata;
};

/// Sends each of `messages` (protobuf bytes, framed by gRPC) on `method`, half-closes, reads every answer.
class RawCall : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    static RawOutcome run(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                          std::vector<std::string> messages, std::multimap<std::string, std::string> metadata = {}) {
        // The call lives on this stack frame and run returns only after OnDone, so no callback
        // touches it afterwards.
        RawCall call(std::move(messages));
        for (const auto& [k, v] : metadata) call.context_.AddMetadata(k, v);
        call.context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        grpc::GenericStub stub(channel);
        // Only prepares the call; the first read and the first write are queued before StartCall.
        stub.PrepareBidiStreamingCall(&call.context_, method, grpc::StubOptions(), &call);
        call.StartRead(&call.in_);
        call.write_next();
        call.StartCall();
        // Blocks until OnDone sets the outcome; the 30-second deadline bounds the wait.
        return call.done_.get_future().get();
    }

private:
    explicit RawCall(std::vector<std::string> messages) : out_(std::move(messages)) {}

    void write_next() {
        // After the last message the client half-closes; with no messages at all it half-closes at
        // once.
        if (next_ == out_.size()) {
            StartWritesDone();
            return;
        }
        grpc::Slice slice(out_[next_]);
        // buf_ must stay alive until OnWriteDone, and only one write is outstanding at a time
        // because the next one starts from there.
        buf_ = grpc::ByteBuffer(&slice, 1);
        ++next_;
        StartWrite(&buf_);
    }
    void OnWriteDone(bool ok) override {
        // A failed write ends the chain without half-closing, and OnDone then reports how the call
        // ended.
        if (ok) write_next();
    }
    void OnReadDone(bool ok) override {
        // A false read means no more messages, so the read is not re-armed.
        if (!ok) return;
        grpc::Slice slice;
        (void)in_.DumpToSingleSlice(&slice);
        outcome_.messages.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
        StartRead(&in_);
    }
    void OnDone(const grpc::Status& status) override {
        outcome_.status = status;
        // Both metadata maps are complete once the call is done; their string_ref keys and values
        // are copied into owned strings.
        for (const auto& [k, v] : context_.GetServerInitialMetadata()) {
            outcome_.initial_metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        }
        for (const auto& [k, v] : context_.GetServerTrailingMetadata()) {
            outcome_.trailing_metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        }
        done_.set_value(std::move(outcome_));
    }

    grpc::ClientContext context_;
    std::vector<std::string> out_;
    std::size_t next_ = 0;
    grpc::ByteBuffer buf_;
    grpc::ByteBuffer in_;
    RawOutcome outcome_;
    std::promise<RawOutcome> done_;
};

}  // namespace vl::gateway::wire::testing
