/*
 * Reads the system real-time clock as unsigned nanoseconds since the Unix epoch, aborting on a
 * pre-epoch reading.
 */
#include "core/time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vl::core {

std::uint64_t now_unix_nanos() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would wrap in the unsigned casts below.
    if (since_epoch.count() < 0) {
        std::fputs("system time before Unix epoch\n", stderr);
        std::abort();
    }
    // Whole seconds and the nanosecond remainder are taken apart, so 1.5 s becomes 1 and
    // 500000000.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ull + static_cast<std::uint64_t>(sub.count());
}

}  // namespace vl::core
