#pragma once
// What the acceptor's watch sees of a connection's input, to tell a flood gRPC cannot keep up with from a
// connection gRPC has not got round to yet. Both keep input waiting unread, look after look; only in the flood
// has gRPC been reading the connection in between. A connection that waits because gRPC is busy elsewhere (a
// loaded server, thousands of calls starting on other connections) has had nothing read, and is left alone: its
// request is served once gRPC reaches it.
//
// How far the reader got: on TCP exactly, from the bytes the kernel has received (TCP_INFO) less those still
// waiting (FIONREAD). A Unix socket keeps no such count, so there a read shows as less input waiting than at the
// earlier look, or as other bytes where the earlier look's bytes were: input only ever joins the queue at its
// tail, so without a read the queue still starts with the bytes the earlier look saw (compared by a digest of up
// to kPeekMost bytes). A read that removed exactly a whole number of periods of a repeating input while as much
// came in looks like no read at all: such a connection is not taken for a flood, and is left to the request hold.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vl::gateway::wire {

/// The most waiting bytes a look on a Unix socket compares (a Unix socket's queue is bounded by its sender's
/// buffer, about 208 KiB by default).
inline constexpr std::size_t kPeekMost = std::size_t{1} << 20;

struct InputLook {
    /// Bytes received and not yet read.
    std::size_t waiting = 0;
    /// TCP: bytes its reader has taken so far. Unset on a Unix socket, or when the kernel does not say.
    std::optional<std::uint64_t> taken;
    /// Otherwise: a digest of the first `digested` waiting bytes.
    std::uint64_t digest = 0;
    std::size_t digested = 0;
    /// Input was read from the socket since the earlier look this one was taken after.
    bool read = false;

    /// A look at the socket `fd` (any descriptor of it: the watch's duplicate does), after `earlier`, the previous
    /// look at the same socket. A socket the look cannot read shows nothing waiting.
    static InputLook at(int fd, bool tcp, const InputLook& earlier);
    /// The first look at a socket.
    static InputLook at(int fd, bool tcp);
};

/// Input waiting at a look that counts toward a flood: more than an honest client's first calls bring (its preface
/// and SETTINGS, and headers of at most 8 KiB per call). A connection that a busy gateway reaches late has no more
/// than that waiting, and gRPC reading it is catching up, not falling behind.
inline constexpr std::size_t kFloodWaiting = std::size_t{32} << 10;

/// True when a connection that has carried no request is flooding: more than kFloodWaiting was waiting at the
/// earlier look, input is still waiting, and the reader took some in between without a request coming of it.
inline bool floods(const InputLook& earlier, const InputLook& now) {
    return earlier.waiting >= kFloodWaiting && now.waiting > 0 && now.read;
}

}  // namespace vl::gateway::wire
