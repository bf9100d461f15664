#include "gateway/src/audit/recovery.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "core/time.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace vl::gateway::audit {

using log = platform::log::Module<"vl_gateway::audit::recovery">;

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

AuditIoError errno_error(std::string_view what, const std::filesystem::path& path) {
    const std::error_code ec(errno, std::generic_category());
    return {ec, std::string(what) + " " + path.string() + ": " + ec.message()};
}

// Parses one line; nullopt when it is blank or not an entry.
std::optional<core::AuditEntry> read_entry(std::string_view line) {
    line = trim(line);
    if (line.empty()) return std::nullopt;
    auto parsed = core::parse_audit_json(line);
    if (auto* entry = std::get_if<core::AuditEntry>(&parsed)) return std::move(*entry);
    return std::nullopt;
}

void take_entry(const core::AuditEntry& entry, AuditScan& scan) {
    scan.last_hash = entry.entry_hash;
    scan.next_seq = entry.seq == std::numeric_limits<std::uint64_t>::max() ? entry.seq : entry.seq + 1;
}

using platform::write_all;

AuditIoError invalid_utf8_error() {
    return {std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"};
}

// What the scan reads: the audit file, or text already in memory.
class Source {
public:
    virtual ~Source() = default;
    /// Reads up to `n` bytes at offset `at` into `out`: how many were read (0 at the end), or -1 with errno set.
    virtual ssize_t read_at(char* out, std::size_t n, std::uint64_t at) = 0;
    /// The error of a read that failed, from errno.
    virtual AuditIoError read_error() const = 0;
};

class FileSource final : public Source {
public:
    FileSource(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {}
    ssize_t read_at(char* out, std::size_t n, std::uint64_t at) override {
        for (;;) {
            const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }
    AuditIoError read_error() const override { return errno_error("failed to read", path_); }

private:
    int fd_;
    const std::filesystem::path& path_;
};

class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : text_(text) {}
    ssize_t read_at(char* out, std::size_t n, std::uint64_t at) override {
        if (at >= text_.size()) return 0;
        const std::size_t got = std::min<std::size_t>(n, text_.size() - static_cast<std::size_t>(at));
        std::memcpy(out, text_.data() + at, got);
        return static_cast<ssize_t>(got);
    }
    AuditIoError read_error() const override {
        return {std::make_error_code(std::errc::io_error), "failed to read the audit text"};
    }

private:
    std::string_view text_;
};

// Reads exactly `n` bytes at `at` into `out`; a file that ends first was cut under the scan, an I/O error too.
std::optional<AuditIoError> read_exactly(Source& source, char* out, std::size_t n, std::uint64_t at) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = source.read_at(out + got, n - got, at + got);
        if (r == 0) errno = EIO;
        if (r <= 0) return source.read_error();
        got += static_cast<std::size_t>(r);
    }
    return std::nullopt;
}

// The length of the start of a character that `bytes` ends in, whose remaining bytes the next read brings (0 to 3).
std::size_t unfinished_character(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t k = 1; k <= std::min<std::size_t>(3, n); ++k) {
        const auto b = static_cast<unsigned char>(bytes[n - k]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back for the lead byte
        const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return length > k ? k : 0;
    }
    return 0;
}

// What the pass over the whole file found, when no complete line is invalid.
struct Layout {
    std::uint64_t size = 0;          // bytes in the file
    std::uint64_t complete_end = 0;  // one past its last line feed; 0 when it has none
    bool tail_valid = true;          // the bytes after the last line feed are valid UTF-8
};

// One pass over the file in reads of `chunk` bytes: checks the UTF-8 of every byte (the first invalid byte is an
// error once a line feed follows it: its line is complete) and finds the last line feed. Checking whole reads
// rather than lines is the same test, because a line feed never occurs inside a character.
std::variant<Layout, AuditIoError> measure(Source& source, std::size_t chunk) {
    std::vector<char> buffer(chunk + 3);  // a character cut by the end of one read is carried to the next
    std::size_t carried = 0;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> last_lf;
    std::optional<std::uint64_t> first_bad;
    for (;;) {
        const ssize_t n = source.read_at(buffer.data() + carried, chunk, offset);
        if (n < 0) return source.read_error();
        if (n == 0) break;
        const std::string_view fresh(buffer.data() + carried, static_cast<std::size_t>(n));
        const std::uint64_t fresh_at = offset;
        offset += fresh.size();
        if (const void* lf = ::memrchr(fresh.data(), '\n', fresh.size())) {
            last_lf = fresh_at + static_cast<std::uint64_t>(static_cast<const char*>(lf) - fresh.data());
        }
        if (!first_bad) {
            const std::string_view held(buffer.data(), carried + fresh.size());
            const std::string_view whole = held.substr(0, held.size() - unfinished_character(held));
            // The vectorised check reads 1 GB in about 50 ms; the byte-wise one, which says where, takes 0.7 s.
            if (!simdjson::validate_utf8(whole.data(), whole.size())) {
                if (const auto at = platform::first_invalid_utf8(whole); at != std::string_view::npos) {
                    first_bad = fresh_at - carried + at;
                }
            }
            carried = first_bad ? 0 : held.size() - whole.size();
            std::memmove(buffer.data(), whole.data() + whole.size(), carried);
        }
        if (first_bad && last_lf && *last_lf > *first_bad) return invalid_utf8_error();
    }
    if (!first_bad && carried > 0) first_bad = offset - carried;  // the file ends inside a character
    // No line feed follows the first invalid byte, if any: it is in the bytes after the last line feed.
    return Layout{.size = offset, .complete_end = last_lf ? *last_lf + 1 : 0, .tail_valid = !first_bad};
}

