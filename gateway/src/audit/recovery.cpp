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

using platform::write_all;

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

AuditIoError refusal(std::errc code, std::string message) { return {std::make_error_code(code), std::move(message)}; }

// What the pass over the whole file found, when no complete line is invalid.
struct Layout {
    std::uint64_t size = 0;          // bytes in the file
    std::uint64_t complete_end = 0;  // one past its last line feed; 0 when it has none
    bool tail_valid = true;          // the bytes after the last line feed are valid UTF-8
};

// One pass over the file in reads of `chunk` bytes: checks the UTF-8 of every byte (the first invalid byte is an
// error once a line feed follows it: its line is complete) and finds the last line feed. Checking whole reads
// rather than lines is the same test, because a line feed never occurs inside a character.
std::variant<Layout, AuditIoError> measure(Source& source, std::size_t chunk, std::string_view name,
                                           std::size_t& held) {
    std::vector<char> buffer(chunk + 3);  // a character cut by the end of one read is carried to the next
    held = std::max(held, buffer.size());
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
            const std::string_view held_bytes(buffer.data(), carried + fresh.size());
            const std::string_view whole = held_bytes.substr(0, held_bytes.size() - unfinished_character(held_bytes));
            // The vectorised check reads 1 GB in about 50 ms; the byte-wise one, which says where, takes 0.7 s.
            if (!simdjson::validate_utf8(whole.data(), whole.size())) {
                if (const auto at = platform::first_invalid_utf8(whole); at != std::string_view::npos) {
                    first_bad = fresh_at - carried + at;
                }
            }
            carried = first_bad ? 0 : held_bytes.size() - whole.size();
            std::memmove(buffer.data(), whole.data() + whole.size(), carried);
        }
        if (first_bad && last_lf && *last_lf > *first_bad) {
            return refusal(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8: " +
                                                                 std::string(name) + " at byte " +
                                                                 std::to_string(*first_bad));
        }
    }
    if (!first_bad && carried > 0) first_bad = offset - carried;  // the file ends inside a character
    // No line feed follows the first invalid byte, if any: it is in the bytes after the last line feed.
    return Layout{.size = offset, .complete_end = last_lf ? *last_lf + 1 : 0, .tail_valid = !first_bad};
}

// A line of the file: [start, end) without its line feed; `next` is one past its line feed, or the file's end for
// the bytes after the last line feed.
struct Line {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t next = 0;
    bool terminated = true;
};

// The lines of the file from the last back to the first, found with one cached read of `chunk` bytes at a time, so
// that a line of any length is walked over without being held.
class LinesBackward {
public:
    LinesBackward(Source& source, std::size_t chunk, const Layout& layout, std::size_t& held)
        : source_(source), chunk_(chunk), held_(held), layout_(layout) {}

    // The line before the last one returned (the last line first); nullopt at the file's start.
    std::variant<std::optional<Line>, AuditIoError> previous() {
        if (!started_) {
            started_ = true;
            if (layout_.size > layout_.complete_end) {
                // The bytes after the last line feed.
                next_end_ = layout_.complete_end;
                return Line{layout_.complete_end, layout_.size, layout_.size, false};
            }
            next_end_ = layout_.complete_end;
        }
        if (next_end_ == 0) return std::optional<Line>();
        const std::uint64_t lf = next_end_ - 1;  // the line feed that ends this line
        auto found = lf_before(lf);
        if (auto* error = std::get_if<AuditIoError>(&found)) return std::move(*error);
        const auto before = std::get<std::optional<std::uint64_t>>(found);
        const std::uint64_t start = before ? *before + 1 : 0;
        const Line line{start, lf, next_end_, true};
        next_end_ = start;
        return line;
    }

private:
    // The offset of the last line feed before `pos`, if any.
    std::variant<std::optional<std::uint64_t>, AuditIoError> lf_before(std::uint64_t pos) {
        while (pos > 0) {
            if (!(block_at_ < pos && pos <= block_at_ + block_.size())) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, pos));
                block_.resize(n);
                held_ = std::max(held_, block_.capacity());
                block_at_ = pos - n;
                if (auto error = read_exactly(source_, block_.data(), n, block_at_)) return std::move(*error);
            }
            const auto len = static_cast<std::size_t>(pos - block_at_);
            if (const void* lf = ::memrchr(block_.data(), '\n', len)) {
                return std::optional<std::uint64_t>(block_at_ + static_cast<std::uint64_t>(
                                                                    static_cast<const char*>(lf) - block_.data()));
            }
            pos = block_at_;
        }
        return std::optional<std::uint64_t>();
    }

    Source& source_;
    std::size_t chunk_;
    std::size_t& held_;
    Layout layout_;
    bool started_ = false;
    std::uint64_t next_end_ = 0;
    std::string block_;
    std::uint64_t block_at_ = 0;
};

