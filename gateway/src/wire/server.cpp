#include "gateway/src/wire/server.h"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "platform/inline_executor.h"

#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::gateway::wire {

namespace {

using detail::CallState;

/// Answers a call at once with a status and nothing else (a Trailers-Only answer): a generic call or a raw unary
/// one, by its reactor type.
template <class Reactor>
class StatusOnly final : public Reactor {
public:
    StatusOnly(grpc::CallbackServerContext* ctx, const Status& status) {
        detail::add_trailing_metadata(*ctx, status.metadata);
        this->Finish(detail::to_grpc_status(status));
    }
    void OnDone() override { delete this; }
    // Its one reaction is a delete: run it on the framework's thread, not handed to its executor thread.
    bool InternalInlineable() override { return true; }
};
using StatusOnlyReactor = StatusOnly<grpc::ServerGenericBidiReactor>;
using UnaryStatusReactor = StatusOnly<grpc::ServerUnaryReactor>;

}  // namespace

/// The calls whose answer is a stream, open now: what a stop ends at once. Only streams register, so the unary
/// road never touches it.
class DispatchService::OpenStreams {
public:
    using Handle = std::list<std::weak_ptr<CallState>>::iterator;

    /// Registers a stream that starts, before its reactor exists: end_all() reaches it from here on (CallState::end
    /// keeps the status for the reactor). nullopt once streams are being ended (answer it with ended()).
    std::optional<Handle> add(const std::shared_ptr<CallState>& call) {
        std::lock_guard lock(mutex_);
        if (ended_) return std::nullopt;
        ++count_;
        return calls_.insert(calls_.end(), call);
    }
    void remove(Handle handle) {
        std::lock_guard lock(mutex_);
        calls_.erase(handle);
        --count_;
    }
    /// The status streams are ended with; only after end_all().
    const Status& ended() const { return *ended_; }
    void end_all(const Status& status) {
        std::vector<std::shared_ptr<CallState>> open;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = status;
            open.reserve(count_);
            for (const auto& call : calls_) {
                if (auto held = call.lock()) open.push_back(std::move(held));
            }
        }
        // Outside the lock: a finish may run the framework's completion of the call, which removes it.
        for (const auto& call : open) call->end(status);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::list<std::weak_ptr<CallState>> calls_;
    std::size_t count_ = 0;
    std::optional<Status> ended_;  // set once, before the streams are ended; read only after
};

namespace {

/// A routed call. Unary and server-streaming requests are read here, message by message, before the operation
/// starts, and must end within the request time (the call's state times them); streaming requests are read by the
/// operation through its inbound stream.
class CallReactor final : public grpc::ServerGenericBidiReactor {
public:
    CallReactor(std::shared_ptr<CallState> state, const MethodEntry& method, std::string peer,
                const std::shared_ptr<ConnectionUse>& use, DispatchService::OpenStreams* streams,
                std::optional<DispatchService::OpenStreams::Handle> handle, std::chrono::milliseconds request_time,
                const std::shared_ptr<const Status>& request_late)
        : state_(std::move(state)), method_(method), peer_(std::move(peer)), use_(use), streams_(streams),
          handle_(handle), fd_(ConnectionUse::descriptor_of(peer_)) {
        state_->attach(this);
        if (method_.streaming_request()) {
            state_->spawn(method_.run(state_, nullptr));
        } else {
            state_->expect_request(request_time, request_late);
            state_->start_read();
        }
    }

