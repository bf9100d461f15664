#include "gateway/src/audit/storage_stage.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace vl::gateway::audit {

using log = platform::log::Module<"vl_gateway::audit::writer">;

namespace detail {

void SeqRangeLine::write(std::string_view error, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t from = since_.value_or(first);
    const bool logged = platform::log::limited().write(log::target, platform::log::Level::error, key_, kStorageFailed,
                                                       {{"error", error}, {"seq_from", from}, {"seq_to", last}});
    since_ = logged ? std::nullopt : std::optional<std::uint64_t>(from);
}

void TrailFiles::set_first(std::shared_ptr<const AuditReadBack> reader, std::filesystem::path path, FileIdentity id,
                           std::uint64_t synced_to) {
    std::lock_guard lock(mutex_);
    File first{.base = 0, .reader = std::move(reader), .path = std::move(path), .id = id, .synced_to = synced_to};
    if (!files_.empty()) first.end = files_.front().base;
    files_.insert(files_.begin(), std::move(first));
}

void TrailFiles::add(std::uint64_t base, std::shared_ptr<const AuditReadBack> reader, std::filesystem::path path,
                     FileIdentity id, core::AuditChainHead continues) {
    std::lock_guard lock(mutex_);
    if (!files_.empty()) files_.back().end = base;
    files_.push_back(File{.base = base,
                          .reader = std::move(reader),
                          .path = std::move(path),
                          .id = id,
                          .continues = continues,
                          .synced_to = base});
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

TrailFiles::File* TrailFiles::at_locked(std::uint64_t base, FileIdentity id) {
    for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
        if (file->base == base && file->id == id) return &*file;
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

void TrailFiles::synced(std::uint64_t base, FileIdentity id, std::uint64_t to) {
    std::lock_guard lock(mutex_);
    File* file = at_locked(base, id);
    if (!file || file->given_up_from) return;
    file->synced_to = std::max(file->synced_to, to);
    file->named = true;
}

void TrailFiles::give_up(std::uint64_t base, FileIdentity id, std::uint64_t from) {
    std::lock_guard lock(mutex_);
    File* file = at_locked(base, id);
    if (!file || file->given_up_from) return;
    file->given_up_from = from;
    given_up_.fetch_add(1, std::memory_order_release);
}

std::uint64_t TrailFiles::given_up_count() const { return given_up_.load(std::memory_order_acquire); }

asio::awaitable<void> SyncWatch::changed_since(std::shared_ptr<SyncWatch> self, std::uint64_t seen) {
    // The waiter may be completed on the syncing thread as soon as it is stored: `arm` holds the watch itself.
    auto arm = [self, seen](platform::detail::Waiter w) {
        {
            std::lock_guard lock(self->mutex_);
            if (self->generation_ == seen) {
                self->waiter_ = std::move(w);
                return;
            }
        }
        w.complete();
    };
    auto disarm = [weak = std::weak_ptr<SyncWatch>(self)] {
        auto watch = weak.lock();
        if (!watch) return;
        platform::detail::Waiter w;
        {
            std::lock_guard lock(watch->mutex_);
            w = std::move(watch->waiter_);
        }
        w.complete(platform::detail::aborted());
    };
    co_await platform::detail::suspend_until(arm, disarm);
}

StorageStage::StorageStage(Setup setup)
    : s_(std::move(setup)),
      before_start_(s_.before_start),
      next_live_(s_.live_from),
      pause_(s_.retry_min) {
    limits_.rows = s_.max_group;
    std::shared_ptr<const AuditReadBack> first;
    if (s_.file) first = std::make_shared<const AuditReadBack>(std::move(*s_.file));
    s_.file.reset();
    // The lines the store holds rows of were synced before their rows were stored.
    s_.feed->files.set_first(std::move(first), s_.file_name, s_.file_id, before_start_.from);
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
            if (pending_progress() && !stopping() && !leaving_rows()) {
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
    // Dropped once the writer has left its file, and never recorded past a point given up.
    if (unrecorded_ && (!in_last_file(unrecorded_end_) || unsynced(unrecorded_end_ - 1))) unrecorded_.reset();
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
    for (drop_unsynced(); !rows.empty(); drop_unsynced()) {
        // In order, the rows record how far the file is stored; else they carry what the reading moved on to.
        std::optional<storage::AuditFileProgress> at;
        std::uint64_t at_end = rows.back().end;
        if (in_order()) {
            at = progress(rows.back().end, rows.back().seq, rows.back().hash);
        } else if ((at = pending_progress())) {
            at_end = unrecorded_end_;
        }
        auto syncing = wait_synced(rows.front().start, rows.back().end, at ? std::optional(at_end) : std::nullopt);
        if (!co_await std::move(syncing)) {
            gaps_.cover(rows.front().start, rows.back().end);
            co_return;
        }
        // Lines given up meanwhile: their rows go, and the progress is taken again.
        const std::size_t waited = rows.size();
        drop_unsynced();
        if (rows.size() != waited || (at && unsynced(at_end - 1))) continue;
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
    if (in.given_up_from) {
        if (range.from >= *in.given_up_from) {
            skip_file(range, in);
            co_return;
        }
        stop = std::min(stop, *in.given_up_from);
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
        auto syncing = wait_synced(range.from, chunk.end, sent ? std::optional(sent_end) : std::nullopt);
        if (!co_await std::move(syncing)) co_return;  // this stretch is left to the next start
        // Given up meanwhile: read again, up to where it was given up.
        if (unsynced(chunk.end - 1) || (sent && unsynced(sent_end - 1))) co_return;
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
    auto syncing = wait_synced(end - 1, end, std::nullopt);
    if (!co_await std::move(syncing)) co_return;
    // Given up meanwhile (with it, what is not recorded past that point).
    if (!pending_progress()) co_return;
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

bool StorageStage::synced(std::uint64_t from, std::uint64_t to) const {
    for (std::uint64_t at = from; at < to;) {
        const TrailFiles::File file = s_.feed->files.holding(at);
        const std::uint64_t need = std::min(file.end, to);
        // A file given up is synced no further: its lines up to that point are on disk, the others dropped.
        if (file.synced_to < need && !file.given_up_from) return false;
        at = need;
    }
    return true;
}

asio::awaitable<bool> StorageStage::wait_synced(std::uint64_t from, std::uint64_t to,
                                                std::optional<std::uint64_t> progress_end) {
    for (;;) {
        const std::uint64_t seen = s_.feed->synced->seen();
        if (synced(from, to) && (!progress_end || synced(*progress_end - 1, *progress_end))) co_return true;
        // A stop near its end leaves the rows to the next start; a writer that has ended syncs nothing more.
        if (leaving_rows() || s_.feed->closing.load(std::memory_order_acquire)) co_return false;
        co_await SyncWatch::changed_since(s_.feed->synced, seen);
    }
}

bool StorageStage::unsynced(std::uint64_t start) const {
    if (s_.feed->files.given_up_count() == 0) return false;  // nothing was ever given up: no lookup per row
    const TrailFiles::File file = s_.feed->files.holding(start);
    return file.given_up_from && start >= *file.given_up_from;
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
                                   "audit rows wait: the audit file cannot be opened to read it",
                                   {{"error", error}, {"retry_in_ms", pause_.count()}});
    co_await refused(storage::StorageError::query_failed(error), executor, false);
}

bool StorageStage::head_due() const {
    if (giving_up_) return false;
    const TrailFiles::File last = s_.feed->files.last();
    return last.continues && last.continues->next_seq > 0 && recorded_in_ != last.id && last.named &&
           !last.given_up_from;
}

asio::awaitable<void> StorageStage::record_head(const asio::any_io_executor& executor) {
    const TrailFiles::File last = s_.feed->files.last();
    // The file and its name are on disk (head_due) before the record says the chain goes on in it.
    const core::AuditChainHead head = *last.continues;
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
