/*
 * Owns a POSIX descriptor: move assignment and destruction close whatever it holds, close()
 * reports the close error, and write_all repeats write(2) until every byte is taken.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vl::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // A self-move is skipped; otherwise the held descriptor would be closed and then kept.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code UniqueFd::close() {
    const int fd = fd_;
    // Cleared before closing, so a failed close never leaves a descriptor to be closed again.
    fd_ = -1;
    if (fd < 0 || ::close(fd) == 0) return {};
    return {errno, std::generic_category()};
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {errno, std::generic_category()};
        if (n == 0) {
            errno = EIO;  // a regular file that accepts nothing will not accept more on a retry
            return {EIO, std::generic_category()};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace vl::platform
