/*
 * Turns a measured health-check duration into whole milliseconds, then into an Ok or Degraded
 * verdict.
 */
#include "gateway/src/postgres/health.h"

#include <limits>

namespace vl::gateway::postgres {

std::uint32_t saturating_millis(std::chrono::nanoseconds elapsed) {
    // Zero or negative durations count as 0 ms.
    if (elapsed.count() <= 0) return 0;
    // duration_cast truncates: 1,999,999 ns gives 1 ms.
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    return ms > max ? max : static_cast<std::uint32_t>(ms);
}

storage::StorageHealthStatus status_for_latency(std::uint32_t latency_ms) {
    // 200 ms is the first Degraded value; 199 ms is still Ok.
    return latency_ms > 199 ? storage::StorageHealthStatus::Degraded : storage::StorageHealthStatus::Ok;
}

}  // namespace vl::gateway::postgres
