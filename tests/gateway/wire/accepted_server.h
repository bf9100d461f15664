#pragma once
// The dispatch with in-test services behind the gateway's own acceptor, on a runtime of its own: what the
// acceptor and transport tests serve.

#include "gateway/src/wire/acceptor.h"
#include "test_server.h"
#include "test_services.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace vl::gateway::wire::testing {

class AcceptedServer {
public:
    /// On a Unix socket, or on TCP at `host` (an IP address) with a port the system chooses. The dispatch marks the
    /// connections requests arrive on, for `limits.first_request`.
    AcceptedServer(bool unix_socket, ConnectionLimits limits, TransportLimits transport = {},
                   const std::string& host = "127.0.0.1")
        : runtime_(2), dispatch_(runtime_.io(), transport) {
        runtime_.start();
        dispatch_.add({make_dispatcher(policy), lenient_interceptor()});
        dispatch_.add({make_dispatcher(lifecycle), lenient_interceptor()});
        dispatch_.add({make_dispatcher(audit), lenient_interceptor()});
        socket_ = dir_.path() / "gateway.sock";
        auto bound = unix_socket ? Acceptor::bind_unix(runtime_.io(), socket_, limits)
                                 : Acceptor::bind_tcp(runtime_.io(), {asio::ip::make_address(host), 0}, limits);
        if (!bound.has_value()) throw std::runtime_error(bound.error());
        acceptor_ = std::move(bound.value());
        dispatch_.track(acceptor_->connection_use());
        target_ = unix_socket ? "unix:" + socket_.string() : "127.0.0.1:" + std::to_string(acceptor_->port());
        grpc::ServerBuilder builder;
        acceptor_->configure(builder);
        dispatch_.register_on(builder);
        server_ = builder.BuildAndStart();
        acceptor_->start(*server_);
    }
    ~AcceptedServer() {
        acceptor_->stop();
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
        acceptor_.reset();
        runtime_.stop();
        runtime_.join();
    }
    AcceptedServer(const AcceptedServer&) = delete;

    Acceptor& acceptor() { return *acceptor_; }
    const std::string& target() const { return target_; }
    const std::filesystem::path& socket_path() const { return socket_; }

    /// A fresh channel to the server, or to `target` when given.
    std::shared_ptr<grpc::Channel> channel(const std::string& target = {}) const {
        return grpc::CreateChannel(target.empty() ? target_ : target, grpc::InsecureChannelCredentials());
    }

    /// A fresh channel on a connection of its own: channels to one target otherwise share one connection.
    std::shared_ptr<grpc::Channel> own_channel() const {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        return grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
    }

    /// One CheckAction on `on` (a fresh channel by default), waiting up to `wait` for the server to take the
    /// connection; with `wait_for_ready` false, a call that finds its connection gone fails instead.
    grpc::Status check(std::shared_ptr<grpc::Channel> on = nullptr,
                       std::chrono::seconds wait = std::chrono::seconds(60), bool wait_for_ready = true) const {
        auto stub = policy_pb::PolicyService::NewStub(on ? on : channel());
        grpc::ClientContext ctx;
        ctx.set_wait_for_ready(wait_for_ready);
        ctx.set_deadline(std::chrono::system_clock::now() + wait);
        policy_pb::CheckActionRequest request;
        request.set_trace_id("t");
        policy_pb::CheckActionResponse response;
        return stub->CheckAction(&ctx, request, &response);
    }

    std::shared_ptr<PolicyImpl> policy = std::make_shared<PolicyImpl>();
    std::shared_ptr<LifecycleImpl> lifecycle = std::make_shared<LifecycleImpl>();
    std::shared_ptr<AuditImpl> audit = std::make_shared<AuditImpl>();

private:
    platform::Runtime runtime_;
    DispatchService dispatch_;
    vl::testing::TempDir dir_;
    std::filesystem::path socket_;
    std::unique_ptr<Acceptor> acceptor_;
    std::string target_;
    std::unique_ptr<grpc::Server> server_;
};

}  // namespace vl::gateway::wire::testing