// A line that reads as an entry with the hash of its own content.
struct Checked {
    core::AuditEntry entry;
    Line line;
    std::uint64_t walked = 0;  // lines walked back from the end to reach it, itself included
};

// The line as an entry whose hash is its own, or nullopt. A line that cannot be one is not read whole.
std::variant<std::optional<core::AuditEntry>, AuditIoError> checked_entry(Source& source, const Line& line,
                                                                         bool valid, std::size_t chunk,
                                                                         std::size_t& held) {
    const std::uint64_t length = line.end - line.start;
    if (!valid || length == 0) return std::optional<core::AuditEntry>();
    if (length > kAuditAnyFormLineBytes) {
        if (length > kMaxAuditLineBytes) return std::optional<core::AuditEntry>();
        std::string start(kAuditWriterLineStart.size(), '\0');
        if (auto error = read_exactly(source, start.data(), start.size(), line.start)) return std::move(*error);
        if (!audit_line_may_be_entry(length, start)) return std::optional<core::AuditEntry>();
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    held = std::max(held, text.capacity() + chunk);  // and the walk's one read
    if (auto error = read_exactly(source, text.data(), text.size(), line.start)) return std::move(*error);
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::optional<core::AuditEntry>();
    auto parsed = core::parse_audit_json(trimmed);
    auto* entry = std::get_if<core::AuditEntry>(&parsed);
    if (!entry || entry->entry_hash != entry->compute_hash()) return std::optional<core::AuditEntry>();
    return std::optional<core::AuditEntry>(std::move(*entry));
}

// Why `later` does not follow `earlier`, or nullopt when it does.
std::optional<std::string> does_not_follow(const core::AuditEntry& earlier, const core::AuditEntry& later) {
    if (earlier.seq == std::numeric_limits<std::uint64_t>::max() || later.seq != earlier.seq + 1) {
        const std::string expected = earlier.seq == std::numeric_limits<std::uint64_t>::max()
                                         ? std::string("none")
                                         : std::to_string(earlier.seq + 1);
        return "seq " + std::to_string(later.seq) + " where " + expected + " was expected";
    }
    if (later.previous_hash != earlier.entry_hash) return "previous_hash is not the entry_hash of the entry before";
    return std::nullopt;
}

std::variant<AuditScan, AuditIoError> scan_source(Source& source, std::size_t chunk, std::string_view name) {
    chunk = std::max<std::size_t>(chunk, 1);
    AuditScan scan;
    auto measured = measure(source, chunk, name, scan.max_held);
    if (auto* error = std::get_if<AuditIoError>(&measured)) return std::move(*error);
    const Layout layout = std::get<Layout>(measured);
    scan.size = layout.size;

    // Walk back until the head can be decided: c0, c1 and c2 when c0 follows c1, else c3 as well.
    LinesBackward lines(source, chunk, layout, scan.max_held);
    std::vector<Checked> seen;  // c0, c1, ...
    const auto needed = [&seen] {
        return seen.size() >= 2 && does_not_follow(seen[1].entry, seen[0].entry) ? std::size_t{4} : std::size_t{3};
    };
    while (seen.size() < needed()) {
        auto stepped = lines.previous();
        if (auto* error = std::get_if<AuditIoError>(&stepped)) return std::move(*error);
        const auto line = std::get<std::optional<Line>>(stepped);
        if (!line) break;  // the file's start: its first entry is taken as it is
        if (++scan.lines_walked > kAuditWalkLines) {
            return refusal(std::errc::invalid_argument,
                           "no audit chain head can be checked within the last " + std::to_string(kAuditWalkLines) +
                               " lines of " + std::string(name) + " (from byte " + std::to_string(line->start) +
                               "): too much after the last entries to set aside");
        }
        // Only a complete line is known to be UTF-8; the bytes after the last line feed must be checked to be.
        const bool valid = line->terminated || layout.tail_valid;
        auto checked = checked_entry(source, *line, valid, chunk, scan.max_held);
        if (auto* error = std::get_if<AuditIoError>(&checked)) return std::move(*error);
        if (auto& entry = std::get<std::optional<core::AuditEntry>>(checked)) {
            seen.push_back(Checked{std::move(*entry), *line, scan.lines_walked});
        }
    }

    // Entry i is linked when it follows the entry before it; the file's first entry is taken as it is.
    const auto failure = [&](std::size_t i) -> std::optional<std::string> {
        if (i + 1 >= seen.size()) return std::nullopt;
        return does_not_follow(seen[i + 1].entry, seen[i].entry);
    };
    const Checked* head = nullptr;
    const Checked* past = nullptr;  // a last entry set aside with a seq the chain would otherwise hand out
    if (seen.empty()) {
        scan.aside_lines = scan.lines_walked;
        return scan;
    }
    if (!failure(0) && !failure(1)) {
        head = &seen[0];
    } else if (seen.size() >= 2 && !failure(1) && !failure(2)) {
        head = &seen[1];
        if (seen[0].entry.seq > head->entry.seq) past = &seen[0];
    } else {
        std::size_t deepest = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            if (failure(i)) deepest = i;
        }
        return refusal(std::errc::invalid_argument,
                       "the audit chain breaks before its end in " + std::string(name) + " at byte " +
                           std::to_string(seen[deepest].line.start) + ": " + *failure(deepest));
    }
    // The chain goes on after the last seq the file holds in an entry, the head's or a later one set aside.
    const Checked& last = past ? *past : *head;
    if (last.entry.seq == std::numeric_limits<std::uint64_t>::max()) {
        return refusal(std::errc::value_too_large, "the audit chain cannot go on after seq " +
                                                       std::to_string(last.entry.seq) + " in " + std::string(name) +
                                                       " at byte " + std::to_string(last.line.start));
    }
    scan.has_head = true;
    scan.last_hash = head->entry.entry_hash;
    scan.next_seq = last.entry.seq + 1;
    scan.head_at = head->line.start;
    if (past) {
        // Kept whole: the chain goes on in a new file (see recovery.h).
        scan.keep_end = scan.size;
        scan.new_file = true;
        scan.past_at = past->line.start;
        return scan;
    }
    scan.keep_end = head->line.next;
    scan.complete_head = !head->line.terminated;
    scan.aside_lines = head->walked - 1;
    return scan;
}

