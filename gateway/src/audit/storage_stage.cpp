#include "gateway/src/audit/storage_stage.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "gateway/src/audit/bridge.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/time_format.h"
#include "platform/unique_fd.h"

namespace vl::gateway::audit {

using log = platform::log::Module<"vl_gateway::audit::writer">;

namespace detail {

void SeqRangeLine::write(std::string_view error, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t from = since_.value_or(first);
    const bool logged = platform::log::limited().write(log::target, platform::log::Level::error, key_, kStorageFailed,
                                                       {{"error", error}, {"seq_from", from}, {"seq_to", last}});
    since_ = logged ? std::nullopt : std::optional<std::uint64_t>(from);
}

void TrailFiles::set_first(std::shared_ptr<const AuditReadBack> reader, std::filesystem::path path, FileIdentity id) {
    std::lock_guard lock(mutex_);
    File first{.base = 0, .reader = std::move(reader), .path = std::move(path), .id = id};
    if (!files_.empty()) first.end = files_.front().base;
    files_.insert(files_.begin(), std::move(first));
}

void TrailFiles::add(std::uint64_t base, std::shared_ptr<const AuditReadBack> reader, std::filesystem::path path,
                     FileIdentity id, core::AuditChainHead continues) {
    std::lock_guard lock(mutex_);
    if (!files_.empty()) files_.back().end = base;
    files_.push_back(
        File{.base = base, .reader = std::move(reader), .path = std::move(path), .id = id, .continues = continues});
}

TrailFiles::File TrailFiles::holding(std::uint64_t offset) const {
    std::lock_guard lock(mutex_);
    auto after = std::upper_bound(files_.begin(), files_.end(), offset,
                                  [](std::uint64_t at, const File& file) { return at < file.base; });
    if (after == files_.begin()) return File{};
    return *std::prev(after);
}

TrailFiles::File TrailFiles::last() const {
    std::lock_guard lock(mutex_);
    return files_.empty() ? File{} : files_.back();
}

// A file left while it was still empty shares its base with the next one: the later one (which holding() finds) is
// the one meant.
TrailFiles::File* TrailFiles::at_locked(std::uint64_t base) {
    for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
        if (file->base == base) return &*file;
    }
    return nullptr;
}

bool TrailFiles::has_reader(std::uint64_t base) const {
    std::lock_guard lock(mutex_);
    const File* file = const_cast<TrailFiles*>(this)->at_locked(base);
    return file && file->reader;
}

std::shared_ptr<const AuditReadBack> TrailFiles::set_reader(std::uint64_t base,
                                                            std::shared_ptr<const AuditReadBack> reader) {
    std::lock_guard lock(mutex_);
    File* file = at_locked(base);
    if (!file) return nullptr;
    if (!file->reader) file->reader = std::move(reader);
    return file->reader;
}

void TrailFiles::release_readers_before(std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    // In order, and never the last file: the writer is in it.
    while (released_ + 1 < files_.size() && files_[released_].end <= offset) files_[released_++].reader.reset();
}

void TrailFiles::sync_failed(std::uint64_t base, std::string error) {
    std::lock_guard lock(mutex_);
    File* file = at_locked(base);
    if (file && !file->sync_failed) file->sync_failed = std::move(error);
}

StorageStage::StorageStage(Setup setup)
    : s_(std::move(setup)),
      before_start_(s_.before_start),
      next_live_(s_.live_from),
      pause_(s_.retry_min),
      probe_pause_(s_.retry_min) {
    limits_.rows = s_.max_group;
    std::shared_ptr<const AuditReadBack> first;
    if (s_.file) first = std::make_shared<const AuditReadBack>(std::move(*s_.file));
    s_.file.reset();
    s_.feed->files.set_first(std::move(first), s_.file_name, s_.file_id);
    // The lines the store holds rows of were synced before their rows were stored.
    synced_to_[0] = before_start_.from;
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
        s_.feed->files.release_readers_before(needed_from());
        bool ended = false;
        std::optional<StorageItem> item = s_.rows.try_recv(ended);
        if (!item) {
            if (dropped_to > next_live_) {
                gaps_.cover(next_live_, dropped_to);
                next_live_ = dropped_to;
            }
            if (!ended && probing()) {
                co_await probe(executor);
                continue;
            }
            LineRange* range = ended ? nullptr : due();
            if (range) {
                co_await read_back(*range, executor);
                continue;
            }
            // Also once the writer has ended: it may have left its file as it stopped.
            if (head_due()) {
                co_await record_head(executor);
                continue;
            }
            if (ended) break;
            if (pending_progress() && !stopping()) {
                co_await record_progress(executor);
                continue;
            }
            item = co_await s_.rows.recv();
            if (!item) continue;  // ended: what is left (a new file's head) is looked at above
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

bool StorageStage::leaving_rows() const {
    return giving_up_ || s_.feed->leave_rows.load(std::memory_order_acquire);
}

std::uint64_t StorageStage::needed_from() const {
    // Rows still to come start at next_live_ or later; ranges to read back start where they say.
    std::uint64_t from = next_live_;
    if (!before_start_.empty()) from = std::min(from, before_start_.from);
    if (!gaps_.empty()) from = std::min(from, gaps_.from);
    return from;
}

LineRange* StorageStage::due() {
    // Stopping: what is left to read back waits for the next start, so that a large gap cannot hold the stop up.
    if (stopping()) return nullptr;
    if (!before_start_.empty() && s_.feed->catch_up_allowed.load(std::memory_order_acquire)) return &before_start_;
    if (!gaps_.empty()) return &gaps_;
    return nullptr;
}

std::optional<storage::AuditFileProgress> StorageStage::progress(std::uint64_t end, std::uint64_t seq,
                                                                 const core::AuditHash& hash) const {
    // Recorded in the coordinates of the file the line is in, which is the file at the path while the writer is in
    // it: the next start checks the record against that file. Once the writer has gone on in another file, a record
    // about this one would only stand in the way of the record about that one.
    const TrailFiles::File file = s_.feed->files.holding(end == 0 ? 0 : end - 1);
    if (!file.last()) return std::nullopt;
    return storage::AuditFileProgress{s_.file_name, end - file.base, seq, hash};
}

bool StorageStage::in_last_file(std::uint64_t end) const {
    return s_.feed->files.holding(end == 0 ? 0 : end - 1).last();
}

void StorageStage::recorded(std::uint64_t end) { recorded_in_ = s_.feed->files.holding(end == 0 ? 0 : end - 1).id; }

std::optional<storage::AuditFileProgress> StorageStage::pending_progress() {
    if (unrecorded_ && !in_last_file(unrecorded_end_)) unrecorded_.reset();
    return unrecorded_;
}

asio::awaitable<void> StorageStage::store_live(WrittenRow first, const asio::any_io_executor& executor) {
    if (leaving_rows()) {  // stopping with a store that refuses, or out of time: the next start reads these back
        gaps_.cover(std::min(next_live_, first.start), first.end);
        next_live_ = std::max(next_live_, first.end);
        co_return;
    }
    struct Row {
        storage::StorageAuditEvent event;
        std::uint64_t start;  // where its line is
        std::uint64_t end;
        std::uint64_t seq;
        core::AuditHash hash;
    };
    std::vector<Row> rows;
    auto add = [&](WrittenRow& row) {
        if (row.start > next_live_) gaps_.cover(next_live_, row.start);  // rows the backlog could not take
        next_live_ = std::max(next_live_, row.end);
        rows.push_back(
            Row{audit_entry_to_storage_event(row.entry), row.start, row.end, row.entry.seq, row.entry.entry_hash});
    };
    add(first);
    if (s_.gather.count() > 0 && in_order() && s_.rows.size() + 1 < s_.max_group) {
        asio::steady_timer timer(executor, s_.gather);
        co_await timer.async_wait(asio::use_awaitable);
    }
    while (rows.size() < s_.max_group) {
        auto next = s_.rows.try_recv();
        if (!next) break;
        if (next->has_value()) add(**next);
    }
    // Rows of lines given up for the store (a sync of their file failed) are never stored.
    const auto drop_unsynced = [&] {
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row& row) { return unsynced(row.start); }),
                   rows.end());
    };
    drop_unsynced();
    for (std::uint64_t marks = unsynced_marks_; !rows.empty(); marks = unsynced_marks_, drop_unsynced()) {
        // In order, the rows record how far the file is stored; else they carry what the reading moved on to.
        std::optional<storage::AuditFileProgress> at;
        std::uint64_t at_end = rows.back().end;
        if (in_order()) {
            at = progress(rows.back().end, rows.back().seq, rows.back().hash);
        } else if ((at = pending_progress())) {
            at_end = unrecorded_end_;
        }
        auto syncing = synced_with(rows.front().start, rows.back().end, at ? std::optional(at_end) : std::nullopt);
        const std::optional<std::string> waiting = co_await std::move(syncing);
        if (waiting) {
            gaps_.cover(rows.front().start, rows.back().end);
            co_await not_open(*waiting, executor);
            co_return;
        }
        // A file given up meanwhile: its rows go, and the progress is taken again.
        if (marks != unsynced_marks_) continue;
        std::vector<storage::StorageAuditEvent> events;
        events.reserve(rows.size());
        for (auto& row : rows) events.push_back(std::move(row.event));
        auto storing = s_.storage->store_audit_rows(std::move(events), at);
        auto outcome = co_await std::move(storing);
        if (outcome.failed) {
            gaps_.cover(rows.front().start, rows.back().end);
            co_await refused(*outcome.failed, executor);
            co_return;
        }
        pause_ = s_.retry_min;
        // A row the store refused is tried once more, from its line.
        bool every_row = true;
        for (std::size_t i = 0; i < outcome.rows.size() && i < rows.size(); ++i) {
            if (!outcome.rows[i]) {
                every_row = false;
                gaps_.cover(rows[i].start, rows[i].end);
            }
        }
        if (at && every_row) {
            recorded(at_end);
            unrecorded_.reset();
        }
        co_return;
    }
}

