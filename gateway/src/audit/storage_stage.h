#pragma once
// The audit writer's storage stage (writer.h states what it promises): one task on the runtime that takes the
// written entries in file order from a bounded backlog the file stage fills, and stores their rows in transactions of
// up to `max_group` rows. A row that starts past the end of the one before it shows lines whose rows never came, and
// RowFeed::dropped_to shows those at the end of a flood. Such lines, the rows the store refused, and the lines written
// before this start that the database may lack are read back from the file: the lines before this start once the
// gateway allows it, the others as soon as they are found, taking turns with the rows that keep coming.
//
// The store never runs ahead of the file on disk: before a transaction stores rows (or records how far the file is
// stored), the lines they stand for are synced (one fdatasync of the file that holds them, on the blocking pool,
// skipped when a sync since they were written covers them; the first sync of a file syncs its directory too, so that
// its name survives a power loss with its lines). The file is written to the page cache on the decision path and
// synced here, off it, once per transaction; a power loss can then cost the file its last lines, but only lines the
// store does not hold either, so start-up never finds the file ending before the store's last row unless the file
// was really cut.
//
// A sync that fails is never retried into a success: Linux reports a failed write-back once per open file and marks
// the pages clean, so the next sync of the file (through any descriptor) returns 0 whether or not the lines reached
// the disk. Once a sync of a file fails (here, or the writer's own as it leaves the file or stops), the lines of that
// file past the point the last good sync reached are given up for the store: no row of them is stored then or later,
// live or read back, and no recorded progress passes that point (logged at error with the file and the seqs). The
// writer is asked to leave the file (RowFeed::request_leave): it moves it aside and the chain goes on in a new file
// at the path, so that the next start, which reads back only the file at the path, never stores those lines either.
// Progress is recorded only in the file the writer is in; for a new file, until one of its rows is stored, it is the
// chain head the file goes on from (with stored_end 0), recorded as soon as the writer is in it and it syncs (the
// writer wakes this stage when it adds a file). Start-up also goes on after the last seq of every file set aside
// beside the trail (recovery.h), so that no crash, at any step of this, hands out a seq such a file holds.
//
// How the syncs stand decides whether lines may be written at all: four states (TrailSync), moved between only here,
// by the outcome of each sync (make_durable), and asked by the writer before each write.
//   Writing    the last sync that covered lines succeeded.
//   SetAside   one sync failed: its file is given up from the last good sync and, when it holds lines past that
//              point, set aside by the writer (as above); the chain goes on in a new file, which takes lines. A
//              single failure (a transient write-back error) so costs no decision.
//   Failing    a sync failed again before one that covered lines succeeded: the disk keeps failing. No line is
//              written (the writer fails each write as on a full disk, so that decisions are answered with status
//              14), so no further file is set aside for lines the disk never took: a failure that lasts costs one or
//              two files set aside, however often the syncs fail meanwhile. This stage tries a sync of the file at
//              the path (and of its directory) after a pause that doubles at each try, from `retry_min` to
//              `retry_max`, logged at most once a second.
//   Recovered  such a sync succeeded: lines are written again. A sync that covers lines then moves to Writing (and
//              the pause starts short again); one that fails moves straight back to Failing with the pause where it
//              was, so that a disk whose empty-file syncs succeed while its writes fail costs one file per pause.
// A file the stage reads from is closed once every row of it is settled (stored, given up or passed over) and the
// writer has left it, so that the descriptors held stay those of the file at the path and of files with rows still
// due, however many files were left.
//
// A file that could not be opened for reading (no descriptor left) is opened again, by its path and only while the
// path still names it, with the pause of a refused transaction between tries (logged); when the writer leaves such a
// file, or stops, it hands its own descriptor over. Its rows wait meanwhile, as they do for a refusing store.
//
// Each read back looks at a bounded stretch (ReadBackLimits), so that a stop or a live row never waits behind a
// long one. A stretch that yields no row (every line older than retention keeps, or unreadable) moves the reading
// on without the store: how far the file is stored is then recorded with the next transaction the store takes,
// or on its own once nothing else is left to do. Only a stretch with rows to store waits for the store, and only
// that stretch is read again when the store refuses it.
//
// Also here: what the file stage hands this stage (WrittenRow, RowFeed), and the rate-limited storage lines that both
// stages write.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/audit.h"
#include "gateway/src/audit/read_back.h"
#include "gateway/src/audit/recovery.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/storage/backend.h"
#include "platform/channel.h"
#include "platform/runtime.h"

