#pragma once
// What a service operation receives and returns: metadata, typed extensions, statuses, results, and the
// inbound and outbound message streams of streaming calls.

#include "gateway/src/iam/call.h"
#include "platform/cancellation.h"
#include "platform/channel.h"
#include "platform/result.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vl::gateway::wire {

namespace asio = boost::asio;

// The call's metadata, extensions and status are the gRPC-free types the interceptors use too.
namespace code = iam::code;
using iam::Extensions;
using iam::find_metadata;
using iam::Metadata;
using iam::Status;

/// Names never sent from response or status metadata: "te", "content-type", "grpc-message",
/// "grpc-message-type", "grpc-status" (the framework writes those itself), and HTTP/2 pseudo-headers.
bool is_reserved_response_name(std::string_view name);

/// The connection a call arrived on, attached to every call's extensions.
struct ConnectionInfo {
    std::string peer;  // gRPC's peer text, e.g. "ipv4:127.0.0.1:50311" or "unix:/path"
};

/// The text of the status 14 that a stop answers a call with when the call would not end by itself (an open stream,
/// a decision waiting for a human), and every such call that starts during the stop.
inline constexpr std::string_view kStopping = "the gateway is stopping";

/// Attached to a call whose places among the open streams the dispatch took when it started
/// (ServiceDispatcher::admit): its operation takes none of its own, and they are given back when the call ends.
struct Admitted {};

/// A value or the status the call ends with.
template <class T>
using Result = platform::Result<T, Status>;

namespace detail {
class CallState;
}  // namespace detail

/// The room a call's request was counted at among the requests in progress (RequestMemory), as its operation may
/// change it: a call about to wait long (a decision waiting for a human) keeps from then on only what it holds while
/// it waits. Empty for a call that was not counted (an operation called directly): it keeps nothing, and is never
/// refused.
class CallMemory {
public:
    CallMemory() = default;
    explicit CallMemory(std::shared_ptr<detail::CallState> call) : call_(std::move(call)) {}

    /// From now on the call holds `bytes` (at most what it was counted at) as a held charge, until it ends: nullopt,
    /// or the status 8 that refuses the wait when the held charges of every waiting call together would take the
    /// share kept for small requests (RequestMemory::hold).
    std::optional<Status> keep(std::size_t bytes) const;
    /// What the call's request is counted at now; 0 for a call not counted.
    std::size_t counted() const;

private:
    std::shared_ptr<detail::CallState> call_;
};

/// What an operation receives: request headers, extensions, the decoded message (or the inbound stream of a
/// streaming request), a token cancelled when the client cancels or disconnects, and the room its request was
/// counted at.
template <class M>
struct Request {
    Metadata metadata;
    Extensions extensions;
    M message;
    platform::CancellationToken cancelled;
    CallMemory memory;
};

/// A successful unary answer: response metadata (sent as headers) and one message.
template <class M>
struct Response {
    Response() = default;
    Response(M m) : message(std::move(m)) {}  // NOLINT: implicit by design
    Response(Metadata md, M m) : metadata(std::move(md)), message(std::move(m)) {}

    Metadata metadata;
    M message;
};

/// One item of an outbound stream: a message, or a status that ends the call.
template <class M>
using StreamItem = std::variant<M, Status>;

/// An outbound stream: next() yields the next item, or nullopt at its end. The call's writer pulls it with one
/// write in flight; dropping the stream (the call ended) releases whatever it holds.
template <class M>
class MessageStream {
public:
    struct Source {
        virtual ~Source() = default;
        virtual asio::awaitable<std::optional<StreamItem<M>>> next() = 0;
    };

    MessageStream() = default;
    explicit MessageStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

    /// The next item; nullopt at the end (an empty stream ends at once).
    asio::awaitable<std::optional<StreamItem<M>>> next() {
        if (!source_) co_return std::nullopt;
        co_return co_await source_->next();
    }

    /// A stream over a source object with `awaitable<std::optional<StreamItem<M>>> next()`.
    template <class S>
    static MessageStream from_source(S source) {
        struct Holder final : Source {
            explicit Holder(S s) : s(std::move(s)) {}
            asio::awaitable<std::optional<StreamItem<M>>> next() override { return s.next(); }
            S s;
        };
        return MessageStream(std::make_unique<Holder>(std::move(source)));
    }

    /// A stream of fixed items.
    static MessageStream from_items(std::vector<StreamItem<M>> items);

private:
    std::unique_ptr<Source> source_;
};

namespace detail {
template <class M>
struct ItemsSource {
    std::vector<StreamItem<M>> items;
    std::size_t next_index = 0;
    asio::awaitable<std::optional<StreamItem<M>>> next() {
        if (next_index >= items.size()) co_return std::nullopt;
        co_return std::move(items[next_index++]);
    }
};
}  // namespace detail

template <class M>
MessageStream<M> MessageStream<M>::from_items(std::vector<StreamItem<M>> items) {
    return from_source(detail::ItemsSource<M>{std::move(items)});
}

namespace detail {
template <class M, class T>
struct ReceiverSource {
    platform::Receiver<T> receiver;
    asio::awaitable<std::optional<StreamItem<M>>> next() {
        auto item = co_await receiver.recv();
        if (!item) co_return std::nullopt;
        co_return StreamItem<M>(std::move(*item));
    }
};
}  // namespace detail

/// A stream that forwards what a platform channel delivers (messages, or messages and statuses) until every
/// sender is gone. Waiting for the next item holds no thread.
template <class M>
MessageStream<M> stream_from_receiver(platform::Receiver<M> receiver) {
    return MessageStream<M>::from_source(detail::ReceiverSource<M, M>{std::move(receiver)});
}
template <class M>
MessageStream<M> stream_from_receiver(platform::Receiver<StreamItem<M>> receiver) {
    return MessageStream<M>::from_source(detail::ReceiverSource<M, StreamItem<M>>{std::move(receiver)});
}

/// A successful streaming answer: response metadata (sent as headers) and the outbound stream.
template <class M>
struct StreamResponse {
    Metadata metadata;
    MessageStream<M> stream;
};

/// The awaitable result of a unary or client-streaming operation.
template <class M>
using UnaryResult = asio::awaitable<Result<Response<M>>>;
/// The awaitable result of a server-streaming or bidirectional operation.
template <class M>
using StreamResult = asio::awaitable<Result<StreamResponse<M>>>;

}  // namespace vl::gateway::wire
