/*
 * Turns the configuration file's retention section into an engine that prunes audit rows on a cron
 * schedule. spawn_retention_engine converts and validates the section, refuses archive, creates
 * the engine through create and calls start, which spawns loop on the executor. loop sleeps until
 * each next occurrence and then calls run_once. run_once snapshots the configuration into a
 * policy, awaits the backend's apply_retention, and stores the statistics under the shared mutex.
 * A oneshot fires when the task ends, whether it returns or throws, so whoever holds the
 * RetentionTask can wait for it.
 */
#include "gateway/src/retention/retention.h"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <mutex>

#include "platform/log.h"
#include "platform/time_format.h"
#include "platform/timer.h"

namespace vl::gateway::retention {

using log = platform::log::Module<"vl_gateway::retention">;

std::string RetentionConfigError::to_string() const {
    switch (kind) {
        case Kind::ArchiveUrlMissing: return "cold_action=archive requires archive_url to be set";
        case Kind::InvalidSchedule: return "invalid cron schedule " + schedule + ": " + parser_error;
        case Kind::ArchiveUnsupported:
            return "cold_action=archive is not supported: no storage backend archives rows, so none are archived or "
                   "dropped (set cold_action to drop to delete the rows older than hot_days + warm_days)";
    }
    // Reached only for a kind value outside the enumeration.
    return {};
}

RetentionConfig RetentionConfig::from_section(const core::RetentionConfig& section) {
    RetentionConfig config;
    config.schedule = section.schedule;
    config.archive_url = section.archive_url;
    config.hot_days = section.hot_days;
    config.warm_days = section.warm_days;
    // Any core value other than Archive maps to Drop.
    config.cold_action =
        section.cold_action == core::ColdAction::Archive ? storage::ColdAction::Archive : storage::ColdAction::Drop;
    config.dry_run = section.dry_run;
    return config;
}

std::optional<RetentionConfigError> RetentionConfig::validate() const {
    if (cold_action == storage::ColdAction::Archive && !archive_url) {
        return RetentionConfigError{RetentionConfigError::Kind::ArchiveUrlMissing, {}, {}};
    }
    // The parsed schedule is discarded here; start parses it again from the stored configuration.
    auto parsed = parsed_schedule();
    if (auto* err = std::get_if<RetentionConfigError>(&parsed)) return *err;
    return std::nullopt;
}

std::variant<platform::CronSchedule, RetentionConfigError> RetentionConfig::parsed_schedule() const {
    auto parsed = platform::CronSchedule::parse(schedule);
    if (auto* err = std::get_if<platform::CronError>(&parsed)) {
        // Keeps the schedule text in the error so the message names what was rejected.
        return RetentionConfigError{RetentionConfigError::Kind::InvalidSchedule, schedule, err->message};
    }
    return std::get<platform::CronSchedule>(std::move(parsed));
}

storage::RetentionPolicy RetentionConfig::to_policy() const {
    storage::RetentionPolicy policy;
    policy.archive_url = archive_url;
    policy.hot_days = hot_days;
    policy.warm_days = warm_days;
    policy.cold_action = cold_action;
    policy.dry_run = dry_run;
    return policy;
}

RetentionEngine::RetentionEngine(std::shared_ptr<storage::StorageBackend> storage, RetentionConfig config)
    : storage_(std::move(storage)), config_(std::make_shared<const RetentionConfig>(std::move(config))) {}

std::shared_ptr<RetentionEngine> RetentionEngine::create(std::shared_ptr<storage::StorageBackend> storage,
                                                         RetentionConfig config) {
    // Uses new because the constructor is private; create is the only way to build an engine, so
    // every engine is owned by a shared_ptr before start calls shared_from_this.
    return std::shared_ptr<RetentionEngine>(new RetentionEngine(std::move(storage), std::move(config)));
}

std::optional<storage::RetentionStats> RetentionEngine::last_stats() const {
    // A shared lock lets readers run side by side; only run_once takes the exclusive lock to
    // write.
    std::shared_lock lock(stats_mutex_);
    return last_stats_;
}

asio::awaitable<void> RetentionEngine::run_once() {
    // One load per pass, so the whole pass uses the same policy even if config_ is swapped
    // meanwhile.
    const auto policy = config_.load()->to_policy();
    auto result = co_await storage_->apply_retention(policy);
    // A failed pass leaves last_stats_ as it was and returns normally, so loop goes on to the next
    // occurrence.
    if (!result) {
        log::error("retention run failed; loop continues", {{"error", result.error().to_string()}});
        co_return;
    }
    const storage::RetentionStats& stats = *result;
    log::info("retention run complete",
              {{"dry_run", policy.dry_run},
               {"hot_rows", stats.hot_rows},
               {"compressed_rows", stats.compressed_rows},
               {"archived_rows", stats.archived_rows},
               {"dropped_rows", stats.dropped_rows},
               {"freed_bytes", stats.freed_bytes},
               {"ran_at", platform::format_rfc3339(
                              std::chrono::time_point_cast<std::chrono::system_clock::duration>(stats.ran_at), 9)}});
    // Taken only after the last await, so the lock is never held across a suspension.
    std::unique_lock lock(stats_mutex_);
    last_stats_ = stats;
}

asio::awaitable<void> RetentionEngine::loop(platform::CronSchedule schedule, platform::CancellationToken token) {
    using namespace std::chrono;
    for (;;) {
        const auto now = floor<seconds>(system_clock::now());
        const auto next = schedule.next_after(now);
        // A schedule with no later occurrence ends the task, and on_done then sends the done
        // signal.
        if (!next) {
            log::warn("retention schedule has no future occurrences, exiting loop");
            co_return;
        }
        // Measured from a fresh clock reading; if next has already passed, for example after a
        // slow pass, the wait clamps to zero and the pass runs at once.
        const auto wait = std::max(nanoseconds::zero(), duration_cast<nanoseconds>(*next - system_clock::now()));
        // sleep_for returns false on cancellation; cancellation is noticed only while sleeping,
        // never during run_once.
        const bool elapsed = co_await platform::sleep_for(wait, token);
        if (!elapsed) {
            log::info("retention engine shutdown requested, exiting loop");
            co_return;
        }
        co_await run_once();
    }
}

std::variant<RetentionTask, RetentionConfigError> RetentionEngine::start(asio::any_io_executor executor,
                                                                         platform::CancellationToken token) {
    auto parsed = config_.load()->parsed_schedule();
    // On an invalid schedule nothing is spawned and no oneshot is created.
    if (auto* err = std::get_if<RetentionConfigError>(&parsed)) return *err;
    auto [done_tx, done_rx] = platform::make_oneshot<bool>();
    // The task keeps its own share of the engine until it ends.
    auto self = shared_from_this();
    // The parsed schedule moves into the coroutine frame and is owned by loop from then on.
    auto task = [self, schedule = std::get<platform::CronSchedule>(std::move(parsed)),
                 token]() mutable -> asio::awaitable<void> { co_await self->loop(std::move(schedule), token); };
    // Runs once the coroutine finishes. An escaping exception is logged, not rethrown, and
    // send(true) runs in both cases, so wait() gives true whether the loop returned or threw.
    auto on_done = [done_tx = std::move(done_tx)](std::exception_ptr error) mutable {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log::error("retention task ended with an exception", {{"error", e.what()}});
            } catch (...) {
                log::error("retention task ended with an exception");
            }
        }
        done_tx.send(true);
    };
    asio::co_spawn(executor, std::move(task), std::move(on_done));
    return RetentionTask{std::move(done_rx)};
}

