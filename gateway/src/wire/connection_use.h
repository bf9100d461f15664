#pragma once
// Which connections handed to gRPC have carried a request, by descriptor number: what lets the acceptor close a
// connection on which no request arrives (a client that opens calls and never sends their requests, or never
// finishes its HTTP/2 preface). gRPC 1.51 hands a unary call to the gateway only once its request has arrived,
// and counts a call still waiting for its request as activity, so such a connection is never idle to gRPC and
// the gateway cannot end the call itself.
//
// The acceptor clears a connection's mark when it hands the connection over; the dispatch marks it when a unary
// call's request reaches an operation, or when a client-streaming or bidirectional call starts (whether or not its
// credentials are accepted), naming the connection by the call's peer ("fd:N" for a connection handed over by
// descriptor). A call of an earlier connection that marks its number after a later connection got it can only
// spare the later connection, never close one that carried a request. Marking is a load, and a store only the first
// time: the decision path pays no shared write per call.
//
// Beside that, whether the connection has made progress (a call started on it, or a message of a call arrived)
// since the watch last looked: the watch takes the mark at each look, so a connection's calls store it at most
// once per look.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vl::gateway::wire {

class ConnectionUse {
public:
    /// Tracks descriptor numbers below `descriptors` (the process's descriptor limit); larger ones always count as
    /// used, so that nothing is ever closed for want of a place here.
    explicit ConnectionUse(std::size_t descriptors);

    /// The descriptor a call's peer names ("fd:N"); nullopt for any other peer text.
    static std::optional<int> descriptor_of(std::string_view peer);

    /// A new connection on `fd`: nothing has arrived on it yet.
    void clear(int fd);
    /// A request arrived on the connection of `peer` (which is progress too).
    void mark(std::string_view peer);
    bool used(int fd) const;

    /// A call started, or a message arrived, on the connection `fd` (descriptor_of its peer).
    void progress(std::optional<int> fd);
    /// Whether the connection made progress since the last take, and starts again.
    bool take_progress(int fd);

private:
    static constexpr std::uint8_t kUsed = 1, kProgress = 2;
    void set(std::optional<int> fd, std::uint8_t bits);

    std::size_t size_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> marks_;
};

}  // namespace vl::gateway::wire
