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
// came in looks like no read at all.
//
// This is the watch's judgement of input whose HTTP/2 frames it cannot tell (FrameScan): where it can, the frames
// say what the connection is doing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vl::gateway::wire {

/// The most waiting bytes a look peeks at: enough for a header block past kHeaderBlockMost after a frame cut at
/// the start, and a bounded cost per look.
inline constexpr std::size_t kPeekMost = std::size_t{96} << 10;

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
    /// look at the same socket. A socket the look cannot read shows nothing waiting. With `peeked`, it holds the
    /// first waiting bytes afterwards (at most kPeekMost), on TCP too.
    static InputLook at(int fd, bool tcp, const InputLook& earlier, std::vector<unsigned char>* peeked = nullptr);
    /// The first look at a socket.
    static InputLook at(int fd, bool tcp);
};

/// Input waiting at a look that counts toward a flood: more than an honest client's first calls bring (its preface
/// and SETTINGS, and headers of at most 8 KiB per call). A connection that a busy gateway reaches late has no more
/// than that waiting, and gRPC reading it is catching up, not falling behind.
inline constexpr std::size_t kFloodWaiting = std::size_t{32} << 10;
/// Looks in a row that must count toward a flood (FloodCount) before the connection is shut down.
inline constexpr int kFloodLooks = 2;

/// The looks in a row that found a connection's input read while more than kFloodWaiting was still waiting and no
/// call started nor message arrived on it (progress, which the dispatch marks): gRPC reading bytes that bring
/// nothing, slower than they come. A look with progress, or with nothing waiting, starts the count again; a look
/// at which gRPC had read nothing (a busy gateway that has not got round to it) leaves it as it was.
struct FloodCount {
    int looks = 0;

    /// Counts the look `now`; true once kFloodLooks looks in a row counted.
    bool add(const InputLook& now, bool progress) {
        if (progress || now.waiting == 0) {
            looks = 0;
        } else if (now.read && now.waiting > kFloodWaiting) {
            ++looks;
        }
        return looks >= kFloodLooks;
    }
};

}  // namespace vl::gateway::wire
