// Display and debug texts of registry errors, statuses and reasons.

#include <gtest/gtest.h>

#include <string>

#include "gateway/src/registry/errors.h"
#include "gateway/src/registry/record.h"
#include "test_support.h"

namespace vl::gateway::registry {
namespace {

using testing::id_of;

// Pins the user-facing (to_string) and debug (debug_string) texts of each RegistryError variant,
// along with the debug texts of statuses, suspend reasons and status transition errors. It also
// checks that reasons compare by their payload, and that enforcement modes survive a round trip
// through their text. kId7 is how both text forms print the key id_of(7): its 16 bytes as a
// bracketed decimal list.
const std::string kId7 = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7]";

struct ErrorText {
    const char* name;
    RegistryError error;
    std::string display;
    std::string debug;
};

class RegistryErrorTextTest : public ::testing::TestWithParam<ErrorText> {};

// Both texts must match exactly, so any change to the wording or to field formatting breaks these
// cases.
TEST_P(RegistryErrorTextTest, DisplayAndDebug) {
    EXPECT_EQ(GetParam().error.to_string(), GetParam().display);
    EXPECT_EQ(GetParam().error.debug_string(), GetParam().debug);
}

// The numbers are echoed verbatim: depth and max print as given, even when the depth does not
// exceed the max, and the byte limits of TeamFull and TreeFull appear unchanged in both texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryErrorTextTest,
    ::testing::Values(
        ErrorText{"storage", RegistryError::storage(storage::StorageError::query_failed("boom")),
                  "storage backend error: query failed: boom", "Storage(QueryFailed(\"boom\"))"},
        ErrorText{"already", RegistryError::already_registered(id_of(7)), "zezuz already registered: " + kId7,
                  "AlreadyRegistered(" + kId7 + ")"},
        ErrorText{"not_found", RegistryError::not_found(id_of(7)), "zezuz not found: " + kId7,
                  "NotFound(" + kId7 + ")"},
        ErrorText{"depth", RegistryError::lineage(LineageError{LineageError::MaxDepthExceeded{10, 10}}),
                  "lineage validation failed: max delegation depth exceeded: depth 10 > max 10",
                  "Lineage(MaxDepthExceeded { depth: 10, max: 10 })"},
        ErrorText{"cycle", RegistryError::lineage(LineageError{LineageError::CircularDelegation{{id_of(7), id_of(7)}}}),
                  "lineage validation failed: circular agent delegation detected: [" + kId7 + ", " + kId7 + "]",
                  "Lineage(CircularDelegation { cycle: [" + kId7 + ", " + kId7 + "] })"},
        ErrorText{"tenant", RegistryError::invalid_tenant_id("org_id"),
                  "invalid tenant id: org_id contains control characters", "InvalidTenantId { field: \"org_id\" }"},
        ErrorText{"team", RegistryError::team_full(4194304),
                  "too many agents registered in this team (at most 4194304 bytes of GetTeamMembers entries)",
                  "TeamFull { max_bytes: 4194304 }"},
        ErrorText{"tree", RegistryError::tree_full(4194304),
                  "too many agents registered in this delegation tree (at most 4194304 bytes of GetZezuzTree nodes)",
                  "TreeFull { max_bytes: 4194304 }"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusTextTest, DebugTexts) {
    EXPECT_EQ(debug_string(ZezuzStatus::active()), "Active");
    EXPECT_EQ(debug_string(ZezuzStatus::deregistered()), "Deregistered");
    EXPECT_EQ(debug_string(ZezuzStatus::suspended(SuspendReason::manual())), "Suspended(Manual)");
    EXPECT_EQ(debug_string(ZezuzStatus::suspended(SuspendReason::budget_exceeded())), "Suspended(BudgetExceeded)");
    EXPECT_EQ(debug_string(ZezuzStatus::suspended(SuspendReason::parent_deregistered())),
              "Suspended(ParentDeregistered)");
    // A ParentSuspended reason prints the parent's key, using the same list form as kId7.
    EXPECT_EQ(debug_string(ZezuzStatus::suspended(SuspendReason::parent_suspended(id_of(7)))),
              "Suspended(ParentSuspended { parent_zezuz_id: " + kId7 + " })");
    EXPECT_EQ(debug_string(StatusTransitionError::NotFound), "NotFound");
    EXPECT_EQ(debug_string(StatusTransitionError::InvalidTransition), "InvalidTransition");
}

TEST(StatusTextTest, ReasonEquality) {
    EXPECT_EQ(SuspendReason::manual(), SuspendReason::manual());
    EXPECT_NE(SuspendReason::manual(), SuspendReason::budget_exceeded());
    // Reasons that carry a parent key are equal only when the keys match. The suspend-reason
    // deduplication in the lifecycle tests depends on this.
    EXPECT_EQ(SuspendReason::parent_suspended(id_of(1)), SuspendReason::parent_suspended(id_of(1)));
    EXPECT_NE(SuspendReason::parent_suspended(id_of(1)), SuspendReason::parent_suspended(id_of(2)));
}

TEST(StatusTextTest, EnforcementModeTexts) {
    for (auto mode : {EnforcementMode::Enforce, EnforcementMode::Observe, EnforcementMode::Disabled}) {
        // Each mode must parse back from its own text.
        EXPECT_EQ(parse_enforcement_mode(to_string(mode)), mode);
    }
    EXPECT_EQ(to_string(EnforcementMode::Observe), "observe");
    // Parsing is case-sensitive: to_string gives lowercase text, such as "observe", and the
    // capitalised "Enforce" is rejected.
    EXPECT_FALSE(parse_enforcement_mode("Enforce").has_value());
}

}  // namespace
}  // namespace vl::gateway::registry
