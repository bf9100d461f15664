// Conversion between records and stored rows, and re-registration from a real SQLite store.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/registry/storage_bridge.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "test_support.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::registry {
namespace {

using testing::id_of;
using testing::record_of;
using testing::run_sync;

// The record's name is written into the stored metadata under "name", replacing the "old" entry
// that was already there. Reading the row back moves "name" out of the metadata into the name
// field, so the runtime metadata keeps only "k".
TEST(StorageBridgeTest, NameReplacesTheMetadataEntryAndComesBack) {
    ZezuzRecord r = record_of(id_of(1), std::nullopt, "team");
    r.name = "display";
    r.metadata = {{"name", "old"}, {"k", "v"}};
    const auto row = runtime_to_storage(r);
    EXPECT_EQ(row.metadata, (storage::Json{{"k", "v"}, {"name", "display"}}));

    const ZezuzRecord back = storage_to_runtime(row);
    EXPECT_EQ(back.name, "display");
    EXPECT_EQ(back.metadata, (std::map<std::string, std::string>{{"k", "v"}}));
}

// The public key has no column of its own: it travels as a "public_key" metadata entry and is
// moved back into its field on the way out.
TEST(StorageBridgeTest, PublicKeyTravelsInTheMetadata) {
    ZezuzRecord r = record_of(id_of(1), std::nullopt, "team");
    r.public_key = "ab12";
    const auto row = runtime_to_storage(r);
    EXPECT_EQ(row.metadata.at("public_key"), "ab12");
    const ZezuzRecord back = storage_to_runtime(row);
    EXPECT_EQ(back.public_key, "ab12");
    EXPECT_FALSE(back.metadata.contains("public_key"));

    // An empty key must write no entry at all, not an empty string.
    r.public_key.clear();
    EXPECT_FALSE(runtime_to_storage(r).metadata.contains("public_key"));
}

// The organisation maps straight across. The enforcement mode is stored as text, with Observe
// written as "observe".
TEST(StorageBridgeTest, OrganisationAndEnforcementModeAreKept) {
    ZezuzRecord r = record_of(id_of(1), std::nullopt, "team");
    r.org_id = "org";
    r.enforcement_mode = EnforcementMode::Observe;
    const auto row = runtime_to_storage(r);
    EXPECT_EQ(row.org_id, "org");
    EXPECT_EQ(row.enforcement_mode, "observe");

    const ZezuzRecord back = storage_to_runtime(row);
    EXPECT_EQ(back.org_id, "org");
    EXPECT_EQ(back.enforcement_mode, EnforcementMode::Observe);

    // With no mode set the row still gets text, "enforce", so a stored row always names a mode.
    r.enforcement_mode.reset();
    EXPECT_EQ(runtime_to_storage(r).enforcement_mode, "enforce");
}

// The row is built by hand with none of the lineage or token a record has. The bridge makes the
// agent its own root at depth 0, with no parent, an active status and an empty token.
TEST(StorageBridgeTest, RowBecomesAnActiveRootWithoutToken) {
    storage::StoredZezuz row;
    row.zezuz_id = id_of(3).bytes();
    row.team_id = "team";
    // A non-string metadata value is turned into text: the JSON number 3 comes back as "3".
    row.metadata = storage::Json{{"name", "n"}, {"count", 3}};
    row.registered_at = storage::Timestamp{} + std::chrono::seconds(10);
    row.last_seen_at = storage::Timestamp{} + std::chrono::seconds(20);
    // Text that is not a known mode is not an error; it yields an empty optional.
    row.enforcement_mode = "something-else";

    const ZezuzRecord r = storage_to_runtime(row);
    EXPECT_EQ(r.zezuz_id, id_of(3));
    EXPECT_EQ(r.root_zezuz_id, id_of(3));
    EXPECT_EQ(r.metadata.at("count"), "3");
    EXPECT_EQ(r.registered_at, TimePoint{} + std::chrono::seconds(10));
    EXPECT_EQ(r.last_seen_at, TimePoint{} + std::chrono::seconds(20));
    EXPECT_FALSE(r.enforcement_mode.has_value());  // unknown text: enforced
    EXPECT_EQ(r.status, ZezuzStatus::active());
    EXPECT_EQ(r.depth, 0u);
    EXPECT_FALSE(r.parent);
    EXPECT_TRUE(r.credential_token.empty());
}

/// A SQLite file in a fresh temporary directory, removed afterwards.
class SqliteRegistryTest : public ::testing::Test {
protected:
    // Opens a SQLite file inside the temporary directory through the two-thread blocking pool. It
    // then runs the migration so the tables exist before any upsert. Either failure ends the test
    // with the error's text.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        auto opened = storage::SqliteBackend::open_blocking((dir_ / "store.db").string(), blocking_);
        ASSERT_TRUE(opened) << opened.error().to_string();
        backend_ = *opened;
        auto migrated = run_sync(backend_->migrate());
        ASSERT_TRUE(migrated) << migrated.error().to_string();
    }
    // Drops the fixture's hold on the backend before the fixture's members, the directory
    // included, are destroyed.
    void TearDown() override { backend_.reset(); }

    // Writes a record through the same conversion that rehydration reads back with, so a round
    // trip exercises both directions. An ASSERT here returns only from this helper, not from the
    // calling test.
    void store(const ZezuzRecord& r) {
        auto stored = run_sync(backend_->upsert_zezuz(runtime_to_storage(r)));
        ASSERT_TRUE(stored) << stored.error().to_string();
    }

