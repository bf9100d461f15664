// The test helpers' own promises: nothing left behind by a crashed test, and no sanitizer report lost to a capture.

#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vl::testing {
namespace {

namespace fs = std::filesystem;

/// Everything a child process writes to `fd` until it exits, and how it ended.
struct ChildRun {
    std::string output;
    int status = 0;
};

template <class Body>
ChildRun run_child(int child_fd, Body body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    // Whatever this process still buffers would otherwise be written again by the child, into its pipe.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], child_fd);
        ::close(pipe_fds[1]);
        body();
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ChildRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
    ::close(pipe_fds[0]);
    ::waitpid(child, &run.status, 0);
    return run;
}

TEST(TempDir, NamesCarryTheOwningProcess) {
    const struct {
        const char* name;
        pid_t owner;
    } cases[] = {
        {"vl-test-4242-AbC123", 4242}, {"vl-test-1-x", 1},          {"vl-test-AbC123", 0}, {"vl-test--x", 0},
        {"vl-test-12a-x", 0},          {"vl-test-1234567890-x", 0}, {"vl-wire-12-x", 0},   {"vl-test-77", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::temp_dir_owner(c.name), c.owner) << c.name;
}

TEST(TempDir, ADeadProcessesDirectoryIsSweptALiveOnesIsKept) {
    TempDir parent;  // a private parent, so the sweep sees only this test's directories
    const auto child = run_child(STDOUT_FILENO, [&] {
        // Made under the private parent the way TempDir names it, then abandoned as a crash would.
        std::string pattern = (parent.path() / ("vl-test-" + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) ::_exit(2);
        std::fputs(pattern.c_str(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    const fs::path abandoned = child.output;
    ASSERT_TRUE(fs::is_directory(abandoned)) << abandoned;
    const fs::path live = parent.path() / ("vl-test-" + std::to_string(::getppid()) + "-keep");
    const fs::path other = parent.path() / "something-else";
    fs::create_directory(live);
    fs::create_directory(other);

    detail::sweep_dead_temp_dirs(parent.path());

    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
}

TEST(StderrToFile, CapturesWhatIsWrittenToStandardError) {
    TempDir dir;
    std::string captured;
    {
        StderrToFile err(dir / "stderr.txt");
        std::fputs("to the capture\n", stderr);
        std::fflush(stderr);
        captured = err.text();
    }
    EXPECT_EQ(captured, "to the capture\n");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(StderrToFile, AnAddressSanitizerReportStillReachesTheRealStandardError) {
    TempDir dir;
    const auto child = run_child(STDERR_FILENO, [&] {
        StderrToFile err(dir / "stderr.txt");
        auto* freed = new int[4]{1, 2, 3, 4};
        delete[] freed;
        volatile int read_after_free = freed[1];  // the sanitizer ends the child here
        (void)read_after_free;
    });
    EXPECT_FALSE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    EXPECT_NE(child.output.find("ERROR: AddressSanitizer: heap-use-after-free"), std::string::npos) << child.output;
}
#endif

}  // namespace
}  // namespace vl::testing
