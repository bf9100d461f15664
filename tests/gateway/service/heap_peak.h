#pragma once
// The heap bytes the test process holds and their peak, from the address sanitizer's allocation hooks: what the
// program asked for, without the sanitizer's own overhead. Only in the sanitizer build (the hooks are its runtime's);
// elsewhere HeapPeak::available() is false and the tests that measure skip their figures.

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (GCC ships the runtime without this header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace vl::gateway::service::testing {

class HeapPeak {
public:
    /// Installs the hooks once; false where they do not exist.
    static bool install() {
#if defined(__SANITIZE_ADDRESS__)
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
        return installed;
#else
        return false;
#endif
    }
    static bool available() { return install(); }
    /// Starts a new peak from what is held now; returns that figure.
    static std::int64_t reset() {
        const std::int64_t now = live_.load();
        peak_.store(now);
        return now;
    }
    static std::int64_t peak() { return peak_.load(); }
    static std::int64_t live() { return live_.load(); }

private:
#if defined(__SANITIZE_ADDRESS__)
    static void on_malloc(const volatile void*, std::size_t size) {
        const std::int64_t now = live_.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
        std::int64_t seen = peak_.load(std::memory_order_relaxed);
        while (now > seen && !peak_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {}
    }
    static void on_free(const volatile void* ptr) {
        live_.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(ptr)));
    }
#endif
    static inline std::atomic<std::int64_t> live_{0};
    static inline std::atomic<std::int64_t> peak_{0};
};

}  // namespace vl::gateway::service::testing
