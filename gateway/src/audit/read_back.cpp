#include "gateway/src/audit/read_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/recovery.h"

namespace vl::gateway::audit {

namespace {

/// Bytes asked of the file at a time: a few hundred lines of a typical entry.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;
/// Bytes read at a time when looking back for the start of a line.
constexpr std::size_t kBackBytes = std::size_t{64} << 10;

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

/// The time of a line as the writer writes it, {"seq":N,"timestamp_ns":T,...}, read from its first members only;
/// nullopt for any other shape (the line is then read whole). Passing over old lines this way instead of reading
/// them whole took a catch-up over 1.8 million year-old lines from 26 CPU-seconds to well under one.
std::optional<std::uint64_t> written_time(std::string_view line) {
    constexpr std::string_view kSeq = "{\"seq\":";
    constexpr std::string_view kTime = ",\"timestamp_ns\":";
    if (!line.starts_with(kSeq)) return std::nullopt;
    const char* at = line.data() + kSeq.size();
    const char* end = line.data() + line.size();
    std::uint64_t value = 0;
    auto [after_seq, seq_error] = std::from_chars(at, end, value);
    if (seq_error != std::errc() || after_seq == at) return std::nullopt;
    if (!std::string_view(after_seq, static_cast<std::size_t>(end - after_seq)).starts_with(kTime)) return std::nullopt;
    at = after_seq + kTime.size();
    auto [after_time, time_error] = std::from_chars(at, end, value);
    if (time_error != std::errc() || after_time == at || after_time == end || *after_time != ',') return std::nullopt;
    return value;
}

}  // namespace

std::uint64_t oldest_kept_ns(std::chrono::system_clock::time_point now, std::optional<std::chrono::seconds> keep) {
    if (!keep) return 0;
    constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (since_epoch <= 0) return 0;
    const auto now_ns = static_cast<std::uint64_t>(since_epoch);
    const std::uint64_t keep_s = keep->count() <= 0 ? 0 : static_cast<std::uint64_t>(keep->count());
    // In seconds first: a window of any length compares without overflow, and one that reaches back before the
    // epoch keeps everything.
    if (keep_s >= now_ns / kNsPerSecond) return 0;
    const std::uint64_t margin_ns = static_cast<std::uint64_t>(kRetentionMargin.count()) * kNsPerSecond;
    return now_ns - keep_s * kNsPerSecond + margin_ns;
}

std::optional<AuditReadBack> AuditReadBack::open(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    return AuditReadBack(std::move(fd));
}

std::variant<AuditReadBack, std::string> AuditReadBack::open_same(const std::filesystem::path& path,
                                                                  FileIdentity expected) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::string(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::string(std::strerror(errno));
    if (FileIdentity{st.st_dev, st.st_ino} != expected) return std::string("the path names another file now");
    return AuditReadBack(std::move(fd));
}

std::string open_file_name(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return "deleted";
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string name(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
    if (n <= 0) return "unknown";
    name.resize(static_cast<std::size_t>(n));
    return name.ends_with(" (deleted)") ? "deleted" : name;
}

std::string AuditReadBack::current_name() const { return open_file_name(fd_->get()); }

std::optional<std::uint64_t> AuditReadBack::size() const {
    struct stat st {};
    if (::fstat(fd_->get(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> AuditReadBack::seq_span(std::uint64_t from,
                                                                                              std::uint64_t to) const {
    if (from >= to) return {};
    ReadBackLimits one;
    one.rows = 1;
    one.lines = 64;
    one.unreadable = 0;
    const ReadBackChunk first = read(from, to, one, 0);
    std::optional<std::uint64_t> last;
    if (const auto entry = entry_ending_at(to)) last = entry->seq;
    return {first.seqs.empty() ? std::nullopt : std::optional<std::uint64_t>(first.seqs.front()), last};
}

bool AuditReadBack::read_at(std::uint64_t at, std::size_t n, std::string& out) const {
    const std::size_t old = out.size();
    out.resize(old + n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_->get(), out.data() + old + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = 0;  // the file is shorter than the writer said
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(old + got);
    return got == n;
}

ReadBackChunk AuditReadBack::read(std::uint64_t from, std::uint64_t to, const ReadBackLimits& limits,
                                  std::uint64_t oldest_ns) const {
    ReadBackChunk chunk;
    chunk.end = from;
    std::string buffer;              // the file's bytes from `base` on
    std::uint64_t base = from;
    std::size_t line_start = 0;      // where the next line starts in `buffer`
    std::size_t search_from = 0;     // bytes before this hold no line feed of the next line
    // Checked before each line, so a line is always read whole and the first one always is.
    const auto more = [&] {
        return chunk.rows.size() < limits.rows && chunk.lines < limits.lines && chunk.end - from < limits.bytes;
    };
    // The last line looked at, when it was passed over by its time alone: read whole at the end for the chunk's
    // last_line.
    std::optional<std::pair<std::uint64_t, std::size_t>> passed_last;
    const auto note_held = [&] { chunk.max_held = std::max(chunk.max_held, buffer.capacity()); };
    const auto failed = [&](int error) {
        chunk = ReadBackChunk{};
        chunk.end = from;
        chunk.cut = error == 0;
        chunk.error = chunk.cut ? std::string("the file ends early") : std::string(std::strerror(error));
        return chunk;
    };
    while (base + line_start < to && (chunk.lines == 0 || more())) {
        const std::size_t nl = buffer.find('\n', search_from);
        if (nl == std::string::npos) {
            const std::uint64_t have = base + buffer.size();
            if (have >= to) break;  // the stretch does not end with a line end: stop at the last whole line
            // Keep only the line being read, so the buffer never holds more than one line and one read.
            buffer.erase(0, line_start);
            base += line_start;
            search_from -= line_start;
            line_start = 0;
            // A line that cannot be an entry is not held: it is passed over in reads of its own.
            const std::string_view begins = std::string_view(buffer).substr(0, kAuditWriterLineStart.size());
            if (!audit_line_may_be_entry(buffer.size(), begins)) {
                const std::uint64_t line_offset = base;
                const bool writers_form = begins.starts_with(kAuditWriterLineStart);
                std::uint64_t at = have;
                std::optional<std::uint64_t> lf;
                while (!lf && at < to) {
                    buffer.clear();
                    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, to - at));
                    if (!read_at(at, want, buffer)) return failed(errno);
                    note_held();
                    if (const std::size_t p = buffer.find('\n'); p != std::string::npos) lf = at + p;
                    at += want;
                }
                buffer.clear();
                if (!lf) break;  // no line end before `to`: stop at the last whole line
                base = *lf + 1;
                search_from = 0;
                chunk.end = base;
                chunk.last_line.reset();
                passed_last.reset();
                ++chunk.lines;
                if (chunk.unreadable.size() < limits.unreadable) {
                    chunk.unreadable.emplace_back(
                        line_offset, writers_form ? "longer than any entry (" + std::to_string(kMaxAuditLineBytes) +
                                                        " bytes)"
                                                  : "longer than " + std::to_string(kAuditAnyFormLineBytes) +
                                                        " bytes and not begun as the writer begins its lines");
                }
                ++chunk.unreadable_count;
                continue;
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, to - have));
            if (!read_at(have, want, buffer)) return failed(errno);
            note_held();
            search_from = buffer.size() - want;
            continue;
        }
        const std::string_view line(buffer.data() + line_start, nl - line_start);
        const std::uint64_t line_offset = base + line_start;
        line_start = nl + 1;
        search_from = line_start;
        chunk.end = base + line_start;
        chunk.last_line.reset();
        passed_last.reset();
        ++chunk.lines;
        if (blank(line)) continue;
        // A line older than retention keeps needs no row: its time is enough, the rest of it is not read.
        if (const auto time = written_time(line); time && *time < oldest_ns) {
            ++chunk.too_old;
            passed_last.emplace(line_offset, line.size());
            continue;
        }
        auto parsed = core::parse_audit_json(line);
        if (auto* error = std::get_if<core::AuditJsonError>(&parsed)) {
            if (chunk.unreadable.size() < limits.unreadable) {
                chunk.unreadable.emplace_back(line_offset, std::move(error->message));
            }
            ++chunk.unreadable_count;
            continue;
        }
        const auto& entry = std::get<core::AuditEntry>(parsed);
        chunk.last_line.emplace(entry.seq, entry.entry_hash);
        if (entry.timestamp_ns < oldest_ns) {
            ++chunk.too_old;
            continue;
        }
        chunk.rows.push_back(audit_entry_to_storage_event(entry));
        chunk.seqs.push_back(entry.seq);
    }
    if (passed_last) {
        std::string line;
        if (read_at(passed_last->first, passed_last->second, line)) {
            auto parsed = core::parse_audit_json(line);
            if (auto* entry = std::get_if<core::AuditEntry>(&parsed)) {
                chunk.last_line.emplace(entry->seq, entry->entry_hash);
            }
        }
    }
    return chunk;
}

std::optional<core::AuditEntry> AuditReadBack::entry_ending_at(std::uint64_t end) const {
    if (end == 0) return std::nullopt;
    std::string block;
    if (!read_at(end - 1, 1, block) || block[0] != '\n') return std::nullopt;
    // Look back from the line's own line feed for the one before it (or the file's start), no further than an
    // entry can be long.
    std::uint64_t line_start = 0;
    for (std::uint64_t scan_end = end - 1; scan_end > 0;) {
        if (end - 1 - scan_end > kMaxAuditLineBytes) return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBackBytes, scan_end));
        block.clear();
        if (!read_at(scan_end - n, n, block)) return std::nullopt;
        if (const std::size_t at = block.rfind('\n'); at != std::string::npos) {
            line_start = scan_end - n + at + 1;
            break;
        }
        scan_end -= n;
    }
    const std::uint64_t length = end - 1 - line_start;
    std::string line;
    if (!read_at(line_start, static_cast<std::size_t>(std::min<std::uint64_t>(length, kAuditWriterLineStart.size())),
                 line) ||
        !audit_line_may_be_entry(length, line)) {
        return std::nullopt;
    }
    line.clear();
    if (!read_at(line_start, static_cast<std::size_t>(length), line)) return std::nullopt;
    auto parsed = core::parse_audit_json(line);
    if (auto* entry = std::get_if<core::AuditEntry>(&parsed)) return std::move(*entry);
    return std::nullopt;
}

}  // namespace vl::gateway::audit