    void OnReadDone(bool ok) override {
        // A message arrived: the connection's input brings something.
        if (ok && use_) use_->progress(fd_);
        if (method_.streaming_request()) {
            state_->on_read_done(ok);
        } else {
            read_request(ok);
        }
    }
    void OnWriteDone(bool ok) override { state_->on_write_done(ok); }
    void OnCancel() override { state_->on_cancel(); }
    void OnDone() override {
        state_->detach();
        if (handle_) streams_->remove(*handle_);
        delete this;
    }

private:
    /// The first message is the request; further ones are decoded and discarded; the body is read to its end. Each
    /// is counted against the bound on requests in progress before it is decoded, without waiting (this runs on
    /// gRPC's thread): the request until the call is done with, a further one while it is decoded.
    void read_request(bool ok) {
        if (!ok) {
            // The body has ended, unless the request time ended the call first.
            if (!state_->request_arrived()) return;
            if (!request_) {
                state_->finish(Status{code::kInternal, "Missing request message.", {}, {}});
            } else if (state_->cancelled().is_cancelled()) {
                state_->finish(Status{code::kCancelled, {}, {}, {}});
            } else {
                if (use_) use_->mark(peer_);
                state_->spawn(method_.run(state_, std::move(request_)));
            }
            return;
        }
        auto examined = state_->examine(state_->read_buffer(), *method_.prototype->GetDescriptor(), method_.check_raw);
        if (auto* status = std::get_if<Status>(&examined)) {
            state_->finish(*status);
            return;
        }
        auto& bytes = std::get<detail::Examined>(examined);
        RequestMemory::Charge charge;
        if (const auto& memory = state_->memory()) {
            auto taken = memory->take_now(bytes.cost);
            if (auto* refused = std::get_if<RequestMemory::Refusal>(&taken)) {
                state_->finish(memory->refusal(*refused, bytes.cost));
                return;
            }
            charge = std::move(std::get<RequestMemory::Charge>(taken));
        }
        std::unique_ptr<google::protobuf::Message> message(method_.prototype->New());
        if (auto status = state_->parse(bytes, *message)) {
            state_->finish(*status);
            return;
        }
        if (!request_) {
            request_ = std::move(message);
            state_->hold_memory(std::move(charge));
        }
        bytes = {};
        state_->read_buffer().Clear();  // decoded: the bytes as received are not needed any more
        state_->start_read();
    }

    std::shared_ptr<CallState> state_;
    const MethodEntry& method_;
    const std::string peer_;
    const std::shared_ptr<ConnectionUse>& use_;  // the dispatch's, which outlives its calls
    DispatchService::OpenStreams* const streams_;  // likewise
    const std::optional<DispatchService::OpenStreams::Handle> handle_;  // set for a call answered by a stream
    const std::optional<int> fd_;  // the connection's descriptor, as the peer names it
    std::unique_ptr<google::protobuf::Message> request_;
};

/// A raw unary call's reactor: it only tells the call's state that the call was cancelled or is done.
class UnaryReactor final : public grpc::ServerUnaryReactor {
public:
    explicit UnaryReactor(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
    void OnCancel() override { state_->on_cancel(); }
    void OnDone() override {
        state_->detach();
        delete this;
    }
    // Both reactions are trivial (a flag and a post, a detach and a delete), so the framework may run them on the
    // thread that saw the call end instead of handing every finished call to its executor thread: one thread hop
    // less per call. The hook is not public API; the package pins the framework's version, and `override` turns
    // its removal into a build error.
    bool InternalInlineable() override { return true; }

private:
    std::shared_ptr<CallState> state_;
};

Metadata to_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& headers) {
    Metadata out;
    for (const auto& [name, value] : headers) {
        out.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    return out;
}

/// Seconds as text: whole ones plain ("10"), others with their fraction ("0.3").
std::string seconds_text(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000);
    char text[32];
    const auto printed = std::to_chars(text, text + sizeof(text), static_cast<double>(time.count()) / 1000.0);
    return std::string(text, printed.ptr);
}

/// A raw unary call that found no room among the requests in progress: waits for it (or is refused), then decodes its
/// request and runs its operation, on the call's strand. `request` is the framework's and stays valid until the call
/// is done with, which is never before it is finished.
asio::awaitable<void> wait_for_room(std::shared_ptr<CallState> state, const MethodEntry& method,
                                    const grpc::ByteBuffer* request, std::size_t cost) {
    const auto& memory = state->memory();
    auto taking = memory->take(cost, request->Length());
    auto taken = co_await std::move(taking);
    if (auto* refused = std::get_if<RequestMemory::Refusal>(&taken)) {
        state->finish(memory->refusal(*refused, cost));
        co_return;
    }
    state->hold_memory(std::move(std::get<RequestMemory::Charge>(taken)));
    auto examined = state->examine(*request, *method.prototype->GetDescriptor(), method.check_raw);
    if (auto* status = std::get_if<Status>(&examined)) {
        state->finish(*status);
        co_return;
    }
    std::unique_ptr<google::protobuf::Message> message(method.prototype->New());
    if (auto status = state->parse(std::get<detail::Examined>(examined), *message)) {
        state->finish(*status);
        co_return;
    }
    examined = Status{};
    const_cast<grpc::ByteBuffer*>(request)->Clear();
    auto run = method.run(state, std::move(message));
    co_await std::move(run);
}

/// The path without any query string; an empty path counts as "/".
std::string_view path_component(std::string_view target) {
    const auto query = target.find('?');
    if (query != std::string_view::npos) target = target.substr(0, query);
    return target.empty() ? std::string_view("/") : target;
}

}  // namespace

