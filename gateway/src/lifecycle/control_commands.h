#pragma once
// The commands the gateway sends an agent on its control stream, built in one place in their encoded form: the
// policy service tells an agent it suspends, and the lifecycle service tells a stream opened while the suspension
// lasts, with the same command.
//
//     if (auto sender = registry.control_sender_to_tell(agent)) (void)sender->try_send(budget_suspension_command());

#include <string_view>

#include "gateway/src/registry/control.h"

namespace vl::gateway::lifecycle {

/// The text of the command that tells an agent it is suspended for its budget.
inline constexpr std::string_view kBudgetSuspensionText = "budget limit exceeded";

/// ControlCommand with member `first` carrying kBudgetSuspensionText, encoded.
registry::ControlItem budget_suspension_command();

}  // namespace vl::gateway::lifecycle
