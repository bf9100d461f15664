#include "gateway/src/audit/storage_stage.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "gateway/src/audit/bridge.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/time_format.h"

namespace vl::gateway::audit {

using log = platform::log::Module<"vl_gateway::audit::writer">;

namespace detail {

void SeqRangeLine::write(std::string_view error, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t from = since_.value_or(first);
    const bool logged = platform::log::limited().write(log::target, platform::log::Level::error, key_, kStorageFailed,
                                                       {{"error", error}, {"seq_from", from}, {"seq_to", last}});
    since_ = logged ? std::nullopt : std::optional<std::uint64_t>(from);
}

void TrailFiles::set_first(std::shared_ptr<const AuditReadBack> reader) {
    std::lock_guard lock(mutex_);
    File first{.base = 0, .reader = std::move(reader)};
    if (!files_.empty()) first.end = files_.front().base;
    files_.insert(files_.begin(), std::move(first));
}

void TrailFiles::add(std::uint64_t base, std::shared_ptr<const AuditReadBack> reader) {
    std::lock_guard lock(mutex_);
    if (!files_.empty()) files_.back().end = base;
    files_.push_back(File{.base = base, .reader = std::move(reader)});
}

TrailFiles::File TrailFiles::holding(std::uint64_t offset) const {
    std::lock_guard lock(mutex_);
    auto after = std::upper_bound(files_.begin(), files_.end(), offset,
                                  [](std::uint64_t at, const File& file) { return at < file.base; });
    if (after == files_.begin()) return File{};
    return *std::prev(after);
}

StorageStage::StorageStage(Setup setup)
    : s_(std::move(setup)), before_start_(s_.before_start), next_live_(s_.live_from), pause_(s_.retry_min) {
    limits_.rows = s_.max_group;
    std::shared_ptr<const AuditReadBack> first;
    if (s_.file) first = std::make_shared<const AuditReadBack>(std::move(*s_.file));
    s_.file.reset();
    s_.feed->files.set_first(std::move(first));
}

void StorageStage::set_read_back_limits(const ReadBackLimits& limits) {
    limits_ = limits;
    limits_.rows = s_.max_group;
}

asio::awaitable<void> StorageStage::run() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Loaded before looking at the backlog: see RowFeed::dropped_to.
        const std::uint64_t dropped_to = s_.feed->dropped_to.load(std::memory_order_acquire);
        bool ended = false;
        std::optional<StorageItem> item = s_.rows.try_recv(ended);
        if (!item) {
            if (dropped_to > next_live_) {
                gaps_.cover(next_live_, dropped_to);
                next_live_ = dropped_to;
            }
            if (ended) break;
            if (LineRange* range = due()) {
                co_await read_back(*range, executor);
                continue;
            }
            if (unrecorded_ && !stopping()) {
                co_await record_progress(executor);
                continue;
            }
            item = co_await s_.rows.recv();
            if (!item) break;
        }
        if (!item->has_value()) continue;  // a wake-up: the lines before this start may be read back now
        co_await store_live(std::move(**item), executor);
        if (LineRange* range = due()) co_await read_back(*range, executor);
    }
    if (!before_start_.empty() || !gaps_.empty()) {
        const LineRange& first = before_start_.empty() ? gaps_ : before_start_;
        log::warn("audit rows not stored yet are read back from the file at the next start",
                  {{"from_offset", first.from}, {"to_offset", gaps_.empty() ? first.to : gaps_.to}});
    } else if (unrecorded_) {
        log::info("audit lines read back since the last recorded point are read again at the next start",
                  {{"to_offset", unrecorded_->stored_end}});
    }
}

bool StorageStage::stopping() const { return giving_up_ || s_.feed->closing.load(std::memory_order_acquire); }

LineRange* StorageStage::due() {
    // Stopping: what is left to read back waits for the next start, so that a large gap cannot hold the stop up.
    if (stopping()) return nullptr;
    if (!before_start_.empty() && s_.feed->catch_up_allowed.load(std::memory_order_acquire)) return &before_start_;
    if (!gaps_.empty()) return &gaps_;
    return nullptr;
}