/// The unary methods of every added service, registered with the framework by their exact paths as raw
/// callback methods. Built once every service is added; the framework keeps pointers to the paths.
class DispatchService::UnaryMethods final : public grpc::Service {
public:
    explicit UnaryMethods(DispatchService& dispatch) {
        for (const auto& service : dispatch.services_) {
            for (const auto& method : service.dispatcher.methods()) {
                if (method.kind != MethodKind::Unary) continue;
                const std::string& path = paths_.emplace_back(method.path);
                AddMethod(
                    new grpc::internal::RpcServiceMethod(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
                MarkMethodRawCallback(
                    count_++,
                    new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                        [&dispatch, &service, &method](grpc::CallbackServerContext* ctx,
                                                       const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
                            return dispatch.serve_unary(service, method, ctx, request, response);
                        }));
            }
        }
    }
    bool empty() const { return count_ == 0; }

private:
    std::deque<std::string> paths_;
    int count_ = 0;
};

Status request_late_status(std::chrono::milliseconds time) {
    return Status::error(code::kDeadlineExceeded, "the request did not arrive within " + seconds_text(time) + " s");
}

DispatchService::DispatchService(asio::io_context& io, TransportLimits limits)
    : io_(io),
      limits_(limits),
      request_late_(std::make_shared<const Status>(request_late_status(limits.request_time))),
      streams_(std::make_unique<OpenStreams>()),
      memory_(RequestMemory::create(limits.request_memory)) {}

DispatchService::~DispatchService() = default;

void DispatchService::add(InterceptedDispatcher service) {
    if (!service.interceptor) service.interceptor = accept_all();
    services_.push_back(std::move(service));
}

void DispatchService::track(std::shared_ptr<ConnectionUse> use) { use_ = std::move(use); }

void DispatchService::end_streams(const Status& status) {
    memory_->stop(status);
    streams_->end_all(status);
}

std::size_t DispatchService::open_streams() const { return streams_->size(); }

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
    std::string peer = ctx->peer();
    // Every call that starts is progress on its connection, whatever becomes of it.
    if (use_) use_->progress(ConnectionUse::descriptor_of(peer));
    extensions.insert(ConnectionInfo{peer});
    // Routed before the interceptor runs, but answered by the route only once it accepts: a call without
    // credentials hears of them first, whatever its path.
    const MethodEntry* method = service->dispatcher.route(path_component(target));
    // A stream that has started is what its connection is for, whether or not its first message has come and
    // whether or not its credentials are accepted, as a unary call's connection is marked once its request has come
    // (refused or not). A unary request on this road marks the connection once its body has arrived.
    if (use_ && method != nullptr && method->streaming_request()) use_->mark(peer);
    if (auto rejected = service->interceptor(metadata, extensions)) return new StatusOnlyReactor(ctx, *rejected);
    if (method == nullptr) return new StatusOnlyReactor(ctx, Status::unimplemented());

