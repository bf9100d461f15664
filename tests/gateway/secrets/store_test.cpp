// The in-memory secrets store and tenant-scoped views of it.

#include "gateway/src/secrets/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vl::gateway::secrets {
namespace {

const std::string kUs(1, '\x1f');

TEST(InMemorySecretsStoreTest, RegisterLookupListRemove) {
    InMemorySecretsStore store;
    EXPECT_TRUE(store.register_secret({"B", "2"}));
    EXPECT_TRUE(store.register_secret({"A", "1"}));
    EXPECT_TRUE(store.register_secret({"a", "3"}));
    EXPECT_EQ(store.lookup("A"), "1");
    EXPECT_EQ(store.lookup("missing"), std::nullopt);
    EXPECT_EQ(store.list(), (std::vector<std::string>{"A", "B", "a"}));

    auto again = store.register_secret({"A", "new"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (SecretsError{SecretsError::Kind::AlreadyExists, "A"}));
    EXPECT_EQ(store.lookup("A"), "1") << "the earlier value stays";
    EXPECT_EQ(again.error().to_string().find("new"), std::string::npos);

    EXPECT_TRUE(store.remove("A"));
    auto gone = store.remove("A");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), (SecretsError{SecretsError::Kind::NotFound, "A"}));
}

TEST(InMemorySecretsStoreTest, CopiesShareTheMap) {
    InMemorySecretsStore store;
    InMemorySecretsStore copy = store;
    ASSERT_TRUE(copy.register_secret({"K", "v"}));
    EXPECT_EQ(store.lookup("K"), "v");
}

TEST(InMemorySecretsStoreTest, ConcurrentRegistrationsOfOneNameGiveOneSuccess) {
    InMemorySecretsStore store;
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (store.register_secret({"SAME", std::to_string(i)})) successes.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(successes.load(), 1);
}

TEST(TenantScopedStoreTest, TenantsAreIsolated) {
    InMemorySecretsStore inner;
    const std::string t1 = *tenant_scope("org1", "team1");
    const std::string t2 = *tenant_scope("org1", "team2");
    TenantScopedStore a(t1, inner);
    TenantScopedStore b(t2, inner);

    ASSERT_TRUE(a.register_secret({"API_KEY", "alpha"}));
    ASSERT_TRUE(b.register_secret({"API_KEY", "beta"}));
    ASSERT_TRUE(a.register_secret({"ONLY_A", "x"}));

    EXPECT_EQ(a.lookup("API_KEY"), "alpha");
    EXPECT_EQ(b.lookup("API_KEY"), "beta");
    EXPECT_EQ(b.lookup("ONLY_A"), std::nullopt);
    EXPECT_EQ(a.list(), (std::vector<std::string>{"API_KEY", "ONLY_A"}));
    EXPECT_EQ(b.list(), (std::vector<std::string>{"API_KEY"}));
    EXPECT_EQ(inner.lookup("org1" + kUs + "team1" + kUs + "API_KEY"), "alpha");

    auto dup = a.register_secret({"API_KEY", "again"});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().name, "org1" + kUs + "team1" + kUs + "API_KEY") << "errors carry the full key";
    auto missing = b.remove("ONLY_A");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (SecretsError{SecretsError::Kind::NotFound, "org1" + kUs + "team2" + kUs + "ONLY_A"}));
    EXPECT_EQ(a.lookup("ONLY_A"), "x");
}

TEST(TenantScopedStoreTest, AbsentIdsCountAsEmptyText) {
    EXPECT_EQ(tenant_scope(std::nullopt, std::nullopt), kUs);
    EXPECT_EQ(tenant_scope("o", std::nullopt), "o" + kUs);
    EXPECT_EQ(tenant_scope(std::nullopt, "t"), kUs + "t");
}

TEST(TenantScopedStoreTest, SeparatorInIdsOrNamesCannotReachAnotherTenant) {
    // An organisation id "o<US>t" with no team would otherwise share keys with organisation "o",
    // team "t".
    EXPECT_EQ(tenant_scope("o" + kUs + "t", std::nullopt), std::nullopt);
    EXPECT_EQ(tenant_scope("o", "t" + kUs), std::nullopt);

    InMemorySecretsStore inner;
    TenantScopedStore victim(*tenant_scope("o", "t"), inner);
    ASSERT_TRUE(victim.register_secret({"KEY", "secret"}));
    TenantScopedStore attacker(*tenant_scope("o", ""), inner);
    EXPECT_EQ(attacker.lookup(kUs + "t" + kUs + "KEY"), std::nullopt);
    EXPECT_EQ(attacker.lookup("t" + kUs + "KEY"), std::nullopt);
    auto planted = attacker.register_secret({"x" + kUs + "KEY", "forged"});
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().kind, SecretsError::Kind::InvalidName);
    EXPECT_EQ(attacker.remove("t" + kUs + "KEY").error().kind, SecretsError::Kind::InvalidName);
    EXPECT_TRUE(attacker.list().empty());
    EXPECT_EQ(victim.lookup("KEY"), "secret");
}

}  // namespace
}  // namespace vl::gateway::secrets
