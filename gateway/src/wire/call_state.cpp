#include "gateway/src/wire/call_state.h"

#include "proto/wire_check.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace vl::gateway::wire::detail {

namespace {

// Read completions carry one of these.
constexpr int kReadEnd = 0;
constexpr int kReadMessage = 1;
constexpr int kReadCancelled = 2;

/// Resumes a parked coroutine on its own executor, never inline on the calling (gRPC) thread.
template <class Arg>
void post_completion(std::unique_ptr<Parked<Arg>> parked, Arg value) {
    if (parked) parked->complete(value);
}

template <class Arg, class Handler>
void park(std::unique_ptr<Parked<Arg>>& slot, Handler handler) {
    struct Impl final : Parked<Arg> {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void complete(Arg value) override {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [h = std::move(handler), value]() mutable { std::move(h)(value); });
        }
        Handler handler;
    };
    slot = std::make_unique<Impl>(std::move(handler));
}

}  // namespace

grpc::Status to_grpc_status(const Status& status) {
    const auto code =
        status.code < 0 || status.code > 16 ? grpc::StatusCode::UNKNOWN : static_cast<grpc::StatusCode>(status.code);
    return grpc::Status(code, status.message, status.details);
}

void add_trailing_metadata(grpc::CallbackServerContext& ctx, const Metadata& metadata) {
    for (const auto& [name, value] : metadata) {
        if (!is_reserved_response_name(name)) ctx.AddTrailingMetadata(name, value);
    }
}

CallState::CallState(asio::io_context& io, grpc::CallbackServerContext* ctx, std::optional<std::size_t> max_decoded,
                     std::optional<std::size_t> max_encoded, std::shared_ptr<RequestMemory> memory,
                     const MethodMemory& method)
    : strand_(asio::make_strand(platform::InlineExecutor(io))),
      ctx_(ctx),
      max_decoded_(max_decoded),
      max_encoded_(max_encoded),
      memory_(std::move(memory)),
      method_memory_(method) {}

void CallState::attach(grpc::ServerGenericBidiReactor* reactor) {
    std::optional<Status> ended;
    {
        std::lock_guard lock(mutex_);
        reactor_ = reactor;
        ended.swap(ended_unattached_);
    }
    // Ended while its reactor was being made (a stop reaching every counted stream): the framework keeps a finish
    // asked for before it binds the reactor to the call, so the call ends as the others did.
    if (ended) finish(*ended);
}

void CallState::attach_unary(grpc::ServerUnaryReactor* reactor, grpc::ByteBuffer* response) {
    std::lock_guard lock(mutex_);
    unary_ = reactor;
    unary_response_ = response;
}

void CallState::hold(std::shared_ptr<void> held) {
    std::lock_guard lock(mutex_);
    held_ = std::move(held);
}

void CallState::hold_memory(RequestMemory::Charge charge) {
    RequestMemory::Charge before;  // given back outside the lock
    std::lock_guard lock(mutex_);
    before = std::move(memory_charge_);
    memory_charge_ = std::move(charge);
}

void CallState::release_memory() {
    RequestMemory::Charge released;  // given back outside the lock
    std::lock_guard lock(mutex_);
    released = std::move(memory_charge_);
}

std::optional<Status> CallState::keep_memory(std::size_t bytes) {
    if (!memory_) return std::nullopt;
    RequestMemory::Charge rest;  // given back outside the lock
    std::lock_guard lock(mutex_);
    if (!memory_->hold(memory_charge_, bytes, rest)) return memory_->refusal(RequestMemory::Refusal::NoRoom, bytes);
    return std::nullopt;
}

std::size_t CallState::memory_held() const {
    std::lock_guard lock(mutex_);
    return memory_charge_.bytes();
}

void CallState::detach() {
    std::shared_ptr<void> held;  // let go outside the lock
    RequestMemory::Charge memory;  // likewise: giving it back may wake requests waiting for it
    std::lock_guard lock(mutex_);
    if (request_timer_) request_timer_->cancel();
    reactor_ = nullptr;
    unary_ = nullptr;
    unary_response_ = nullptr;
    finished_ = true;
    held.swap(held_);
    memory = std::move(memory_charge_);
}

void CallState::start_read() {
    std::lock_guard lock(mutex_);
    if (reactor_ != nullptr && !finished_) reactor_->StartRead(&read_buf_);
}

void CallState::expect_request(std::chrono::milliseconds time, std::shared_ptr<const Status> late) {
    std::lock_guard lock(mutex_);
    if (finished_ || request_timer_) return;
    request_timer_.emplace(asio::query(strand_, asio::execution::context), time);
    request_wait_ = RequestWait::Waiting;
    // Weak: the framework may be done with the call, and the state gone, long before the timer would fire.
    request_timer_->async_wait(
        [weak = weak_from_this(), late = std::move(late)](const boost::system::error_code& error) {
            if (error) return;
            if (auto self = weak.lock()) self->request_late(*late);
        });
}

