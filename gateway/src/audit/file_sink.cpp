#include "gateway/src/audit/file_sink.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/time.h"
#include "platform/fs.h"

namespace vl::gateway::audit {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

/// The write buffer a sink keeps between lines; one grown past it for a long line is given back after its write.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

}  // namespace

std::variant<AuditFileSink, AuditIoError> AuditFileSink::open(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto ec = platform::ensure_private_dir(path.parent_path())) {
            return AuditIoError{
                ec, "failed to create audit directory " + path.parent_path().string() + ": " + ec.message()};
        }
    }
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.ok()) {
        const auto ec = last_error();
        return AuditIoError{ec, "failed to open audit file " + path.string() + ": " + ec.message()};
    }
    AuditFileSink sink(path, std::move(fd));
    sink.line_.reserve(8192);
    struct stat st {};
    if (::fstat(sink.fd_->get(), &st) == 0) {
        sink.id_ = FileIdentity{st.st_dev, st.st_ino};
        sink.end_ = static_cast<std::uint64_t>(st.st_size);
    }
    return sink;
}

void AuditFileSink::refresh_end() {
    struct stat st {};
    if (::fstat(fd_->get(), &st) == 0) end_ = static_cast<std::uint64_t>(st.st_size);
}

std::error_code AuditFileSink::repair_fragment() {
    if (!fragment_) return {};
    struct stat st {};
    if (::fstat(fd_->get(), &st) != 0) return last_error();
    if (st.st_size != fragment_->end) {
        // Never cut what another writer may have appended after it: the fragment stays, and the next line
        // starts on a line of its own.
        fragment_.reset();
        newline_first_ = true;
        return {};
    }
    if (::ftruncate(fd_->get(), fragment_->start) != 0) return last_error();  // kept: tried again next time
    fragment_.reset();
    refresh_end();
    return {};
}

std::error_code AuditFileSink::append_line(std::string_view json) {
    if (auto ec = repair_fragment()) return ec;
    line_.clear();
    if (newline_first_) line_ += '\n';
    line_.append(json);
    line_ += '\n';
    return write_line_buffer();
}

std::error_code AuditFileSink::append_lines(std::string_view lines) {
    if (auto ec = repair_fragment()) return ec;
    // Written from the caller's block itself: a group's lines are never copied here (only in the rare case of a
    // line feed owed before them).
    if (!newline_first_) return write_bytes(lines);
    line_.clear();
    line_ += '\n';
    line_.append(lines);
    return write_line_buffer();
}

std::error_code AuditFileSink::write_line_buffer() {
    const auto ec = write_bytes(line_);
    if (line_.capacity() > kKeptLineBytes) std::string().swap(line_);
    return ec;
}

std::error_code AuditFileSink::write_bytes(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_->get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            if (done > 0) {
                // With O_APPEND the offset is the end of what we wrote.
                const off_t end = ::lseek(fd_->get(), 0, SEEK_CUR);
                if (end >= 0) {
                    fragment_ = Fragment{end - static_cast<off_t>(done), end};
                } else {
                    newline_first_ = true;
                }
                (void)repair_fragment();  // a cut that fails is tried again before the next write
            }
            refresh_end();
            return ec;
        }
        done += static_cast<std::size_t>(n);
    }
    newline_first_ = false;
    end_ += bytes.size();
    return {};
}

std::optional<std::string> AuditFileSink::moved_away() const {
    struct stat at_path {};
    if (::stat(path_.c_str(), &at_path) == 0) {
        if (FileIdentity{at_path.st_dev, at_path.st_ino} == id_) return std::nullopt;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return std::nullopt;  // cannot tell (a directory made unreadable): the file in hand is kept
    }
    return open_file_name(fd_->get());
}

std::filesystem::path AuditFileSink::reopen_path() const {
    std::filesystem::path self = "/proc/self/fd/" + std::to_string(fd_->get());
    std::error_code ec;
    if (std::filesystem::is_symlink(self, ec)) return self;
    return path_;
}

bool AuditFileSink::resized_by_others() const {
    struct stat st {};
    return ::fstat(fd_->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) != end_;
}

std::optional<std::string> AuditFileSink::why_not_after(const core::AuditChainHead& head) const {
    struct stat st {};
    if (::fstat(fd_->get(), &st) != 0) return "it cannot be read: " + last_error().message();
    return why_not_continued(fd_->get(), static_cast<std::uint64_t>(st.st_size), head);
}

std::variant<std::string, AuditIoError> AuditFileSink::move_aside() const {
    struct stat at_path {};
    if (::stat(path_.c_str(), &at_path) != 0 || FileIdentity{at_path.st_dev, at_path.st_ino} != id_) {
        // No longer at the path: nothing to move.
        return moved_away().value_or(path_.string());
    }
    std::filesystem::path aside = path_;
    aside += ".aside-" + std::to_string(core::now_unix_nanos());
    int renamed = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) renamed = ::rename(path_.c_str(), aside.c_str());  // a file system without it
    if (renamed != 0) {
        const auto ec = last_error();
        return AuditIoError{ec, "failed to move the audit file " + path_.string() + " aside to " + aside.string() +
                                    ": " + ec.message()};
    }
    return aside.string();
}


}  // namespace vl::gateway::audit
