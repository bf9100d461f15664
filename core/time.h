#pragma once
// Real-time clock readings as used by the audit trail.

#include <cstdint>

namespace vl::core {

/// Nanoseconds since 1970-01-01T00:00:00Z from the system real-time clock (whole seconds
/// × 1e9 + sub-second nanoseconds). A clock set before the epoch is a broken invariant: the
/// process aborts with "system time before Unix epoch".
std::uint64_t now_unix_nanos();

}  // namespace vl::core
