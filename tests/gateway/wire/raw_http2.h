#pragma once
// Raw HTTP/2 for tests that must send what a gRPC client never would (headers without their message, a header
// that never ends): frame and header-field encoders, and streams opened with headers alone on a Unix-socket
// connection of their own.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

namespace vl::gateway::wire::testing {

/// One HTTP/2 frame.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {}) {
    const auto n = payload.size();
    std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                    static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>(stream >> 24),
                    static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    out.append(payload);
    return out;
}

/// An HPACK literal header field without indexing; names and values here are shorter than 127 bytes.
inline std::string literal(std::string_view name, std::string_view value) {
    std::string out{'\0', static_cast<char>(name.size())};
    out.append(name);
    out.push_back(static_cast<char>(value.size()));
    out.append(value);
    return out;
}

/// `count` calls of `path` opened with raw HTTP/2 frames on a Unix-socket connection of their own, headers only
/// (with the credential token when one is given); dropping the connection ends them the way a client that vanishes
/// does.
class RawStreams {
public:
    RawStreams(const std::string& unix_target, std::string_view token, std::size_t count, std::string_view path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", unix_target.substr(5).c_str());
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0);
        std::string block = literal(":method", "POST") + literal(":scheme", "http") + literal(":path", path) +
                            literal(":authority", "localhost") + literal("content-type", "application/grpc") +
                            literal("te", "trailers");
        if (!token.empty()) block += literal("x-vl-credential-token", token);
        for (std::size_t i = 0; i < count; ++i) out += frame(1, 4, static_cast<std::uint32_t>(2 * i + 1), block);
        EXPECT_EQ(::send(fd_, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    }
    ~RawStreams() { drop(); }
    RawStreams(const RawStreams&) = delete;
    RawStreams& operator=(const RawStreams&) = delete;

    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    /// Reads the server's frames until `count` streams have ended (closing trailers or a reset), for up to 60 s
    /// without a frame; how many did.
    std::size_t wait_ended(std::size_t count) {
        std::set<std::uint32_t> ended;
        std::string in;
        while (ended.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) break;
            char buf[4096];
            const ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
            if (got <= 0) break;
            in.append(buf, static_cast<std::size_t>(got));
            while (in.size() >= 9) {
                const std::size_t length = (std::size_t(std::uint8_t(in[0])) << 16) |
                                           (std::size_t(std::uint8_t(in[1])) << 8) | std::uint8_t(in[2]);
                if (in.size() < 9 + length) break;
                const auto type = std::uint8_t(in[3]);
                const auto flags = std::uint8_t(in[4]);
                const std::uint32_t stream = (std::uint32_t(std::uint8_t(in[5]) & 0x7f) << 24) |
                                             (std::uint32_t(std::uint8_t(in[6])) << 16) |
                                             (std::uint32_t(std::uint8_t(in[7])) << 8) | std::uint8_t(in[8]);
                if (stream != 0 && (type == 3 || (type == 1 && (flags & 1) != 0))) ended.insert(stream);
                in.erase(0, 9 + length);
            }
        }
        return ended.size();
    }

private:
    int fd_ = -1;
};

}  // namespace vl::gateway::wire::testing
