#pragma once
// What the bytes waiting on a connection show of its HTTP/2 frames, read without taking them (a peek): whether a
// header block is still open where they end, and how much of it they hold. gRPC reads a connection in chunks, so
// the waiting bytes may start anywhere in a frame: the frames are found as the one chain of frame headers, each
// at the end of the one before, that runs through the bytes to their end, starting within the first frame's
// reach. A chain must also keep HTTP/2's rule for header blocks: a HEADERS or CONTINUATION frame without
// END_HEADERS is followed by a CONTINUATION frame of the same stream, and a CONTINUATION frame by nothing else.
//
// Random bytes almost never make such a chain (a plausible header needs a length within the frame size gRPC
// accepts, a known type, a stream fitting the type), so the scan tells frames from payload. Where chains other than
// the true one run through the bytes, they run through payload built for it; the largest open block any of them
// shows is taken. Where there is no chain, the scan says the bytes are not framed, and the caller judges the
// connection by other means. Work is linear in the bytes: each offset is walked at most once.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vl::gateway::wire {

/// The largest frame gRPC accepts from a client (HTTP/2's initial SETTINGS_MAX_FRAME_SIZE, which gRPC keeps).
inline constexpr std::size_t kMaxFrame = 16'384;
inline constexpr std::size_t kFrameHeader = 9;

struct FrameScan {
    /// A consistent chain of frames runs through the bytes.
    bool framed = false;
    /// The stream whose header block is still open where the bytes end; 0: none is.
    std::uint32_t open_stream = 0;
    /// Bytes of that block among the scanned ones, frame headers included.
    std::size_t open_bytes = 0;
    /// Where they start among the scanned bytes.
    std::size_t open_from = 0;
    /// The block was already open before the first scanned byte (the bytes start inside it).
    bool open_before = false;
};

/// Scans `size` bytes at `bytes`; `memo` is scratch space the scan reuses between calls.
FrameScan scan_frames(const unsigned char* bytes, std::size_t size, std::vector<std::uint32_t>& memo);

}  // namespace vl::gateway::wire