namespace vl::gateway::audit::detail {

inline constexpr std::string_view kStorageFailed =
    "audit storage write failed (JSONL line persisted; replay from JSONL on restart)";
// Keys of the rate-limited storage lines: one for rows the backlog could not take, one for rows or lines given up,
// one for whole transactions the store refused.
inline constexpr std::string_view kRowsDeferredKey = "audit storage: rows deferred to the file";
inline constexpr std::string_view kRowsGivenUpKey = "audit storage: rows given up";
inline constexpr std::string_view kStoreRefusedKey = "audit storage: transaction refused";
inline constexpr std::string_view kCaughtUpKey = "audit storage: rows stored from the file";
inline constexpr std::string_view kUnreadableKey = "audit storage: unreadable lines";
inline constexpr std::string_view kTooOldKey = "audit storage: lines older than retention";
inline constexpr std::string_view kNotOpenKey = "audit storage: file not open";
inline constexpr std::string_view kSyncsFailingKey = "audit storage: syncs failing";

/// A written entry on its way to the database, with where its line is in the trail: [start, end) (see TrailFiles).
struct WrittenRow {
    core::AuditEntry entry;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
/// What the storage stage receives: a row, or nothing (a wake-up: start_catch_up was called).
using StorageItem = std::optional<WrittenRow>;

/// The files this start has written the trail to, in order. The trail stays at one path, but the file there can be
/// moved away while the gateway runs (renamed or deleted); the writer then goes on in a new file at the path. The
/// offsets the two stages hand each other count on from one file to the next (a line's offset is its file's base
/// plus its place in that file, and a file's base is where the one before it ended), so that the storage stage's
/// ranges keep one order whichever file they fall in, and a stretch to read back is read from the file it is in.
/// Shared by both stages: the file stage adds a file before it sends the first row of it.
class TrailFiles {
public:
    struct File {
        std::uint64_t base = 0;
        std::uint64_t end = std::numeric_limits<std::uint64_t>::max();  ///< the next file's base; none for the last
        std::shared_ptr<const AuditReadBack> reader{};                  ///< null while it could not be opened
        std::filesystem::path path{};  ///< where it was opened (the trail's path), to open it again from
        FileIdentity id{};             ///< which file that was
        /// For a file after the first: the chain head its first line follows (the last line of the file before).
        std::optional<core::AuditChainHead> continues{};
        /// Set when the writer's own sync of the file failed (its error).
        std::optional<std::string> sync_failed{};

        bool last() const { return end == std::numeric_limits<std::uint64_t>::max(); }
    };

    /// The first file, at base 0.
    void set_first(std::shared_ptr<const AuditReadBack> reader, std::filesystem::path path, FileIdentity id);
    /// The file the writer goes on in, from `base` on, after the chain head `continues`.
    void add(std::uint64_t base, std::shared_ptr<const AuditReadBack> reader, std::filesystem::path path,
             FileIdentity id, core::AuditChainHead continues);
    /// The file that holds the byte at `offset`.
    File holding(std::uint64_t offset) const;
    /// The file the writer is in (the last one).
    File last() const;
    /// Whether the file at `base` has a reader.
    bool has_reader(std::uint64_t base) const;
    /// Gives the file at `base` a reader unless it has one; the reader it has then.
    std::shared_ptr<const AuditReadBack> set_reader(std::uint64_t base, std::shared_ptr<const AuditReadBack> reader);
    /// Closes (lets go of) the readers of the files the writer has left that end at or before `offset`: nothing
    /// before it is read any more. A file let go is never opened again.
    void release_readers_before(std::uint64_t offset);
    /// The writer's own sync of the file at `base` failed with `error`.
    void sync_failed(std::uint64_t base, std::string error);

private:
    File* at_locked(std::uint64_t base);

    mutable std::mutex mutex_;
    std::vector<File> files_;  // by base
    std::size_t released_ = 0;  // files_ before this index have let go of their readers
};

/// How the syncs of the trail stand (see the top of this file).
enum class TrailSync : std::uint8_t { Writing, SetAside, Failing, Recovered };

/// What the two stages share beside the rows themselves.
struct RowFeed {
    /// The end of the last line whose row the backlog could not take. The storage stage reads back the lines up to
    /// here that never came as rows. Stored after the rows sent before it, so a reader that loads it and then finds
    /// the backlog empty has received every row that was sent before the drop.
    std::atomic<std::uint64_t> dropped_to{0};
    /// Set by start_catch_up: lines written before this start may be read back now.
    std::atomic<bool> catch_up_allowed{false};
    /// Set when the file stage has ended (the writer is stopping): a store that refuses now is not waited for.
    std::atomic<bool> closing{false};
    /// Set when a stop nears its end (AuditWriterHandle::leave_rows): rows not stored yet are left to the next
    /// start, which reads their lines back from the file, so the stop waits only for the file.
    std::atomic<bool> leave_rows{false};
    /// The writer leaves the file it is in, for a new one at the path, while its base is below this (a sync of it
    /// failed): one past the base of the newest file to leave; 0 for none. Only grows.
    std::atomic<std::uint64_t> leave_below{0};
    /// How the syncs stand, set by the storage stage alone: while Failing the writer writes no line.
    std::atomic<TrailSync> syncs{TrailSync::Writing};
    bool refuses_lines() const { return syncs.load(std::memory_order_acquire) == TrailSync::Failing; }

