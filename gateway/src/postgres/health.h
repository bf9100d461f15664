#pragma once
// The verdict of the health check from its duration.

#include <chrono>
#include <cstdint>

#include "gateway/src/storage/records.h"

namespace vl::gateway::postgres {

/// Whole seconds times 1000 plus the milliseconds of the fraction, saturating at 4294967295.
std::uint32_t saturating_millis(std::chrono::nanoseconds elapsed);

/// Degraded above 199 ms, ok otherwise.
storage::StorageHealthStatus status_for_latency(std::uint32_t latency_ms);

}  // namespace vl::gateway::postgres
