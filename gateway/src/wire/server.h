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
//
// The framework's own bounds (TransportLimits) are set by register_on. What gRPC 1.51 does with them, measured
// with raw HTTP/2 frames:
//   - max_concurrent_streams is announced in SETTINGS and enforced only on a client that acknowledged them; a
//     client that never does opens as many streams as it likes (each call the framework creates holds about
//     18 KiB until it ends);
//   - the memory quota covers the transport's buffers: under pressure gRPC shrinks its flow-control windows and
//     then cancels streams that hold buffered messages, so partial messages on any number of streams stay near
//     the quota; call objects themselves are not counted;
//   - the receive limit refuses a message once it has fully arrived, not when its length prefix announces it:
//     only the quota bounds what a message still arriving holds.

#include "gateway/src/wire/connection_use.h"
#include "gateway/src/wire/dispatcher.h"
#include "gateway/src/wire/request_memory.h"

#include <boost/asio/io_context.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vl::gateway::wire {

/// The receive limit given to the framework: above our own 4 MiB limit, so that requests up to this size get
/// our own out-of-range answer. gRPC 1.51 applies it only to a message that has fully arrived (see above), so a
/// lower one would change answers without bounding memory.
inline constexpr std::size_t kFrameworkReceiveLimit = 16 * 1024 * 1024;

/// What the framework lets one client hold, set on the server by DispatchService::register_on.
struct TransportLimits {
    /// Calls open at once on one connection (HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS): 16 agents' worth of
    /// waiting approvals on one channel (16 x 128). About 18 KiB each in gRPC while open, so a connection that
    /// fills them holds about 36 MiB.
    int max_concurrent_streams = 2048;
    /// The memory quota of the server's transport (grpc::ResourceQuota): 256 MiB, measured to hold partial
    /// messages of 256 streams to about 350 MiB of resident memory in all (2.3 GB without it).
    std::size_t memory = std::size_t{256} << 20;
    /// Request headers of one call, in bytes (GRPC_ARG_MAX_METADATA_SIZE): gRPC 1.51's own default, stated
    /// here; a call over it is refused with status 8 and its connection closed. It bounds headers that
    /// complete, not a header still arriving in CONTINUATION frames.
    int max_metadata = 8 * 1024;
    /// How long a call on the generic road whose method does not stream its request (a server-streaming method,
    /// or a unary one reached through a path the framework does not route itself) may take to send its request
    /// body, counted from the call's start. Such a call is read whole before its operation starts and, for a
    /// ControlStream, before it takes any stream place, so without this a client could hold it open by sending
    /// headers and nothing else. A call still waiting then is finished with status 4 and "the request did not
    /// arrive within 10 s" (the figure in seconds, a fraction only when not whole), and its operation never starts.
    /// Honest clients send such a request with the call's headers. Streams that read their request themselves
    /// (client-streaming and bidirectional ones) take their places at their start and are not timed.
    std::chrono::milliseconds request_time = std::chrono::seconds(10);
    /// The memory requests in progress take together (RequestMemory): every request message is counted at what it
    /// costs (its method's row of the table in request_memory.h, and what decoding its shape builds) before it is
    /// decoded, until its call is answered (a server stream's request until its stream starts, a message of an inbound
    /// stream until the next is read; a decision that waits for a human keeps a held charge of what it holds while it
    /// waits). On the raw unary road a request that
    /// finds no room waits for it for up to the settings' wait; on the generic road, which reads a request on
    /// gRPC's thread, it is refused at once. Either way the refusal is status 8 with the bound's text.
    RequestMemorySettings request_memory{};
};

/// The status a call whose request did not arrive within `time` is finished with.
Status request_late_status(std::chrono::milliseconds time);

class DispatchService final : public grpc::CallbackGenericService {
public:
    /// Operations run on `io` (the runtime's context), each call on its own strand.
    explicit DispatchService(asio::io_context& io, TransportLimits limits = {});
    ~DispatchService() override;

    /// Adds a service. All services are added before the server starts; the set never changes afterwards.
    void add(InterceptedDispatcher service);

    /// Registers this service on `builder` with the framework settings the dispatch relies on: the bounded
    /// receive limit, the transport limits, and gzip and deflate disabled (the gateway supports no message
    /// compression: gRPC++ answers a compressed request with status 12 itself). gRPC++ consumes "grpc-encoding"
    /// before the dispatch sees the metadata, so an unknown value on an uncompressed message is read as identity.
    void register_on(grpc::ServerBuilder& builder);

    /// Marks in `use` each connection a request arrives on (a unary request once it has fully arrived, refused or
    /// not; a client-streaming or bidirectional call once it starts, its credentials accepted or not), which lets
    /// the acceptor close connections that carry none. Call before serving.
    void track(std::shared_ptr<ConnectionUse> use);

    /// Ends every open call whose answer is a stream (server-streaming and bidirectional calls: they never end by
    /// themselves) with `status`, abandoning its operation, and answers every such call that starts afterwards with
    /// `status` at once. For a stop: the server's shutdown then waits only for the calls that end by themselves
    /// (unary calls, uploads), and what it has to cancel at its deadline does not grow with the open streams.
    void end_streams(const Status& status);
    /// The bound on the memory of requests in progress (TransportLimits::request_memory). A stop's end_streams also
    /// ends the requests waiting for room in it, with the stop's status.
    const std::shared_ptr<RequestMemory>& request_memory() const { return memory_; }
    /// Calls whose answer is a stream, open now (started and not yet done with by the framework).
    std::size_t open_streams() const;

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

    class OpenStreams;

private:
    class UnaryMethods;

    /// A call of a unary method on its raw road: `request` is invalid when the body carried no message.
    grpc::ServerUnaryReactor* serve_unary(const InterceptedDispatcher& service, const MethodEntry& method,
                                          grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response);

    asio::io_context& io_;
    const TransportLimits limits_;
    const std::shared_ptr<const Status> request_late_;  // shared with the timers of calls still waiting
    std::deque<InterceptedDispatcher> services_;  // stable addresses: the unary road keeps pointers
    std::unique_ptr<UnaryMethods> unary_;
    std::shared_ptr<ConnectionUse> use_;
    std::unique_ptr<OpenStreams> streams_;
    const std::shared_ptr<RequestMemory> memory_;
};

}  // namespace vl::gateway::wire