void StorageStage::skip_file(LineRange& range, const TrailFiles::File& file) {
    range.from = std::min(range.to, file.end);
    if (range.empty()) range = {};
}

asio::awaitable<void> StorageStage::read_back(LineRange& range, const asio::any_io_executor& executor) {
    // One read stays within one file: a stretch across a move of the trail is read a file at a time.
    const TrailFiles::File in = s_.feed->files.holding(range.from);
    // Nor does it reach into lines given up for the store (a sync of their file failed): those are passed over.
    std::uint64_t stop = std::min(range.to, in.end);
    if (const auto gone = unsynced_from_.find(in.base); gone != unsynced_from_.end()) {
        if (range.from >= gone->second) {
            skip_file(range, in);
            co_return;
        }
        stop = std::min(stop, gone->second);
    }
    std::string why;
    auto opening = reader_for(in, why);
    std::shared_ptr<const AuditReadBack> file = co_await std::move(opening);
    if (!file) {
        co_await not_open(why, executor);
        co_return;  // this stretch is read once the file opens
    }
    if (s_.check_progress && in.base == 0) {
        // The progress the store recorded could not be checked against the file at start; it can be now.
        s_.check_progress = false;
        auto finding = read_back_from(*s_.storage, *s_.blocking, *file, s_.file_name, s_.live_from);
        const std::uint64_t from = co_await std::move(finding);
        synced_to_[0] = std::max(synced_to_[0], from);
        if (from > before_start_.from) {
            before_start_.from = std::min(from, before_start_.to);
            if (before_start_.empty()) before_start_ = {};
            co_return;  // the reading goes on from there
        }
    }
    // Taken afresh for each read, so that a stretch read again after a refusal uses the cut-off of its store.
    const std::uint64_t oldest_ns = oldest_kept_ns(std::chrono::system_clock::now(), s_.keep_rows_for);
    const LineRange wanted{range.from - in.base, stop - in.base};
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
        std::optional<storage::AuditFileProgress> sent = at;
        std::uint64_t sent_end = chunk.end;
        if (!sent && (sent = pending_progress())) sent_end = unrecorded_end_;
        const std::uint64_t marks = unsynced_marks_;
        auto syncing = synced_with(range.from, chunk.end, sent ? std::optional(sent_end) : std::nullopt);
        const std::optional<std::string> waiting = co_await std::move(syncing);
        if (waiting) {
            co_await not_open(*waiting, executor);
            co_return;  // this stretch is read again
        }
        if (marks != unsynced_marks_) co_return;  // given up meanwhile: read again, up to where it was given up
        auto storing = s_.storage->store_audit_rows(std::move(chunk.rows), sent);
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
        if (sent && every_row) {
            recorded(sent_end);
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
    std::optional<storage::AuditFileProgress> at = pending_progress();
    if (!at) co_return;
    const std::uint64_t end = unrecorded_end_;
    const std::uint64_t marks = unsynced_marks_;
    auto syncing = synced(end - 1, end);
    if (const std::optional<std::string> waiting = co_await std::move(syncing)) {
        co_await not_open(*waiting, executor);
        co_return;
    }
    if (marks != unsynced_marks_) co_return;  // given up meanwhile (with it, what is not recorded past that point)
    auto storing = s_.storage->store_audit_rows({}, at);
    auto outcome = co_await std::move(storing);
    if (outcome.failed) {
        // No row waits for it: at worst the next start reads these lines again. Tried again, unlogged.
        co_await refused(*outcome.failed, executor, false);
        co_return;
    }
    pause_ = s_.retry_min;
    recorded(end);
    unrecorded_.reset();
}

asio::awaitable<std::optional<std::string>> StorageStage::synced_with(std::uint64_t from, std::uint64_t to,
                                                                      std::optional<std::uint64_t> progress_end) {
    auto syncing = synced(from, to);
    std::optional<std::string> waiting = co_await std::move(syncing);
    if (!waiting && progress_end && *progress_end != to) {
        auto syncing_progress = synced(*progress_end - 1, *progress_end);
        waiting = co_await std::move(syncing_progress);
    }
    co_return waiting;
}

asio::awaitable<std::optional<std::string>> StorageStage::synced(std::uint64_t from, std::uint64_t to) {
    // Every line up to here was written before the sync starts: a sync covers that much of its file.
    const std::uint64_t written = std::max({to, next_live_, s_.live_from});
    for (std::uint64_t at = from; at < to;) {
        const TrailFiles::File file = s_.feed->files.holding(at);
        const std::uint64_t need = std::min(file.end, to);
        // A file given up is not synced again: its rows up to that point were synced, the others are dropped.
        if (!unsynced_from_.contains(file.base) &&
            (synced_to_[file.base] < need || !named_.contains(file.id) || file.sync_failed)) {
            auto making = make_durable(file, written);
            if (std::optional<std::string> waiting = co_await std::move(making)) co_return waiting;
        }
        at = need;
    }
    co_return std::nullopt;
}

namespace {

/// What one sync of a trail file came to.
struct SyncOutcome {
    std::error_code file{};                 ///< the file's own sync failed
    std::error_code named{};                ///< the sync of its directory failed
    std::optional<std::string> not_open{};  ///< the directory could not be opened: tried again later
};

/// Syncs the directory at `dir`, so that the names in it (a file made or renamed) survive a power loss.
SyncOutcome sync_directory(const std::filesystem::path& dir) {
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return {.not_open = "the audit directory " + dir.string() + ": " + std::strerror(errno)};
    // Some file systems cannot sync a directory at all; there is nothing more to be had there.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EBADF) {
        return {.named = std::error_code(errno, std::generic_category())};
    }
    return {};
}

}  // namespace