    vl::testing::TempDir dir_;
    // Worker threads the SQLite backend runs its blocking calls on, shared with the backend opened
    // in SetUp.
    std::shared_ptr<platform::BlockingPool> blocking_ = std::make_shared<platform::BlockingPool>(2);
    std::shared_ptr<storage::SqliteBackend> backend_;
};

TEST_F(SqliteRegistryTest, RehydrateRoundTrip) {
    ZezuzRecord a = record_of(id_of(1), std::nullopt, "team-a");
    a.name = "alpha";
    a.org_id = "org";
    a.metadata = {{"k", "v"}};
    a.credential_token = "secret";
    a.enforcement_mode = EnforcementMode::Observe;
    a.registered_at = TimePoint{} + std::chrono::seconds(1'700'000'000);
    // The 1500 ms offset checks that sub-second precision survives the store.
    a.last_seen_at = a.registered_at + std::chrono::milliseconds(1500);
    ZezuzRecord b = record_of(id_of(2), id_of(1), "team-a");
    b.name = "beta";
    b.depth = 1;
    store(a);
    store(b);

    // Rehydration registers each stored row and returns how many it restored.
    ZezuzRegistry registry = ZezuzRegistry().with_storage(backend_);
    auto count = run_sync(registry.rehydrate_from_storage());
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, 2u);

    auto back = registry.get(id_of(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "alpha");
    EXPECT_EQ(back->team_id, "team-a");
    EXPECT_EQ(back->org_id, "org");
    EXPECT_EQ(back->metadata, a.metadata);
    EXPECT_EQ(back->registered_at, a.registered_at);
    EXPECT_EQ(back->last_seen_at, a.last_seen_at);
    EXPECT_EQ(back->enforcement_mode, EnforcementMode::Observe);
    EXPECT_TRUE(back->credential_token.empty());
    // The token was never written to the row, so no lookup by the old token can find the restored
    // agent.
    EXPECT_FALSE(registry.find_by_credential_token("secret").has_value());

    // Lineage is not stored: the child comes back as a root.
    auto child = registry.get(id_of(2));
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->parent);
    EXPECT_EQ(child->depth, 0u);
    EXPECT_EQ(child->root_zezuz_id, id_of(2));
    // Both agents are still listed under their team even though the child lost its parent link.
    EXPECT_EQ(registry.team_members("team-a").size(), 2u);
}

// Agent 1 is registered live before rehydration. Its stored copy is skipped and logged, so only
// agent 2 counts and the live name survives.
TEST_F(SqliteRegistryTest, AgentsAlreadyInMemoryAreSkipped) {
    store(record_of(id_of(1), std::nullopt, "team"));
    store(record_of(id_of(2), std::nullopt, "team"));
    ZezuzRegistry registry = ZezuzRegistry().with_storage(backend_);
    ZezuzRecord live = record_of(id_of(1), std::nullopt, "team");
    live.name = "live";
    ASSERT_TRUE(registry.register_zezuz(live));

    // Log lines are collected only while the capture is alive, so both checked messages come from
    // this rehydrate call.
    platform::log::CaptureForTest capture;
    auto count = run_sync(registry.rehydrate_from_storage());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(registry.get(id_of(1))->name, "live");
    EXPECT_TRUE(capture.contains("rehydrate_from_storage: agent already registered in-memory, skipping"));
    EXPECT_TRUE(capture.contains("rehydrated agents from durable storage restored=1"));
}

// A tab in a stored team id fails tenant validation and stops rehydration with that error. Nothing
// is rolled back: agent 1, read first, stays registered, and agent 3 after it is never reached.
TEST_F(SqliteRegistryTest, ControlCharacterInStoredTeamStopsRehydration) {
    store(record_of(id_of(1), std::nullopt, "good"));
    store(record_of(id_of(2), std::nullopt, "bad\tteam"));
    store(record_of(id_of(3), std::nullopt, "good"));
    ZezuzRegistry registry = ZezuzRegistry().with_storage(backend_);
    auto count = run_sync(registry.rehydrate_from_storage());
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), RegistryError::invalid_tenant_id("team_id"));
    // Rows come ordered by id: the one before the bad row stays registered.
    EXPECT_TRUE(registry.get(id_of(1)) != nullptr);
    EXPECT_FALSE(registry.get(id_of(3)) != nullptr);
}

TEST_F(SqliteRegistryTest, StorageFailureIsReturnedAsStorageError) {
    store(record_of(id_of(1), std::nullopt, "team"));
    {
        auto lease = backend_->pool()->acquire();
        ASSERT_TRUE(lease) << lease.error().to_string();
        ASSERT_TRUE(lease->execute("DROP TABLE zezuz_registry"));
    }
    ZezuzRegistry registry = ZezuzRegistry().with_storage(backend_);
    // The failed query on the dropped table comes back wrapped as a Storage error, and no agent is
    // registered.
    auto count = run_sync(registry.rehydrate_from_storage());
    ASSERT_FALSE(count);
    ASSERT_TRUE(count.error().is<RegistryError::Storage>());
    EXPECT_TRUE(count.error().to_string().starts_with("storage backend error: query failed: "))
        << count.error().to_string();
    EXPECT_EQ(registry.size(), 0u);
}

// A registry with no storage attached succeeds with a count of zero.
TEST(RehydrateTest, WithoutStorageNothingHappens) {
    ZezuzRegistry registry;
    auto count = run_sync(registry.rehydrate_from_storage());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
}

}  // namespace
}  // namespace vl::gateway::registry
