/*
 * Implements the producer handle and the start of the audit writer. Every AuditProducer method
 * goes through link_, a shared ProducerLink holding the file stage and the counters; a producer
 * without one answers as closed (nullopt, false, Failed or 0), most paths logging at error.
 * spawn_audit_writer first recovers the file, looks at the set-aside files and opens the sink on
 * the blocking pool. It then moves the head past seqs that set-aside files and, with a store, the
 * store already hold, and reads back how far the store got. Finally it builds the storage and file
 * stages, starts the syncs and the storage task, and returns a handle whose callbacks reach those
 * stages.
 */
#include "gateway/src/audit/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "gateway/src/audit/file_stage.h"
#include "gateway/src/audit/paths.h"
#include "gateway/src/audit/read_back.h"
#include "gateway/src/audit/storage_stage.h"
#include "platform/channel.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::audit {

using log = platform::log::Module<"vl_gateway::audit::writer">;

bool AuditProducer::submit(core::AuditEntry entry, std::string_view full_warning) const {
    // Dropped and closed both come back as false; only callers that wait for the line need the
    // ticket.
    return submit_tracked(std::move(entry), full_warning).has_value();
}

std::optional<std::uint64_t> AuditProducer::submit_tracked(core::AuditEntry entry,
                                                           std::string_view full_warning) const {
    if (!link_) {
        log::error("audit channel closed — AuditWriter task has exited");
        return std::nullopt;
    }
    // Set by offer only when the entry is taken.
    std::uint64_t ticket = 0;
    switch (link_->stage->offer(entry, ticket)) {
        case detail::AuditFileStage::Offered::Taken: return ticket;
        case detail::AuditFileStage::Offered::Closed:
            log::error("audit channel closed — AuditWriter task has exited");
            return std::nullopt;
        case detail::AuditFileStage::Offered::Full: break;
    }
    // fetch_add returns the value before the add, so adding 1 gives the count including this drop,
    // e.g. 0 becomes 1 at the first drop.
    const auto count = link_->counters->dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    platform::log::limited().warn(log::target, full_warning, full_warning, {{"dropped", count}});
    return std::nullopt;
}

bool AuditProducer::submit_parked(core::AuditEntry entry, std::uint64_t caller) const {
    // A missing link and a refusal by offer_parked are logged the same way, as a writer that has
    // gone.
    if (link_ && link_->stage->offer_parked(entry, caller)) return true;
    log::error("audit channel closed — AuditWriter task has exited");
    return false;
}

// The entry is passed by reference so that a refusal leaves it with the caller for a following
// submit_waiting; nothing is logged, as the caller goes on to wait.
std::optional<std::uint64_t> AuditProducer::try_submit(core::AuditEntry& entry, std::uint64_t caller) const {
    if (!link_) return std::nullopt;
    std::uint64_t ticket = 0;
    // Full, Closed and a refused share all come back as a plain nullopt.
    if (link_->stage->offer(entry, ticket, caller) != detail::AuditFileStage::Offered::Taken) return std::nullopt;
    return ticket;
}

namespace {

// These coroutines return an already settled value, so producer methods that are not coroutines
// themselves can still hand back an awaitable when there is no link.
asio::awaitable<std::optional<std::uint64_t>> not_connected() {
    log::error("audit channel closed — AuditWriter task has exited");
    co_return std::nullopt;
}

asio::awaitable<bool> no_line() { co_return false; }

asio::awaitable<std::optional<GroupTickets>> group_not_connected() {
    log::error("audit channel closed — AuditWriter task has exited");
    co_return std::nullopt;
}

// Holds the stage, not the producer, across the wait (as submit_waiting's).
asio::awaitable<std::optional<GroupTickets>> offer_group(std::shared_ptr<detail::AuditFileStage> stage,
                                                         std::vector<core::AuditEntry> entries, std::uint64_t caller) {
    // Counted before the vector is moved into the offer.
    const std::uint64_t count = entries.size();
    auto offering = detail::AuditFileStage::offer_waiting(std::move(stage), std::move(entries), caller);
    const std::optional<std::uint64_t> last = co_await std::move(offering);
    if (!last) co_return std::nullopt;
    // The offer yields the group's last ticket and tickets are consecutive, e.g. 3 entries ending
    // at ticket 10 span tickets 8 to 10.
    co_return GroupTickets{*last - count + 1, *last};
}

}  // namespace

asio::awaitable<std::optional<std::uint64_t>> AuditProducer::submit_waiting(core::AuditEntry entry,
                                                                          std::uint64_t caller) const {
    // Not a coroutine: the stage's awaitable gets its own shared_ptr to the stage, so this
    // producer may be destroyed before the result is awaited.
    if (!link_) return not_connected();
    return detail::AuditFileStage::offer_waiting(link_->stage, std::move(entry), caller);
}

asio::awaitable<std::optional<GroupTickets>> AuditProducer::submit_group(std::vector<core::AuditEntry> entries,
                                                                        std::uint64_t caller) const {
    if (!link_) return group_not_connected();
    return offer_group(link_->stage, std::move(entries), caller);
}

