/*
 * Implements the wall clock by reading whole Unix seconds from the runtime's time helper.
 */
#include "gateway/src/approval/interfaces.h"

#include "runtime/approval_queue.h"

namespace vl::gateway::approval {

std::uint64_t SystemClock::now_secs() const { return runtime::unix_now_secs(); }

}  // namespace vl::gateway::approval