// Copies [from, to) of `in` to `out`: by the kernel where it can, else through one bounded buffer.
bool copy_range(int in, int out, std::uint64_t from, std::uint64_t to) {
    auto in_at = static_cast<off_t>(from);
    while (static_cast<std::uint64_t>(in_at) < to) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(to - static_cast<std::uint64_t>(in_at),
                                                                           std::uint64_t{1} << 30));
        const ssize_t n = ::copy_file_range(in, &in_at, out, nullptr, want, 0);
        if (n > 0) continue;
        if (n == 0) {
            errno = EIO;  // the file is shorter than it was a moment ago
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
        std::vector<char> buffer(kAuditScanChunk);
        while (static_cast<std::uint64_t>(in_at) < to) {
            const auto step = static_cast<std::size_t>(
                std::min<std::uint64_t>(to - static_cast<std::uint64_t>(in_at), buffer.size()));
            const ssize_t got = ::pread(in, buffer.data(), step, in_at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got == 0) errno = EIO;
                return false;
            }
            if (write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return false;
            in_at += got;
        }
        return true;
    }
    return true;
}

// Copies the lines after the head to a new private sibling, then cuts them from the audit file.
std::optional<AuditIoError> move_aside(const std::filesystem::path& path, const AuditScan& scan) {
    std::filesystem::path aside = path;
    aside += ".torn-" + std::to_string(core::now_unix_nanos());
    platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!file.ok()) return errno_error("failed to open", path);
    {
        platform::UniqueFd out(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.ok()) return errno_error("failed to create", aside);
        if (!copy_range(file.get(), out.get(), scan.keep_end, scan.size) || ::fsync(out.get()) != 0) {
            auto error = errno_error("failed to write", aside);
            ::unlink(aside.c_str());  // a partial copy: the file keeps every byte
            return error;
        }
    }
    if (::ftruncate(file.get(), static_cast<off_t>(scan.keep_end)) != 0 || ::fsync(file.get()) != 0) {
        return errno_error("failed to truncate", path);
    }
    log::warn("audit file lines after its last checked entry moved aside",
              {{"path", path.string()},
               {"moved_to", aside.string()},
               {"lines", scan.aside_lines},
               {"offset", scan.keep_end},
               {"bytes", scan.size - scan.keep_end}});
    return std::nullopt;
}

