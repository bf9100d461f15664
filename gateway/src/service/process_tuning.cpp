/*
 * Sets abseil mutex deadlock detection to ignore cycles, process-wide.
 */
#include "gateway/src/service/process_tuning.h"

#include <absl/synchronization/mutex.h>

namespace vl::gateway::service {

void disable_lock_deadlock_detection() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace vl::gateway::service
