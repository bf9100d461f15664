#pragma once
// What happens to an agent's descendants when it is deregistered, and how each change is reported.

#include <cstdint>
#include <string>

#include "gateway/src/registry/key.h"

namespace vl::gateway::registry {

/// Chosen by the caller of deregister: 0 suspends the whole subtree, 1 promotes each direct child
/// to a root, any other value deregisters the whole subtree.
using OrphanPolicy = std::uint8_t;

inline constexpr OrphanPolicy kOrphanSuspendSubtree = 0;
inline constexpr OrphanPolicy kOrphanPromoteChildren = 1;
inline constexpr OrphanPolicy kOrphanCascade = 2;

/// One change made to a descendant of a deregistered agent.
struct OrphanEffect {
    std::string zezuz_id;         ///< the descendant's id, lower-case hyphenated UUID
    std::string previous_status;  ///< debug text of its status before the change
    std::string new_status;       ///< "suspended:parent_deregistered", "active:root" or "deregistered"
    std::string action;           ///< "suspended", "promoted_to_root" or "deregistered"
    ZezuzKey zezuz;               ///< the descendant's registry key

    bool operator==(const OrphanEffect&) const = default;
};

}  // namespace vl::gateway::registry
