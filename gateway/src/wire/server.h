#pragma once
// The gRPC side of the dispatch. Every call is picked by its service's path prefix, passes that service's
// interceptor, is routed to its method and handed to the method's adapter, whose operation runs as a coroutine.
// No call or stream holds a thread while it waits.
//
// Two roads lead there, with the same decoding, interceptors, routing and texts:
//   - unary methods are registered with the framework as raw callback methods: the request arrives with the call
//     (bytes in, bytes out) and the operation starts on the framework thread that received it, running there
//     until it first has to wait (an approval, a storage call) and answering from there when it need not;
//   - streaming methods, and any path the framework does not know exactly (an unknown method, a path with a
//     query string), reach one callback generic service, whose operations start on the runtime.

#include "gateway/src/wire/dispatcher.h"

#include <boost/asio/io_context.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vl::gateway::wire {

/// The receive limit given to the framework: above our own 4 MiB limit, so that requests up to this size get
/// our own out-of-range answer, yet bounded so that memory per message stays bounded.
inline constexpr std::size_t kFrameworkReceiveLimit = 16 * 1024 * 1024;

class DispatchService final : public grpc::CallbackGenericService {
public:
    /// Operations run on `io` (the runtime's context), each call on its own strand.
    explicit DispatchService(asio::io_context& io);
    ~DispatchService() override;

    /// Adds a service. All services are added before the server starts; the set never changes afterwards.
    void add(InterceptedDispatcher service);

    /// Registers this service on `builder` with the framework settings the dispatch relies on: the bounded
    /// receive limit, and gzip and deflate disabled (the gateway supports no message compression: gRPC++
    /// answers a compressed request with status 12 itself). gRPC++ consumes "grpc-encoding" before the
    /// dispatch sees the metadata, so an unknown value on an uncompressed message is read as identity.
    void register_on(grpc::ServerBuilder& builder);

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

private:
    class UnaryMethods;

    /// A call of a unary method on its raw road: `request` is invalid when the body carried no message.
    grpc::ServerUnaryReactor* serve_unary(const InterceptedDispatcher& service, const MethodEntry& method,
                                          grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response);

    asio::io_context& io_;
    std::deque<InterceptedDispatcher> services_;  // stable addresses: the unary road keeps pointers
    std::unique_ptr<UnaryMethods> unary_;
};

}  // namespace vl::gateway::wire
