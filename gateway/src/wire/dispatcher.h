#pragma once
// Per-service dispatch: the method table of each of the seven services, the exact-path method router, the
// typed call adapters (unary, server streaming, client streaming, bidirectional), and the interceptor that
// guards a service before its router is consulted.

#include "gateway/src/wire/call.h"
#include "gateway/src/wire/call_state.h"
#include "gateway/src/wire/services.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::gateway::wire {

enum class MethodKind { Unary, ServerStreaming, ClientStreaming, Bidirectional };

/// Takes what a call holds while it is open (its places among the open streams) when the call starts, from its
/// extensions (the verified caller its interceptor attached), before any of its body is read: so that the call
/// counts whether or not its request ever comes. Returns what is held, kept until the framework is done with the
/// call (null: nothing taken, and the operation decides alone), or the status that answers the call at once.
using Admission = std::function<Result<std::shared_ptr<void>>(const Extensions&)>;

/// One method of a service: its full path, call type, request type, and the adapter that runs its operation.
struct MethodEntry {
    using Run = std::function<asio::awaitable<void>(std::shared_ptr<detail::CallState>,
                                                    std::unique_ptr<google::protobuf::Message>)>;
    std::string path;  // "/velmora.policy.v1.PolicyService/CheckAction"
    MethodKind kind = MethodKind::Unary;
    const google::protobuf::Message* prototype = nullptr;  // the request type (of each message, for streams)
    /// Runs the operation and answers the call. Gets the decoded request for unary and server-streaming
    /// methods, nullptr for streaming requests (the operation pulls them).
    Run run;
    /// Run when a call of a streaming method starts (never on the unary road); empty: nothing is taken then.
    Admission admit;
    /// Run on the request's bytes before they are decoded (unary and server-streaming methods); empty: none.
    RawCheck check_raw;
    /// What one request message costs while it is served: the method's row of the table of every method
    /// (request_memory.h), counted against the gateway's bound on requests in progress. Set with the path.
    const MethodMemory* memory = nullptr;

    bool streaming_request() const { return kind == MethodKind::ClientStreaming || kind == MethodKind::Bidirectional; }
};

/// Decides whether a call may reach its service, from its metadata alone (never the body). Accepts by
/// returning nullopt, possibly after adding extensions (the verified caller); rejects with a status that is
/// sent as the whole answer.
using Interceptor = std::function<std::optional<Status>(const Metadata&, Extensions&)>;

/// An interceptor that accepts every call unchanged.
Interceptor accept_all();

/// The methods of one service and its message size settings. Read-only once built.
class ServiceDispatcher {
public:
    ServiceDispatcher(std::string service_name, std::vector<MethodEntry> methods);

    const std::string& service_name() const { return name_; }
    /// "/" + the full service name + "/": every path under it belongs to this service.
    const std::string& path_prefix() const { return prefix_; }

    /// The method whose path equals `path` exactly (case-sensitive, no normalisation), or nullptr.
    /// `path` carries no query string.
    const MethodEntry* route(std::string_view path) const;
    /// Every method, in the order bound.
    const std::vector<MethodEntry>& methods() const { return methods_; }

    /// Has each call of the streaming method named `method` (its name in the schema, "WatchApprovals") admitted
    /// by `admission` when it starts; a call that holds what it took carries Admitted in its extensions. Aborts
    /// when the service has no such streaming method (a programming error found at start-up).
    ServiceDispatcher& admit(std::string_view method, Admission admission);

    /// Has the request of each call of the method named `method` (one request message: unary or server
    /// streaming) looked at by `check` before it is decoded. Aborts when the service has no such method (a
    /// programming error found at start-up).
    ServiceDispatcher& check_raw(std::string_view method, RawCheck check);

    /// Upper bound on one inbound message (nullopt: none).
    ServiceDispatcher& max_decoded_message_size(std::optional<std::size_t> limit);
    /// Upper bound on one outbound message (nullopt: none).
    ServiceDispatcher& max_encoded_message_size(std::optional<std::size_t> limit);
    std::optional<std::size_t> max_decoded() const { return max_decoded_; }
    std::optional<std::size_t> max_encoded() const { return max_encoded_; }

private:
    std::string name_;
    std::string prefix_;
    std::vector<MethodEntry> methods_;
    std::optional<std::size_t> max_decoded_ = detail::kMaxDecodedMessageSize;
    std::optional<std::size_t> max_encoded_;
};

/// A service's dispatcher behind its interceptor: what the server registers under the service's name.
struct InterceptedDispatcher {
    ServiceDispatcher dispatcher;
    Interceptor interceptor;
};

