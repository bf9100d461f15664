// A preload library for the tests that run the real binary: makes the fdatasync of the audit trail's files fail or
// stall on command, as a disk does whose write-back fails (a thin volume out of room) or hangs (a network file
// system). VL_TEST_SYNC_CONTROL names a file whose first byte says what a sync of a trail file does now:
//   'f'  fails with EIO, without syncing;
//   'o'  fails once with EIO (the first sync to remove the file does), then syncs as usual;
//   's'  waits while the file says 's', then does what it says then;
//   anything else, or no file: the real sync.
// Only descriptors whose file name holds ".jsonl" are touched (the trail, and the files set aside beside it): the
// store's and the budget file's syncs are real. Built without the sanitizers; a sanitized binary it is preloaded
// into needs ASAN_OPTIONS=verify_asan_link_order=0.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int (*real_fdatasync)(int);

static int is_trail(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return strstr(target, ".jsonl") != NULL;
}

static char command(const char* control) {
    const int fd = open(control, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char c = 0;
    if (read(fd, &c, 1) != 1) c = 0;
    close(fd);
    return c;
}

int fdatasync(int fd) {
    if (!real_fdatasync) real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    const char* control = getenv("VL_TEST_SYNC_CONTROL");
    if (control && is_trail(fd)) {
        const int saved = errno;
        char c;
        while ((c = command(control)) == 's') {
            const struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
        if (c == 'f' || (c == 'o' && unlink(control) == 0)) {
            errno = EIO;
            return -1;
        }
        errno = saved;
    }
    return real_fdatasync(fd);
}
