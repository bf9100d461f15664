#pragma once
// The saved form of the tracker's state (the content of budget.json).

#include <map>
#include <string>
#include <vector>

#include "gateway/src/budget/state.h"

namespace vl::gateway::budget {

/// One agent record with its id as 32 hexadecimal characters.
struct PersistedZezuzEntry {
    std::string zezuz_id_hex;
    BudgetState state;

    bool operator==(const PersistedZezuzEntry&) const = default;
};

/// Agent records, team and organisation records by bare id, the gateway-wide record and the IANA
/// time zone (the one the records' dates and months are in).
struct PersistedBudget {
    std::vector<PersistedZezuzEntry> per_zezuz;  ///< in no particular order
    std::map<std::string, BudgetState> team_budgets;
    std::map<std::string, BudgetState> org_budgets;
    BudgetState global;
    std::string timezone = "UTC";
};

}  // namespace vl::gateway::budget
