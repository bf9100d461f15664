#include "gateway/src/wire/server.h"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "platform/inline_executor.h"

#include <string>
#include <string_view>

namespace vl::gateway::wire {

namespace {

using detail::CallState;

/// Answers a call at once with a status and nothing else (a Trailers-Only answer).
class StatusOnlyReactor final : public grpc::ServerGenericBidiReactor {
public:
    StatusOnlyReactor(grpc::CallbackServerContext* ctx, const Status& status) {
        detail::add_trailing_metadata(*ctx, status.metadata);
        Finish(detail::to_grpc_status(status));
    }
    void OnDone() override { delete this; }
    // Its one reaction is a delete: run it on the framework's thread, not handed to its executor thread.
    bool InternalInlineable() override { return true; }
};

/// A routed call. A streaming request is read by the operation through its inbound stream, and the operation
/// starts at once. A unary or server-streaming request is read here, listed with the pending requests until it
/// has arrived:
///   - on the generic road the whole body is read (further messages are decoded and discarded) and the operation
///     then starts on the runtime;
///   - on the unary road the first message is the request, and the operation starts at once on the thread that
///     received it (what it hands on runs there too, before the framework gets the thread back).
class CallReactor final : public grpc::ServerGenericBidiReactor {
public:
    enum class Road { generic, unary };

    CallReactor(std::shared_ptr<CallState> state, const MethodEntry& method, PendingRequests& pending, Road road)
        : state_(std::move(state)), method_(method), pending_(pending), road_(road) {
        state_->attach(this);
        if (method_.streaming_request()) {
            state_->spawn(method_.run(state_, nullptr));
        } else {
            pending_.add(ticket_, state_);
            state_->start_read();
        }
    }

    void OnReadDone(bool ok) override {
        if (method_.streaming_request()) {
            state_->on_read_done(ok);
        } else if (road_ == Road::unary) {
            read_unary_request(ok);
        } else {
            read_request(ok);
        }
    }
    void OnWriteDone(bool ok) override { state_->on_write_done(ok); }
    void OnCancel() override { state_->on_cancel(); }
    void OnDone() override {
        pending_.release(ticket_);
        state_->detach();
        delete this;
    }

private:
    /// The request is complete when the body ends: `request_` is then the first message, if any.
    void read_request(bool ok) {
        if (!ok) {
            if (!pending_.release(ticket_)) return;  // too late: the call has been ended
            if (!request_) {
                state_->finish(Status{code::kInternal, "Missing request message.", {}, {}});
            } else if (state_->cancelled().is_cancelled()) {
                state_->finish(Status{code::kCancelled, {}, {}, {}});
            } else {
                state_->spawn(method_.run(state_, std::move(request_)));
            }
            return;
        }
        std::unique_ptr<google::protobuf::Message> message(method_.prototype->New());
        if (auto status = state_->decode(state_->read_buffer(), *message)) {
            state_->finish(*status);
            return;
        }
        if (!request_) request_ = std::move(message);
        state_->start_read();
    }

    /// The request is the first message; no further one is read.
    void read_unary_request(bool ok) {
        if (!pending_.release(ticket_)) return;  // too late: the call has been ended
        if (!ok) {
            if (state_->cancelled().is_cancelled()) {
                state_->finish(Status{code::kCancelled, {}, {}, {}});
            } else {
                state_->finish(Status{code::kInternal, "Missing request message.", {}, {}});
            }
            return;
        }
        std::unique_ptr<google::protobuf::Message> message(method_.prototype->New());
        if (auto status = state_->decode(state_->read_buffer(), *message)) {
            state_->finish(*status);
            return;
        }
        platform::InlineRegion region;
        state_->start_here(method_.run(state_, std::move(message)));
    }