storage::AuditFileProgress StorageStage::progress(std::uint64_t end, std::uint64_t seq,
                                                  const core::AuditHash& hash) const {
    // Recorded in the coordinates of the file the line is in, which is the file at the path once a line of it is
    // stored: the next start checks the record against that file.
    const std::uint64_t base = end == 0 ? 0 : s_.feed->files.holding(end - 1).base;
    return storage::AuditFileProgress{s_.file_name, end - base, seq, hash};
}

asio::awaitable<void> StorageStage::store_live(WrittenRow first, const asio::any_io_executor& executor) {
    if (giving_up_) {  // stopping with a store that refuses: the next start reads these lines back
        gaps_.cover(std::min(next_live_, first.start), first.end);
        next_live_ = std::max(next_live_, first.end);
        co_return;
    }
    std::vector<storage::StorageAuditEvent> events;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;  // each row's line
    std::uint64_t last_seq = 0;
    core::AuditHash last_hash{};
    auto add = [&](WrittenRow& row) {
        if (row.start > next_live_) gaps_.cover(next_live_, row.start);  // rows the backlog could not take
        next_live_ = std::max(next_live_, row.end);
        events.push_back(audit_entry_to_storage_event(row.entry));
        places.emplace_back(row.start, row.end);
        last_seq = row.entry.seq;
        last_hash = row.entry.entry_hash;
    };
    add(first);
    if (s_.gather.count() > 0 && in_order() && s_.rows.size() + 1 < s_.max_group) {
        asio::steady_timer timer(executor, s_.gather);
        co_await timer.async_wait(asio::use_awaitable);
    }
    while (events.size() < s_.max_group) {
        auto next = s_.rows.try_recv();
        if (!next) break;
        if (next->has_value()) add(**next);
    }
    // In order, the rows record how far the file is stored; else they carry what the reading moved on to.
    std::optional<storage::AuditFileProgress> at;
    if (in_order()) {
        at = progress(places.back().second, last_seq, last_hash);
    } else {
        at = unrecorded_;
    }
    const bool records = at.has_value();
    auto syncing = synced(places.front().first, places.back().second);
    std::optional<std::string> unsynced = co_await std::move(syncing);
    if (!unsynced && !in_order() && unrecorded_) {
        auto syncing_progress = synced(unrecorded_end_ - 1, unrecorded_end_);
        unsynced = co_await std::move(syncing_progress);
    }
    if (unsynced) {
        gaps_.cover(places.front().first, places.back().second);
        co_await not_synced(*unsynced, executor);
        co_return;
    }
    auto storing = s_.storage->store_audit_rows(std::move(events), std::move(at));
    auto outcome = co_await std::move(storing);
    if (outcome.failed) {
        gaps_.cover(places.front().first, places.back().second);
        co_await refused(*outcome.failed, executor);
        co_return;
    }
    pause_ = s_.retry_min;
    // A row the store refused is tried once more, from its line.
    bool every_row = true;
    for (std::size_t i = 0; i < outcome.rows.size() && i < places.size(); ++i) {
        if (!outcome.rows[i]) {
            every_row = false;
            gaps_.cover(places[i].first, places[i].second);
        }
    }
    if (records && every_row) unrecorded_.reset();
}

void StorageStage::skip_file(LineRange& range, const TrailFiles::File& file) {
    range.from = std::min(range.to, file.end);
    if (range.empty()) range = {};
}

