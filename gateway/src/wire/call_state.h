#pragma once
// One call in flight, shared between its gRPC reactor and the coroutine running its operation. The reactor
// calls in on gRPC's threads; the operation and its stream writer run on the call's strand of the runtime's
// inline executor (platform/inline_executor.h): a unary call's operation starts on the thread that received it
// and moves to the runtime only when it must wait. Whatever reaches the reactor from outside goes through here:
// once the call is finished nothing touches the reactor again, and the state outlives the reactor for as long as
// an operation, a stream or a reader still holds it.
//
// A call has one of two reactors: the generic service's bidirectional reactor (streams, and unary calls that
// arrive on a path the framework does not route itself) or a unary reactor of a raw method, whose request
// arrives with the call and whose response goes into the framework's own buffer.

#include "gateway/src/wire/call.h"
#include "gateway/src/wire/request_memory.h"
#include "platform/cancellation.h"
#include "platform/inline_executor.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

namespace vl::gateway::wire {

/// Looks at a request message's encoded bytes before they are decoded, so that a request refused for its shape (a
/// count of its entries, say) is never built: a status answers the call at once, nullopt lets it be decoded. The
/// bytes may be malformed; the decoding that follows says how.
using RawCheck = std::function<std::optional<Status>(std::span<const std::uint8_t>)>;

}  // namespace vl::gateway::wire

namespace vl::gateway::wire::detail {

/// The largest request message the dispatch accepts (4 MiB).
inline constexpr std::size_t kMaxDecodedMessageSize = 4194304;

/// A request message looked at before it is decoded: its bytes in one piece, what it costs while it is served, and
/// whether it carries fields its type does not know (dropped once it is decoded: nothing keeps them).
struct Examined {
    grpc::Slice slice;
    std::size_t cost = 0;
    bool unknown_fields = false;
};

/// The framework's form of `status`; a code outside 0..16 becomes UNKNOWN.
grpc::Status to_grpc_status(const Status& status);

/// Adds `metadata` to the call's trailers, reserved names dropped.
void add_trailing_metadata(grpc::CallbackServerContext& ctx, const Metadata& metadata);

/// One raw pull from the request body.
struct RawRead {
    enum Kind { Message, End, Failed };
    Kind kind = End;
    grpc::ByteBuffer buffer;
    Status status;
};

/// A parked read or write: the awaiting coroutine's completion, resumed on its own executor.
template <class Arg>
struct Parked {
    virtual ~Parked() = default;
    virtual void complete(Arg value) = 0;
};

class CallState : public std::enable_shared_from_this<CallState> {
public:
    using Executor = asio::strand<platform::InlineExecutor>;

    /// `memory` (null: none) is the bound every request message is counted against before it is decoded, at what a
    /// message of `method` (the call's method's row of the table) costs.
    CallState(asio::io_context& io, grpc::CallbackServerContext* ctx, std::optional<std::size_t> max_decoded,
              std::optional<std::size_t> max_encoded, std::shared_ptr<RequestMemory> memory,
              const MethodMemory& method);
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;

    // ---- the reactor's side ----
    /// The call's reactor; a call ended before (end()) is finished here with that status.
    void attach(grpc::ServerGenericBidiReactor* reactor);
    /// A raw unary method's reactor; the response message is encoded into `response` (the framework's).
    void attach_unary(grpc::ServerUnaryReactor* reactor, grpc::ByteBuffer* response);
    /// Keeps `held` (what the call's admission took) until the framework is done with the call.
    void hold(std::shared_ptr<void> held);
    /// The framework is done with the call: the reactor is about to go away. What the call held is let go.
    void detach();
    void on_read_done(bool ok);
    void on_write_done(bool ok);
    void on_cancel();
    grpc::ByteBuffer& read_buffer() { return read_buf_; }
    /// Starts one read into read_buffer(); the reactor handles the completion itself (unary requests).
    void start_read();
    /// For a call whose request is read whole before its operation starts: unless request_arrived() comes within
    /// `time`, the call is finished with `late` (the first finish counts, as ever). The wait is a timer on the
    /// runtime holding the call only weakly, so no thread waits and nothing keeps the call alive; it is cancelled
    /// by request_arrived() and by detach(). Call once, before the first read.
    void expect_request(std::chrono::milliseconds time, std::shared_ptr<const Status> late);
    /// The request body has ended. False when the time of expect_request() ran out first: the call has been
    /// finished, and its operation must not start. True when no time was set.
    bool request_arrived();

