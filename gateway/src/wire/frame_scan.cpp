#include "gateway/src/wire/frame_scan.h"

#include <algorithm>

namespace vl::gateway::wire {

namespace {

constexpr std::uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRstStream = 3, kSettings = 4, kPing = 6,
                       kGoAway = 7, kWindowUpdate = 8, kContinuation = 9;
constexpr std::uint8_t kAck = 0x1, kEndHeaders = 0x4;

struct Head {
    std::size_t length;
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
};

Head head_at(const unsigned char* b) {
    return {(std::size_t(b[0]) << 16) | (std::size_t(b[1]) << 8) | b[2], b[3], b[4],
            (std::uint32_t(b[5] & 0x7f) << 24) | (std::uint32_t(b[6]) << 16) | (std::uint32_t(b[7]) << 8) | b[8]};
}

/// A header a client may send: a length gRPC accepts, a type a client sends, a stream and length that fit it.
bool plausible(const Head& h) {
    if (h.length > kMaxFrame) return false;
    switch (h.type) {
        case kData:
        case kHeaders:
        case kContinuation:
            return h.stream % 2 == 1;  // streams a client opens are odd
        case kPriority:
            return h.stream != 0 && h.length == 5;
        case kRstStream:
            return h.stream != 0 && h.length == 4;
        case kSettings:
            return h.stream == 0 && h.length % 6 == 0 && ((h.flags & kAck) == 0 || h.length == 0);
        case kPing:
            return h.stream == 0 && h.length == 8;
        case kGoAway:
            return h.stream == 0 && h.length >= 8;
        case kWindowUpdate:
            return h.length == 4;
        default:  // PUSH_PROMISE is the server's; unknown types are not what gRPC clients send
            return false;
    }
}

/// The frame leaves its header block open: the next frame must continue it.
bool opens(const Head& h) { return (h.type == kHeaders || h.type == kContinuation) && (h.flags & kEndHeaders) == 0; }

bool follows(const Head& before, const Head& after) {
    if (opens(before)) return after.type == kContinuation && after.stream == before.stream;
    return after.type != kContinuation;
}

// Memo entries, two per offset: the state, and the frames in the chain from there.
constexpr std::uint32_t kUnknown = 0, kInvalid = 1, kValid = 2;  // kValid + r: valid, open block from r

}  // namespace

FrameScan scan_frames(const unsigned char* bytes, std::size_t size, std::vector<std::uint32_t>& memo) {
    FrameScan scan;
    if (size < kFrameHeader) return scan;
    const std::size_t none = size;  // "no block open at the end"
    memo.assign(2 * size, kUnknown);
    std::vector<std::size_t> path;

    // Walks the chain from `start` until its end or an offset already known, then records the offsets walked.
    const auto walk = [&](std::size_t start) {
        path.clear();
        std::size_t p = start;
        std::uint32_t state = kUnknown;
        std::uint32_t frames = 0;
        for (;;) {
            if (memo[2 * p] != kUnknown) {
                state = memo[2 * p];
                frames = memo[2 * p + 1];
                break;
            }
            const Head h = head_at(bytes + p);
            if (!plausible(h)) {
                state = kInvalid;
                memo[2 * p] = kInvalid;
                break;
            }
            path.push_back(p);
            const std::size_t next = p + kFrameHeader + h.length;
            if (next + kFrameHeader > size) {
                // The last whole header: the frame, or the next header, runs past the end.
                path.pop_back();
                state = kValid + static_cast<std::uint32_t>(opens(h) ? p : none);
                frames = 1;
                memo[2 * p] = state;
                memo[2 * p + 1] = frames;
                break;
            }
            if (!follows(h, head_at(bytes + next))) {
                state = kInvalid;
                path.pop_back();
                memo[2 * p] = kInvalid;
                break;
            }
            p = next;
        }
        // Back along the path: each offset's chain is its frame and the chain after it.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            const std::size_t q = *it;
            if (state != kInvalid) {
                const Head h = head_at(bytes + q);
                const std::size_t next = q + kFrameHeader + h.length;
                const std::size_t r = state - kValid;
                // The block open from the next frame on is this frame's too when it continues it.
                const bool joins = r == next && head_at(bytes + next).type == kContinuation;
                state = kValid + static_cast<std::uint32_t>(joins ? q : r);
                frames = std::min<std::uint32_t>(frames + 1, 1u << 30);
            }
            memo[2 * q] = state;
            memo[2 * q + 1] = frames;
        }
    };

    const std::size_t last_start = std::min(size - kFrameHeader, kMaxFrame + kFrameHeader - 1);
    for (std::size_t c = 0; c <= last_start; ++c) walk(c);

    // A chain that starts on another's frame is part of it; the chains that start on no other's are what the bytes
    // may be. Those with more than one frame count (a single frame running past the end only when there is nothing
    // longer), and the one with the largest open block is taken: another chain can only run through payload that
    // was built for it, around the frames the client's library cut, which no honest client sends.
    std::vector<bool> on_chain(last_start + 1, false);
    bool longer = false;
    for (std::size_t c = 0; c <= last_start; ++c) {
        if (memo[2 * c] >= kValid && memo[2 * c + 1] > 1) longer = true;
    }
    bool found = false;
    for (std::size_t c = 0; c <= last_start; ++c) {
        if (memo[2 * c] < kValid || on_chain[c]) continue;
        for (std::size_t p = c; p <= last_start && p + kFrameHeader <= size;
             p += kFrameHeader + head_at(bytes + p).length) {
            on_chain[p] = true;
        }
        if (longer && memo[2 * c + 1] < 2) continue;
        FrameScan reading;
        reading.framed = true;
        const std::size_t r = memo[2 * c] - kValid;
        if (r != none) {
            const Head h = head_at(bytes + r);
            reading.open_stream = h.stream;
            reading.open_before = r == c && h.type == kContinuation;
            reading.open_from = reading.open_before ? 0 : r;
            reading.open_bytes = size - reading.open_from;
        }
        if (!found || reading.open_bytes > scan.open_bytes) scan = reading;
        found = true;
    }
    return scan;
}

}  // namespace vl::gateway::wire