asio::awaitable<void> StorageStage::read_back(LineRange& range, const asio::any_io_executor& executor) {
    // One read stays within one file: a stretch across a move of the trail is read a file at a time.
    const TrailFiles::File in = s_.feed->files.holding(range.from);
    if (!in.reader) {
        log::error("audit rows cannot be read back: the audit file is not readable",
                   {{"from_offset", range.from}, {"to_offset", range.to}});
        skip_file(range, in);
        co_return;
    }
    // Taken afresh for each read, so that a stretch read again after a refusal uses the cut-off of its store.
    const std::uint64_t oldest_ns = oldest_kept_ns(std::chrono::system_clock::now(), s_.keep_rows_for);
    std::shared_ptr<const AuditReadBack> file = in.reader;
    const LineRange wanted{range.from - in.base, std::min(range.to, in.end) - in.base};
    const ReadBackLimits limits = limits_;
    auto reading = platform::offload(*s_.blocking, [file, wanted, limits, oldest_ns] {
        return file->read(wanted.from, wanted.to, limits, oldest_ns);
    });
    ReadBackChunk chunk = co_await std::move(reading);
    chunk.end += in.base;
    for (auto& unreadable : chunk.unreadable) unreadable.first += in.base;
    s_.counters->read_backs.fetch_add(1, std::memory_order_relaxed);
    s_.counters->lines_read_back.fetch_add(chunk.lines, std::memory_order_relaxed);
    if (after_read_) after_read_(chunk);
    if (chunk.cut) {
        log::error("audit rows cannot be read back: the audit file is shorter than what was written to it",
                   {{"from_offset", range.from}, {"to_offset", range.to}});
        skip_file(range, in);
        co_return;
    }
    if (chunk.error) {
        co_await refused(storage::StorageError::query_failed("reading the audit file back: " + *chunk.error), executor);
        co_return;
    }
    if (chunk.end <= range.from) {  // no whole line in the stretch: nothing more can come of it
        log::error("audit rows cannot be read back: no whole line in the stretch",
                   {{"from_offset", range.from}, {"to_offset", range.to}});
        skip_file(range, in);
        co_return;
    }
    s_.counters->storage_failed.fetch_add(chunk.unreadable_count, std::memory_order_relaxed);
    for (const auto& [offset, error] : chunk.unreadable) {
        platform::log::limited().write(
            log::target, platform::log::Level::error, kUnreadableKey, kStorageFailed,
            {{"error", "the line does not read as an audit entry: " + error}, {"offset", offset}});
    }
    if (chunk.unreadable_count > chunk.unreadable.size()) {
        platform::log::limited().write(log::target, platform::log::Level::error, kUnreadableKey, kStorageFailed,
                                       {{"error", "more lines do not read as audit entries"},
                                        {"lines", chunk.unreadable_count - chunk.unreadable.size()},
                                        {"from_offset", range.from},
                                        {"to_offset", chunk.end}});
    }
    passed_over(chunk.too_old, oldest_ns);
    // The progress moves only with the earliest stretch still to read.
    std::optional<storage::AuditFileProgress> at;
    if ((&range == &before_start_ || before_start_.empty()) && chunk.last_line) {
        at = progress(chunk.end, chunk.last_line->first, chunk.last_line->second);
    }
    if (!chunk.rows.empty()) {
        std::optional<storage::AuditFileProgress> sent = at ? at : unrecorded_;
        const bool records = sent.has_value();
        auto syncing = synced(range.from, chunk.end);
        std::optional<std::string> unsynced = co_await std::move(syncing);
        if (!unsynced && !at && unrecorded_) {
            auto syncing_progress = synced(unrecorded_end_ - 1, unrecorded_end_);
            unsynced = co_await std::move(syncing_progress);
        }
        if (unsynced) {
            co_await not_synced(*unsynced, executor);
            co_return;  // this stretch is read again
        }
        auto storing = s_.storage->store_audit_rows(std::move(chunk.rows), std::move(sent));
        auto outcome = co_await std::move(storing);
        if (outcome.failed) {
            co_await refused(*outcome.failed, executor);
            co_return;  // this stretch is read again
        }
        pause_ = s_.retry_min;
        bool every_row = true;
        for (std::size_t i = 0; i < outcome.rows.size() && i < chunk.seqs.size(); ++i) {
            if (!outcome.rows[i]) {
                every_row = false;
                s_.counters->storage_failed.fetch_add(1, std::memory_order_relaxed);
                given_up_.write(outcome.rows[i].error().to_string(), chunk.seqs[i], chunk.seqs[i]);
            } else if (*outcome.rows[i]) {
                s_.counters->storage_replayed.fetch_add(1, std::memory_order_relaxed);
                ++stored_in_range_;
            }
        }
        if (records && every_row) {
            unrecorded_.reset();
        } else if (at) {
            unrecorded_ = std::move(at);  // a row given up: what follows it is recorded later
            unrecorded_end_ = chunk.end;
        }
    } else if (at) {
        unrecorded_ = std::move(at);  // nothing to store: the reading moves on without the store
        unrecorded_end_ = chunk.end;
    }
    range.from = chunk.end;
    too_old_in_range_ += chunk.too_old;
    if (range.empty()) {
        if (stored_in_range_ > 0 || too_old_in_range_ > 0) {
            platform::log::limited().write(log::target, platform::log::Level::info, kCaughtUpKey,
                                           "audit rows stored from the file",
                                           {{"rows", stored_in_range_}, {"older_than_retention", too_old_in_range_}});
        }
        stored_in_range_ = 0;
        too_old_in_range_ = 0;
        range = {};
    }
}