bool CallState::request_arrived() {
    std::lock_guard lock(mutex_);
    if (request_wait_ == RequestWait::Late) return false;
    if (request_wait_ == RequestWait::Waiting) {
        request_wait_ = RequestWait::None;
        request_timer_->cancel();
    }
    return true;
}

void CallState::request_late(const Status& late) {
    {
        std::lock_guard lock(mutex_);
        // The request arrived in the meantime (the timer had already fired when it was cancelled).
        if (request_wait_ != RequestWait::Waiting) return;
        request_wait_ = RequestWait::Late;
    }
    finish(late);
}

void CallState::on_read_done(bool ok) {
    int outcome = kReadMessage;
    if (!ok) outcome = ctx_->IsCancelled() ? kReadCancelled : kReadEnd;
    post_completion(std::move(read_handler_), outcome);
}

void CallState::on_write_done(bool ok) { post_completion(std::move(write_handler_), ok); }

void CallState::on_cancel() {
    cancelled_.cancel();
    asio::post(strand_, [self = shared_from_this()] {
        self->abandoned_ = true;
        self->abandon_.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<RawRead> CallState::read() {
    auto self = shared_from_this();
    // Named, not a temporary: GCC 12 destroys captures of lambda temporaries in a co_await expression twice.
    auto initiate = [self](auto handler) {
        park(self->read_handler_, std::move(handler));
        {
            std::lock_guard lock(self->mutex_);
            if (self->reactor_ != nullptr && !self->finished_) {
                self->reactor_->StartRead(&self->read_buf_);
                return;
            }
        }
        post_completion(std::move(self->read_handler_), kReadEnd);
    };
    const int outcome =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(int)>(initiate, asio::use_awaitable);
    RawRead raw;
    if (outcome == kReadMessage) {
        raw.kind = RawRead::Message;
        raw.buffer.Swap(&read_buf_);
    } else if (outcome == kReadCancelled) {
        raw.kind = RawRead::Failed;
        raw.status = Status{code::kCancelled, "call cancelled", {}, {}};
    }
    co_return raw;
}

std::variant<Examined, Status> CallState::examine(const grpc::ByteBuffer& raw, const google::protobuf::Descriptor& type,
                                                  const RawCheck& check) const {
    const std::size_t length = raw.Length();
    if (max_decoded_ && length > *max_decoded_) {
        return Status{code::kOutOfRange,
                      "Error, decoded message length too large: found " + std::to_string(length) +
                          " bytes, the limit is: " + std::to_string(*max_decoded_) + " bytes",
                      {},
                      {}};
    }
    // A small message arrives as one slice: read it in place. Only a message split over several slices is
    // gathered into one (the wire check walks contiguous bytes).
    Examined examined;
    if (length > 0 && !raw.TrySingleSlice(&examined.slice).ok() && !raw.DumpToSingleSlice(&examined.slice).ok()) {
        return Status{code::kInternal, "Unexpected EOF decoding stream.", {}, {}};
    }
    const std::span<const std::uint8_t> bytes{examined.slice.begin(), examined.slice.size()};
    if (check) {
        if (auto refused = check(bytes)) return std::move(*refused);
    }
    proto::WireShape shape;
    if (auto error = proto::check_wire_format(type, bytes, &shape)) {
        return Status{code::kInternal, error->to_string(), {}, {}};
    }
    examined.cost = request_cost(method_memory_, bytes, shape.object_bytes);
    examined.unknown_fields = shape.unknown_fields > 0;
    return examined;
}

std::optional<Status> CallState::parse(const Examined& examined, google::protobuf::Message& out) const {
    if (auto error = proto::parse_checked({examined.slice.begin(), examined.slice.size()}, out)) {
        return Status{code::kInternal, error->to_string(), {}, {}};
    }
    // Nothing reads them, and a message kept while its call waits would keep them uncounted.
    if (examined.unknown_fields) out.DiscardUnknownFields();
    return std::nullopt;
}

std::optional<Status> CallState::encode(const google::protobuf::Message& message, grpc::ByteBuffer& out) const {
    const std::size_t size = message.ByteSizeLong();
    const auto too_large = [size] {
        return Status{code::kResourceExhausted,
                      "Cannot return body with more than 4GB of data but got " + std::to_string(size) + " bytes",
                      {},
                      {}};
    };
    if (size > std::numeric_limits<std::uint32_t>::max()) return too_large();
    if (max_encoded_ && size > *max_encoded_) {
        return Status{code::kResourceExhausted,
                      "Error, encoded message length too large: found " + std::to_string(size) +
                          " bytes, the limit is: " + std::to_string(*max_encoded_) + " bytes",
                      {},
                      {}};
    }
    // The previous message of a stream may still sit in `out`; gRPC serialises only into an empty buffer
    // (it asserts on a filled one for anything larger than an inlined slice).
    out.Clear();
    bool own_buffer = false;
    if (!grpc::SerializationTraits<google::protobuf::Message>::Serialize(message, &out, &own_buffer).ok()) {
        return too_large();
    }
    return std::nullopt;
}

void CallState::add_initial_metadata(const Metadata& metadata) {
    for (const auto& [name, value] : metadata) {
        if (!is_reserved_response_name(name)) ctx_->AddInitialMetadata(name, value);
    }
}

void CallState::send_head(const Metadata& metadata) {
    std::lock_guard lock(mutex_);
    if (reactor_ == nullptr || finished_ || head_sent_) return;
    add_initial_metadata(metadata);
    head_sent_ = true;
    reactor_->StartSendInitialMetadata();
}

asio::awaitable<bool> CallState::write(const google::protobuf::Message& message) {
    if (auto status = encode(message, write_buf_)) {
        finish(*status);
        co_return false;
    }
    auto self = shared_from_this();
    auto initiate = [self](auto handler) {
        park(self->write_handler_, std::move(handler));
        {
            std::lock_guard lock(self->mutex_);
            if (self->reactor_ != nullptr && !self->finished_) {
                self->reactor_->StartWrite(&self->write_buf_);
                return;
            }
        }
        post_completion(std::move(self->write_handler_), false);
    };
    const bool ok =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(initiate, asio::use_awaitable);
    if (!ok) finish(Status{code::kCancelled, {}, {}, {}});
    co_return ok;
}

void CallState::finish(const Status& status) {
    grpc::ServerGenericBidiReactor* reactor;
    grpc::ServerUnaryReactor* unary;
    {
        std::lock_guard lock(mutex_);
        if ((reactor_ == nullptr && unary_ == nullptr) || finished_) return;
        finished_ = true;
        reactor = reactor_;
        unary = unary_;
    }
    // The framework cannot call OnDone before Finish, so the context is still ours here.
    add_trailing_metadata(*ctx_, status.metadata);
    if (unary != nullptr) {
        unary->Finish(to_grpc_status(status));
    } else {
        reactor->Finish(to_grpc_status(status));
    }
}

void CallState::end(const Status& status) {
    {
        std::lock_guard lock(mutex_);
        if (reactor_ == nullptr && unary_ == nullptr && !finished_) ended_unattached_ = status;
    }
    finish(status);
    on_cancel();
}

void CallState::finish_with_message(const Metadata& head, const google::protobuf::Message& message) {
    if (auto status = encode(message, write_buf_)) {
        finish(*status);
        return;
    }
    grpc::ServerGenericBidiReactor* reactor;
    grpc::ServerUnaryReactor* unary;
    {
        std::lock_guard lock(mutex_);
        if ((reactor_ == nullptr && unary_ == nullptr) || finished_) return;
        finished_ = true;
        reactor = reactor_;
        unary = unary_;
        if (!head_sent_) add_initial_metadata(head);
        if (unary != nullptr) unary_response_->Swap(&write_buf_);
    }
    if (unary != nullptr) {
        unary->Finish(grpc::Status::OK);
    } else {
        reactor->StartWriteAndFinish(&write_buf_, grpc::WriteOptions(), grpc::Status::OK);
    }
}

void CallState::spawn(asio::awaitable<void> task) {
    // Posted outside any region (a reactor callback opens none), so the operation starts on the runtime.
    asio::post(strand_, [self = shared_from_this(), task = std::move(task)]() mutable {
        self->start_on_strand(std::move(task));
    });
}

void CallState::start_here(asio::awaitable<void> task) {
    // Dispatched: the strand is idle (nothing else of this call runs yet), so this runs at once, here.
    asio::dispatch(strand_, [self = shared_from_this(), task = std::move(task)]() mutable {
        self->start_on_strand(std::move(task));
    });
}

void CallState::start_on_strand(asio::awaitable<void> task) {
    // On the strand, where on_cancel() also emits the abandonment: the signal's slot is never filled and
    // emitted at once. How the operation ended comes back as co_spawn's completion: no supervising coroutine
    // racing a cancellation waiter, and so no exception thrown per call (an exception costs more than the rest
    // of the dispatch together, and unwinding serialises threads on the unwinder's lock).
    if (abandoned_) {
        finish(Status{code::kCancelled, {}, {}, {}});
        return;
    }
    auto done = [self = shared_from_this()](std::exception_ptr error) { self->on_operation_done(std::move(error)); };
    asio::co_spawn(strand_, std::move(task), asio::bind_cancellation_slot(abandon_.slot(), std::move(done)));
}

void CallState::on_operation_done(std::exception_ptr error) {
    if (!error) {
        // Every adapter finishes its call; this only guards against one that returned without answering.
        finish(Status{code::kInternal, "internal error", {}, {}});
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            finish(Status{code::kCancelled, {}, {}, {}});
            return;
        }
    } catch (...) {}
    finish(Status{code::kInternal, "internal error", {}, {}});
}

}  // namespace vl::gateway::wire::detail

namespace vl::gateway::wire {

std::optional<Status> CallMemory::keep(std::size_t bytes) const {
    if (!call_) return std::nullopt;
    return call_->keep_memory(bytes);
}

std::size_t CallMemory::counted() const { return call_ ? call_->memory_held() : 0; }

}  // namespace vl::gateway::wire
