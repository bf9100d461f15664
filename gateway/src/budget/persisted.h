#pragma once
// The saved form of the tracker's state (the content of budget.json).

#include <compare>
#include <map>
#include <optional>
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

/// A team within its organisation: the same team id in two organisations names two teams. A team whose agents
/// registered without an organisation has none.
struct TeamKey {
    std::optional<std::string> org_id;
    std::string team_id;

    auto operator<=>(const TeamKey&) const = default;
};

/// Agent records, team records by team within its organisation, organisation records by bare id, the
/// gateway-wide record and the IANA time zone (the one the records' dates and months are in).
struct PersistedBudget {
    std::vector<PersistedZezuzEntry> per_zezuz;  ///< in no particular order
    std::map<TeamKey, BudgetState> team_budgets;
    std::map<std::string, BudgetState> org_budgets;
    BudgetState global;
    std::string timezone = "UTC";
    /// Read only: team records of a file written before teams were kept within their organisation, by bare team
    /// id. Each summed the spend of every organisation's team of that name, which cannot be split again, so they
    /// are not restored (the start-up load names them in a warning) and never written.
    std::map<std::string, BudgetState> unattributed_team_budgets;
};

}  // namespace vl::gateway::budget
