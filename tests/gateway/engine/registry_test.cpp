// With a registry attached, lineage, rate scopes and approval context come from
// the record the request's registry key finds.

#include <gtest/gtest.h>

#include "gateway/src/registry/store.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace testing;

std::shared_ptr<registry::ZezuzRegistry> registry_with(std::initializer_list<registry::ZezuzRecord> records) {
    auto reg = std::make_shared<registry::ZezuzRegistry>();
    for (const auto& r : records) {
        auto result = reg->register_zezuz(r);
        EXPECT_TRUE(result.has_value());
    }
    return reg;
}

// In these tests an agent's registry key has the bytes of its agent id.
registry::ZezuzKey key(core::ZezuzId id) { return registry::ZezuzKey(id); }

registry::ZezuzRecord record(core::ZezuzId id, std::optional<std::string> team, std::optional<std::string> org,
                             std::optional<core::ZezuzId> parent = std::nullopt, std::uint32_t depth = 0) {
    registry::ZezuzRecord r;
    r.zezuz_id = key(id);
    r.name = "agent";
    r.team_id = std::move(team);
    r.org_id = std::move(org);
    if (parent) {
        r.parent = key(*parent);
        r.root_zezuz_id = key(*parent);
    }
    r.depth = depth;
    return r;
}

/// The request of a registered agent: its registry key beside its agent id.
ZezuzContext registered(core::ZezuzId id, std::optional<std::string> team = std::nullopt) {
    ZezuzContext c = context(id, std::move(team));
    c.registry_key = key(id);
    return c;
}

TEST(RegistryAttachedTest, LineageComesFromTheRecord) {
    auto clock = manual_clock();
    auto engine = expect_engine(
        PolicyEngine::load_cascade_from_dir_with_budget(fixture("cascade"), make_tracker(clock), quiet_options(clock)));
    ASSERT_TRUE(engine);
    engine->set_registry(registry_with({record(zezuz(1), "payments", "acme")}));
    // The request carries no team; the registered record puts the agent in payments.
    EXPECT_EQ(engine->evaluate(registered(zezuz(1)), tool_call("llm_call")).result,
              PolicyResult::deny("capability not in allow list"));
    EXPECT_TRUE(engine->evaluate(context(zezuz(2)), tool_call("llm_call")).result.is_allow());
}

TEST(RegistryAttachedTest, KnownAgentsWithoutTeamGetTheirOwnRateScope) {
    auto clock = manual_clock();
    auto engine = expect_engine(PolicyEngine::load_from_file_with_budget(fixture("single/policy.yaml"),
                                                                         make_tracker(clock), quiet_options(clock)));
    ASSERT_TRUE(engine);
    engine->set_registry(registry_with({record(zezuz(1), std::nullopt, std::nullopt)}));
    EXPECT_TRUE(engine->evaluate(registered(zezuz(1)), tool_call("x")).result.is_allow());
    EXPECT_TRUE(engine->evaluate(registered(zezuz(1)), tool_call("x")).result.is_allow());
    EXPECT_TRUE(engine->evaluate(registered(zezuz(1)), tool_call("x")).result.is_deny());
    // Unknown agents share "anon", which is still untouched.
    EXPECT_TRUE(engine->evaluate(context(zezuz(9)), tool_call("x")).result.is_allow());
}

TEST(RegistryAttachedTest, ContextExpressionsSeeTheLineage) {
    TempDir dir;
    write_file(dir / "g.yaml",
               "scope: global\ntools:\n  spawn: {allow: true, requires_approval_if: 'zezuz.depth >= 1'}\n");
    auto clock = manual_clock();
    auto engine = expect_engine(
        PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), make_tracker(clock), quiet_options(clock)));
    ASSERT_TRUE(engine);
    engine->set_registry(registry_with({record(zezuz(1), "t", "o"), record(zezuz(2), "t", "o", zezuz(1), 1)}));
    EXPECT_TRUE(engine->evaluate(registered(zezuz(1), "t"), tool_call("spawn")).result.is_allow());
    EXPECT_TRUE(engine->evaluate(registered(zezuz(2), "t"), tool_call("spawn")).result.is_approval());
}

}  // namespace
}  // namespace vl::gateway::engine
