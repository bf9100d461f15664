/* The heap a process holds and its peak, for the memory benchmarks: a library preloaded into a gateway process
 * (LD_PRELOAD) that counts every allocation the process makes, whatever its allocator (jemalloc in the release
 * gateway, glibc's elsewhere), and publishes the count in a file another process maps.
 *
 *     LD_PRELOAD=libvl_heap_meter.so VL_HEAP_METER=/tmp/meter vl-gateway ...
 *
 * The file holds three signed 64-bit counters in host order: the bytes held now, the most held since the peak was
 * last reset, and the allocations made. A reader resets the peak by writing the bytes held now into it; the next
 * allocation raises it from there. The bytes of an allocation are what the allocator hands out for it
 * (malloc_usable_size), so a size class's rounding counts; the allocator's own bookkeeping does not.
 *
 * malloc, calloc, realloc, free, the aligned forms and C++'s operator new and delete (every form) are taken here and
 * served by the next allocator in the search order: operator new by its malloc, so that an allocator whose operator
 * new calls malloc is not counted twice. Measurements only: an allocation that fails in operator new aborts. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

struct counters {
    int64_t held;
    int64_t peak;
    int64_t allocations;
};

static struct counters local_counters;
static struct counters* counters = &local_counters;

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);
static int (*next_posix_memalign)(void**, size_t, size_t);
static size_t (*next_usable)(void*);

/* dlsym may allocate before the functions it finds are known: served from here, never given back. */
static char bootstrap[65536];
static size_t bootstrap_used;
static int resolving;

static int from_bootstrap(const void* p) {
    return (const char*)p >= bootstrap && (const char*)p < bootstrap + sizeof bootstrap;
}

static void* bootstrap_alloc(size_t n) {
    size_t at = (bootstrap_used + 15) & ~(size_t)15;
    if (at + n > sizeof bootstrap) return NULL;
    bootstrap_used = at + n;
    return bootstrap + at;
}

static void resolve(void) {
    if (next_malloc != NULL || resolving) return;
    resolving = 1;
    next_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    next_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
    next_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
    next_posix_memalign = (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
    next_usable = (size_t(*)(void*))dlsym(RTLD_NEXT, "malloc_usable_size");
    next_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    resolving = 0;
}

static void count(void* p, int64_t sign) {
    if (p == NULL || from_bootstrap(p)) return;
    const int64_t bytes = sign * (int64_t)next_usable(p);
    const int64_t now = __atomic_add_fetch(&counters->held, bytes, __ATOMIC_RELAXED);
    if (sign > 0) {
        __atomic_add_fetch(&counters->allocations, 1, __ATOMIC_RELAXED);
        int64_t seen = __atomic_load_n(&counters->peak, __ATOMIC_RELAXED);
        while (now > seen &&
               !__atomic_compare_exchange_n(&counters->peak, &seen, now, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
    }
}

__attribute__((constructor)) static void publish(void) {
    resolve();
    const char* path = getenv("VL_HEAP_METER");
    if (path == NULL || *path == '\0') return;
    const int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(struct counters)) != 0) {
        close(fd);
        return;
    }
    void* mapped = mmap(NULL, sizeof(struct counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return;
    struct counters* shared = (struct counters*)mapped;
    shared->held = __atomic_load_n(&local_counters.held, __ATOMIC_RELAXED);
    shared->peak = shared->held;
    shared->allocations = __atomic_load_n(&local_counters.allocations, __ATOMIC_RELAXED);
    __atomic_store_n(&counters, shared, __ATOMIC_RELEASE);
}

void* malloc(size_t n) {
    resolve();
    if (next_malloc == NULL) return bootstrap_alloc(n);
    void* p = next_malloc(n);
    count(p, 1);
    return p;
}

void* calloc(size_t n, size_t size) {
    resolve();
    if (next_calloc == NULL || next_malloc == NULL) {
        if (size != 0 && n > (size_t)-1 / size) return NULL;
        return bootstrap_alloc(n * size);  /* static storage: zeroed */
    }
    void* p = next_calloc(n, size);
    count(p, 1);
    return p;
}

void free(void* p) {
    if (p == NULL || from_bootstrap(p)) return;
    resolve();
    count(p, -1);
    next_free(p);
}

void* realloc(void* p, size_t n) {
    resolve();
    if (p != NULL && from_bootstrap(p)) {
        void* moved = malloc(n);
        if (moved != NULL) memcpy(moved, p, n < sizeof bootstrap ? n : sizeof bootstrap);
        return moved;
    }
    const int64_t before = p != NULL ? (int64_t)next_usable(p) : 0;
    void* q = next_realloc(p, n);
    if (q == NULL) {
        /* p is untouched, unless n was 0 and the allocator freed it */
        if (n == 0 && p != NULL) __atomic_add_fetch(&counters->held, -before, __ATOMIC_RELAXED);
        return NULL;
    }
    __atomic_add_fetch(&counters->held, -before, __ATOMIC_RELAXED);
    count(q, 1);
    return q;
}

int posix_memalign(void** out, size_t alignment, size_t n) {
    resolve();
    const int failed = next_posix_memalign(out, alignment, n);
    if (failed == 0) count(*out, 1);
    return failed;
}

void* aligned_alloc(size_t alignment, size_t n) {
    void* p = NULL;
    if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, n) != 0) return NULL;
    return p;
}

void* memalign(size_t alignment, size_t n) { return aligned_alloc(alignment, n); }

void* valloc(size_t n) { return aligned_alloc((size_t)sysconf(_SC_PAGESIZE), n); }

void* pvalloc(size_t n) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return aligned_alloc(page, (n + page - 1) & ~(page - 1));
}