    // Before any of the body is read: a stream holds its places whether or not its request ever comes.
    std::shared_ptr<void> held;
    if (method->admit) {
        auto admitted = method->admit(extensions);
        if (!admitted.has_value()) return new StatusOnlyReactor(ctx, admitted.error());
        held = std::move(admitted).value();
        if (held) extensions.insert(Admitted{});
    }

    auto state = std::make_shared<CallState>(io_, ctx, service->dispatcher.max_decoded(),
                                             service->dispatcher.max_encoded(), memory_, *method->memory);
    if (held) state->hold(std::move(held));
    std::optional<OpenStreams::Handle> handle;
    if (method->kind == MethodKind::ServerStreaming || method->kind == MethodKind::Bidirectional) {
        handle = streams_->add(state);
        if (!handle) return new StatusOnlyReactor(ctx, streams_->ended());
    }
    state->metadata = std::move(metadata);
    state->extensions = std::move(extensions);
    return new CallReactor(std::move(state), *method, std::move(peer), use_, streams_.get(), handle,
                           limits_.request_time, request_late_);
}

grpc::ServerUnaryReactor* DispatchService::serve_unary(const InterceptedDispatcher& service, const MethodEntry& method,
                                                       grpc::CallbackServerContext* ctx,
                                                       const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
    Metadata metadata = to_metadata(ctx->client_metadata());
    Extensions extensions;
    std::string peer = ctx->peer();
    // The framework hands a unary call over only once its request has arrived.
    if (use_) use_->mark(peer);
    extensions.insert(ConnectionInfo{std::move(peer)});
    if (auto rejected = service.interceptor(metadata, extensions)) return new UnaryStatusReactor(ctx, *rejected);
    if (!request->Valid()) {
        return new UnaryStatusReactor(ctx, Status{code::kInternal, "Missing request message.", {}, {}});
    }

    auto state = std::make_shared<CallState>(io_, ctx, service.dispatcher.max_decoded(),
                                             service.dispatcher.max_encoded(), memory_, *method.memory);
    auto examined = state->examine(*request, *method.prototype->GetDescriptor(), method.check_raw);
    if (auto* status = std::get_if<Status>(&examined)) return new UnaryStatusReactor(ctx, *status);
    auto& bytes = std::get<detail::Examined>(examined);
    auto taken = memory_->take_now(bytes.cost);
    if (auto* refused = std::get_if<RequestMemory::Refusal>(&taken); refused && *refused != RequestMemory::Refusal::NoRoom) {
        return new UnaryStatusReactor(ctx, memory_->refusal(*refused, bytes.cost));
    }
    state->metadata = std::move(metadata);
    state->extensions = std::move(extensions);
    if (std::holds_alternative<RequestMemory::Refusal>(taken)) {
        // No room now: the call waits for it on the runtime, holding only the bytes it arrived with.
        const std::size_t cost = bytes.cost;
        bytes = {};
        auto* reactor = new UnaryReactor(state);
        state->attach_unary(reactor, response);
        state->spawn(wait_for_room(state, method, request, cost));
        return reactor;
    }
    std::unique_ptr<google::protobuf::Message> message(method.prototype->New());
    if (auto status = state->parse(bytes, *message)) return new UnaryStatusReactor(ctx, *status);
    state->hold_memory(std::move(std::get<RequestMemory::Charge>(taken)));
    bytes = {};
    // Decoded: the bytes as received are let go now rather than when the call ends (the framework owns the buffer and
    // destroys it then, empty).
    const_cast<grpc::ByteBuffer*>(request)->Clear();

    auto* reactor = new UnaryReactor(state);
    state->attach_unary(reactor, response);
    // Everything the operation hands on while it runs here (the audit writer completing other callers, their
    // answers) runs on this thread once it returns, before the framework gets the reactor back.
    platform::InlineRegion region;
    state->start_here(method.run(state, std::move(message)));
    return reactor;
}

}  // namespace vl::gateway::wire
