#include "gateway/src/audit/recovery.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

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

// Parses a trimmed line; nullopt when it is not an entry.
std::optional<core::AuditEntry> read_entry(std::string_view line) {
    if (line.empty()) return std::nullopt;
    auto parsed = core::parse_audit_json(line);
    if (auto* entry = std::get_if<core::AuditEntry>(&parsed)) return std::move(*entry);
    return std::nullopt;
}

using platform::write_all;

AuditIoError invalid_utf8_error() {
    return {std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"};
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

std::optional<AuditIoError> AuditScanner::check_line(std::string_view line) {
    if (!platform::is_valid_utf8(line)) {
        failed_ = true;
        return invalid_utf8_error();
    }
    return std::nullopt;
}

void AuditScanner::take_line(std::string_view line, bool terminated) {
    if (auto entry = read_entry(trim(line))) {
        scan_.last_hash = entry->entry_hash;
        scan_.next_seq = entry->seq == std::numeric_limits<std::uint64_t>::max() ? entry->seq : entry->seq + 1;
        if (!terminated) scan_.tail = AuditScan::Tail::Entry;
    } else if (!terminated) {
        scan_.tail = AuditScan::Tail::Fragment;
    }
}

std::optional<AuditIoError> AuditScanner::feed(std::string_view bytes) {
    if (failed_) return invalid_utf8_error();
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            pending_.append(bytes);
            break;
        }
        std::string_view line = bytes.substr(0, nl);
        if (!pending_.empty()) {
            pending_.append(line);
            line = pending_;
        }
        if (auto error = check_line(line)) return error;
        take_line(line, true);
        consumed_ += line.size() + 1;
        pending_.clear();
        bytes.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

AuditScan AuditScanner::finish() {
    scan_.complete_end = consumed_;
    if (!pending_.empty()) {
        // A cut can fall inside a character: only a well-formed tail may count as an entry.
        if (!platform::is_valid_utf8(pending_)) {
            scan_.tail = AuditScan::Tail::Fragment;
        } else {
            take_line(pending_, false);
        }
        scan_.tail_bytes = std::move(pending_);
        pending_.clear();
    }
    return std::move(scan_);
}

std::variant<AuditScan, AuditIoError> scan_audit_text(std::string_view bytes) {
    AuditScanner scanner;
    if (auto error = scanner.feed(bytes)) return *error;
    return scanner.finish();
}

std::variant<AuditScan, AuditIoError> recover_audit_file(const std::filesystem::path& path) {
    AuditScanner scanner;
    {
        platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.ok()) {
            if (errno == ENOENT) return AuditScan{};
            return errno_error("failed to open", path);
        }
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(file.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno_error("failed to read", path);
            if (n == 0) break;
            if (auto error = scanner.feed(std::string_view(buf, static_cast<std::size_t>(n)))) return *error;
        }
    }
    AuditScan scan = scanner.finish();
    if (scan.tail == AuditScan::Tail::Fragment) {
        if (auto error = move_fragment_aside(path, scan)) return *error;
    } else if (scan.tail == AuditScan::Tail::Entry) {
        if (auto error = complete_last_line(path)) return *error;
    }
    return scan;
}

}  // namespace vl::gateway::audit
