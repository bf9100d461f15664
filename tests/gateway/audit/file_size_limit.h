#pragma once
// A file-size limit on the test process, standing for a full file system under the audit file.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace vl::testing {

/// While it lives, the process may not write files past `bytes` (RLIMIT_FSIZE): a write that would is cut short or
/// fails with EFBIG, as on a full file system. SIGXFSZ is ignored meanwhile, so the write fails instead of the
/// process being killed. lift() (or the end of the scope) gives the room back.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        const rlimit lowered{static_cast<rlim_t>(bytes), saved_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    void lift() {
        if (lifted_) return;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_), 0);
        lifted_ = true;
    }
    ~FileSizeLimit() {
        lift();
        ::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
    bool lifted_ = false;
};

}  // namespace vl::testing
