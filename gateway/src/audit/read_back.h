#pragma once
// Reading audit lines back from the file, for the rows the database does not hold yet: the file is the record and
// the database a projection of it, so a row that could not be stored when its line was written (the backlog was
// full, the database was locked or refused it, the gateway stopped first) is rebuilt from its line later.
//
// Every read is a pread on a descriptor of its own, between offsets the writer has already passed, so it never
// races the appends. Blocking: run it on the blocking pool. Linear in the bytes read: each byte is looked at once
// to find the line ends and once by the JSON reader.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/audit.h"
#include "gateway/src/storage/records.h"
#include "platform/unique_fd.h"

namespace vl::gateway::audit {

/// The lines of one stretch of the file, as rows.
struct ReadBackChunk {
    std::vector<storage::StorageAuditEvent> rows;
    std::vector<std::uint64_t> seqs;  ///< the seq of each row
    /// One past the last line this chunk covers: the next read starts here.
    std::uint64_t end = 0;
    /// The seq and entry hash of the line that ends at `end`, when it read as an entry.
    std::optional<std::pair<std::uint64_t, core::AuditHash>> last_line;
    /// Lines that do not read as entries (blank lines aside): where each starts, and why.
    std::vector<std::pair<std::uint64_t, std::string>> unreadable;
    /// Entries older than the oldest kept row, passed over.
    std::size_t too_old = 0;
    /// Set when the file could not be read; nothing else is then set. `cut` when it ended before `to` (it was cut
    /// since), which reading again will not mend.
    std::optional<std::string> error;
    bool cut = false;
};

class AuditReadBack {
public:
    /// Opens `path` for reading; nullopt (with errno) when it cannot be opened.
    static std::optional<AuditReadBack> open(const std::filesystem::path& path);

    /// Reads the whole lines of [from, to), from the line that starts at `from`, up to `max_rows` entries: rows of
    /// entries whose time is at least `oldest_ns` (older ones are passed over, as retention has removed or will
    /// remove their rows). `to` must be a line end.
    ReadBackChunk read(std::uint64_t from, std::uint64_t to, std::size_t max_rows, std::uint64_t oldest_ns) const;

    /// The entry of the line that ends at byte `end` (its line feed is byte end - 1); nullopt when there is none
    /// there or it does not read as an entry.
    std::optional<core::AuditEntry> entry_ending_at(std::uint64_t end) const;

private:
    explicit AuditReadBack(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    /// Reads up to `n` bytes at `at` into `out` (appended); false on a read error.
    bool read_at(std::uint64_t at, std::size_t n, std::string& out) const;

    platform::UniqueFd fd_;
};

}  // namespace vl::gateway::audit