    /// Asks the writer to leave the file at `base` (if it is still in it), at once even when no entry comes.
    void request_leave(std::uint64_t base) {
        std::uint64_t seen = leave_below.load(std::memory_order_relaxed);
        while (seen < base + 1 && !leave_below.compare_exchange_weak(seen, base + 1, std::memory_order_release)) {}
        std::function<void()> nudge;
        {
            std::lock_guard lock(waker_mutex);
            nudge = nudge_writer;
        }
        if (nudge) nudge();
    }
    /// How request_leave wakes an idle writer (set by the writer's start-up; none when tests build a stage alone).
    void set_nudge(std::function<void()> nudge) {
        std::lock_guard lock(waker_mutex);
        nudge_writer = std::move(nudge);
    }

    /// Wakes the storage stage after catch_up_allowed is set, or when the writer goes on in a new file. The file
    /// stage lets it go when it ends, so that it never keeps the backlog open.
    void wake() {
        std::lock_guard lock(waker_mutex);
        if (waker) (void)waker->try_send(StorageItem{});  // a full backlog: the stage looks at the flag anyway
    }
    void drop_waker() {
        std::lock_guard lock(waker_mutex);
        waker.reset();
    }
    std::mutex waker_mutex;
    std::optional<platform::Sender<StorageItem>> waker;
    std::function<void()> nudge_writer;
    /// Where the offsets of the rows and of dropped_to are read back from.
    TrailFiles files;
};

/// A rate-limited storage line about rows (see platform::log::limited): the first at once, then one a second at
/// most, each naming the range of seqs held back since the last one written. Used by one thread at a time.
class SeqRangeLine {
public:
    explicit SeqRangeLine(std::string_view key) : key_(key) {}
    void write(std::string_view error, std::uint64_t first, std::uint64_t last);

private:
    std::string_view key_;
    std::optional<std::uint64_t> since_;
};

/// A stretch [from, to) of the audit file whose rows are to be read back.
struct LineRange {
    std::uint64_t from = 0;
    std::uint64_t to = 0;

    bool empty() const { return from >= to; }
    /// Widens the stretch to cover [a, b) as well. Rows between the two that are stored already are read back
    /// with the rest and left as they are: one stretch of bounded size, however often rows go missing.
    void cover(std::uint64_t a, std::uint64_t b) {
        if (a >= b) return;
        if (empty()) {
            from = a;
            to = b;
        } else {
            from = std::min(from, a);
            to = std::max(to, b);
        }
    }
};

/// The storage stage (see the top of this file).
class StorageStage {
public:
    struct Setup {
        platform::Receiver<StorageItem> rows;
        std::shared_ptr<storage::StorageBackend> storage;
        std::shared_ptr<RowFeed> feed;
        std::shared_ptr<AuditCounters> counters;
        std::shared_ptr<platform::BlockingPool> blocking;
        std::optional<AuditReadBack> file;  ///< nullopt when the file could not be opened for reading (logged); the
                                            ///< first of feed->files, where the writer may add more
        FileIdentity file_id;               ///< which file that is (to open it again)
        std::string file_name;              ///< the progress key, and the trail's path
        std::size_t max_group = 512;
        std::chrono::milliseconds gather{10};
        std::optional<std::chrono::seconds> keep_rows_for;
        std::chrono::milliseconds retry_min{50};
        std::chrono::milliseconds retry_max{2000};
        LineRange before_start;            ///< lines written before this start that the database may lack
        /// Set when `before_start` starts at 0 only because the recorded progress could not be checked against the
        /// file (it could not be opened): it is checked once the file opens.
        bool check_progress = false;
        std::uint64_t live_from = 0;       ///< where this start's first line begins
        std::function<std::error_code(AuditSyncBy)> sync_fault;  ///< see AuditWriterOptions::sync_fault
        std::function<std::error_code()> open_fault;             ///< see AuditWriterOptions::open_fault
    };

