// The decision cache answers only the question it was filled for: two agents that share a DID text (so one agent
// id) but belong to different tenants, whose documents decide the same action differently, are each answered by
// their own documents, however their calls interleave, and repeated questions still hit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "test_support.h"

namespace vl::gateway::engine {
namespace {

using namespace testing;

constexpr const char* kDid = "did:key:zShared";

struct Tenant {
    std::string org;
    std::string team;
};

struct CacheCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> documents;  ///< file name, text
    Tenant denied;                                               ///< its documents deny shell
    Tenant allowed;                                              ///< its documents allow shell
};

std::ostream& operator<<(std::ostream& out, const CacheCase& c) { return out << c.name; }

const std::string kGlobal = "version: \"1\"\nscope: global\n";
std::string shell_rule(const std::string& scope, bool allow) {
    return "version: \"1\"\nscope: " + scope + "\ntools:\n  shell:\n    allow: " + (allow ? "true" : "false") + "\n";
}

const std::vector<CacheCase> kCases{
    {"TeamsOfTwoOrgs",
     {{"00-global.yaml", kGlobal},
      {"10-a.yaml", shell_rule("team:a", false)},
      {"11-b.yaml", shell_rule("team:b", true)}},
     {"org-1", "a"},
     {"org-2", "b"}},
    {"SameTeamNameInTwoOrgs",
     {{"00-global.yaml", kGlobal}, {"10-x.yaml", shell_rule("org:x", false)}, {"11-y.yaml", shell_rule("org:y", true)}},
     {"x", "t"},
     {"y", "t"}},
    {"TwoTeamsOfOneOrg",
     {{"00-global.yaml", kGlobal},
      {"10-a.yaml", shell_rule("team:a", false)},
      {"11-b.yaml", shell_rule("team:b", true)}},
     {"o", "a"},
     {"o", "b"}},
};

class TenantCache : public ::testing::TestWithParam<std::tuple<bool, CacheCase>> {
protected:
    void SetUp() override {
        const CacheCase& c = std::get<1>(GetParam());
        for (const auto& [name, text] : c.documents) write_file(dir_ / name, text);
        clock_ = manual_clock();
        engine_ = expect_engine(
            PolicyEngine::load_cascade_from_dir_with_budget(dir_.path(), make_tracker(clock_), quiet_options(clock_)));
        ASSERT_TRUE(engine_);
        if (registered()) {
            registry_ = std::make_shared<registry::ZezuzRegistry>();
            for (const Tenant* t : {&c.denied, &c.allowed}) {
                registry::ZezuzRecord r;
                r.zezuz_id = registry::proto_zezuz_id_to_key({t->org, t->team, kDid});
                r.org_id = t->org;
                r.team_id = t->team;
                ASSERT_TRUE(registry_->register_zezuz(r));
            }
            engine_->set_registry(registry_);
        }
    }

    bool registered() const { return std::get<0>(GetParam()); }

    /// The request the service builds: for a registered agent its registry key and registered tenant; for one
    /// that is not, the tenant its request names (what an engine without a registry decides on).
    ZezuzContext asking(const Tenant& t) const {
        ZezuzContext c = context(registry::zezuz_id_of_did(kDid), t.team, t.org);
        if (registered()) c.registry_key = registry::proto_zezuz_id_to_key({t.org, t.team, kDid});
        return c;
    }
    PolicyResult shell(const Tenant& t) {
        return engine_->evaluate(asking(t), tool_call("shell", R"({"x":2})")).result;
    }

    TempDir dir_;
    std::shared_ptr<platform::ManualClock> clock_;
    std::unique_ptr<PolicyEngine> engine_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
};

TEST_P(TenantCache, EachTenantIsAnsweredByItsOwnDocuments) {
    const CacheCase& c = std::get<1>(GetParam());
    const PolicyResult denied = PolicyResult::deny("tool denied by policy");
    // The allowed tenant asks first, then the denied one, then both again in the other order.
    EXPECT_EQ(shell(c.allowed), PolicyResult::allow());
    EXPECT_EQ(shell(c.denied), denied);
    EXPECT_EQ(shell(c.denied), denied);
    EXPECT_EQ(shell(c.allowed), PolicyResult::allow());
    // Two questions were new and two were repeated: the repeats were answered from the cache.
    EXPECT_EQ(engine_->decision_cache().misses(), 2u);
    EXPECT_EQ(engine_->decision_cache().hits(), 2u);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<bool, CacheCase>>& info) {
    return std::string(std::get<0>(info.param) ? "Registered_" : "Unregistered_") + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TenantCache, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kCases)),
                         case_name);

}  // namespace
}  // namespace vl::gateway::engine
