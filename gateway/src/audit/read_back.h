#pragma once
// Reading audit lines back from the file, for the rows the database does not hold yet: the file is the record and
// the database a projection of it, so a row that could not be stored when its line was written (the backlog was
// full, the database was locked or refused it, the gateway stopped first) is rebuilt from its line later.
//
// Every read is a pread on a descriptor of its own, between offsets the writer has already passed, so it never
// races the appends. Blocking: run it on the blocking pool. Linear in the bytes read: each byte is looked at once
// to find the line ends and once by the JSON reader. One read looks at a bounded stretch (ReadBackLimits), the
// lines it passes over included, so that no read costs more than a few milliseconds however much of the file
// holds nothing to store.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/audit.h"
#include "gateway/src/storage/records.h"
#include "platform/unique_fd.h"

namespace vl::gateway::audit {

/// How much one read may look at: it stops before the next line once it has any of these. It always takes one
/// whole line at least, however long, so that every read moves on (a line longer than an entry can be is passed
/// over at the speed of its reads, without being held).
struct ReadBackLimits {
    std::size_t rows = 512;    ///< entries to store
    std::size_t lines = 4096;  ///< lines looked at, those passed over (old, unreadable, blank) included
    std::uint64_t bytes = std::uint64_t{4} << 20;  ///< bytes looked at
    std::size_t unreadable = 16;  ///< unreadable lines kept with their place and reason; the rest counted
};

/// The lines of one stretch of the file, as rows.
struct ReadBackChunk {
    std::vector<storage::StorageAuditEvent> rows;
    std::vector<std::uint64_t> seqs;  ///< the seq of each row
    /// One past the last line this chunk covers: the next read starts here.
    std::uint64_t end = 0;
    /// The seq and entry hash of the line that ends at `end`, when it read as an entry.
    std::optional<std::pair<std::uint64_t, core::AuditHash>> last_line;
    /// Lines that do not read as entries (blank lines aside): where each starts, and why; the first
    /// ReadBackLimits::unreadable of them.
    std::vector<std::pair<std::uint64_t, std::string>> unreadable;
    /// Every line that did not read as an entry, those kept in `unreadable` included.
    std::size_t unreadable_count = 0;
    /// Entries older than the oldest kept row, passed over. A line in the writer's own form is passed over by its
    /// time alone, without reading the rest of it.
    std::size_t too_old = 0;
    /// Lines looked at (rows, passed over, unreadable and blank): [from, end) holds this many.
    std::size_t lines = 0;
    /// Set when the file could not be read; nothing else is then set. `cut` when it ended before `to` (it was cut
    /// since), which reading again will not mend.
    std::optional<std::string> error;
    bool cut = false;
    /// The most bytes the read held at once: one line and one read at most; a line that cannot be an entry
    /// (audit_line_may_be_entry) is passed over in reads of its own, never held.
    std::size_t max_held = 0;
};

/// Lines within this much of retention's cut-off are passed over too: a retention run between the read of such a
/// line and the store of its row would otherwise find the row gone and have it stored again. Their rows are the
/// next retention run's to remove anyway.
inline constexpr std::chrono::seconds kRetentionMargin = std::chrono::hours(1);

/// The time (nanoseconds since the epoch) of the oldest line whose row is stored again at `now`, when the database
/// keeps rows for `keep` (nullopt: for ever): now - keep + kRetentionMargin, without overflow for any `keep`. A
/// window longer than the time since the epoch keeps every line (0), as retention then removes no row.
std::uint64_t oldest_kept_ns(std::chrono::system_clock::time_point now, std::optional<std::chrono::seconds> keep);

/// Which file a descriptor or a path names (device and inode): a file keeps it when it is renamed.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

/// Where the file open on `fd` is now, for log lines: its current name, "deleted", or "unknown" when the system
/// does not say.
std::string open_file_name(int fd);

class AuditReadBack {
public:
    /// Opens `path` for reading; nullopt (with errno) when it cannot be opened.
    static std::optional<AuditReadBack> open(const std::filesystem::path& path);
    /// Opens `path` for reading when it still names the file `expected` (it may have been moved away and another
    /// one put there): the reader, or why not.
    static std::variant<AuditReadBack, std::string> open_same(const std::filesystem::path& path, FileIdentity expected);
    /// A reader on `fd`, a descriptor of the file open for reading (the writer's own, shared with it).
    static AuditReadBack from_descriptor(std::shared_ptr<const platform::UniqueFd> fd) {
        return AuditReadBack(std::move(fd));
    }

    /// Reads whole lines of [from, to), from the line that starts at `from`, until `limits` stop it or `to` is
    /// reached: rows of entries whose time is at least `oldest_ns` (older ones are passed over, as retention has
    /// removed or will remove their rows). `to` must be a line end.
    ReadBackChunk read(std::uint64_t from, std::uint64_t to, const ReadBackLimits& limits,
                       std::uint64_t oldest_ns) const;

    /// The entry of the line that ends at byte `end` (its line feed is byte end - 1); nullopt when there is none
    /// there or it does not read as an entry.
    std::optional<core::AuditEntry> entry_ending_at(std::uint64_t end) const;

    /// The seq of the first entry of [from, to) and that of the entry that ends at `to` (a line end), each when it
    /// reads; for saying which lines a stretch holds. Blocks; reads a line or two.
    std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> seq_span(std::uint64_t from,
                                                                                   std::uint64_t to) const;

    /// Where the file is now, for log lines: its current name, or "deleted".
    std::string current_name() const;

    /// The file's length now; nullopt when it cannot be looked at.
    std::optional<std::uint64_t> size() const;

private:
    explicit AuditReadBack(platform::UniqueFd fd) : fd_(std::make_shared<const platform::UniqueFd>(std::move(fd))) {}
    explicit AuditReadBack(std::shared_ptr<const platform::UniqueFd> fd) : fd_(std::move(fd)) {}
    /// Reads up to `n` bytes at `at` into `out` (appended); false on a read error.
    bool read_at(std::uint64_t at, std::size_t n, std::string& out) const;

    std::shared_ptr<const platform::UniqueFd> fd_;
};

}  // namespace vl::gateway::audit