asio::awaitable<std::optional<std::string>> StorageStage::make_durable(const TrailFiles::File& file,
                                                                       std::uint64_t written) {
    std::optional<std::string> failed = file.sync_failed;
    if (!failed) {
        std::string why;
        auto opening = reader_for(file, why);
        std::shared_ptr<const AuditReadBack> reader = co_await std::move(opening);
        if (!reader) co_return why;
        const bool name_too = !named_.contains(file.id);
        const std::filesystem::path dir = std::filesystem::path(s_.file_name).parent_path();
        auto syncing = platform::offload(*s_.blocking, [reader, fault = s_.sync_fault, name_too, dir] {
            SyncOutcome outcome;
            if (fault) outcome.file = fault(AuditSyncBy::Rows);
            if (!outcome.file) outcome.file = reader->sync();
            if (!outcome.file && name_too) outcome = sync_directory(dir);
            return outcome;
        });
        const SyncOutcome outcome = co_await std::move(syncing);
        if (outcome.not_open) co_return outcome.not_open;
        if (outcome.file) {
            failed = outcome.file.message();
        } else if (outcome.named) {
            failed = "syncing its directory: " + outcome.named.message();
        } else if (const TrailFiles::File now = s_.feed->files.holding(file.base);
                   now.id == file.id && now.sync_failed) {
            failed = now.sync_failed;  // the writer's own sync of it failed meanwhile: this one proves nothing
        }
    }
    if (failed) {
        auto giving_up = give_up_unsynced(file, *failed, written);
        co_await std::move(giving_up);
        co_return std::nullopt;
    }
    named_.insert(file.id);
    std::uint64_t& reached = synced_to_[file.base];
    const std::uint64_t covered = std::min(file.end, written);
    const bool lines = covered > std::max(file.base, reached);
    reached = std::max(reached, covered);
    sync_succeeded_move(file, lines);
    co_return std::nullopt;
}

