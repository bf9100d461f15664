#pragma once
// Standard error captured into a file for the life of the object, for tests of what a component prints there.
//
// The capture swaps file descriptor 2, so without care a sanitizer report raised meanwhile would land in the capture
// file (and vanish with the test's temporary directory). While the capture lives, sanitizer reports go to the
// original standard error instead, where the test runner shows them.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VL_TEST_SANITIZER_REPORTS 1
#include <sanitizer/common_interface_defs.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VL_TEST_SANITIZER_REPORTS 1
#include <sanitizer/common_interface_defs.h>
#endif
#endif

namespace vl::testing {

class StderrToFile {
public:
    explicit StderrToFile(std::filesystem::path file) : path_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        report_to(saved_);
        if (FILE* f = std::fopen(path_.c_str(), "w")) {
            ::dup2(::fileno(f), STDERR_FILENO);
            std::fclose(f);
        }
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        report_to(STDERR_FILENO);
        ::close(saved_);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    /// Everything written to standard error since the capture began.
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static void report_to([[maybe_unused]] int fd) {
#ifdef VL_TEST_SANITIZER_REPORTS
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::uintptr_t>(fd)));
#endif
    }

    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace vl::testing