    explicit StorageStage(Setup setup);

    /// How much one read back looks at (its `rows` is Setup::max_group); the defaults unless tests shrink them.
    void set_read_back_limits(const ReadBackLimits& limits);
    /// Called after each read back with what it read, before its rows are stored (tests).
    void set_after_read(std::function<void(const ReadBackChunk&)> after_read) { after_read_ = std::move(after_read); }

    asio::awaitable<void> run();

private:
    /// The stretch to read back now, if any.
    LineRange* due();

    /// Every line before the last row received is stored (nothing is left to read back).
    bool in_order() const { return before_start_.empty() && gaps_.empty(); }

    /// The writer is stopping: nothing more is read back, and a store that refuses is not waited for.
    bool stopping() const;
    /// Rows that come now are not stored: the store refuses while stopping, or the stop nears its end.
    bool leaving_rows() const;

    /// The progress record of the line that ends at `end` (a trail offset): nullopt when its file is no longer the
    /// one the writer is in (see the top of this file).
    std::optional<storage::AuditFileProgress> progress(std::uint64_t end, std::uint64_t seq,
                                                       const core::AuditHash& hash) const;
    /// Whether the line that ends at `end` is in the file the writer is in.
    bool in_last_file(std::uint64_t end) const;
    /// A transaction recorded progress about the line that ends at `end`.
    void recorded(std::uint64_t end);
    /// The progress the reading moved on to and that is still to be recorded: unrecorded_, unless the writer has left
    /// its file since (it is then dropped).
    std::optional<storage::AuditFileProgress> pending_progress();

    /// Stores `first` and the rows that follow it in the backlog, in one transaction.
    asio::awaitable<void> store_live(WrittenRow first, const asio::any_io_executor& executor);

    /// Gives up what `range` holds of `file` (it cannot be read), keeping what lies in later files.
    static void skip_file(LineRange& range, const TrailFiles::File& file);

    /// Reads back one bounded stretch of `range` and stores its rows.
    asio::awaitable<void> read_back(LineRange& range, const asio::any_io_executor& executor);

    /// Records the progress the reading moved on to without the store (nothing else is left to do).
    asio::awaitable<void> record_progress(const asio::any_io_executor& executor);

    /// Makes the lines of [from, to) durable before anything standing for them is stored: syncs each file of the
    /// trail holding part of the stretch, unless a sync since the stretch was written covers it. A file whose sync
    /// fails is given up from the last point a sync of it reached (give_up_unsynced); the caller drops the rows of
    /// what was given up (unsynced_marks_ tells it something was) and stores the others. The error, when a file cannot
    /// be synced yet (it could not be opened): the caller keeps the rows for later and waits (not_open).
    asio::awaitable<std::optional<std::string>> synced(std::uint64_t from, std::uint64_t to);
    /// synced() for the rows of [from, to) and, when they carry progress ending elsewhere (`progress_end`), for the
    /// line that progress names as well.
    asio::awaitable<std::optional<std::string>> synced_with(std::uint64_t from, std::uint64_t to,
                                                            std::optional<std::uint64_t> progress_end);

    /// Syncs `file` (and, the first time, its directory), as synced() does for it; `written`: the trail offset that
    /// every line written before the sync reaches.
    asio::awaitable<std::optional<std::string>> make_durable(const TrailFiles::File& file, std::uint64_t written);

    /// A sync of `file` failed with `error`: its lines from the last point a sync of it reached are given up for the
    /// store, logged at error with the seqs known (up to `written`), and the writer asked to leave the file. A file
    /// the writer is in that holds nothing past that point has nothing to give up and is not left.
    asio::awaitable<void> give_up_unsynced(const TrailFiles::File& file, const std::string& error,
                                           std::uint64_t written);

    /// Whether the line that starts at `start` is in a stretch given up by give_up_unsynced.
    bool unsynced(std::uint64_t start) const;

    /// The reader of `file`, opened again if it has none; nullptr, with why in `why`, when that fails.
    asio::awaitable<std::shared_ptr<const AuditReadBack>> reader_for(const TrailFiles::File& file, std::string& why);

    /// A file cannot be synced or read yet: the pause of a refused transaction.
    asio::awaitable<void> not_open(const std::string& error, const asio::any_io_executor& executor);

    /// The outcome of a sync of `file` (see TrailSync at the top): it failed with `error`, which moves to SetAside
    /// from Writing and to Failing from any other state (said before the writer is asked to leave the file, so that
    /// it never writes into the next one while Failing); or it succeeded, having covered lines not synced before
    /// (`lines`: to Writing) or not (a sync of the file the writer is in moves Failing to Recovered).
    void sync_failed_move(const TrailFiles::File& file, const std::string& error);
    void sync_succeeded_move(const TrailFiles::File& file, bool lines);
    void move_to(TrailSync next);