    std::shared_ptr<CallState> state_;
    const MethodEntry& method_;
    PendingRequests& pending_;
    const Road road_;
    PendingRequests::Ticket ticket_;
    std::unique_ptr<google::protobuf::Message> request_;
};

Metadata to_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& headers) {
    Metadata out;
    for (const auto& [name, value] : headers) {
        out.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    return out;
}

/// The path without any query string; an empty path counts as "/".
std::string_view path_component(std::string_view target) {
    const auto query = target.find('?');
    if (query != std::string_view::npos) target = target.substr(0, query);
    return target.empty() ? std::string_view("/") : target;
}

}  // namespace

/// The unary methods of every added service, registered with the framework by their exact paths as raw
/// callback methods. They are registered as bidirectional methods: the framework reads the request of a unary
/// method itself and hands the call over only once it has arrived, which leaves a call whose request never
/// comes out of the dispatch's sight; a bidirectional method's call is handed over with its headers. Built once
/// every service is added; the framework keeps pointers to the paths.
class DispatchService::UnaryMethods final : public grpc::Service {
public:
    explicit UnaryMethods(DispatchService& dispatch) {
        for (const auto& service : dispatch.services_) {
            for (const auto& method : service.dispatcher.methods()) {
                if (method.kind != MethodKind::Unary) continue;
                const std::string& path = paths_.emplace_back(method.path);
                AddMethod(new grpc::internal::RpcServiceMethod(
                    path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
                MarkMethodRawCallback(count_++,
                                      new grpc::internal::CallbackBidiHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                          [&dispatch, &service, &method](grpc::CallbackServerContext* ctx) {
                                              return dispatch.serve_unary(service, method, ctx);
                                          }));
            }
        }
    }
    bool empty() const { return count_ == 0; }

private:
    std::deque<std::string> paths_;
    int count_ = 0;
};

DispatchService::DispatchService(asio::io_context& io, TransportLimits limits)
    : io_(io), limits_(limits), pending_(PendingRequests::create(io, limits.request_arrival)) {}

DispatchService::~DispatchService() { pending_->stop(); }

void DispatchService::add(InterceptedDispatcher service) {
    if (!service.interceptor) service.interceptor = accept_all();
    services_.push_back(std::move(service));
}

void DispatchService::register_on(grpc::ServerBuilder& builder) {
    unary_ = std::make_unique<UnaryMethods>(*this);
    if (!unary_->empty()) builder.RegisterService(unary_.get());
    builder.RegisterCallbackGenericService(this);
    builder.SetMaxReceiveMessageSize(static_cast<int>(kFrameworkReceiveLimit));
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams);
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, limits_.max_metadata);
    // The builder takes its own reference to the quota.
    grpc::ResourceQuota quota("vl-gateway transport");
    quota.Resize(limits_.memory);
    builder.SetResourceQuota(quota);
    pending_->start();
}

grpc::ServerGenericBidiReactor* DispatchService::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
    const std::string& target = ctx->method();
    const InterceptedDispatcher* service = nullptr;
    for (const auto& candidate : services_) {
        if (std::string_view(target).starts_with(candidate.dispatcher.path_prefix())) {
            service = &candidate;
            break;
        }
    }
    if (service == nullptr) return new StatusOnlyReactor(ctx, Status::unimplemented());

    Metadata metadata = to_metadata(ctx->client_metadata());
    Extensions extensions;
    extensions.insert(ConnectionInfo{ctx->peer()});
    if (auto rejected = service->interceptor(metadata, extensions)) return new StatusOnlyReactor(ctx, *rejected);

    const MethodEntry* method = service->dispatcher.route(path_component(target));
    if (method == nullptr) return new StatusOnlyReactor(ctx, Status::unimplemented());

    auto state =
        std::make_shared<CallState>(io_, ctx, service->dispatcher.max_decoded(), service->dispatcher.max_encoded());
    state->metadata = std::move(metadata);
    state->extensions = std::move(extensions);
    return new CallReactor(std::move(state), *method, *pending_, CallReactor::Road::generic);
}

grpc::ServerGenericBidiReactor* DispatchService::serve_unary(const InterceptedDispatcher& service,
                                                             const MethodEntry& method,
                                                             grpc::CallbackServerContext* ctx) {
    Metadata metadata = to_metadata(ctx->client_metadata());
    Extensions extensions;
    extensions.insert(ConnectionInfo{ctx->peer()});
    if (auto rejected = service.interceptor(metadata, extensions)) return new StatusOnlyReactor(ctx, *rejected);

    auto state =
        std::make_shared<CallState>(io_, ctx, service.dispatcher.max_decoded(), service.dispatcher.max_encoded());
    state->metadata = std::move(metadata);
    state->extensions = std::move(extensions);
    return new CallReactor(std::move(state), method, *pending_, CallReactor::Road::unary);
}

}  // namespace vl::gateway::wire