void StorageStage::move_to(TrailSync next) {
    syncs_ = next;
    s_.feed->syncs.store(next, std::memory_order_release);
}

void StorageStage::sync_failed_move(const TrailFiles::File& file, const std::string& error) {
    last_sync_error_ = error;
    if (syncs_ == TrailSync::Writing) {
        move_to(TrailSync::SetAside);
        return;
    }
    if (syncs_ != TrailSync::Failing) {
        log::error(
            "audit file syncs keep failing — no line is written until a sync of the file at its path "
            "succeeds; decisions are refused meanwhile",
            {{"file", file.path.string()}, {"error", error}, {"retry_in_ms", probe_pause_.count()}});
    }
    move_to(TrailSync::Failing);
}

void StorageStage::sync_succeeded_move(const TrailFiles::File& file, bool lines) {
    const bool failing = syncs_ == TrailSync::Failing;
    if (lines) {
        // The disk took lines: whatever came before, this is the ordinary state again.
        probe_pause_ = s_.retry_min;
        if (syncs_ != TrailSync::Writing) move_to(TrailSync::Writing);
    } else if (!failing || s_.feed->files.last().id != file.id) {
        return;  // proves nothing about lines: the state stays
    } else {
        move_to(TrailSync::Recovered);
    }
    if (failing) log::info("audit file syncs again — lines are written again", {{"path", file.path.string()}});
}