std::optional<AuditIoError> complete_last_line(const std::filesystem::path& path) {
    platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!file.ok()) return errno_error("failed to open", path);
    if (write_all(file.get(), "\n")) return errno_error("failed to write", path);
    log::warn("audit file's last entry had no line feed — line completed", {{"path", path.string()}});
    return std::nullopt;
}

// Bytes per read when looking for the start of a file's last line: a line of the usual size is found in one.
constexpr std::size_t kLastLineChunk = std::size_t{64} << 10;

// One past the last line feed of the `size` bytes of `source`; 0 when there is none.
std::variant<std::uint64_t, AuditIoError> complete_end_of(Source& source, std::uint64_t size) {
    std::string block;
    for (std::uint64_t pos = size; pos > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kLastLineChunk, pos));
        block.resize(n);
        if (auto error = read_exactly(source, block.data(), n, pos - n)) return std::move(*error);
        if (const void* lf = ::memrchr(block.data(), '\n', n)) {
            return pos - n + static_cast<std::uint64_t>(static_cast<const char*>(lf) - block.data()) + 1;
        }
        pos -= n;
    }
    return std::uint64_t{0};
}

// The last entry of the file at `path` within kAuditWalkLines lines of its end; nullopt when there is none, or
// when the file is gone.
std::variant<std::optional<core::AuditEntry>, AuditIoError> last_entry_of(const std::filesystem::path& path) {
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.ok()) {
        if (errno == ENOENT) return std::optional<core::AuditEntry>();
        return errno_error("failed to open", path);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return errno_error("failed to read", path);
    if (!S_ISREG(st.st_mode)) return std::optional<core::AuditEntry>();
    FileSource source(file.get(), path);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto found = complete_end_of(source, size);
    if (auto* error = std::get_if<AuditIoError>(&found)) return std::move(*error);
    // The JSON reader checks a line's UTF-8, so a line taken as an entry is valid whether or not a line feed ends it.
    const Layout layout{size, std::get<std::uint64_t>(found), true};
    std::size_t held = 0;
    LinesBackward lines(source, kLastLineChunk, layout, held);
    for (std::size_t walked = 0; walked < kAuditWalkLines; ++walked) {
        auto stepped = lines.previous();
        if (auto* error = std::get_if<AuditIoError>(&stepped)) return std::move(*error);
        const auto line = std::get<std::optional<Line>>(stepped);
        if (!line) break;
        auto checked = checked_entry(source, *line, true, kLastLineChunk, held);
        if (auto* error = std::get_if<AuditIoError>(&checked)) return std::move(*error);
        if (auto& entry = std::get<std::optional<core::AuditEntry>>(checked)) return std::move(entry);
    }
    return std::optional<core::AuditEntry>();
}

}  // namespace

bool audit_line_may_be_entry(std::uint64_t length, std::string_view start) {
    if (length <= kAuditAnyFormLineBytes) return true;
    return length <= kMaxAuditLineBytes && start.starts_with(kAuditWriterLineStart);
}

std::variant<AuditScan, AuditIoError> scan_audit_text(std::string_view bytes, std::size_t chunk_bytes,
                                                      std::string_view name) {
    TextSource source(bytes);
    return scan_source(source, chunk_bytes, name);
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
        scanned = scan_source(source, kAuditScanChunk, path.string());
    }
    if (auto* error = std::get_if<AuditIoError>(&scanned)) return std::move(*error);
    AuditScan& scan = std::get<AuditScan>(scanned);
    if (scan.new_file) {
        log::warn("audit file ends with an entry that does not follow its chain and holds a later seq — the chain "
                  "goes on after that seq in a new file at the path, and this one is moved aside whole before the "
                  "first new line",
                  {{"path", path.string()},
                   {"offset", scan.past_at},
                   {"seq", scan.next_seq - 1},
                   {"head_offset", scan.head_at},
                   {"next_seq", scan.next_seq}});
    } else if (scan.keep_end < scan.size) {
        if (auto error = move_aside(path, scan)) return *error;
    } else if (scan.complete_head) {
        if (auto error = complete_last_line(path)) return *error;
    }
    return std::move(scan);
}

