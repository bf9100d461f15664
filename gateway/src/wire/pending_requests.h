#pragma once
// Calls whose request has not fully arrived, each with the time by which it must have. A call is listed when the
// framework hands it to the dispatch (its headers have arrived) and taken off the list when its request is
// complete: the first message of a unary call, the end of the request body of a server-streaming one. A sweep on
// the runtime ends every call still listed past its time with status 4 (DEADLINE_EXCEEDED), so that a client
// that opens calls and never sends their requests holds neither the calls nor, once they have ended, the
// connection (gRPC closes a connection that carries no call for its idle time). Calls whose request is a stream
// of its own (client-streaming and bidirectional methods) are never listed: their request never "completes".
//
// Exactly one side takes a listed call off: either its reactor (release(), the request arrived or the call is
// done) or the sweep (which then ends the call). release() says which, so that a request arriving just as its
// time runs out is either served or ended, never both. A ticket is released before its reactor goes away.
//
// Usage (on the reactor):
//
//     PendingRequests::Ticket ticket_;
//     pending.add(ticket_, state_);         // in the constructor, before the first read
//     ...
//     if (!pending.release(ticket_)) return;  // request complete: false when the sweep has ended the call
//     ...
//     pending.release(ticket_);             // in OnDone, before the reactor is deleted
//
// Cost per call: two locks of one of kShards mutexes and one list node.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace vl::gateway::wire {

namespace asio = boost::asio;

namespace detail {
class CallState;
}

/// How long a unary or server-streaming call's request may take to arrive once the call has begun.
inline constexpr std::chrono::milliseconds kRequestArrival{5'000};

class PendingRequests : public std::enable_shared_from_this<PendingRequests> {
    struct Node;

public:
    static constexpr std::size_t kShards = 16;

    /// A call's place on the list; owned by its reactor.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        friend class PendingRequests;
        std::size_t shard_ = 0;
        bool listed_ = false;  // guarded by the shard's mutex
        std::list<Node>::iterator node_;
    };

    /// Sweeps on `io` every quarter of `limit` (at least 10 ms) once start() is called.
    static std::shared_ptr<PendingRequests> create(asio::io_context& io, std::chrono::milliseconds limit);

    std::chrono::milliseconds limit() const { return limit_; }

    /// Lists `call`, due `limit()` from now.
    void add(Ticket& ticket, std::shared_ptr<detail::CallState> call);
    /// Takes the call off the list: true when it was listed, false when the sweep took it (and ends it) or it was
    /// released before.
    bool release(Ticket& ticket);

    /// Starts the sweep; stop() ends it (any thread, also when the runtime no longer runs).
    void start();
    void stop();

    /// Calls listed now.
    std::size_t size();

private:
    struct Node {
        std::shared_ptr<detail::CallState> call;
        std::chrono::steady_clock::time_point due;
        Ticket* ticket;
    };
    struct Shard {
        std::mutex mutex;
        std::list<Node> nodes;  // in the order added, so by due time
    };

    PendingRequests(asio::io_context& io, std::chrono::milliseconds limit);
    void arm();
    void sweep();

    const std::chrono::milliseconds limit_;
    std::array<Shard, kShards> shards_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;  // strand only
    bool stopped_ = false;      // strand only
};

}  // namespace vl::gateway::wire