std::variant<SpawnedRetention, RetentionConfigError> spawn_retention_engine(
    asio::any_io_executor executor, std::shared_ptr<storage::StorageBackend> storage,
    const core::RetentionConfig& section, platform::CancellationToken token) {
    auto config = RetentionConfig::from_section(section);
    // The start-up driver's lines, under the gateway's own target.
    auto refuse = [](const RetentionConfigError& err) {
        platform::log::warn("retention engine disabled — config rejected by validator", {{"error", err.to_string()}});
        return err;
    };
    if (auto err = config.validate()) return refuse(*err);
    // Reached only after validate passed, so an archive configuration without a URL reports
    // ArchiveUrlMissing, not ArchiveUnsupported.
    if (config.cold_action == storage::ColdAction::Archive) {
        return refuse(RetentionConfigError{RetentionConfigError::Kind::ArchiveUnsupported, {}, {}});
    }
    // config is copied, not moved, because the log line below still reads its fields.
    auto engine = RetentionEngine::create(std::move(storage), config);
    auto started = engine->start(std::move(executor), std::move(token));
    if (auto* err = std::get_if<RetentionConfigError>(&started)) return refuse(*err);
    platform::log::info(
        "retention engine started",
        {{"schedule", config.schedule}, {"hot_days", config.hot_days}, {"warm_days", config.warm_days}});
    // The caller gets the engine, for last_stats and config, together with the task whose receiver
    // reports the end of the loop.
    return SpawnedRetention{std::move(engine), std::get<RetentionTask>(std::move(started))};
}

}  // namespace vl::gateway::retention
