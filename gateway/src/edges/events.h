#pragma once
// The event announced when a topology edge joins agents of two different teams.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/edge.h"
#include "core/identity.h"

namespace vl::gateway::edges {

/// Capacity of the cross-team event broadcast; slower receivers lose the oldest events.
inline constexpr std::size_t kCrossTeamEventCapacity = 64;

struct CrossTeamEdgeEvent {
    std::string source_team_id;
    std::string target_team_id;
    std::uint64_t edge_id = 0;
    core::ZezuzId source;
    core::ZezuzId target;
    core::EdgeType edge_type = core::EdgeType::DelegatesTo;
    std::chrono::system_clock::time_point created_at;  ///< equal to the stored edge's

    bool operator==(const CrossTeamEdgeEvent&) const = default;
};

}  // namespace vl::gateway::edges