/// The dispatchers of the seven services, each holding a shared handle to its implementation, with a
/// 4194304-byte limit on inbound messages and none on outbound ones.
ServiceDispatcher make_dispatcher(std::shared_ptr<ZezuzLifecycleService> service);
ServiceDispatcher make_dispatcher(std::shared_ptr<PolicyService> service);
ServiceDispatcher make_dispatcher(std::shared_ptr<SecretsService> service);
ServiceDispatcher make_dispatcher(std::shared_ptr<AuditService> service);
ServiceDispatcher make_dispatcher(std::shared_ptr<ApprovalService> service);
ServiceDispatcher make_dispatcher(std::shared_ptr<InvalidationService> service);
ServiceDispatcher make_dispatcher(std::shared_ptr<TopologyService> service);

namespace detail {

// GCC 12 destroys non-trivial temporaries of a co_await expression twice: every awaited call below is first
// stored in a named local.

/// Writes a stream response: head, then each item as it comes (one write in flight), then the trailers.
template <class M>
asio::awaitable<void> write_stream(std::shared_ptr<CallState> call, StreamResponse<M> response) {
    call->send_head(response.metadata);
    for (;;) {
        std::optional<StreamItem<M>> item = co_await response.stream.next();
        if (!item) {
            call->finish(Status::ok());
            co_return;
        }
        if (item->index() == 1) {
            call->finish(std::get<1>(*item));
            co_return;
        }
        const bool written = co_await call->write(std::get<0>(*item));
        if (!written) co_return;
    }
}

template <class Req>
Request<Req> take_request(const std::shared_ptr<CallState>& call, Req message) {
    return Request<Req>{std::move(call->metadata), std::move(call->extensions), std::move(message), call->cancelled(),
                        CallMemory(call)};
}

// Ends the call with the operation's single response, or its status.
template <class Resp>
asio::awaitable<void> respond(std::shared_ptr<CallState> call, Result<Response<Resp>> result) {
    if (!result.has_value()) {
        call->finish(result.error());
        co_return;
    }
    call->finish_with_message(result.value().metadata, result.value().message);
}

// Streams the operation's responses, or ends the call with its status.
template <class Resp>
asio::awaitable<void> respond(std::shared_ptr<CallState> call, Result<StreamResponse<Resp>> result) {
    if (!result.has_value()) {
        call->finish(result.error());
        co_return;
    }
    // The operation is done with its request (its frame is gone, and with it the request; the stream holds what it
    // took of it, a few ids within their bounds): an open stream keeps none of what its request was counted at.
    call->release_memory();
    auto writer = write_stream(call, std::move(result.value()));
    co_await std::move(writer);
}

// Runs one operation and answers with what it returned. Every awaited value is named first:
// GCC 12 destroys temporaries inside a co_await expression twice.
template <class Svc, class In, class Out>
asio::awaitable<void> run_operation(std::shared_ptr<Svc> service, Out (Svc::*op)(Request<In>),
                                    std::shared_ptr<CallState> call, Request<In> request) {
    auto operation = ((*service).*op)(std::move(request));
    auto result = co_await std::move(operation);
    auto answer = respond(call, std::move(result));
    co_await std::move(answer);
}

// A unary or server-streaming call: its one request message was decoded before the operation runs.
template <class Svc, class Req, class Out>
asio::awaitable<void> run_single_request(std::shared_ptr<Svc> service, Out (Svc::*op)(Request<Req>),
                                         std::shared_ptr<CallState> call,
                                         std::unique_ptr<google::protobuf::Message> raw) {
    Request<Req> request = take_request(call, std::move(static_cast<Req&>(*raw)));
    raw.reset();
    auto run = run_operation(std::move(service), op, call, std::move(request));
    co_await std::move(run);
}

// A client-streaming or bidirectional call: the operation pulls its requests from the stream.
template <class Svc, class Req, class Out>
asio::awaitable<void> run_request_stream(std::shared_ptr<Svc> service, Out (Svc::*op)(Request<InboundStream<Req>>),
                                         std::shared_ptr<CallState> call) {
    Request<InboundStream<Req>> request = take_request(call, InboundStream<Req>(call));
    auto run = run_operation(std::move(service), op, call, std::move(request));
    co_await std::move(run);
}

}  // namespace detail

/// One method of a service as the dispatcher table states it: the method's name in the schema and the
/// operation that serves it. Its path, call kind and message types come from the schema's descriptor.
template <class Op>
struct MethodBinding {
    std::string_view name;  // "CheckAction"
    Op op;                  // &PolicyService::check_action
};

