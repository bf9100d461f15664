// What the watch reads of the HTTP/2 frames waiting on a connection: the bytes are what a client sends, cut where
// gRPC's reads may leave them (anywhere in a frame), and the scan must find the open header block of a flood and
// nothing open in honest traffic.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gateway/src/wire/frame_scan.h"
#include "raw_http2.h"

namespace vl::gateway::wire::testing {
namespace {

constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kWindowUpdate = 8, kContinuation = 9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string block() {
    return literal(":method", "POST") + literal(":scheme", "http") +
           literal(":path", "/velmora.policy.v1.PolicyService/CheckAction") + literal(":authority", "localhost") +
           literal("content-type", "application/grpc") + literal("te", "trailers");
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(random() & 0xff);
    return out;
}

/// A header that never ends on `stream`: a HEADERS frame, then `count` CONTINUATION frames of `size` bytes.
std::string flood(std::uint32_t stream, std::size_t count, std::size_t size, char fill = 'a') {
    std::string out = frame(kHeaders, 0, stream, std::string{'\0', '\x01', 'x', '\x7f', '\xff', '\xff', '\xff', '\x03'});
    for (std::size_t i = 0; i < count; ++i) out += frame(kContinuation, 0, stream, std::string(size, fill));
    return out;
}

/// An honest large request: its headers, then DATA frames of 16 KiB carrying random bytes.
std::string upload(std::uint32_t stream, std::size_t frames) {
    std::string out = frame(kHeaders, kEndHeaders, stream, block());
    for (std::size_t i = 0; i < frames; ++i) {
        out += frame(kData, i + 1 == frames ? kEndStream : 0, stream, random_bytes(16384, static_cast<std::uint32_t>(i)));
        if (i % 4 == 3) out += frame(kWindowUpdate, 0, 0, std::string("\x00\x01\x00\x00", 4));
    }
    return out;
}

/// A header block of honest size split over a HEADERS frame and CONTINUATION frames, ending it.
std::string split_headers(std::uint32_t stream) {
    const std::string b = block() + literal("x-a", std::string(100, 'a'));
    std::string out;
    for (std::size_t at = 0; at < b.size(); at += 50) {
        out += frame(at == 0 ? kHeaders : kContinuation, at + 50 >= b.size() ? kEndHeaders : 0, stream, b.substr(at, 50));
    }
    return out;
}

const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0);

FrameScan scan(const std::string& bytes) {
    std::vector<std::uint32_t> memo;
    return scan_frames(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), memo);
}

TEST(FrameScan, FindsTheOpenHeaderBlockWhereverTheBytesStart) {
    struct Case {
        const char* name;
        std::string bytes;
        bool framed;
        std::uint32_t open_stream;
        bool open_before;
        std::size_t open_bytes_at_least;
    };
    const std::string big = flood(5, 8, 16384);
    const std::string tiny = flood(7, 8000, 0);
    const std::string after_calls = kPreface + split_headers(1) + frame(kData, kEndStream, 1, "\0\0\0\0\0") + flood(3, 6, 16384);
    const std::string honest = kPreface + upload(1, 12);
    const std::vector<Case> cases{
        {"a flood from its HEADERS frame", big, true, 5, false, big.size()},
        {"a flood cut inside a CONTINUATION frame", big.substr(20'000), true, 5, true, big.size() - 20'000},
        {"a flood cut inside a frame header", big.substr(17 + 16393 + 4), true, 5, true, big.size() - 17 - 16393 - 4},
        {"a flood of empty CONTINUATION frames", tiny.substr(4), true, 7, true, tiny.size() - 4},
        {"a flood after a whole call", after_calls, true, 3, false, 6 * 16393},
        {"a flood after a whole call, cut", after_calls.substr(50), true, 3, false, 6 * 16393},
        {"a flood of CONTINUATION frames that look like headers inside", flood(9, 6, 16384, '\0').substr(100), true, 9,
         true, 0},
        {"an honest upload", honest, true, 0, false, 0},
        {"an honest upload cut inside a DATA frame", honest.substr(30'000), true, 0, false, 0},
        {"an honest upload cut near its end", honest.substr(honest.size() - 20'000), true, 0, false, 0},
        {"headers split over CONTINUATION frames", kPreface + split_headers(1) + split_headers(3), true, 0, false, 0},
        {"headers split, still arriving", split_headers(1).substr(0, 120), true, 1, false, 0},
        {"random bytes", random_bytes(100'000, 7), false, 0, false, 0},
        {"too few bytes", std::string("\x00\x00", 2), false, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameScan found = scan(c.bytes);
        EXPECT_EQ(found.framed, c.framed);
        EXPECT_EQ(found.open_stream, c.open_stream);
        if (c.open_stream != 0) {
            EXPECT_EQ(found.open_before, c.open_before);
            EXPECT_GE(found.open_bytes, c.open_bytes_at_least);
            EXPECT_EQ(found.open_from + found.open_bytes, c.bytes.size());
        }
    }
}

}  // namespace
}  // namespace vl::gateway::wire::testing