/* C++: operator new and delete in every form, by their mangled names. */
static void* must(void* p) {
    if (p == NULL) abort();
    return p;
}
void* _Znwm(size_t n) { return must(malloc(n ? n : 1)); }
void* _Znam(size_t n) { return must(malloc(n ? n : 1)); }
void* _ZnwmRKSt9nothrow_t(size_t n, const void* tag) { (void)tag; return malloc(n ? n : 1); }
void* _ZnamRKSt9nothrow_t(size_t n, const void* tag) { (void)tag; return malloc(n ? n : 1); }
void* _ZnwmSt11align_val_t(size_t n, size_t al) { return must(aligned_alloc(al, n ? n : 1)); }
void* _ZnamSt11align_val_t(size_t n, size_t al) { return must(aligned_alloc(al, n ? n : 1)); }
void* _ZnwmSt11align_val_tRKSt9nothrow_t(size_t n, size_t al, const void* tag) {
    (void)tag;
    return aligned_alloc(al, n ? n : 1);
}
void* _ZnamSt11align_val_tRKSt9nothrow_t(size_t n, size_t al, const void* tag) {
    (void)tag;
    return aligned_alloc(al, n ? n : 1);
}
void _ZdlPv(void* p) { free(p); }
void _ZdaPv(void* p) { free(p); }
void _ZdlPvm(void* p, size_t n) { (void)n; free(p); }
void _ZdaPvm(void* p, size_t n) { (void)n; free(p); }
void _ZdlPvRKSt9nothrow_t(void* p, const void* tag) { (void)tag; free(p); }
void _ZdaPvRKSt9nothrow_t(void* p, const void* tag) { (void)tag; free(p); }
void _ZdlPvSt11align_val_t(void* p, size_t al) { (void)al; free(p); }
void _ZdaPvSt11align_val_t(void* p, size_t al) { (void)al; free(p); }
void _ZdlPvmSt11align_val_t(void* p, size_t n, size_t al) { (void)n; (void)al; free(p); }
void _ZdaPvmSt11align_val_t(void* p, size_t n, size_t al) { (void)n; (void)al; free(p); }
void _ZdlPvSt11align_val_tRKSt9nothrow_t(void* p, size_t al, const void* tag) { (void)al; (void)tag; free(p); }
void _ZdaPvSt11align_val_tRKSt9nothrow_t(void* p, size_t al, const void* tag) { (void)al; (void)tag; free(p); }
