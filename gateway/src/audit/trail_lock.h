#pragma once
// One gateway per audit trail. Two writers of one file would each number and link their own entries, so the file
// would hold every seq twice and links that break at every turn. The gateway therefore takes an exclusive lock on
// a file beside the trail, "<trail>.lock", before it reads the trail, and holds it while it runs; a second gateway
// on the same trail (the same --audit-dir, or the same HOME with the default directory) is refused at once, before
// it touches the file or listens.
//
// The lock is an advisory flock on "<trail>.lock", not on the trail itself: the trail may be moved away while the
// gateway runs and a new file made at its path, and the lock must still cover that file. It belongs to the open
// file, so it goes with the process however the process ends (kill -9 included): no stale lock is ever left to
// clear by hand. The lock file holds the holder's pid, for the refusal message; it is never removed (removing it
// while another gateway waits to open it would let two hold "the" lock). Removing it by hand while a gateway runs
// lets a second one start: don't.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "gateway/src/audit/recovery.h"
#include "platform/unique_fd.h"

namespace vl::gateway::audit {

/// Another process holds the trail.
struct AuditTrailInUse {
    std::filesystem::path trail;
    std::optional<pid_t> pid;  ///< the holder, as its lock file says; unknown when it has not written it yet

    std::string to_string() const;
};

/// The held lock of one trail; released when destroyed (or with the process).
class AuditTrailLock {
public:
    using Result = std::variant<AuditTrailLock, AuditTrailInUse, AuditIoError>;

    /// Takes the lock of the trail at `trail` without waiting, creating the directory (missing components 0700)
    /// and the lock file (0600) when needed, and writes this process's pid into it. Blocks on the file system.
    static Result acquire(const std::filesystem::path& trail);

    /// "<trail>.lock".
    static std::filesystem::path lock_path(const std::filesystem::path& trail);

    AuditTrailLock(AuditTrailLock&&) noexcept = default;
    AuditTrailLock& operator=(AuditTrailLock&&) noexcept = default;

private:
    explicit AuditTrailLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

}  // namespace vl::gateway::audit
