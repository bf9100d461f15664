#pragma once
// The audit file opened for appending. Each line goes out in one write; a write that fails part
// way (a full file system, a file-size limit) is cut back off the file before anything else is
// written, so the file never holds a torn line of ours.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/audit.h"
#include "gateway/src/audit/read_back.h"
#include "gateway/src/audit/recovery.h"
#include "platform/unique_fd.h"

namespace vl::gateway::audit {

class AuditFileSink {
public:
    /// Creates the directory (missing components 0700) and opens the file for appending (and reading,
    /// to look at its last line), creating it with mode 0600, never truncating. Blocks.
    static std::variant<AuditFileSink, AuditIoError> open(const std::filesystem::path& path);

    AuditFileSink(AuditFileSink&& other) noexcept = default;
    AuditFileSink& operator=(AuditFileSink&&) noexcept = default;
    AuditFileSink(const AuditFileSink&) = delete;

    /// Writes `json` and a line feed. On failure the partial line is cut off the file. When the cut
    /// itself fails, it is tried again before the next write, and that write fails with the cut's
    /// error unless the cut succeeds: nothing is appended after a torn line. Only when the file no
    /// longer ends with the fragment (someone else appended to it) is it left, and the next line is
    /// preceded by a line feed to stand on its own.
    std::error_code append_line(std::string_view json);

    /// Writes `lines` (complete lines, each ending with a line feed) in one go, with the same repair as
    /// append_line on failure: a block cut part way is removed whole. The block is written from `lines` itself,
    /// without a copy; the sink keeps no buffer the size of a block (nor of a line longer than 64 KiB).
    std::error_code append_lines(std::string_view lines);

    /// The file's length: where the next line starts. Each line's place in the file is known from it right after
    /// its write (the line ends here), which is how the rows the database has not taken are found again.
    std::uint64_t end() const { return end_; }

    /// Whether the open file is still the one at its path. The trail must stay where it is, but an operator (or a
    /// log rotation without copytruncate) may rename or delete it while the gateway runs: nullopt while the path
    /// still names the open file (or cannot be looked at, other than for being gone); otherwise where the open file
    /// went: its new path, or "deleted". One stat and one fstat.
    std::optional<std::string> moved_away() const;

    /// A path that opens this very file, wherever it has gone since (/proc/self/fd/N, else its path).
    std::filesystem::path reopen_path() const;

    /// Whether the file is no longer as long as this sink has made it: someone else wrote to it (or cut it), so its
    /// last line may not be the sink's any more. One fstat.
    bool resized_by_others() const;

    /// Why the file cannot take the line that follows `head`, or nullopt when it can (see why_not_continued in
    /// recovery.h). Reads the file's last line.
    std::optional<std::string> why_not_after(const core::AuditChainHead& head) const;

    /// Renames the file at the path, when the path still names this file, to a sibling
    /// "<file>.aside-<nanoseconds>" (never over an existing file); returns where the file is now: that name, or
    /// where it had gone already (moved_away). The file stays open.
    std::variant<std::string, AuditIoError> move_aside() const;

    const std::filesystem::path& path() const { return path_; }

    /// Which file this is, wherever it goes.
    FileIdentity identity() const { return id_; }

    /// The descriptor (open for reading and writing), shared: the file's syncs go through it (the open file a
    /// failed write-back is reported to), and a reader of the file may read through it once the writer is done. It
    /// is closed when the last holder lets go.
    std::shared_ptr<const platform::UniqueFd> descriptor() const { return fd_; }

    /// The room of the sink's own write buffer (tests).
    std::size_t buffer_capacity() const { return line_.capacity(); }

private:
    AuditFileSink(std::filesystem::path path, platform::UniqueFd fd)
        : path_(std::move(path)), fd_(std::make_shared<platform::UniqueFd>(std::move(fd))) {}
    /// Cuts a fragment left by a failed write; an error when it is still there.
    std::error_code repair_fragment();
    /// Reads the file's length again, after a failed write may have left it anywhere.
    void refresh_end();
    /// Writes `bytes` (a line feed owed already in front of them) to the end of the file, cutting back a part write.
    std::error_code write_bytes(std::string_view bytes);
    /// write_bytes(line_), then gives back the buffer's room when a long line grew it.
    std::error_code write_line_buffer();

    struct Fragment {
        off_t start;
        off_t end;
    };

    std::filesystem::path path_;
    std::shared_ptr<platform::UniqueFd> fd_;
    FileIdentity id_;  // the open file's, to tell whether its path still names it
    std::string line_;  // reused write buffer of single lines (and of a block with a line feed owed before it)
    std::optional<Fragment> fragment_;
    std::uint64_t end_ = 0;
    bool newline_first_ = false;
};

}  // namespace vl::gateway::audit