std::optional<std::string> why_not_continued(int fd, std::uint64_t size, const core::AuditChainHead& head) {
    if (size == 0) return std::nullopt;
    const std::filesystem::path name("the audit file");
    FileSource source(fd, name);
    const auto unreadable = [](const AuditIoError& error) { return "it cannot be read: " + error.code.message(); };
    char last = 0;
    if (auto error = read_exactly(source, &last, 1, size - 1)) return unreadable(*error);
    if (last != '\n') return std::string("it ends without a line feed");
    if (head.next_seq == 0) return std::string("it holds lines, and the chain starts anew");
    const std::string want = "its last line is not the entry the chain goes on from";

    // The start of the last line: after the line feed before it, looked for no further back than an entry's length.
    const std::uint64_t lf = size - 1;
    const std::uint64_t floor = lf > kMaxAuditLineBytes + 1 ? lf - kMaxAuditLineBytes - 1 : 0;
    std::optional<std::uint64_t> start;
    std::string block;
    for (std::uint64_t pos = lf; pos > floor && !start;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kLastLineChunk, pos - floor));
        block.resize(n);
        if (auto error = read_exactly(source, block.data(), n, pos - n)) return unreadable(*error);
        if (const void* found = ::memrchr(block.data(), '\n', n)) {
            start = pos - n + static_cast<std::uint64_t>(static_cast<const char*>(found) - block.data()) + 1;
        }
        pos -= n;
    }
    if (!start) {
        if (floor > 0) return want;  // longer than any entry
        start = 0;
    }
    const Line line{*start, lf, size, true};
    std::size_t held = 0;
    // The line's UTF-8 is checked by the JSON reader: a line that is not UTF-8 does not read as an entry.
    auto checked = checked_entry(source, line, true, kLastLineChunk, held);
    if (auto* error = std::get_if<AuditIoError>(&checked)) return unreadable(*error);
    const auto& entry = std::get<std::optional<core::AuditEntry>>(checked);
    if (!entry || entry->seq + 1 != head.next_seq || entry->entry_hash != head.last_hash) return want;
    return std::nullopt;
}

std::variant<std::optional<SetAsideEntry>, AuditIoError> last_set_aside_entry(const std::filesystem::path& path) {
    const std::string prefix = path.filename().string() + ".aside-";
    std::optional<SetAsideEntry> last;
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path(), ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return last;
        return AuditIoError{ec,
                            "failed to read the audit directory " + path.parent_path().string() + ": " + ec.message()};
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path file = it->path();
        if (!file.filename().string().starts_with(prefix)) continue;
        auto read = last_entry_of(file);
        if (auto* error = std::get_if<AuditIoError>(&read)) return std::move(*error);
        auto& entry = std::get<std::optional<core::AuditEntry>>(read);
        if (entry && (!last || entry->seq > last->entry.seq)) last = SetAsideEntry{std::move(*entry), file};
    }
    if (ec) {
        return AuditIoError{ec,
                            "failed to read the audit directory " + path.parent_path().string() + ": " + ec.message()};
    }
    return last;
}

std::variant<core::AuditChainHead, AuditIoError> head_after_set_aside(const core::AuditChainHead& head,
                                                                      const std::optional<SetAsideEntry>& aside,
                                                                      const std::filesystem::path& path) {
    if (!aside || aside->entry.seq < head.next_seq) return head;
    const std::uint64_t seq = aside->entry.seq;
    if (seq == std::numeric_limits<std::uint64_t>::max()) {
        return refusal(std::errc::value_too_large, "the audit chain cannot go on after seq " + std::to_string(seq) +
                                                       " held by " + aside->file.string());
    }
    log::warn(
        "audit file set aside beside the trail holds a later seq than the file at the path — the chain goes on "
        "after it",
        {{"path", path.string()}, {"set_aside", aside->file.string()}, {"seq", seq}, {"next_seq", seq + 1}});
    return core::AuditChainHead{seq + 1, aside->entry.entry_hash};
}

}  // namespace vl::gateway::audit
