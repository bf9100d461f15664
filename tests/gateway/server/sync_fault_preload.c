// A preload library for the tests that run the real binary: makes the syncs of the audit trail's files fail or
// stall on command, as a disk does whose write-back fails (a thin volume out of room) or hangs (a network file
// system), and slows or stalls the syncs of the store and of the budget file. Each control file's first byte says
// what a sync of its files does now; no control file, or anything else in it: the real sync.
//
// VL_TEST_SYNC_CONTROL, for the trail (descriptors whose file name holds ".jsonl": the trail, the files set aside
// beside it, anything of the writer's named after it):
//   'f'  fails with EIO, without syncing;
//   'o'  fails once with EIO (the first sync to remove the file does), then syncs as usual;
//   'e'  fails with EIO when the file holds data, and syncs an empty one (write-back fails while a file with
//        nothing to write back still syncs, as on a full thin volume or a network file system over quota);
//   's'  waits while the file says 's', then does what it says then.
// VL_TEST_STORE_SYNC_CONTROL, for the store (names holding ".db"): 'd' sleeps VL_TEST_STORE_SYNC_DELAY_MS (default
// 1500) before the real sync, so that every commit of the store takes that long.
// VL_TEST_BUDGET_SYNC_CONTROL, for the budget file (names holding "budget"): 's' waits while the file says 's'.
// VL_TEST_SYNC_TRACE names a file to which every sync of a trail file adds one line "<pid> <inode> <size> <ok|fail>":
// the process, the file's inode and length when the sync was asked for, and what it returned.
//
// fdatasync and fsync are both taken (the trail uses fdatasync, the store and the budget file may use either).
// Built without the sanitizers; a sanitized binary it is preloaded into needs ASAN_OPTIONS=verify_asan_link_order=0.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int (*real_fdatasync)(int);
static int (*real_fsync)(int);

/// Whether the file open on `fd` has a name holding `part`.
static int named(int fd, const char* part) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return strstr(target, part) != NULL;
}

static char command(const char* control) {
    if (!control) return 0;
    const int fd = open(control, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char c = 0;
    if (read(fd, &c, 1) != 1) c = 0;
    close(fd);
    return c;
}

static void pause_ms(long ms) {
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&pause, NULL);
}

static void trace(int fd, int ok) {
    const char* path = getenv("VL_TEST_SYNC_TRACE");
    if (!path) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    char line[96];
    const int n = snprintf(line, sizeof line, "%ld %llu %lld %s\n", (long)getpid(), (unsigned long long)st.st_ino,
                           (long long)st.st_size, ok ? "ok" : "fail");
    const int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) return;
    if (write(out, line, (size_t)n) != n) {
        // A trace line lost: the test that reads it sees fewer syncs.
    }
    close(out);
}

/// What the control files make of a sync of `fd`: 0 to sync, -1 (errno set) to fail it.
static int before_sync(int fd) {
    const int saved = errno;
    if (named(fd, ".jsonl")) {
        const char* control = getenv("VL_TEST_SYNC_CONTROL");
        char c;
        while ((c = command(control)) == 's') pause_ms(20);
        struct stat st;
        const int holds_data = fstat(fd, &st) == 0 && st.st_size > 0;
        if (c == 'f' || (c == 'e' && holds_data) || (c == 'o' && unlink(control) == 0)) {
            trace(fd, 0);
            errno = EIO;
            return -1;
        }
    } else if (named(fd, ".db")) {
        if (command(getenv("VL_TEST_STORE_SYNC_CONTROL")) == 'd') {
            const char* delay = getenv("VL_TEST_STORE_SYNC_DELAY_MS");
            pause_ms(delay ? atol(delay) : 1500);
        }
    } else if (named(fd, "budget")) {
        while (command(getenv("VL_TEST_BUDGET_SYNC_CONTROL")) == 's') pause_ms(20);
    }
    errno = saved;
    return 0;
}

int fdatasync(int fd) {
    if (!real_fdatasync) real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    if (before_sync(fd) != 0) return -1;
    const int rc = real_fdatasync(fd);
    if (named(fd, ".jsonl")) trace(fd, rc == 0);
    return rc;
}

int fsync(int fd) {
    if (!real_fsync) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (before_sync(fd) != 0) return -1;
    const int rc = real_fsync(fd);
    if (named(fd, ".jsonl")) trace(fd, rc == 0);
    return rc;
}
