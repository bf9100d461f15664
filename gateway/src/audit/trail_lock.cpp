#include "gateway/src/audit/trail_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "platform/fs.h"

namespace vl::gateway::audit {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

/// The pid a holder wrote into its lock file; nullopt when it is not there (yet).
std::optional<pid_t> holder_pid(int fd) {
    std::array<char, 32> text{};
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    if (n <= 0) return std::nullopt;
    pid_t pid = 0;
    const char* end = text.data() + n;
    const auto [at, ec] = std::from_chars(text.data(), end, pid);
    if (ec != std::errc() || pid <= 0 || (at != end && *at != '\n')) return std::nullopt;
    return pid;
}

}  // namespace

std::string AuditTrailInUse::to_string() const {
    const std::string holder = pid ? "pid " + std::to_string(*pid) : std::string("pid unknown");
    return "the audit trail " + trail.string() + " is in use by another gateway (" + holder +
           "): one gateway writes a trail at a time; stop that gateway first, or give this one its own --audit-dir";
}

std::filesystem::path AuditTrailLock::lock_path(const std::filesystem::path& trail) {
    return trail.string() + ".lock";
}

AuditTrailLock::Result AuditTrailLock::acquire(const std::filesystem::path& trail) {
    if (trail.has_parent_path()) {
        if (auto ec = platform::ensure_private_dir(trail.parent_path())) {
            return AuditIoError{
                ec, "failed to create audit directory " + trail.parent_path().string() + ": " + ec.message()};
        }
    }
    const auto path = lock_path(trail);
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.ok()) {
        const auto ec = last_error();
        return AuditIoError{ec, "failed to open the audit trail's lock file " + path.string() + ": " + ec.message()};
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return AuditTrailInUse{trail, holder_pid(fd.get())};
        const auto ec = last_error();
        return AuditIoError{ec, "failed to lock the audit trail's lock file " + path.string() + ": " + ec.message()};
    }
    // The pid only serves the refusal message of a second gateway: a failure to write it is not worth a refusal.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
        // left without a pid: a rival says "pid unknown"
    }
    return AuditTrailLock(std::move(fd));
}

}  // namespace vl::gateway::audit
