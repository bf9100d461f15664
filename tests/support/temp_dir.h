#pragma once
// A private temporary directory for one test, removed with everything in it at the end.
//
// A test process that crashes (a sanitizer report, an abort, a signal) never runs the destructor. Each directory is
// therefore named after the process that made it, "vl-test-<pid>-XXXXXX", and the first TempDir of every test
// process removes the directories of processes that no longer exist: the next test run cleans up after a crash.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace vl::testing {

namespace detail {

inline constexpr std::string_view kTempDirPrefix = "vl-test-";

/// The pid in a name "vl-test-<pid>-XXXXXX", or 0 when the name has another shape.
inline pid_t temp_dir_owner(const std::string& name) {
    if (name.rfind(kTempDirPrefix, 0) != 0) return 0;
    const auto dash = name.find('-', kTempDirPrefix.size());
    if (dash == std::string::npos || dash == kTempDirPrefix.size() || dash - kTempDirPrefix.size() > 9) return 0;
    pid_t pid = 0;
    for (auto i = kTempDirPrefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

/// Removes the temporary directories whose owning process is gone. A live process (or a recycled pid) keeps its
/// directory; only a pid that no longer exists at all releases one.
inline void sweep_dead_temp_dirs(const std::filesystem::path& parent) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t owner = temp_dir_owner(it->path().filename().string());
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

}  // namespace detail

class TempDir {
public:
    TempDir() {
        const auto parent = std::filesystem::temp_directory_path();
        static std::once_flag swept;
        std::call_once(swept, [&] { detail::sweep_dead_temp_dirs(parent); });
        std::string pattern =
            (parent / (std::string(detail::kTempDirPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (char* made = ::mkdtemp(pattern.data())) path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    /// Writes `content` to the file `name` inside the directory and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        auto file = path_ / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace vl::testing