asio::awaitable<void> StorageStage::probe(const asio::any_io_executor& executor) {
    asio::steady_timer timer(executor, probe_pause_);
    co_await timer.async_wait(asio::use_awaitable);
    if (!probing()) co_return;
    const TrailFiles::File last = s_.feed->files.last();
    // The writer leaves a file given up at once (nudged); until it has, there is nothing to try.
    if (unsynced_from_.contains(last.base)) co_return;
    auto making = make_durable(last, std::max({next_live_, s_.live_from, last.base}));
    if (const std::optional<std::string> waiting = co_await std::move(making)) {
        co_await not_open(*waiting, executor);
        co_return;
    }
    if (syncs_ != TrailSync::Failing) co_return;
    probe_pause_ = std::min(probe_pause_ * 2, s_.retry_max);
    platform::log::limited().write(
        log::target, platform::log::Level::error, kSyncsFailingKey,
        "audit file sync still failing — no line is written until one succeeds",
        {{"path", last.path.string()}, {"error", last_sync_error_}, {"retry_in_ms", probe_pause_.count()}});
}

asio::awaitable<void> StorageStage::give_up_unsynced(const TrailFiles::File& file, const std::string& error,
                                                     std::uint64_t written) {
    // Said first: the writer, asked below to leave the file, must find Failing already when it is.
    sync_failed_move(file, error);
    const auto reached = synced_to_.find(file.base);
    const std::uint64_t from = std::max(file.base, reached == synced_to_.end() ? 0 : reached->second);
    std::shared_ptr<const AuditReadBack> reader = file.reader;
    if (const TrailFiles::File now = s_.feed->files.holding(file.base); !reader && now.id == file.id) {
        reader = now.reader;
    }
    // The lines known to be in the file: all of it once the writer has left it, else those written before the sync.
    const std::uint64_t known_end = file.last() ? std::max(from, written) : file.end;
    if (!file.last() && from >= file.end) {
        unsynced_from_[file.base] = from;  // every line of it was synced before: nothing to give up, nothing to say
        co_return;
    }
    // A file the writer is in that holds no line past that point is never left: a new file left while still empty
    // would share its base with the next one.
    if (file.last() && !reader && written <= from) co_return;
    if (file.last() && reader) {
        // A file that holds nothing past the last good sync has nothing to give up (the writer leaves a file only
        // when a line of it may be lost, so that a new file is never left while still empty).
        auto sizing = platform::offload(*s_.blocking, [reader] { return reader->size(); });
        const std::optional<std::uint64_t> size = co_await std::move(sizing);
        if (size && *size <= from - file.base) co_return;
    }
    unsynced_from_[file.base] = from;
    ++unsynced_marks_;
    if (unrecorded_ && unrecorded_end_ > from && s_.feed->files.holding(unrecorded_end_ - 1).base == file.base) {
        unrecorded_.reset();  // a progress past the point given up is never recorded
    }
    std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> seqs;
    std::string where = file.path.string();
    if (reader) {
        const std::uint64_t a = from - file.base;
        const std::uint64_t b = known_end - file.base;
        auto looking = platform::offload(
            *s_.blocking, [reader, a, b] { return std::pair(reader->seq_span(a, b), reader->current_name()); });
        auto [span, name] = co_await std::move(looking);
        seqs = span;
        where = std::move(name);
    }
    const auto seq_text = [](const std::optional<std::uint64_t>& seq) {
        return seq ? std::to_string(*seq) : std::string("unknown");
    };
    log::error(
        "audit file sync failed — rows of its lines not known to be on disk are never stored; the chain goes "
        "on in a new file",
        {{"file", where},
         {"error", error},
         {"seq_from", seq_text(seqs.first)},
         {"seq_to", seq_text(seqs.second)},
         {"from_offset", from - file.base}});
    s_.feed->request_leave(file.base);
}

