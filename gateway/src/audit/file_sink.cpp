#include "gateway/src/audit/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace vl::gateway::audit {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::variant<AuditFileSink, AuditIoError> AuditFileSink::open(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto ec = platform::ensure_private_dir(path.parent_path())) {
            return AuditIoError{ec, "failed to create audit directory " + path.parent_path().string() + ": " + ec.message()};
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const auto ec = last_error();
        return AuditIoError{ec, "failed to open audit file " + path.string() + ": " + ec.message()};
    }
    AuditFileSink sink(path, fd);
    sink.line_.reserve(8192);
    return sink;
}

AuditFileSink::AuditFileSink(AuditFileSink&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      line_(std::move(other.line_)),
      fragment_(other.fragment_),
      newline_first_(other.newline_first_) {
    other.fd_ = -1;
}

AuditFileSink::~AuditFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void AuditFileSink::repair_fragment() {
    if (!fragment_) return;
    // Cut the fragment only while it is still the end of the file: never cut what another
    // writer may have appended after it.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size == fragment_->end && ::ftruncate(fd_, fragment_->start) == 0) {
        fragment_.reset();
        return;
    }
    fragment_.reset();
    newline_first_ = true;
}

std::error_code AuditFileSink::append_line(std::string_view json) {
    repair_fragment();
    line_.clear();
    if (newline_first_) line_ += '\n';
    line_.append(json);
    line_ += '\n';
    std::size_t done = 0;
    while (done < line_.size()) {
        const ssize_t n = ::write(fd_, line_.data() + done, line_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            if (done > 0) {
                // With O_APPEND the offset is the end of what we wrote.
                const off_t end = ::lseek(fd_, 0, SEEK_CUR);
                if (end >= 0) {
                    fragment_ = Fragment{end - static_cast<off_t>(done), end};
                } else {
                    newline_first_ = true;
                }
                repair_fragment();
            }
            return ec;
        }
        done += static_cast<std::size_t>(n);
    }
    newline_first_ = false;
    return {};
}

std::error_code AuditFileSink::sync() {
    if (::fdatasync(fd_) != 0) return last_error();
    return {};
}

}  // namespace vl::gateway::audit