LineState AuditProducer::line_state(std::uint64_t ticket, std::uint64_t first) const {
    // With no link there is no writer to write the line, so it is Failed rather than Pending.
    return link_ ? link_->stage->line_state(ticket, first) : LineState::Failed;
}

LineState AuditProducer::await_written_here(std::uint64_t ticket, std::chrono::nanoseconds limit) const {
    return link_ ? link_->stage->await_here(ticket, limit) : LineState::Failed;
}

asio::awaitable<bool> AuditProducer::written(std::uint64_t ticket, std::uint64_t first) const {
    if (!link_) return no_line();
    return detail::AuditFileStage::written(link_->stage, ticket, first);
}

std::uint64_t AuditProducer::dropped() const {
    return link_ ? link_->counters->dropped.load(std::memory_order_relaxed) : 0;
}

std::shared_ptr<const AuditCounters> AuditProducer::counters() const {
    return link_ ? link_->counters : nullptr;
}

bool AuditProducer::is_closed() const { return !link_; }

asio::awaitable<AuditStartResult> spawn_audit_writer(std::shared_ptr<storage::StorageBackend> storage,
                                                     std::shared_ptr<platform::BlockingPool> blocking,
                                                     AuditWriterOptions options) {
    // The trail's file name is fixed; only its directory comes from the options.
    const auto dir = options.dir ? *options.dir : default_audit_dir();
    const auto path = audit_file_path(dir, "gateway", "default");

    // Recover the chain, look at the files set aside beside it, then open for appending; all block on the file
    // system.
    struct Recovered {
        AuditScan scan;
        std::optional<SetAsideEntry> aside;
        AuditFileSink sink;
    };
    using Opened = std::variant<Recovered, AuditIoError>;
    // Each step returns at its first AuditIoError, so a failure to recover the chain or to look at
    // set-aside files leaves the file unopened.
    auto open_file = [path]() -> Opened {
        auto scan = recover_audit_file(path);
        if (auto* error = std::get_if<AuditIoError>(&scan)) return *error;
        auto aside = last_set_aside_entry(path);
        if (auto* error = std::get_if<AuditIoError>(&aside)) return *error;
        auto sink = AuditFileSink::open(path);
        if (auto* error = std::get_if<AuditIoError>(&sink)) return *error;
        // std::get<0> takes the result's first alternative; its error alternative returned just
        // above.
        return Recovered{std::move(std::get<AuditScan>(scan)), std::move(std::get<0>(aside)),
                         std::move(std::get<AuditFileSink>(sink))};
    };
    // The three steps block on the file system, so they run on the blocking pool rather than on
    // the runtime thread.
    Opened opened = co_await platform::offload(*blocking, std::move(open_file));
    if (auto* error = std::get_if<AuditIoError>(&opened)) co_return *error;
    auto& [scan, aside, sink] = std::get<Recovered>(opened);

    // The chain never uses again a seq that a file set aside holds (a crash right after the writer left a file).
    auto past_aside = head_after_set_aside(core::AuditChainHead{scan.next_seq, scan.last_hash}, aside, path);
    if (auto* error = std::get_if<AuditIoError>(&past_aside)) co_return *error;
    core::AuditChainHead head = std::get<core::AuditChainHead>(past_aside);
    // The scan gets the moved head too, so head_after_store below starts past the set-aside files
    // and not at the file's own end.
    scan.next_seq = head.next_seq;
    scan.last_hash = head.last_hash;
    if (storage) {
        // Nor does a file behind the store make it use again the seqs the store holds.
        std::string name = path.string();
        auto checking = detail::head_after_store(*storage, scan, std::move(name));
        auto checked = co_await std::move(checking);
        if (auto* error = std::get_if<AuditIoError>(&checked)) co_return *error;
        // With a store, its answer replaces the head; without one, the head past the set-aside
        // files stands.
        head = std::get<core::AuditChainHead>(checked);
    }
    const auto executor = co_await asio::this_coro::executor;
    // done is set only by the finisher's callback, which is what makes the handle's stopped future
    // ready.
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future().share();
    auto counters = std::make_shared<AuditCounters>();
    const std::string path_text = path.string();
    // Logged once everything is done: the file flushed and every row stored or reported.
    auto finisher = std::make_shared<detail::Finisher>([done, path_text] {
        log::info("audit writer stopped", {{"path", path_text}});
        done->set_value();
    });

    // Stays empty without a store, so the file stage has no channel to send rows to.
    std::optional<platform::Sender<detail::StorageItem>> rows;
    // How far the file is known to be on disk: the lines the store holds rows of were synced before them.
    std::uint64_t synced_to = 0;
    auto feed = std::make_shared<detail::RowFeed>();
    std::shared_ptr<detail::StorageStage> storage_stage;
    if (storage) {
        // A bounded channel of storage_backlog items: the sender goes both to the file stage and
        // to the feed's waker, the receiver to the storage stage.
        auto [sender, receiver] = platform::make_channel<detail::StorageItem>(options.storage_backlog);
        rows.emplace(sender);
        feed->waker.emplace(std::move(sender));
        feed->catch_up_allowed.store(options.catch_up_at_start, std::memory_order_relaxed);
        // Lines before file_end come from earlier runs; the storage stage gets them as
        // before_start and takes lines from there on as live.
        const std::uint64_t file_end = sink.end();
        std::optional<AuditReadBack> reader = detail::open_for_reading(path, options.open_fault);
        const bool readable = reader.has_value();
        if (!readable) {
            // Tried again by the storage stage, which checks the recorded progress once it has the file.
            log::error("audit file not readable — its rows wait until it can be opened",
                       {{"path", path_text}, {"error", std::strerror(errno)}});
        } else {
            // The result is both where reading back starts and how far the file counts as synced
            // for the file stage.
            auto finding = detail::read_back_from(*storage, *blocking, *reader, path_text, file_end);
            synced_to = co_await std::move(finding);
        }
        // Options are clamped here: a max_group of 0 becomes 1, the shortest retry pause is at
        // least 1 ms, and a longest pause set below the shortest is raised to it, e.g. 10 ms with
        // a 50 ms minimum gives 50 ms.
        auto stage = std::make_shared<detail::StorageStage>(detail::StorageStage::Setup{
            .rows = std::move(receiver),
            .storage = std::move(storage),
            .feed = feed,
            .counters = counters,
            .blocking = blocking,
            .file = std::move(reader),
            .file_id = sink.identity(),
            .file_name = path_text,
            .max_group = options.max_group == 0 ? 1 : options.max_group,
            .gather = options.storage_gather,
            .keep_rows_for = options.keep_rows_for,
            .retry_min = std::max(options.storage_retry_min, std::chrono::milliseconds(1)),
            .retry_max = std::max(options.storage_retry_max, options.storage_retry_min),
            .before_start = detail::LineRange{synced_to, file_end},
            .check_progress = !readable,
            .live_from = file_end,
            .open_fault = options.open_fault,
        });
        ReadBackLimits limits;
        // At least one line per read back, so a read_back_lines of 0 still lets each read make
        // progress.
        limits.lines = std::max<std::size_t>(options.read_back_lines, 1);
        stage->set_read_back_limits(limits);
        storage_stage = std::move(stage);
    }

    log::info("audit writer started", {{"path", path_text}});
    // Shared by the file stage's sync settings and the handle's ended_synced callback.
    auto ended_synced = std::make_shared<std::atomic<bool>>(false);
    auto stage = std::make_shared<detail::AuditFileStage>(
        std::move(sink), head, options.channel_capacity, options.caller_share, std::move(rows), feed, executor,
        blocking, counters, finisher, options.write_retry_min, options.write_retry_max, options.file_check,
        detail::SyncSettings{.synced_to = synced_to,
                             .retry_min = options.sync_retry_min,
                             .retry_max = options.sync_retry_max,
                             .ended_synced = ended_synced});
    // Test hooks are installed only when given.
    if (options.after_round) stage->set_after_round(std::move(options.after_round));
    if (options.sync_fault) stage->set_sync_fault(std::move(options.sync_fault));
    if (options.open_fault) stage->set_open_fault(std::move(options.open_fault));
    // The lines of earlier runs past what the store holds, and the file's name, are synced before their rows are
    // stored (a process killed before its syncs leaves them in the page cache at best).
    stage->start_syncs();
    if (storage_stage) {
        // The lambda takes the stage by value, so the coroutine frame owns it for the whole run.
        auto task = [](std::shared_ptr<detail::StorageStage> stage) -> asio::awaitable<void> { co_await stage->run(); };
        // The completion handler logs any exception the task ended with, then drops its own
        // finisher copy, with or without an error.
        asio::co_spawn(executor, task(std::move(storage_stage)), [finisher](std::exception_ptr error) mutable {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    log::error("audit writer ended with an error", {{"error", e.what()}});
                } catch (...) {
                    log::error("audit writer ended with an error");
                }
            }
            finisher.reset();
        });
    }
    finisher.reset();  // the stages hold it now
    // Only this function's pool reference goes; the stages keep theirs.
    blocking.reset();
    auto start_catch_up = [feed] {
        // The flag is stored before the wake, so the storage stage finds it set when it wakes.
        feed->catch_up_allowed.store(true, std::memory_order_release);
        feed->wake();
    };
    // A weak pointer: the handle's close never keeps the file stage alive and does nothing once
    // the stage is gone.
    auto close = [weak = std::weak_ptr<detail::AuditFileStage>(stage)] {
        if (auto stage = weak.lock()) stage->close();
    };
    auto leave_rows = [feed] {
        feed->leave_rows.store(true, std::memory_order_release);
        feed->wake();
        feed->synced->notify();  // rows waiting for a sync that stalls are left too
    };
    // resumed reports the head after recovery, the set-aside files and the store, which is where
    // the writer numbers its first entry.
    co_return AuditWriterHandle{AuditProducer(std::make_shared<detail::ProducerLink>(std::move(stage), counters)),
                                head,
                                std::move(stopped),
                                std::move(start_catch_up),
                                std::move(close),
                                std::move(leave_rows),
                                [ended_synced] { return ended_synced->load(std::memory_order_acquire); }};
}

}  // namespace vl::gateway::audit