bool StorageStage::unsynced(std::uint64_t start) const {
    if (unsynced_from_.empty()) return false;  // nothing was ever given up: no lookup per row
    const auto from = unsynced_from_.find(s_.feed->files.holding(start).base);
    return from != unsynced_from_.end() && start >= from->second;
}

asio::awaitable<std::shared_ptr<const AuditReadBack>> StorageStage::reader_for(const TrailFiles::File& file,
                                                                               std::string& why) {
    if (file.reader) co_return file.reader;
    // The writer may have handed its descriptor over since `file` was looked up.
    if (const TrailFiles::File now = s_.feed->files.holding(file.base); now.id == file.id && now.reader) {
        co_return now.reader;
    }
    // Only while the path still names the file: one moved away gets the writer's descriptor when it leaves it.
    auto opening = platform::offload(*s_.blocking, [path = file.path, id = file.id, fault = s_.open_fault] {
        if (fault) {
            if (std::error_code injected = fault()) return std::variant<AuditReadBack, std::string>(injected.message());
        }
        return AuditReadBack::open_same(path, id);
    });
    auto opened = co_await std::move(opening);
    if (auto* reader = std::get_if<AuditReadBack>(&opened)) {
        log::info("audit file opened for reading — its rows reach the store again", {{"path", file.path.string()}});
        co_return s_.feed->files.set_reader(file.base, std::make_shared<const AuditReadBack>(std::move(*reader)));
    }
    why = "the audit file " + file.path.string() + " cannot be opened for reading: " + std::get<std::string>(opened);
    co_return nullptr;
}

