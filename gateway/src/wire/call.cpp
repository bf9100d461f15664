/*
 * Decides which response or trailing metadata names are withheld because the framework writes them
 * itself.
 */
#include "gateway/src/wire/call.h"

#include <array>

namespace vl::gateway::wire {

bool is_reserved_response_name(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kReserved = {"te", "content-type", "grpc-message",
                                                                  "grpc-message-type", "grpc-status"};
    // Empty names and colon-prefixed pseudo-headers such as ":status" are reserved too.
    if (name.empty() || name.front() == ':') return true;
    for (auto reserved : kReserved) {
        if (name == reserved) return true;
    }
    return false;
}

}  // namespace vl::gateway::wire
