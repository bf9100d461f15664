// The backend-neutral behaviour table run against PostgreSQL, one fresh database per test.

#include "conformance.h"

#include "gateway/src/postgres/postgres_backend.h"
#include "test_database.h"

namespace vl::testing {

// Names the parameter in test listings instead of dumping its bytes.
void PrintTo(const BackendUnderTest& backend, std::ostream* out) { *out << backend.traits.name; }

namespace {

using gateway::postgres::PostgresBackend;
using gateway::postgres::PostgresConfig;

BackendUnderTest postgres_under_test() {
    BackendTraits traits;
    traits.name = "postgres";
    traits.keeps_first_registered_at = true;
    traits.audit_offset_without_limit_skips = true;
    traits.name_filter_ignores_ascii_case = false;
    traits.metric_buckets_aggregate = true;
    traits.archive_refused = true;
    traits.json_policy_documents_compacted = true;
    traits.timestamp_resolution = std::chrono::microseconds{1};
    return {traits,
            [](SyncRunner& runner, const std::filesystem::path&) -> std::shared_ptr<gateway::storage::StorageBackend> {
                auto db = std::make_shared<TestDatabase>();
                PostgresConfig config;
                config.database_url = db->url();
                config.min_connections = 1;
                config.max_connections = 10;
                auto opened = runner.run(PostgresBackend::open(config, runner.blocking()));
                if (!opened) {
                    ADD_FAILURE() << opened.error().to_string();
                    return nullptr;
                }
                auto migrated = runner.run((*opened)->migrate());
                if (!migrated) ADD_FAILURE() << migrated.error().to_string();
                std::shared_ptr<PostgresBackend> backend = *opened;
                // Release the pool before the database is dropped.
                return {backend.get(), [backend, db](gateway::storage::StorageBackend*) mutable {
                            backend.reset();
                            db.reset();
                        }};
            }};
}

INSTANTIATE_TEST_SUITE_P(Postgres, StorageConformance, ::testing::Values(postgres_under_test()), backend_name);

}  // namespace
}  // namespace vl::testing
