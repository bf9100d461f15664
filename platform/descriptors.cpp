/*
 * Reads the process's soft open-descriptor limit, falling back to 1024, and turns a limit into a
 * connection count by holding back a reserve for the rest of the process.
 */
#include "platform/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace vl::platform {

namespace {

/// The usual default, assumed when the limit cannot be read.
constexpr std::uint64_t kAssumedDescriptorLimit = 1024;

}  // namespace

std::uint64_t open_descriptor_limit() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : kAssumedDescriptorLimit;
}

std::size_t connections_within(std::uint64_t descriptor_limit, std::size_t ceiling) {
    // Capping the reserve at half the limit keeps the subtraction from going below zero. 256 gives
    // a quarter of 64, kept at 64, so 192 connections; 20,000 gives 5,000, clamped to 1,024, so
    // 18,976.
    const std::uint64_t reserve = std::min(std::clamp<std::uint64_t>(descriptor_limit / 4, 64, 1024), descriptor_limit / 2);
    return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit - reserve, ceiling));
}

}  // namespace vl::platform
