/*
 * Tests the filesystem helpers against a private scratch directory per test. They cover whole-file
 * reads with size and file-type limits, home directory lookup and tilde expansion, and creation of
 * owner-only directory chains. They also cover atomic replacement of a file through a sibling temp
 * file renamed over the target. The fixture saves and restores HOME and the process umask because
 * several tests change them. A threaded test checks that a reader only ever sees one complete
 * version of a file while several writers replace it.
 */
#include "platform/fs.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vl::platform {
namespace {

namespace fs = std::filesystem;

/// The file's content; empty when it cannot be read.
std::string content_of(const fs::path& p) {
    auto content = read_file(p);
    return content ? *content : std::string();
}

// Returns the permission bits plus setuid, setgid and sticky, with the file-type bits masked off,
// for comparison with octal modes.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A private scratch directory, and HOME / umask restored after each test.
class FsTest : public ::testing::Test {
protected:
    // The umask is forced to 022 so mode checks start from a known value; the previous mask
    // returned by umask is kept for TearDown.
    void SetUp() override {
        temp_.emplace();
        dir_ = temp_->path();
        ASSERT_FALSE(dir_.empty());
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        saved_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(saved_umask_);
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ec;
        // Restores owner access to the scratch directory before removal, so removal can descend
        // into it even if a test left it without owner permissions; any error is discarded through
        // ec.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        temp_.reset();
    }

    // Held in an optional so it is created in SetUp and destroyed in TearDown at a chosen point,
    // after permissions are restored.
    std::optional<vl::testing::TempDir> temp_;
    fs::path dir_;
    std::optional<std::string> saved_home_;
    mode_t saved_umask_ = 022;
};

TEST_F(FsTest, ReadFileReadsWholeFilesAndNamesEachFailure) {
    const fs::path small = dir_ / "small.txt";
    ASSERT_FALSE(atomic_write_file(small, "hello\n"));
    const std::string big_text(200000, 'x');  // several reads
    const fs::path big = dir_ / "big.txt";
    ASSERT_FALSE(atomic_write_file(big, big_text));
    const fs::path fifo = dir_ / "fifo";
    // The FIFO is only read with regular_file_only set, where it must be refused as not_supported.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(*read_file(small), "hello\n");
    EXPECT_EQ(*read_file(big), big_text);
    // max_bytes equal to the file size is allowed; one byte less fails as file_too_large below.
    EXPECT_EQ(*read_file(big, {.max_bytes = big_text.size()}), big_text);

    struct Case {
        fs::path path;
        ReadFileLimits limits;
        std::errc error;
    };
    // A directory gives is_a_directory with or without regular_file_only, so that limit does not
    // change the error.
    const Case failures[] = {
        {dir_ / "missing", {}, std::errc::no_such_file_or_directory},
        {dir_, {}, std::errc::is_a_directory},
        {dir_, {.regular_file_only = true}, std::errc::is_a_directory},
        {big, {.max_bytes = big_text.size() - 1}, std::errc::file_too_large},
        {fifo, {.regular_file_only = true}, std::errc::not_supported},
    };
    for (const auto& c : failures) {
        auto result = read_file(c.path, c.limits);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), std::make_error_code(c.error)) << c.path;
    }
}

TEST_F(FsTest, HomeDirPrefersEnvironment) {
    ::setenv("HOME", dir_.c_str(), 1);
    EXPECT_EQ(home_dir(), dir_);
}