    /// Failing, and the writer still runs: the file at the path is to be tried.
    bool probing() const { return syncs_ == TrailSync::Failing && !stopping(); }
    /// Waits the probe's pause, then syncs the file the writer is in (once it has left the one given up).
    asio::awaitable<void> probe(const asio::any_io_executor& executor);

    /// Where the earliest line still to be read or received as a row begins: files the writer has left that end
    /// before it are settled, and their readers closed.
    std::uint64_t needed_from() const;

    /// Whether the file the writer is in still has to have the chain head it goes on from recorded (see the top).
    bool head_due() const;
    /// Records it, once the file and its name are on disk.
    asio::awaitable<void> record_head(const asio::any_io_executor& executor);

    /// Logs, rate-limited, the lines a read passed over as older than retention keeps.
    void passed_over(std::size_t too_old, std::uint64_t oldest_ns);

    /// The store refused a whole transaction: logged (rate-limited) when it held `rows`, then a pause that grows
    /// while it lasts.
    asio::awaitable<void> refused(const storage::StorageError& error, const asio::any_io_executor& executor,
                                  bool rows = true);

    Setup s_;
    ReadBackLimits limits_;
    std::function<void(const ReadBackChunk&)> after_read_;
    LineRange before_start_;
    LineRange gaps_;                  ///< lines of this start whose rows are still to be stored
    std::uint64_t next_live_;         ///< where the line after the last row received begins
    std::chrono::milliseconds pause_;
    std::uint64_t stored_in_range_ = 0;
    /// How far the file is stored, moved on by stretches that needed no row and not recorded yet; and where that
    /// line ends in the trail.
    std::optional<storage::AuditFileProgress> unrecorded_;
    std::uint64_t unrecorded_end_ = 0;
    /// By file (its base): how far the last sync of it reached in the trail.
    std::map<std::uint64_t, std::uint64_t> synced_to_;
    /// Files whose directory was synced after their first sync.
    std::set<FileIdentity> named_;
    /// By file (its base): where the lines given up for the store begin (a sync of the file failed).
    std::map<std::uint64_t, std::uint64_t> unsynced_from_;
    std::uint64_t unsynced_marks_ = 0;  ///< how many files were given up so far
    /// The file the last recorded progress is about.
    std::optional<FileIdentity> recorded_in_;
    std::uint64_t too_old_in_range_ = 0;
    std::uint64_t too_old_held_ = 0;  // lines passed over as too old since the last line that said so
    SeqRangeLine given_up_{kRowsGivenUpKey};
    bool giving_up_ = false;  // stopping, and the store refused: what is left is left to the next start
    TrailSync syncs_ = TrailSync::Writing;  // mirrored in RowFeed::syncs for the writer
    std::chrono::milliseconds probe_pause_;
    std::string last_sync_error_;  // of the last sync that failed
};

/// AuditReadBack::open, through the tests' AuditWriterOptions::open_fault first (errno set when it fails).
std::optional<AuditReadBack> open_for_reading(const std::filesystem::path& path,
                                              const std::function<std::error_code()>& fault);

/// Where the lines to read back at this start begin: the progress the database recorded, when the line it names
/// ends there in the file; else the file's start (the first start with a database, a file replaced or cut, or a
/// file the progress does not name a line of, as a new one the chain goes on in).
asio::awaitable<std::uint64_t> read_back_from(storage::StorageBackend& storage, platform::BlockingPool& blocking,
                                              const AuditReadBack& file, const std::string& name,
                                              std::uint64_t file_end);

/// The head the writer goes on from, given what the store records of the file at `name` (its path): the file's own
/// `head` (that of `scan`, moved on past the files set aside beside it when they hold later seqs: recovery.h), unless
/// that is behind the store (a file missing, without an entry, or ending at a seq before the store's last). A file
/// without an entry then starts after the store's last seq, chained to its hash, logged at error: seqs the store
/// holds are never used again, and the new file verifies as a chain that goes on. A file that holds entries but ends
/// before the store's last seq refuses start-up (going on after the store's seq would put a break in it), naming the
/// file and both seqs.
asio::awaitable<std::variant<core::AuditChainHead, AuditIoError>> head_after_store(storage::StorageBackend& storage,
                                                                                   AuditScan scan, std::string name);

}  // namespace vl::gateway::audit::detail