asio::awaitable<void> StorageStage::record_progress(const asio::any_io_executor& executor) {
    auto syncing = synced(unrecorded_end_ - 1, unrecorded_end_);
    if (const std::optional<std::string> unsynced = co_await std::move(syncing)) {
        co_await not_synced(*unsynced, executor);
        co_return;
    }
    auto storing = s_.storage->store_audit_rows({}, unrecorded_);
    auto outcome = co_await std::move(storing);
    if (outcome.failed) {
        // No row waits for it: at worst the next start reads these lines again. Tried again, unlogged.
        co_await refused(*outcome.failed, executor, false);
        co_return;
    }
    pause_ = s_.retry_min;
    unrecorded_.reset();
}

asio::awaitable<std::optional<std::string>> StorageStage::synced(std::uint64_t from, std::uint64_t to) {
    // Every line up to here was written before the sync starts: a sync covers that much of its file.
    const std::uint64_t written = std::max({to, next_live_, s_.live_from});
    for (std::uint64_t at = from; at < to;) {
        const TrailFiles::File file = s_.feed->files.holding(at);
        const std::uint64_t need = std::min(file.end, to);
        if (synced_to_[file.base] < need) {
            if (!file.reader) co_return std::string("the audit file cannot be opened to sync it");
            std::shared_ptr<const AuditReadBack> reader = file.reader;
            auto syncing = platform::offload(*s_.blocking, [reader, fault = s_.sync_fault] {
                if (fault) {
                    if (std::error_code injected = fault(AuditSyncBy::Rows)) return injected;
                }
                return reader->sync();
            });
            const std::error_code error = co_await std::move(syncing);
            if (error) co_return error.message();
            std::uint64_t& reached = synced_to_[file.base];
            reached = std::max(reached, std::min(file.end, written));
        }
        at = need;
    }
    co_return std::nullopt;
}

asio::awaitable<void> StorageStage::not_synced(const std::string& error, const asio::any_io_executor& executor) {
    platform::log::limited().write(log::target, platform::log::Level::error, kNotSyncedKey,
                                   "audit file sync failed — rows wait until their lines are on disk",
                                   {{"error", error}, {"retry_in_ms", pause_.count()}});
    co_await refused(storage::StorageError::query_failed("syncing the audit file: " + error), executor, false);
}

void StorageStage::passed_over(std::size_t too_old, std::uint64_t oldest_ns) {
    if (too_old == 0) return;
    too_old_held_ += too_old;
    const auto cut_off = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(oldest_ns)));
    const bool logged = platform::log::limited().write(
        log::target, platform::log::Level::info, kTooOldKey,
        "audit lines older than retention keeps were passed over, their rows not stored again",
        {{"lines", too_old_held_}, {"older_than", platform::format_rfc3339(cut_off)}});
    if (logged) too_old_held_ = 0;
}