TEST_F(FsTest, HomeDirFallsBackToPasswordEntry) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // HOME set to an empty string is handled like an unset HOME: both fall back to the password
    // entry of the current user.
    for (bool empty_instead_of_unset : {false, true}) {
        if (empty_instead_of_unset) {
            ::setenv("HOME", "", 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(home_dir(), fs::path(pw->pw_dir)) << "empty HOME: " << empty_instead_of_unset;
    }
}

TEST_F(FsTest, ExpandTilde) {
    ::setenv("HOME", "/home/alice", 1);
    struct Case {
        const char* input;
        const char* expected;
    };
    // Only a leading ~ alone or followed by / is expanded. ~name forms, a ~ elsewhere and ~~ are
    // returned unchanged, and "~/" loses its trailing slash.
    const Case cases[] = {
        {"~", "/home/alice"},
        {"~/", "/home/alice"},
        {"~/.vl", "/home/alice/.vl"},
        {"~/.vlmr/config.yaml", "/home/alice/.vlmr/config.yaml"},
        {"~bob/x", "~bob/x"},
        {"/etc/~", "/etc/~"},
        {"rel/path", "rel/path"},
        {"", ""},
        {"~~", "~~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_tilde(c.input), fs::path(c.expected)) << c.input;
    }
}

TEST_F(FsTest, EnsurePrivateDirCreatesEveryMissingLevelWith0700) {
    ::umask(0277);  // even a hostile umask must not leave the owner locked out
    const fs::path target = dir_ / "a" / "b" / "c";
    EXPECT_FALSE(ensure_private_dir(target));
    // Each created level, not only the last, must be exactly 0700 even though a umask of 0277
    // alone would leave at most 0500.
    for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", target}) {
        EXPECT_TRUE(fs::is_directory(p)) << p;
        EXPECT_EQ(mode_of(p), 0700u) << p;
    }
    EXPECT_FALSE(ensure_private_dir(target)) << "idempotent";
    EXPECT_FALSE(ensure_private_dir(fs::path(target.string() + "/"))) << "trailing slash";
}

TEST_F(FsTest, EnsurePrivateDirKeepsModeOfExistingDirectories) {
    const fs::path existing = dir_ / "shared";
    // chmod after mkdir makes the mode exactly 0755, since mkdir's requested mode is reduced by
    // the umask.
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
    EXPECT_FALSE(ensure_private_dir(existing / "inner"));
    EXPECT_EQ(mode_of(existing), 0755u);
    EXPECT_EQ(mode_of(existing / "inner"), 0700u);
}

TEST_F(FsTest, EnsurePrivateDirReportsErrors) {
    std::ofstream(dir_ / "file") << "x";
    // An existing non-directory gives not_a_directory, a path below a file gives an error of any
    // kind, and an empty path gives invalid_argument.
    EXPECT_EQ(ensure_private_dir(dir_ / "file"), std::errc::not_a_directory);
    EXPECT_TRUE(ensure_private_dir(dir_ / "file" / "below"));
    EXPECT_EQ(ensure_private_dir(fs::path()), std::errc::invalid_argument);
}

TEST_F(FsTest, TempPathIsSiblingWithTmpSuffix) {
    struct Case {
        const char* target;
        const char* temp;
    };
    const Case cases[] = {
        {"/s/state.json", "/s/state.json.tmp"},
        {"x.json", "x.json.tmp"},
        {"/s/budget", "/s/budget.tmp"},
        {"/s/audit.log", "/s/audit.log.tmp"},
    };
    for (const auto& c : cases) {
        // The temp name appends .tmp to the whole file name, extension included, and stays in the
        // target's own directory.
        EXPECT_EQ(atomic_temp_path(c.target), fs::path(c.temp)) << c.target;
    }
}

TEST_F(FsTest, AtomicWriteCreatesAndReplaces) {
    const fs::path target = dir_ / "state.json";
    ASSERT_FALSE(atomic_write_file(target, "{\"v\":1}"));
    EXPECT_EQ(content_of(target), "{\"v\":1}");
    // New files get mode 0600 when no mode is given.
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_FALSE(atomic_write_file(target, ""));
    EXPECT_EQ(content_of(target), "");
    const std::string big(1 << 20, 'q');
    ASSERT_FALSE(atomic_write_file(target, big));
    EXPECT_EQ(content_of(target), big);
    // After success no temp file remains beside the target.
    EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(FsTest, AtomicWriteAppliesExactMode) {
    ::umask(077);
    struct Case {
        const char* name;
        mode_t mode;
    };
    const Case cases[] = {{"a", 0600}, {"b", 0640}, {"c", 0644}, {"d", 0400}};
    for (const auto& c : cases) {
        ASSERT_FALSE(atomic_write_file(dir_ / c.name, "x", c.mode)) << c.name;
        EXPECT_EQ(mode_of(dir_ / c.name), c.mode) << c.name;
    }
}

TEST_F(FsTest, AtomicWriteOverwritesStaleTempLeftByACrash) {
    const fs::path target = dir_ / "state.json";
    { std::ofstream(dir_ / "state.json.tmp") << "half-written garbage that is longer than the new content"; }
    // The stale temp is world-writable and longer than the new content, yet the target must get
    // exactly the new bytes and mode 0600, so neither the leftover tail nor the 0666 mode carries
    // over.
    ASSERT_EQ(::chmod((dir_ / "state.json.tmp").c_str(), 0666), 0);
    ASSERT_FALSE(atomic_write_file(target, "new"));
    EXPECT_EQ(content_of(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(FsTest, AtomicWriteFailuresLeaveNoTempAndKeepOldContent) {
    // Missing directory.
    EXPECT_TRUE(atomic_write_file(dir_ / "missing" / "state.json", "x"));
    // Failure must not create the missing parent directory.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));

    // Target is a directory: the rename fails after the temp file was written.
    ASSERT_TRUE(fs::create_directory(dir_ / "taken.json"));
    EXPECT_TRUE(atomic_write_file(dir_ / "taken.json", "x"));
    EXPECT_FALSE(fs::exists(dir_ / "taken.json.tmp"));

    // A symlink planted at the temp name is not followed.
    const fs::path target = dir_ / "state.json";
    ASSERT_FALSE(atomic_write_file(target, "old"));
    std::ofstream(dir_ / "victim") << "untouched";
    fs::create_symlink(dir_ / "victim", dir_ / "state.json.tmp");
    EXPECT_TRUE(atomic_write_file(target, "new"));
    EXPECT_EQ(content_of(dir_ / "victim"), "untouched");
    EXPECT_EQ(content_of(target), "old");
    // After the refused write the temp name is no longer a symlink, and neither the symlink's
    // target nor the old content was touched.
    EXPECT_FALSE(fs::is_symlink(dir_ / "state.json.tmp"));

    // No file name at all.
    EXPECT_EQ(atomic_write_file(fs::path(), "x"), std::errc::invalid_argument);
}

TEST_F(FsTest, ConcurrentWritersToOnePathNeverMix) {
    const fs::path target = dir_ / "shared.json";
    // Contents of different lengths, so an interleaving or a truncation would show.
    std::vector<std::string> contents;
    for (int i = 0; i < 4; ++i) contents.push_back(std::string(1000 * (i + 1), static_cast<char>('a' + i)));
    ASSERT_FALSE(atomic_write_file(target, contents[0]));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn_reads{0};
    // The reader loops until all writers finish. Any content that is not exactly one of the four
    // strings counts as torn, including the empty string returned when the target is missing or
    // unreadable.
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = content_of(target);
            if (std::find(contents.begin(), contents.end(), seen) == contents.end()) ++torn_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                // Writer w starts at a different content than its neighbours, so different lengths
                // are written at the same time.
                if (atomic_write_file(target, contents[(w + i) % contents.size()])) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn_reads.load(), 0);
    // The final file must be one whole content, and none of the 200 writes may leave a temp file
    // behind.
    EXPECT_NE(std::find(contents.begin(), contents.end(), content_of(target)), contents.end());
    EXPECT_FALSE(fs::exists(dir_ / "shared.json.tmp"));
}

}  // namespace
}  // namespace vl::platform