template <class Op>
MethodBinding<Op> method(std::string_view name, Op op) {
    return MethodBinding<Op>{name, op};
}

namespace detail {

/// The adapter of an operation, chosen by its signature: unary or streaming request, one response or a stream.
template <class Svc, class Req, class Resp>
MethodEntry adapt(std::shared_ptr<Svc> service, UnaryResult<Resp> (Svc::*op)(Request<Req>)) {
    return MethodEntry{{},
                       MethodKind::Unary,
                       &Req::default_instance(),
                       [service, op](std::shared_ptr<CallState> call, std::unique_ptr<google::protobuf::Message> raw) {
                           return run_single_request(service, op, std::move(call), std::move(raw));
                       },
                       {},
                       {}};
}

template <class Svc, class Req, class Resp>
MethodEntry adapt(std::shared_ptr<Svc> service, StreamResult<Resp> (Svc::*op)(Request<Req>)) {
    return MethodEntry{{},
                       MethodKind::ServerStreaming,
                       &Req::default_instance(),
                       [service, op](std::shared_ptr<CallState> call, std::unique_ptr<google::protobuf::Message> raw) {
                           return run_single_request(service, op, std::move(call), std::move(raw));
                       },
                       {},
                       {}};
}

template <class Svc, class Req, class Resp>
MethodEntry adapt(std::shared_ptr<Svc> service, UnaryResult<Resp> (Svc::*op)(Request<InboundStream<Req>>)) {
    return MethodEntry{{},
                       MethodKind::ClientStreaming,
                       &Req::default_instance(),
                       [service, op](std::shared_ptr<CallState> call, std::unique_ptr<google::protobuf::Message>) {
                           return run_request_stream(service, op, std::move(call));
                       },
                       {},
                       {}};
}

template <class Svc, class Req, class Resp>
MethodEntry adapt(std::shared_ptr<Svc> service, StreamResult<Resp> (Svc::*op)(Request<InboundStream<Req>>)) {
    return MethodEntry{{},
                       MethodKind::Bidirectional,
                       &Req::default_instance(),
                       [service, op](std::shared_ptr<CallState> call, std::unique_ptr<google::protobuf::Message>) {
                           return run_request_stream(service, op, std::move(call));
                       },
                       {},
                       {}};
}

/// The response message type of an operation's result.
template <class R>
struct ResponseMessage;
template <class M>
struct ResponseMessage<UnaryResult<M>> {
    using type = M;
};
template <class M>
struct ResponseMessage<StreamResult<M>> {
    using type = M;
};

template <class Svc, class Out, class In>
const google::protobuf::Descriptor* response_descriptor(Out (Svc::*)(In)) {
    return ResponseMessage<Out>::type::descriptor();
}

/// Fills in the entry's path from the schema, and its memory cost from the table of every method, and checks that the
/// operation's signature matches the schema's method: the same call kind, request and response types. A mismatch,
/// or a method the memory table does not list, is a programming error found at start-up.
void complete_entry(MethodEntry& entry, const google::protobuf::ServiceDescriptor& service, std::string_view name,
                    const google::protobuf::Descriptor* response);

/// Aborts unless every method of the schema's service is bound exactly once.
void check_all_bound(const google::protobuf::ServiceDescriptor& service, const std::vector<MethodEntry>& entries);

/// The schema's descriptor of the service named `full_name`; aborts when the schema has none.
const google::protobuf::ServiceDescriptor& service_descriptor(std::string_view full_name);

}  // namespace detail

/// The dispatcher of the service `full_name` of the schema, serving each of its methods by the operation bound
/// to it. Every method of the schema must be bound.
template <class Svc, class... Ops>
ServiceDispatcher bind_service(std::shared_ptr<Svc> service, std::string_view full_name,
                               MethodBinding<Ops>... bindings) {
    const google::protobuf::ServiceDescriptor& descriptor = detail::service_descriptor(full_name);
    std::vector<MethodEntry> entries;
    entries.reserve(sizeof...(Ops));
    auto bind = [&](const auto& binding) {
        MethodEntry entry = detail::adapt(service, binding.op);
        detail::complete_entry(entry, descriptor, binding.name, detail::response_descriptor(binding.op));
        entries.push_back(std::move(entry));
    };
    (bind(bindings), ...);
    detail::check_all_bound(descriptor, entries);
    return ServiceDispatcher(descriptor.full_name(), std::move(entries));
}

}  // namespace vl::gateway::wire
