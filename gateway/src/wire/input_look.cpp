/*
 * Takes one look at a socket's unread input and compares it with the look before to tell whether a
 * reader took bytes in between. On TCP the reader's total comes from the kernel's received count
 * less the bytes still waiting; otherwise the head of the queue is peeked and hashed. Each look is
 * meant to be passed as `earlier` to the next one on the same socket.
 */
#include "gateway/src/wire/input_look.h"

#include <linux/tcp.h>  // its tcp_info has tcpi_bytes_received; glibc's is older
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace vl::gateway::wire {

namespace {

std::uint64_t digest_of(const unsigned char* bytes, std::size_t size) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

}  // namespace

InputLook InputLook::at(int fd, bool tcp) { return at(fd, tcp, InputLook{}); }

InputLook InputLook::at(int fd, bool tcp, const InputLook& earlier, std::vector<unsigned char>* peeked) {
    InputLook look;
    if (peeked != nullptr) peeked->clear();
    int waiting = 0;
    // A failed ioctl or an empty queue gives an empty look; if the earlier look saw bytes, they
    // can only have gone by being read.
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) {
        look.read = earlier.waiting > 0;
        return look;
    }
    look.waiting = static_cast<std::size_t>(waiting);
    const auto peek = [&](std::vector<unsigned char>& into) {
        into.resize(std::min(look.waiting, kPeekMost));
        const ssize_t got = ::recv(fd, into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
        // A recv error or a zero result leaves the buffer empty, not sized to the request.
        into.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    };
    if (tcp) {
        tcp_info info{};
        socklen_t size = sizeof(info);
        // tcpi_bytes_received counts every byte received in order, read or not.
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received) &&
            info.tcpi_bytes_received >= look.waiting) {
            // Example: 1000 bytes received, 200 waiting: the reader has taken 800.
            look.taken = info.tcpi_bytes_received - look.waiting;
            // The first look has no `taken`, so it never counts as a read.
            look.read = earlier.taken && *look.taken > *earlier.taken;
            if (peeked != nullptr) peek(*peeked);
            return look;
        }
    }
    // The looks run on one thread at a time; the buffer only grows to the largest queue it has compared.
    thread_local std::vector<unsigned char> scratch;
    // With `peeked`, the caller's buffer takes the bytes instead of the thread's scratch.
    std::vector<unsigned char>& bytes = peeked != nullptr ? *peeked : scratch;
    peek(bytes);
    if (bytes.empty()) return look;
    look.digested = bytes.size();
    look.digest = digest_of(bytes.data(), look.digested);
    if (earlier.waiting > 0) {
        // Fewer bytes waiting than before means some left the head.
        if (look.waiting < earlier.waiting) {
            look.read = true;
        } else if (earlier.digested > 0 && look.digested >= earlier.digested) {
            // Hashes only the earlier look's length of the current bytes, so input that joined at
            // the tail does not change the result.
            look.read = digest_of(bytes.data(), earlier.digested) != earlier.digest;
        }
    }
    return look;
}

}  // namespace vl::gateway::wire
