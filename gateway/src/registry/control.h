#pragma once
// The per-agent control stream: what travels on it and the channel halves the registry hands out.
//
// The registry creates, replaces and drops these channels but never builds, reads or sends an
// item. Items are filled by the wire layer, so the registry stays free of protobuf and gRPC: a
// control command travels in its encoded wire form, a final status as its code and message.

#include <cstddef>
#include <string>
#include <variant>

#include "platform/channel.h"

namespace vl::gateway::registry {

/// One control command for the agent, already encoded as the wire message.
struct EncodedControlCommand {
    std::string bytes;
};

/// A status that ends the agent's control stream (a gRPC status code and its message).
struct ControlStatus {
    int code = 0;
    std::string message;
};

/// One item on an agent's control stream.
using ControlItem = std::variant<EncodedControlCommand, ControlStatus>;

using ControlSender = platform::Sender<ControlItem>;
using ControlReceiver = platform::Receiver<ControlItem>;

/// Capacity of each agent's control channel.
inline constexpr std::size_t kControlChannelCapacity = 32;

}  // namespace vl::gateway::registry
