#pragma once
// The audit writer's storage stage (writer.h states what it promises): one task on the runtime that takes the
// written entries in file order from a bounded backlog the file stage fills, and stores their rows in transactions of
// up to `max_group` rows. A row that starts past the end of the one before it shows lines whose rows never came, and
// RowFeed::dropped_to shows those at the end of a flood. Such lines, the rows the store refused, and the lines written
// before this start that the database may lack are read back from the file: the lines before this start once the
// gateway allows it, the others as soon as they are found, taking turns with the rows that keep coming.
//
// The store never runs ahead of the file on disk: a row is stored (and how far the file is stored recorded) only once
// the line it stands for is synced. The writer syncs its file at its own pace (file_stage.h); this stage only reads
// how far the syncs of each file have reached (TrailFiles) and waits for them, so that a slow or locked store never
// paces the syncs, and a failed sync gives up no more than the lines it covered. A power loss can cost the file its
// last lines, but only lines the store does not hold either, so start-up never finds the file ending before the
// store's last row unless the file was really cut.
//
// The lines a failed sync gave up (TrailFiles::File::given_up_from, set by the writer) get no row, then or later, live
// or read back, and no recorded progress passes that point. Progress is recorded only in the file the writer is in;
// for a new file, until one of its rows is stored, it is the chain head the file goes on from (with stored_end 0),
// recorded as soon as the writer is in it and its name is synced (the writer wakes this stage when it is). Start-up
// also goes on after the last seq of every file set aside beside the trail (recovery.h), so that no crash, at any
// step of this, hands out a seq such a file holds.
//
// A file the stage reads from is closed once every row of it is settled (stored, given up or passed over) and the
// writer has left it, so that the descriptors held stay those of the file at the path and of files with rows still
// due, however many files were left.
//
// A file that could not be opened for reading (no descriptor left) is opened again, by its path and only while the
// path still names it, with the pause of a refused transaction between tries (logged); when the writer leaves such a
// file, or stops, it hands its own descriptor over. Only the rows to be read back from it wait meanwhile, as they do
// for a refusing store: rows that come from the writer need no reader.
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
        /// How far the writer's syncs of the file have reached, as a trail offset: a line that ends here or before is
        /// on disk. The first sync of a file syncs its directory too, so a file with synced lines has its name synced.
        std::uint64_t synced_to = 0;
        /// A sync of the file and of its directory succeeded: its name survives a power loss.
        bool named = false;
        /// Set when a sync of the file failed while it held lines past synced_to: those lines (from here) are given up
        /// for the store.
        std::optional<std::uint64_t> given_up_from{};

        bool last() const { return end == std::numeric_limits<std::uint64_t>::max(); }
    };

    /// The first file, at base 0, synced to `synced_to` (the lines the store holds rows of were synced before).
    void set_first(std::shared_ptr<const AuditReadBack> reader, std::filesystem::path path, FileIdentity id,
                   std::uint64_t synced_to);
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
    /// A sync of the file at `base` (`id`) reached `to`, its directory included.
    void synced(std::uint64_t base, FileIdentity id, std::uint64_t to);
    /// A sync of the file at `base` (`id`) failed: its lines from `from` on are given up.
    void give_up(std::uint64_t base, FileIdentity id, std::uint64_t from);
    /// How many files have had lines given up so far: a change tells a reader to look at its rows again.
    std::uint64_t given_up_count() const;

private:
    File* at_locked(std::uint64_t base);
    File* at_locked(std::uint64_t base, FileIdentity id);

    mutable std::mutex mutex_;
    std::vector<File> files_;  // by base
    std::size_t released_ = 0;  // files_ before this index have let go of their readers
    std::atomic<std::uint64_t> given_up_{0};  // read without the lock: rows look at it one by one
};

/// Wakes the storage stage when the writer's syncs move on (a sync succeeded or failed), when the writer ends, or when
/// a stop leaves the rows to the next start: rows wait here for the lines they stand for to be synced.
class SyncWatch {
public:
    std::uint64_t seen() {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    void notify() {
        platform::detail::Waiter waiter;
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            waiter = std::move(waiter_);
        }
        waiter.complete();
    }
    /// Completes once notify() has been called since `seen` (at once if it has). One waiter at a time.
    static asio::awaitable<void> changed_since(std::shared_ptr<SyncWatch> self, std::uint64_t seen);

private:
    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    platform::detail::Waiter waiter_;
};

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

    /// Wakes the storage stage after catch_up_allowed is set, or when the writer goes on in a new file (or its name
    /// is synced). The file stage lets it go when it ends, so that it never keeps the backlog open.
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
    /// Where the offsets of the rows and of dropped_to are read back from, and how far each file is synced.
    TrailFiles files;
    /// Told of every sync's outcome (see SyncWatch).
    std::shared_ptr<SyncWatch> synced = std::make_shared<SyncWatch>();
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
        std::function<std::error_code()> open_fault;  ///< see AuditWriterOptions::open_fault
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

    /// Whether every line of [from, to) is on disk or given up (see TrailFiles::File), in every file of the trail
    /// the stretch touches. Reads what the writer's syncs have published; no I/O.
    bool synced(std::uint64_t from, std::uint64_t to) const;
    /// Waits until synced(from, to) and, when the rows carry progress ending elsewhere (`progress_end`), the line that
    /// progress names is synced too. False when the rows are not to wait any more (a stop leaves them to the next
    /// start, or the writer has ended without syncing them): the caller leaves them to be read back.
    asio::awaitable<bool> wait_synced(std::uint64_t from, std::uint64_t to, std::optional<std::uint64_t> progress_end);

    /// Whether the line that starts at `start` was given up for the store (a sync of its file failed).
    bool unsynced(std::uint64_t start) const;

    /// The reader of `file`, opened again if it has none; nullptr, with why in `why`, when that fails.
    asio::awaitable<std::shared_ptr<const AuditReadBack>> reader_for(const TrailFiles::File& file, std::string& why);

    /// A file cannot be read yet: the pause of a refused transaction.
    asio::awaitable<void> not_open(const std::string& error, const asio::any_io_executor& executor);

    /// Where the earliest line still to be read or received as a row begins: files the writer has left that end
    /// before it are settled, and their readers closed.
    std::uint64_t needed_from() const;

    /// Whether the file the writer is in still has to have the chain head it goes on from recorded (see the top).
    bool head_due() const;
    /// Records it (the file and its name are on disk: head_due() waits for that).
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
    /// The file the last recorded progress is about.
    std::optional<FileIdentity> recorded_in_;
    std::uint64_t too_old_in_range_ = 0;
    std::uint64_t too_old_held_ = 0;  // lines passed over as too old since the last line that said so
    SeqRangeLine given_up_{kRowsGivenUpKey};
    bool giving_up_ = false;  // stopping, and the store refused: what is left is left to the next start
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
