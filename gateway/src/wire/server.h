#pragma once
// The gRPC side of the dispatch: one callback generic service that receives every call, picks the service by
// its path prefix, runs that service's interceptor, routes the method and hands the call to its adapter, whose
// operation runs as a coroutine on the shared runtime. No call or stream holds a thread while it waits.

#include "gateway/src/wire/dispatcher.h"

#include <boost/asio/io_context.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <cstddef>
#include <vector>

namespace vl::gateway::wire {

/// The receive limit given to the framework: above our own 4 MiB limit, so that requests up to this size get
/// our own out-of-range answer, yet bounded so that memory per message stays bounded.
inline constexpr std::size_t kFrameworkReceiveLimit = 16 * 1024 * 1024;

class DispatchService final : public grpc::CallbackGenericService {
public:
    /// Operations run on `io` (the runtime's context), each call on its own strand.
    explicit DispatchService(asio::io_context& io) : io_(io) {}

    /// Adds a service. All services are added before the server starts; the set never changes afterwards.
    void add(InterceptedDispatcher service);

    /// Registers this service on `builder` with the framework settings the dispatch relies on: the bounded
    /// receive limit, and gzip and deflate disabled (the gateway supports no message compression: gRPC++
    /// answers a compressed request with status 12 itself). gRPC++ consumes "grpc-encoding" before the
    /// dispatch sees the metadata, so an unknown value on an uncompressed message is read as identity.
    void register_on(grpc::ServerBuilder& builder);

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

private:
    asio::io_context& io_;
    std::vector<InterceptedDispatcher> services_;
};

}  // namespace vl::gateway::wire
