/*
 * Builds the encoded budget-suspension control command on each call: a ControlCommand whose
 * `first` text is kBudgetSuspensionText, serialised.
 */
#include "gateway/src/lifecycle/control_commands.h"

#include <string>

#include "velmora/zezuz/v1/zezuz.pb.h"

namespace vl::gateway::lifecycle {

registry::ControlItem budget_suspension_command() {
    velmora::zezuz::v1::ControlCommand command;
    command.mutable_first()->set_text(std::string(kBudgetSuspensionText));
    return registry::EncodedControlCommand{command.SerializeAsString()};
}

}  // namespace vl::gateway::lifecycle