asio::awaitable<void> StorageStage::not_open(const std::string& error, const asio::any_io_executor& executor) {
    platform::log::limited().write(log::target, platform::log::Level::error, kNotOpenKey,
                                   "audit rows wait: the audit file cannot be opened to read or sync it",
                                   {{"error", error}, {"retry_in_ms", pause_.count()}});
    co_await refused(storage::StorageError::query_failed(error), executor, false);
}

bool StorageStage::head_due() const {
    if (giving_up_) return false;
    const TrailFiles::File last = s_.feed->files.last();
    return last.continues && last.continues->next_seq > 0 && recorded_in_ != last.id &&
           !unsynced_from_.contains(last.base);
}

asio::awaitable<void> StorageStage::record_head(const asio::any_io_executor& executor) {
    const TrailFiles::File last = s_.feed->files.last();
    const core::AuditChainHead head = *last.continues;
    const std::uint64_t marks = unsynced_marks_;
    // The file and its name are on disk before the record says the chain goes on in it.
    auto making = make_durable(last, std::max({next_live_, s_.live_from, last.base}));
    if (const std::optional<std::string> waiting = co_await std::move(making)) {
        co_await not_open(*waiting, executor);
        co_return;
    }
    if (marks != unsynced_marks_) co_return;  // given up: the writer goes on in yet another file
    if (!named_.contains(last.id)) {
        // Its sync failed while it held no line: nothing to give up, but nothing proven either. Tried again.
        co_await refused(storage::StorageError::query_failed("the new audit file could not be synced"), executor,
                         false);
        co_return;
    }
    auto storing = s_.storage->store_audit_rows(
        {}, storage::AuditFileProgress{s_.file_name, 0, head.next_seq - 1, head.last_hash});
    auto outcome = co_await std::move(storing);
    if (outcome.failed) {
        co_await refused(*outcome.failed, executor, false);
        co_return;
    }
    pause_ = s_.retry_min;
    recorded_in_ = last.id;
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
                                              const AuditReadBack& file, const std::string& name,
                                              std::uint64_t file_end) {
    auto loading = storage.audit_file_progress(name);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        log::warn("audit row progress not readable — checking the whole file against the database",
                  {{"error", loaded.error().to_string()}});
        co_return 0;
    }
    const std::optional<storage::AuditFileProgress>& progress = *loaded;
    if (!progress || progress->stored_end == 0) co_return 0;
    if (progress->stored_end <= file_end) {
        const AuditReadBack& reader = file;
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
    if (!loaded || !*loaded) co_return own;
    const storage::AuditFileProgress& progress = **loaded;
    // Past the store: the file's own head, or one a file set aside moved on (writer.cpp).
    if (scan.next_seq > progress.seq) co_return own;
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
    if (progress.stored_end == 0) {
        // The record of a new file the chain went on in, before any row of it was stored (storage_stage.h): the
        // file was left empty, or lost its lines to a power loss.
        log::warn(
            "audit file at its path holds no entry yet — the chain goes on after the last seq of the file it "
            "followed",
            {{"path", name}, {"last_seq", progress.seq}, {"next_seq", progress.seq + 1}});
    } else {
        log::error(
            "audit file missing or without an entry while the store holds rows — numbering goes on after the "
            "store's last seq",
            {{"path", name},
             {"store_last_seq", progress.seq},
             {"file_last_seq", "none"},
             {"next_seq", progress.seq + 1}});
    }
    co_return core::AuditChainHead{progress.seq + 1, progress.entry_hash};
}

}  // namespace detail

}  // namespace vl::gateway::audit
