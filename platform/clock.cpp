/*
 * Returns one SystemClock, made on first use and shared process-wide.
 */
#include "platform/clock.h"

namespace vl::platform {

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace vl::platform
