#pragma once
// Process-wide settings that make the decision path cheaper, applied once by the gateway process at start-up.

namespace vl::gateway::service {

/// Switches off abseil's mutex deadlock detection, which Debian's build leaves on and which gRPC's locks pay
/// on every call (measured: +11 % CheckAction throughput on the dispatch). Only the gateway process calls this,
/// once, before its server starts; tests keep the detection.
void disable_lock_deadlock_detection();

}  // namespace vl::gateway::service