    // ---- the operation's side (any thread) ----
    /// Pulls the next raw message of the body; End once the body ended or the call is over.
    asio::awaitable<RawRead> read();
    /// Checks the size limit, then `check` (when set) on the message's bytes, and walks them against `type`: a status
    /// when they are refused or do not decode, else what the message costs while it is served (request_cost: its
    /// method's multiple of its size, what decoding its shape builds and what its handling holds).
    std::variant<Examined, Status> examine(const grpc::ByteBuffer& raw, const google::protobuf::Descriptor& type,
                                           const RawCheck& check) const;
    /// Decodes examined bytes into `out`, without the fields its type does not know; a status on failure.
    std::optional<Status> parse(const Examined& examined, google::protobuf::Message& out) const;
    /// The bound request messages are counted against; null for none.
    const std::shared_ptr<RequestMemory>& memory() const { return memory_; }
    /// Keeps the memory a request was counted at until the framework is done with the call.
    void hold_memory(RequestMemory::Charge charge);
    /// Gives back the memory the call's request was counted at: its request is decoded and nothing of it is kept.
    void release_memory();
    /// From now on the call holds `bytes` of what its request was counted at, as a held charge (RequestMemory::hold):
    /// nullopt, or the refusal when held charges have no room for it. A call not counted holds nothing: nullopt.
    std::optional<Status> keep_memory(std::size_t bytes);
    /// What the call's request is counted at now.
    std::size_t memory_held() const;
    /// Sends the response head (metadata, reserved names dropped) before the first message of a stream.
    void send_head(const Metadata& metadata);
    /// Writes one message; false when the call is gone (the call is then finished as well).
    asio::awaitable<bool> write(const google::protobuf::Message& message);
    /// Ends the call with `status` (its metadata as trailers). Only the first finish counts.
    void finish(const Status& status);
    /// Ends the call with `status` and abandons its operation, as a client's cancellation does (a stop ending
    /// the open streams). A call whose reactor is not attached yet is ended by attach(): a call can be counted
    /// among the open streams before its reactor exists, and must be reachable from then on.
    void end(const Status& status);
    /// Ends the call with its response head, one message and the success trailers.
    void finish_with_message(const Metadata& head, const google::protobuf::Message& message);

    /// Runs `task` as the call's operation on its strand. Client cancellation cancels the token the request
    /// carries and abandons the operation at its current await point (it sees operation_aborted there); an
    /// operation whose call was cancelled before it started never starts. The operation starts on the runtime.
    void spawn(asio::awaitable<void> task);
    /// spawn(), but the operation starts at once on the calling thread and runs there until it first waits.
    /// Call it inside a platform::InlineRegion, so that what it hands on runs here too.
    void start_here(asio::awaitable<void> task);

    Executor executor() const { return strand_; }
    const platform::CancellationToken& cancelled() const { return cancelled_; }

    Metadata metadata;      // moved into the request by the adapter
    Extensions extensions;  // likewise

    /// How the operation ended (strand only): finishes the call if the operation did not.
    void on_operation_done(std::exception_ptr error);

private:
    /// Encodes `message`; a status when it is too large to send.
    std::optional<Status> encode(const google::protobuf::Message& message, grpc::ByteBuffer& out) const;
    void add_initial_metadata(const Metadata& metadata);

