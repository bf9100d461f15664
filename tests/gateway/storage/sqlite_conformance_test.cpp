// The behaviour table run against the SQLite backend.

#include "conformance.h"

#include "gateway/src/storage/sqlite_backend.h"

namespace vl::testing {
namespace {

// Traits describe how SQLite differs in the shared table: for example, archive is refused, metric
// buckets are not aggregated, and timestamps keep nanoseconds.
BackendUnderTest sqlite_under_test() {
    BackendTraits traits;
    traits.name = "sqlite";
    traits.keeps_first_registered_at = false;
    traits.audit_offset_without_limit_skips = false;
    traits.name_filter_ignores_ascii_case = true;
    traits.metric_buckets_aggregate = false;
    traits.archive_refused = true;
    traits.json_policy_documents_compacted = false;
    traits.timestamp_resolution = std::chrono::nanoseconds{1};
    // Opens and migrates a store.db in each scratch directory. An open failure is reported and
    // returns null; a migrate failure is reported but the store is still returned.
    return {traits, [](SyncRunner& runner, const std::filesystem::path& scratch) {
                auto opened = runner.run(
                    gateway::storage::SqliteBackend::open((scratch / "store.db").string(), runner.blocking()));
                if (!opened) ADD_FAILURE() << opened.error().to_string();
                if (!opened) return std::shared_ptr<gateway::storage::StorageBackend>{};
                auto migrated = runner.run((*opened)->migrate());
                if (!migrated) ADD_FAILURE() << migrated.error().to_string();
                return std::shared_ptr<gateway::storage::StorageBackend>(*opened);
            }};
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StorageConformance, ::testing::Values(sqlite_under_test()), backend_name);

}  // namespace
}  // namespace vl::testing
