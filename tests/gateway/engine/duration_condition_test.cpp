// Approval conditions with duration literals, through the real engine and registry: a document with
// `zezuz.age > 1h` loads (single file and directory), and a call needs approval exactly when the registered
// agent is older than the duration on the engine's clock.

#include <gtest/gtest.h>

#include "gateway/src/registry/store.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace testing;

const std::string kPolicy =
    "scope: global\n"
    "tools:\n"
    "  spawn: {allow: true, requires_approval_if: 'zezuz.age > 1h'}\n"
    "  deploy: {allow: true, requires_approval_if: 'zezuz.age < 30m OR zezuz.age >= 7d'}\n"
    "  \"*\": {allow: true}\n";

enum class Mode { File, Directory };

void PrintTo(Mode mode, std::ostream* os) { *os << (mode == Mode::File ? "single file" : "directory"); }

std::unique_ptr<PolicyEngine> load(Mode mode, const TempDir& dir, std::shared_ptr<platform::ManualClock> clock) {
    if (mode == Mode::File) {
        write_file(dir / "policy.yaml", kPolicy);
        return expect_engine(
            PolicyEngine::load_from_file_with_budget(dir / "policy.yaml", make_tracker(clock), quiet_options(clock)));
    }
    write_file(dir / "00-global.yaml", kPolicy);
    return expect_engine(
        PolicyEngine::load_cascade_from_dir_with_budget(dir.path(), make_tracker(clock), quiet_options(clock)));
}

registry::ZezuzRecord registered(core::ZezuzId id, std::chrono::system_clock::time_point at) {
    registry::ZezuzRecord r;
    r.zezuz_id = registry::ZezuzKey(id);
    r.name = "agent";
    r.team_id = "t";
    r.org_id = "o";
    r.registered_at = at;
    return r;
}

class DurationCondition : public ::testing::TestWithParam<Mode> {};

TEST_P(DurationCondition, AsksForApprovalByTheAgentsAge) {
    TempDir dir;
    auto clock = manual_clock();
    auto engine = load(GetParam(), dir, clock);
    ASSERT_TRUE(engine);
    auto reg = std::make_shared<registry::ZezuzRegistry>();
    const core::ZezuzId young = zezuz(1), old = zezuz(2), ancient = zezuz(3);
    for (const auto& record : {registered(young, clock->now() - 10min), registered(old, clock->now() - 1h - 1s),
                               registered(ancient, clock->now() - 24h * 8)}) {
        ASSERT_TRUE(reg->register_zezuz(record).has_value());
    }
    engine->set_registry(reg);
    const auto decide = [&](core::ZezuzId id, const char* tool) {
        auto asking = context(id, "t", "o");
        asking.registry_key = registry::ZezuzKey(id);
        return engine->evaluate(asking, tool_call(tool)).result;
    };
    EXPECT_TRUE(decide(young, "spawn").is_allow());
    EXPECT_TRUE(decide(old, "spawn").is_approval());
    EXPECT_TRUE(decide(ancient, "spawn").is_approval());
    EXPECT_TRUE(decide(young, "deploy").is_approval());
    EXPECT_TRUE(decide(old, "deploy").is_allow());
    EXPECT_TRUE(decide(ancient, "deploy").is_approval());
    // An agent the registry does not know has no age: no clause on it holds.
    EXPECT_TRUE(decide(zezuz(9), "spawn").is_allow());
    EXPECT_TRUE(decide(zezuz(9), "deploy").is_allow());

    // The age follows the clock: at 59 min 59 s the young agent is not past one hour, 2 s later it is.
    clock->advance(49min + 59s);
    EXPECT_TRUE(decide(young, "spawn").is_allow());
    clock->advance(2s);
    EXPECT_TRUE(decide(young, "spawn").is_approval());
    EXPECT_TRUE(decide(young, "deploy").is_allow());
}

INSTANTIATE_TEST_SUITE_P(Modes, DurationCondition, ::testing::Values(Mode::File, Mode::Directory),
                         [](const auto& info) { return info.param == Mode::File ? "SingleFile" : "Directory"; });

}  // namespace
}  // namespace vl::gateway::engine
