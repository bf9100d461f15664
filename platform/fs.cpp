#include "platform/fs.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vl::platform {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code fsync_dir(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    if (::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

// Writers of the same path share one temp file name, so they take turns. A fixed set of
// stripes keeps memory bounded however many distinct paths are written.
std::mutex& path_lock(const fs::path& target) {
    static std::array<std::mutex, 64> stripes;
    std::error_code ec;
    fs::path key = fs::absolute(target, ec);
    if (ec) key = target;
    const std::size_t h = std::hash<std::string>{}(key.lexically_normal().string());
    return stripes[h % stripes.size()];
}

std::error_code write_temp(const fs::path& temp, std::string_view content, mode_t mode) {
    // O_NOFOLLOW: a symlink planted at the temp name must not redirect the write elsewhere.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return last_error();
    // The umask may have narrowed the mode, or the file may be left over from a crash with another
    // mode: set the final mode before any content is written.
    if (::fchmod(fd.get(), mode) != 0) return last_error();
    if (auto ec = write_all(fd.get(), content)) return ec;
    if (::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

}  // namespace

Result<std::string, std::error_code> read_file(const fs::path& path, ReadFileLimits limits) {
    const int flags = O_RDONLY | O_CLOEXEC | (limits.regular_file_only ? O_NONBLOCK : 0);
    const UniqueFd file(::open(path.c_str(), flags));
    if (file.get() < 0) return Err(last_error());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Err(last_error());
    if (S_ISDIR(st.st_mode)) return Err(std::make_error_code(std::errc::is_a_directory));
    if (limits.regular_file_only && !S_ISREG(st.st_mode)) return Err(std::make_error_code(std::errc::not_supported));
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(last_error());
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > limits.max_bytes) return Err(std::make_error_code(std::errc::file_too_large));
    }
    return content;
}

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (result != nullptr && result->pw_dir != nullptr) return fs::path(result->pw_dir);
    return {};
}

fs::path expand_tilde(std::string_view path) {
    if (path == "~") return home_dir();
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        std::string_view rest = path.substr(2);
        return rest.empty() ? home_dir() : home_dir() / fs::path(rest);
    }
    return fs::path(path);
}

std::error_code ensure_private_dir(const fs::path& dir) {
    if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        if (part == current.root_path() || part == current.root_directory()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) {
            // The umask may have removed owner bits; the owner needs full access, nobody else any.
            if (::chmod(current.c_str(), 0700) != 0) return last_error();
            continue;
        }
        if (errno != EEXIST) return last_error();
        struct stat st {};
        if (::stat(current.c_str(), &st) != 0) return last_error();
        if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

fs::path atomic_temp_path(const fs::path& target) {
    fs::path temp = target;
    temp += ".tmp";
    return temp;
}

std::error_code atomic_write_file(const fs::path& target, std::string_view content, mode_t mode) {
    if (target.empty() || !target.has_filename()) return std::make_error_code(std::errc::invalid_argument);
    const fs::path temp = atomic_temp_path(target);
    std::lock_guard lock(path_lock(target));

    if (auto ec = write_temp(temp, content, mode)) {
        ::unlink(temp.c_str());
        return ec;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const auto ec = last_error();
        ::unlink(temp.c_str());
        return ec;
    }
    // The rename is durable only once the directory entry is on disk.
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    return fsync_dir(parent);
}

}  // namespace vl::platform
