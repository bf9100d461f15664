#pragma once
// File-system helpers for private state files. All calls block on disk I/O: from a runtime
// worker, run them through the blocking pool.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace vl::platform {

/// The user's home directory: $HOME when set and non-empty, else the password database entry of
/// the current user. Empty when neither is available.
std::filesystem::path home_dir();

/// "~" becomes home_dir(), "~/rest" becomes home_dir()/rest; anything else (including "~user")
/// is returned unchanged.
std::filesystem::path expand_tilde(std::string_view path);

/// Makes sure `dir` exists, creating each missing component with mode 0700. Directories that
/// already exist keep their mode. Error when a component exists but is not a directory.
std::error_code ensure_private_dir(const std::filesystem::path& dir);

/// What read_file accepts.
struct ReadFileLimits {
    /// Longer files fail with std::errc::file_too_large.
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    /// Anything but a regular file (a directory aside) fails with std::errc::not_supported; the
    /// file is opened without waiting, so a FIFO without a writer does not block the open.
    bool regular_file_only = false;
};

/// The whole content of the file at `path`. Errors are the operating system's (no such file:
/// std::errc::no_such_file_or_directory; a directory: std::errc::is_a_directory), or those of
/// `limits`.
Result<std::string, std::error_code> read_file(const std::filesystem::path& path, ReadFileLimits limits = {});

/// The temporary sibling used by atomic_write_file: "state.json" -> "state.json.tmp",
/// "x" -> "x.tmp".
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

/// Replaces `target` with `content` so that readers see either the old or the new file, never a
/// mix: writes the temporary sibling (created with `mode`), fsyncs it, renames it over the target
/// and fsyncs the directory. On failure the temporary file is removed and the error returned.
/// Concurrent calls for the same path within this process are serialised.
std::error_code atomic_write_file(const std::filesystem::path& target, std::string_view content, mode_t mode = 0600);

}  // namespace vl::platform
