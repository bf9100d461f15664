#pragma once
// Backend-neutral behaviour table of the storage interface. Each backend instantiates it with a
// factory and the documented differences of that backend:
//
//   INSTANTIATE_TEST_SUITE_P(Postgres, StorageConformance, ::testing::Values(my_backend_under_test()),
//                            vl::testing::backend_name);
//
// and compiles tests/gateway/storage/conformance.cpp into its test binary (vl_add_test SOURCES).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gateway/src/storage/backend.h"
#include "sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {

/// Where backends are allowed to differ.
struct BackendTraits {
    std::string name;                               ///< also the `backend` of the health report
    bool keeps_first_registered_at = false;         ///< upsert keeps the first registered_at
    bool audit_offset_without_limit_skips = false;  ///< an audit offset without a limit still skips
    bool name_filter_ignores_ascii_case = true;     ///< LIKE on the metadata name ignores ASCII case
    bool metric_buckets_aggregate = false;          ///< a bucket yields averaged points
    bool archive_refused = false;                   ///< cold action archive fails instead of dropping
    bool json_policy_documents_compacted = false;   ///< a JSON document comes back compact
    std::chrono::nanoseconds timestamp_resolution{1};
};

/// A backend to run the table against. `make` returns a fresh, migrated, empty store; `scratch`
/// is a new empty directory owned by the test.
struct BackendUnderTest {
    BackendTraits traits;
    std::function<std::shared_ptr<gateway::storage::StorageBackend>(SyncRunner& runner,
                                                                    const std::filesystem::path& scratch)>
        make;
};

/// Test-name suffix for INSTANTIATE_TEST_SUITE_P.
std::string backend_name(const ::testing::TestParamInfo<BackendUnderTest>& info);

/// The fixture of the table: a runner, a scratch directory and a fresh backend per test.
class StorageConformance : public ::testing::TestWithParam<BackendUnderTest> {
protected:
    void SetUp() override;
    void TearDown() override;

    const BackendTraits& traits() const { return GetParam().traits; }
    gateway::storage::StorageBackend& store() { return *backend_; }
    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        return runner_->run(std::move(aw));
    }
    SyncRunner& runner() { return *runner_; }

private:
    std::unique_ptr<SyncRunner> runner_;
    TempDir scratch_;
    std::shared_ptr<gateway::storage::StorageBackend> backend_;
};

}  // namespace vl::testing