    /// Starts the operation; on the strand.
    void start_on_strand(asio::awaitable<void> task);
    /// The time of expect_request() ran out.
    void request_late(const Status& late);

    Executor strand_;
    grpc::CallbackServerContext* ctx_;
    const std::optional<std::size_t> max_decoded_;
    const std::optional<std::size_t> max_encoded_;
    const std::shared_ptr<RequestMemory> memory_;
    const MethodMemory& method_memory_;
    platform::CancellationToken cancelled_;

    mutable std::mutex mutex_;  // guards reactor_, unary_, finished_
    grpc::ServerGenericBidiReactor* reactor_ = nullptr;
    grpc::ServerUnaryReactor* unary_ = nullptr;
    grpc::ByteBuffer* unary_response_ = nullptr;
    bool finished_ = false;
    bool head_sent_ = false;  // only touched by the operation's side
    std::shared_ptr<void> held_;  // guarded by mutex_
    RequestMemory::Charge memory_charge_;  // guarded by mutex_
    std::optional<Status> ended_unattached_;  // guarded by mutex_: end() came before attach()
    // Guarded by mutex_ (asio timers are not safe against concurrent use): the wait for the request, if any.
    enum class RequestWait { None, Waiting, Late };
    RequestWait request_wait_ = RequestWait::None;
    std::optional<asio::steady_timer> request_timer_;

    grpc::ByteBuffer read_buf_;
    grpc::ByteBuffer write_buf_;
    std::unique_ptr<Parked<int>> read_handler_;
    std::unique_ptr<Parked<bool>> write_handler_;

    // Strand only: the operation is started and abandoned there, so the two never race.
    asio::cancellation_signal abandon_;
    bool abandoned_ = false;
};

}  // namespace vl::gateway::wire::detail

namespace vl::gateway::wire {

/// The inbound message stream of a client-streaming or bidirectional call. Each next() reads and decodes one
/// more message of the request body, on demand: the message, nullopt at the end of the body, or a status
/// (a message over the size limit, one that does not decode, a failed connection). One next() at a time; it
/// may be handed to another task and outlive the call, after which it ends.
///
/// Each message is counted against the gateway's bound on requests in progress (RequestMemory) before it is decoded,
/// until the next one is asked for: a message that finds no room waits for it, and one refused ends the stream with
/// the bound's status, as a message that does not decode does.
template <class M>
class InboundStream {
public:
    InboundStream() = default;
    explicit InboundStream(std::shared_ptr<detail::CallState> call) : call_(std::move(call)) {}

    asio::awaitable<Result<std::optional<M>>> next() {
        using Out = Result<std::optional<M>>;
        held_ = {};  // the message before this one has been dealt with
        if (!call_) co_return Out(std::optional<M>());
        detail::RawRead raw = co_await call_->read();
        if (raw.kind == detail::RawRead::End) co_return Out(std::optional<M>());
        if (raw.kind == detail::RawRead::Failed) co_return Out(std::move(raw.status));
        auto examined = call_->examine(raw.buffer, *M::descriptor(), {});
        if (auto* status = std::get_if<Status>(&examined)) co_return Out(std::move(*status));
        auto& bytes = std::get<detail::Examined>(examined);
        if (const auto& memory = call_->memory()) {
            const std::size_t held = raw.buffer.Length();
            auto taking = memory->take(bytes.cost, held);
            auto taken = co_await std::move(taking);
            if (auto* refused = std::get_if<RequestMemory::Refusal>(&taken)) {
                co_return Out(memory->refusal(*refused, bytes.cost));
            }
            held_ = std::move(std::get<RequestMemory::Charge>(taken));
        }
        M message;
        if (auto status = call_->parse(bytes, message)) co_return Out(std::move(*status));
        co_return Out(std::optional<M>(std::move(message)));
    }

private:
    std::shared_ptr<detail::CallState> call_;
    RequestMemory::Charge held_;  // the last message's, until the next is asked for
};

}  // namespace vl::gateway::wire
