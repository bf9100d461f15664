#pragma once
// Cron-driven pruning of old audit rows. One background task sleeps until each scheduled instant
// (UTC) and asks the storage backend to apply the retention policy.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "core/config.h"
#include "gateway/src/storage/backend.h"
#include "platform/cancellation.h"
#include "platform/cron.h"
#include "platform/oneshot.h"

namespace vl::gateway::retention {

namespace asio = boost::asio;

/// Why a retention configuration was refused.
struct RetentionConfigError {
    enum class Kind { ArchiveUrlMissing, InvalidSchedule, ArchiveUnsupported };
    Kind kind;
    std::string schedule;      // InvalidSchedule: the schedule text
    std::string parser_error;  // InvalidSchedule: the cron parser's message

    /// "cold_action=archive requires archive_url to be set" / "invalid cron schedule {}: {}" /
    /// "cold_action=archive is not supported: ...".
    std::string to_string() const;
};

/// The engine's own configuration, copied from the configuration file's retention section.
struct RetentionConfig {
    std::string schedule = "0 0 3 * * *";
    std::optional<std::string> archive_url;
    std::uint32_t hot_days = 30;
    std::uint32_t warm_days = 90;
    storage::ColdAction cold_action = storage::ColdAction::Drop;
    bool dry_run = false;

    static RetentionConfig from_section(const core::RetentionConfig& section);

    /// Archive without a URL first (an empty URL counts as present), then the schedule.
    std::optional<RetentionConfigError> validate() const;
    std::variant<platform::CronSchedule, RetentionConfigError> parsed_schedule() const;
    storage::RetentionPolicy to_policy() const;
};

/// Ends when the retention task ends; `wait()` gives nullopt only if the task was destroyed
/// without finishing (its executor went away).
struct RetentionTask {
    platform::OneshotReceiver<bool> done;
};

class RetentionEngine : public std::enable_shared_from_this<RetentionEngine> {
public:
    static std::shared_ptr<RetentionEngine> create(std::shared_ptr<storage::StorageBackend> storage,
                                                   RetentionConfig config);

    /// Parses the schedule and starts the task on `executor`; nothing starts on an invalid schedule.
    std::variant<RetentionTask, RetentionConfigError> start(asio::any_io_executor executor,
                                                            platform::CancellationToken token);

    /// One pass with a snapshot of the current configuration. Failures are logged, never thrown;
    /// the last statistics change only on success.
    asio::awaitable<void> run_once();

    /// The statistics of the most recent successful pass.
    std::optional<storage::RetentionStats> last_stats() const;
    std::shared_ptr<const RetentionConfig> config() const { return config_.load(); }

private:
    RetentionEngine(std::shared_ptr<storage::StorageBackend> storage, RetentionConfig config);
    asio::awaitable<void> loop(platform::CronSchedule schedule, platform::CancellationToken token);

    std::shared_ptr<storage::StorageBackend> storage_;
    std::atomic<std::shared_ptr<const RetentionConfig>> config_;
    mutable std::shared_mutex stats_mutex_;
    std::optional<storage::RetentionStats> last_stats_;
};

struct SpawnedRetention {
    std::shared_ptr<RetentionEngine> engine;
    RetentionTask task;
};

/// Converts and validates the section, then creates and starts the engine. Logs
/// "retention engine started" or, on refusal, the warning that retention is disabled; a refusal
/// only disables retention. A cold action of archive is refused here (ArchiveUnsupported): no storage
/// backend archives rows, and rows that were to be kept must not be dropped instead.
std::variant<SpawnedRetention, RetentionConfigError> spawn_retention_engine(
    asio::any_io_executor executor, std::shared_ptr<storage::StorageBackend> storage,
    const core::RetentionConfig& section, platform::CancellationToken token);

}  // namespace vl::gateway::retention
