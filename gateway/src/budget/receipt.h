#pragma once
// What one accepted spend reservation charged, and in which periods of each record, so that a reservation whose
// call was not answered can be taken back exactly (BudgetTracker::release_spend).

#include <optional>

#include <boost/container/small_vector.hpp>

#include "gateway/src/budget/state.h"
#include "gateway/src/budget/striped_spend.h"

namespace vl::gateway::budget {

struct SpendReceipt {
    Decimal amount;                  ///< as charged (a negative request is charged as 0)
    PeriodMark zezuz;                ///< the agent's record after the charge
    bool zezuz_created = false;      ///< the charge created the agent's record
    boost::container::small_vector<PeriodMark, 4> ancestors;  ///< in the order charged
    std::optional<StripedSpend::Epochs> team;
    std::optional<StripedSpend::Epochs> org;
    StripedSpend::Epochs global;
};

}  // namespace vl::gateway::budget