asio::awaitable<void> StorageStage::refused(const storage::StorageError& error, const asio::any_io_executor& executor,
                                            bool rows) {
    if (s_.feed->closing.load(std::memory_order_acquire)) {
        // The writer is stopping: waiting for the store would only hold the stop up.
        if (rows) log::error(kStorageFailed, {{"error", error.to_string()}});
        giving_up_ = true;
        co_return;
    }
    if (rows) {
        platform::log::limited().write(log::target, platform::log::Level::error, kStoreRefusedKey, kStorageFailed,
                                       {{"error", error.to_string()}, {"retry_in_ms", pause_.count()}});
    }
    asio::steady_timer timer(executor, pause_);
    co_await timer.async_wait(asio::use_awaitable);
    pause_ = std::min(pause_ * 2, s_.retry_max);
}

std::optional<AuditReadBack> open_for_reading(const std::filesystem::path& path,
                                              const std::function<std::error_code()>& fault) {
    if (fault) {
        if (std::error_code injected = fault()) {
            errno = injected.value();
            return std::nullopt;
        }
    }
    return AuditReadBack::open(path);
}

asio::awaitable<std::uint64_t> read_back_from(storage::StorageBackend& storage, platform::BlockingPool& blocking,
                                              const std::optional<AuditReadBack>& file, const std::string& name,
                                              std::uint64_t file_end) {
    auto loading = storage.audit_file_progress(name);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        log::warn("audit row progress not readable — checking the whole file against the database",
                  {{"error", loaded.error().to_string()}});
        co_return 0;
    }
    const std::optional<storage::AuditFileProgress>& progress = *loaded;
    if (!progress || progress->stored_end == 0 || !file) co_return 0;
    if (progress->stored_end <= file_end) {
        const AuditReadBack& reader = *file;
        const std::uint64_t end = progress->stored_end;
        auto reading = platform::offload(blocking, [&reader, end] { return reader.entry_ending_at(end); });
        const std::optional<core::AuditEntry> entry = co_await std::move(reading);
        if (entry && entry->seq == progress->seq && entry->entry_hash == progress->entry_hash) {
            co_return progress->stored_end;
        }
    }
    log::warn("audit row progress does not match the audit file — checking the whole file against the database",
              {{"stored_end", progress->stored_end}, {"file_end", file_end}});
    co_return 0;
}

asio::awaitable<std::variant<core::AuditChainHead, AuditIoError>> head_after_store(storage::StorageBackend& storage,
                                                                                   AuditScan scan, std::string name) {
    const core::AuditChainHead own{scan.next_seq, scan.last_hash};
    auto loading = storage.audit_file_progress(name);
    auto loaded = co_await std::move(loading);
    // Unreadable progress is said by the catch-up's start (read_back_from); nothing is known to compare with.
    if (!loaded || !*loaded || (*loaded)->stored_end == 0) co_return own;
    const storage::AuditFileProgress& progress = **loaded;
    if (scan.has_head && scan.next_seq > progress.seq) co_return own;
    if (scan.has_head) {
        const std::uint64_t file_seq = scan.next_seq - 1;
        log::error("audit file ends before what the store holds",
                   {{"path", name}, {"store_last_seq", progress.seq}, {"file_last_seq", file_seq}});
        co_return AuditIoError{std::make_error_code(std::errc::invalid_argument),
                               "the audit file " + name + " ends at seq " + std::to_string(file_seq) +
                                   ", before seq " + std::to_string(progress.seq) +
                                   " that the store holds: restore the file, or move it away to go on after the "
                                   "store's last seq"};
    }
    if (progress.seq == std::numeric_limits<std::uint64_t>::max()) {
        co_return AuditIoError{std::make_error_code(std::errc::value_too_large),
                               "the audit chain cannot go on after seq " + std::to_string(progress.seq) +
                                   ", the store's last for " + name};
    }
    log::error("audit file missing or without an entry while the store holds rows — numbering goes on after the "
               "store's last seq",
               {{"path", name}, {"store_last_seq", progress.seq}, {"file_last_seq", "none"},
                {"next_seq", progress.seq + 1}});
    co_return core::AuditChainHead{progress.seq + 1, progress.entry_hash};
}

}  // namespace detail

}  // namespace vl::gateway::audit
