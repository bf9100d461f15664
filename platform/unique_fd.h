#pragma once
// An owned file descriptor and a complete write, for the code that talks to files directly
// (atomic writes, audit recovery).

#include <string_view>
#include <system_error>

namespace vl::platform {

/// Closes its descriptor when destroyed. Move-only; a negative descriptor means none.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    /// Closes now and reports the close error (a late write-back failure shows up here).
    std::error_code close();

private:
    int fd_;
};

/// Writes every byte, retrying interrupted and short writes. On failure errno is left set and
/// returned as the error code.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace vl::platform