// Walks the complete lines of [0, end) back from the last, reading `chunk` bytes at a time, until one reads as an
// entry; only the lines walked over are parsed. The window holds the bytes before the line feed that ends the line
// being looked at, as far back as its start (further for a line longer than a read).
std::optional<AuditIoError> walk_back(Source& source, std::uint64_t end, std::size_t chunk, AuditScan& scan) {
    if (end == 0) return std::nullopt;
    std::string window;
    std::uint64_t window_at = end - 1;  // the file offset of window[0]; the window ends at a line feed
    for (;;) {
        const void* lf = window.empty() ? nullptr : ::memrchr(window.data(), '\n', window.size());
        if (lf == nullptr && window_at > 0) {
            const std::size_t more =
                static_cast<std::size_t>(std::min<std::uint64_t>(window_at, std::max(chunk, window.size())));
            std::string earlier(more, '\0');
            if (auto error = read_exactly(source, earlier.data(), more, window_at - more)) return error;
            window.insert(0, earlier);
            window_at -= more;
            continue;
        }
        const std::size_t start = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - window.data()) + 1 : 0;
        if (auto entry = read_entry(std::string_view(window).substr(start))) {
            take_entry(*entry, scan);
            return std::nullopt;
        }
        if (lf == nullptr) return std::nullopt;  // the file's first line
        window.resize(start - 1);
    }
}

std::variant<AuditScan, AuditIoError> scan_source(Source& source, std::size_t chunk) {
    chunk = std::max<std::size_t>(chunk, 1);
    auto measured = measure(source, chunk);
    if (auto* error = std::get_if<AuditIoError>(&measured)) return std::move(*error);
    const Layout layout = std::get<Layout>(measured);

    AuditScan scan;
    scan.complete_end = layout.complete_end;
    if (layout.size > layout.complete_end) {
        scan.tail_bytes.resize(static_cast<std::size_t>(layout.size - layout.complete_end));
        if (auto error = read_exactly(source, scan.tail_bytes.data(), scan.tail_bytes.size(), layout.complete_end)) {
            return std::move(*error);
        }
        // A cut can fall inside a character: only a well-formed tail may count as an entry, and then it is the
        // last line.
        if (auto entry = layout.tail_valid ? read_entry(scan.tail_bytes) : std::nullopt) {
            take_entry(*entry, scan);
            scan.tail = AuditScan::Tail::Entry;
            return scan;
        }
        scan.tail = AuditScan::Tail::Fragment;
    }
    if (auto error = walk_back(source, layout.complete_end, chunk, scan)) return std::move(*error);
    return scan;
}

// Writes the fragment to a new private sibling, then cuts it from the audit file.
std::optional<AuditIoError> move_fragment_aside(const std::filesystem::path& path, const AuditScan& scan) {
    std::filesystem::path aside = path;
    aside += ".torn-" + std::to_string(core::now_unix_nanos());
    {
        platform::UniqueFd out(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.ok()) return errno_error("failed to create", aside);
        if (write_all(out.get(), scan.tail_bytes) || ::fsync(out.get()) != 0)
            return errno_error("failed to write", aside);
    }
    platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.ok()) return errno_error("failed to open", path);
    if (::ftruncate(file.get(), static_cast<off_t>(scan.complete_end)) != 0 || ::fsync(file.get()) != 0) {
        return errno_error("failed to truncate", path);
    }
    log::warn("audit file ended in a torn line — fragment moved aside",
              {{"path", path.string()}, {"moved_to", aside.string()}, {"bytes", scan.tail_bytes.size()}});
    return std::nullopt;
}

std::optional<AuditIoError> complete_last_line(const std::filesystem::path& path) {
    platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!file.ok()) return errno_error("failed to open", path);
    if (write_all(file.get(), "\n")) return errno_error("failed to write", path);
    log::warn("audit file's last entry had no line feed — line completed", {{"path", path.string()}});
    return std::nullopt;
}

}  // namespace

std::variant<AuditScan, AuditIoError> scan_audit_text(std::string_view bytes, std::size_t chunk_bytes) {
    TextSource source(bytes);
    return scan_source(source, chunk_bytes);
}

std::variant<AuditScan, AuditIoError> recover_audit_file(const std::filesystem::path& path) {
    std::variant<AuditScan, AuditIoError> scanned;
    {
        platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.ok()) {
            if (errno == ENOENT) return AuditScan{};
            return errno_error("failed to open", path);
        }
        // From disk, the pass over the file is as fast as read-ahead makes it.
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        FileSource source(file.get(), path);
        scanned = scan_source(source, kAuditScanChunk);
    }
    if (auto* error = std::get_if<AuditIoError>(&scanned)) return std::move(*error);
    AuditScan& scan = std::get<AuditScan>(scanned);
    if (scan.tail == AuditScan::Tail::Fragment) {
        if (auto error = move_fragment_aside(path, scan)) return *error;
    } else if (scan.tail == AuditScan::Tail::Entry) {
        if (auto error = complete_last_line(path)) return *error;
    }
    return std::move(scan);
}

}  // namespace vl::gateway::audit
