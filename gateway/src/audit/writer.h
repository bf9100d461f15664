#pragma once
// The audit writer: the sole owner of the hash chain. It numbers each entry, links it to the entry written
// before it and appends it as one JSON line to the audit file; when a store is attached, it then inserts the
// entry's row. The file is the primary record: a row is written only after its line. Because numbering and
// linking happen in the writer, in file order, the file is one chain however many producers there are, and an
// entry dropped on a full queue leaves no gap in it.
//
// Two stages, each with its own pace (file_stage.h and storage_stage.h hold them):
//   - The file stage has no thread of its own. A producer that finds nobody writing becomes the writer: it takes
//     every entry waiting (its own included), numbers and links them, appends their lines in one write and
//     releases every caller waiting for one of them, then hands the entries to the storage stage. Producers that
//     arrive meanwhile only queue their entry; the writer takes them in its next round (a group commit). At one
//     caller a decision costs one write system call and no thread hand-off; under load one write serves many.
//     A caller that waits for its line on its own thread (await_written_here) is a follower of the group: it
//     goes on at once on that thread when its line is written, and when the writer has served its rounds and
//     steps down, one such follower writes on (once at most: then it answers, and hands the writing to another
//     follower or to a runtime worker); otherwise a runtime worker does.
//   - The file stage also syncs what it writes, at its own pace: a thread of the blocking pool syncs the file
//     whenever lines were written since the last sync began, one sync after the other (a group commit of syncs),
//     never on the decision path. A sync that fails is never retried into a success (Linux reports a failed
//     write-back once and then calls the pages clean): the lines it was the first to cover never get a row, logged
//     at error with the file and exactly their seqs, and the writer moves that file aside and goes on with the
//     chain in a new file at the path; while syncs keep failing, no line is written until a probe shows that written
//     data reaches the disk again, so that a lasting failure sets aside one or two files rather than one per failure
//     (file_stage.h, TrailSync). A start goes on after the seqs of the files set aside too (recovery.h).
//   - The storage stage is a task on the runtime that takes the written entries in order, in transactions of up
//     to `max_group` rows, from a bounded backlog, each once the lines it stands for are synced (so the store never
//     holds a row that a power loss takes from the file). It never syncs, so a slow store never paces the syncs. A
//     file the stage could not open to read rows back from (no descriptor left) is tried again, and those rows wait
//     for it. A slow, locked or failed database never delays a line or an answer. The file is the record and the
//     database a projection of it: a row that does not fit the backlog, or that the store refuses, is stored later
//     from its line in the file (logged, rate-limited, with "audit storage write failed (JSONL line persisted;
//     replay from JSONL on restart)"). The stage reads such lines back once the backlog has room again, retrying a
//     store that refuses whole transactions (locked, missing table) with a growing pause, and at start-up it reads
//     back every line written since the last point the database recorded as stored (the whole file the first time),
//     after the gateway listens. Storing is idempotent (the row id derives from the entry),
//     and lines older than the rows retention keeps are passed over. A line that does not read back, or whose row the
//     store refuses again, is logged once and counted.
//
// How a producer submits an entry (policy decisions, audit ingestion, approvals, escalations):
//
//     // held by the service, copied from AuditWriterHandle::producer at start-up
//     gateway::audit::AuditProducer audit;
//
//     auto entry = core::AuditEntry::unchained(core::now_unix_nanos(), core::AuditEventType::PolicyViolation,
//                                              zezuz_id, session_id, std::move(payload), std::move(lineage),
//                                              std::move(redaction) /* optional */);
//     // a caller that answers only once its entry is in the file, waiting for room in its own share:
//     auto ticket = audit.try_submit(entry, caller);
//     if (!ticket) ticket = co_await audit.submit_waiting(std::move(entry), caller);
//     if (!ticket || !co_await audit.written(*ticket)) { /* not in the file: answer with an error, never as done */ }
//
//     // entries that stand or fall together (the decisions of one batch): all of their lines are in the file, or none:
//     auto tickets = co_await audit.submit_group(std::move(entries), caller);
//     if (!tickets || !co_await audit.written(tickets->last, tickets->first)) { /* none of them is in the file */ }
//
//     // a step that must neither wait nor be lost (approvals, escalations):
//     audit.submit_parked(std::move(entry));
//
// When a write fails (a full file system, a file-size limit), the entries of that write are dropped, with no gap in
// the chain: the head does not move past them, so the next entry takes their number. Their callers learn it
// (written() is false), and the writer pauses: the entries that come during the pause fail at once without a write,
// and the first group after it tries the file again; the pause doubles at each failure in a row, from
// `write_retry_min` to `write_retry_max`, and ends at the first write that succeeds. Approval and escalation steps
// (submit_parked) are not dropped: a step whose write failed is held and written before anything else once the
// file takes lines again, retried by a timer on the runtime at the end of each pause without waiting for new
// entries. At the writer's end, steps still held are tried once more; those that cannot be written then are logged
// and counted (AuditCounters::steps_unwritten). Failed writes are logged as "audit write failed" with `error` and
// the `seq` range, at most one line a second (`suppressed` counts the ones held back).
//
// The trail stays at its path. When the file is moved away while the writer runs (renamed or deleted, as a log
// rotation without copytruncate does), the writer notices at its first write after that, or at the first one a second
// after its last look (a stat per write would cost every decision a system call), and goes on in a new file at the
// path (0600, or the file already there, after what it holds): the chain goes on (the next seq, linked to the last
// line written), logged at warning level with where the old file went ("deleted" or its new path) and the seq the
// new file starts at. Lines written before the switch are in the old file, the rest in the new one; a new file that
// cannot be made fails the writes like a full disk, so that no line goes into a file that is no longer the trail
// once the writer knows. Only one process writes a trail (trail_lock.h).
//
// A new line only ever follows the entry the head names. A file found at the path is taken only when it is empty or
// its last line is that entry; one that ends elsewhere (another chain, the trail renamed back after the writer went
// on without it), in a fragment without a line feed, or that someone else wrote to (seen at the same look), is
// renamed to "<file>.aside-<nanoseconds>" (logged at warning level with where it went) and the chain goes on in a new
// file. The file opened at start-up is looked at the same way before its first line: start-up hands the writer a
// head past the file's end when the file's last entry holds a later seq than its checked head (recovery.h).
//
// `submit` (offered without waiting, dropped on a full queue) remains for producers that may lose entries; the
// gateway has none. The `seq`, `previous_hash` and `entry_hash` of a submitted entry are ignored (the writer sets
// them). A submit may write the queued lines itself before it returns, which is one short append to the file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/audit.h"
#include "gateway/src/audit/file_sink.h"
#include "gateway/src/audit/recovery.h"
#include "gateway/src/storage/backend.h"
#include "platform/runtime.h"

namespace vl::gateway::audit {

namespace asio = boost::asio;

/// Entries that may wait for the file before producers start dropping.
inline constexpr std::size_t kAuditChannelCapacity = 4096;
/// Entries one caller may have queued at once when it submits with waiting (decisions, reported events): a caller
/// that floods the trail waits for its own share to be written, while everybody else still finds room.
inline constexpr std::size_t kAuditCallerShare = 256;
/// Written entries that may wait for the database; rows beyond it are stored later from their lines.
inline constexpr std::size_t kAuditStorageBacklog = 16384;

/// The share of approval and escalation steps (submit_parked): one of their own, so that no flood by agents can
/// crowd them out. Agent keys are hash prefixes, which never take this value but by a 2^-64 chance.
inline constexpr std::uint64_t kAuditStepsCaller = ~std::uint64_t{0};

/// The fairness key of an agent for submit_waiting: agent ids are hash prefixes, so their first bytes spread well.
inline std::uint64_t caller_key(const core::ZezuzId& agent) {
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i) key = key << 8 | agent.bytes[static_cast<std::size_t>(i)];
    return key;
}

namespace detail {
class AuditFileStage;
struct ProducerLink;
}  // namespace detail

/// What the writer has counted since it started, shared by every producer copy.
struct AuditCounters {
    std::atomic<std::uint64_t> dropped{0};          ///< entries refused because the file stage was full
    std::atomic<std::uint64_t> written{0};          ///< lines appended to the file
    std::atomic<std::uint64_t> storage_dropped{0};   ///< rows that did not fit the backlog (stored later from the file)
    std::atomic<std::uint64_t> storage_failed{0};    ///< rows given up: refused again when read back, or unreadable
    std::atomic<std::uint64_t> storage_replayed{0};  ///< rows stored from the file that the database lacked
    std::atomic<std::uint64_t> write_failed{0};      ///< entries whose write failed (steps held count each time)
    std::atomic<std::uint64_t> steps_unwritten{0};   ///< held steps that could not be written by the writer's end
    std::atomic<std::uint64_t> read_backs{0};        ///< reads of the file for rows (each of a bounded stretch)
    std::atomic<std::uint64_t> lines_read_back{0};   ///< lines those reads looked at, passed over ones included
};

/// The tickets of a group of entries (AuditProducer::submit_group), consecutive from `first` to `last`.
struct GroupTickets {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

/// Where the line of a ticket stands.
enum class LineState {
    Pending,  ///< not yet written nor failed
    Written,  ///< in the audit file
    Failed,   ///< its write failed (the entry was dropped), or there is no writer to write it
};

/// The producers' handle on the audit trail. Cheap to copy; every copy feeds the same writer and shares one
/// drop counter, and one object may be used from many threads at once. The writer finishes (writes what is
/// queued, flushes the file, stores the remaining rows) once every copy (and the start-up handle's) is gone.
class AuditProducer {
public:
    /// The warning logged for an entry dropped on a full queue, unless the caller names its own.
    static constexpr std::string_view kDefaultFullWarning = "audit channel full — entry dropped";

    AuditProducer() = default;

    /// Offers `entry` to the writer without waiting for room. Accepted: true. A full queue drops it, adds 1 to
    /// the drop counter and logs `full_warning` at warning level with the field `dropped` (the count so far); a
    /// producer that is not connected to a writer drops it and logs "audit channel closed — AuditWriter task has
    /// exited" at error level, uncounted. The entry's `seq`, `previous_hash` and `entry_hash` are ignored.
    bool submit(core::AuditEntry entry, std::string_view full_warning = kDefaultFullWarning) const;

    /// submit(), returning the entry's ticket for written(); nullopt when the entry was dropped.
    std::optional<std::uint64_t> submit_tracked(core::AuditEntry entry,
                                                std::string_view full_warning = kDefaultFullWarning) const;

    /// Queues `entry` without ever dropping it: when the queue is full, or `caller` already has its share
    /// (kAuditCallerShare) queued, the call waits until a writer makes room, and callers waiting for room are let in
    /// one entry each in turn. `caller` is any number that tells callers apart (a hash of the agent's id). Returns
    /// the entry's ticket; nullopt when the writer has ended and the entry was not taken. Cancelling the wait
    /// withdraws the entry (it throws operation_aborted, as every waiting operation here does). The wait holds the
    /// writer, not this producer, which may go before it is awaited (so may written()'s).
    asio::awaitable<std::optional<std::uint64_t>> submit_waiting(core::AuditEntry entry, std::uint64_t caller) const;

    /// Queues `entries` (at least one) as one group, waiting for room as submit_waiting() does: they take
    /// consecutive tickets and numbers and go into the file in one write, so that either every line of the group is
    /// in the file or none is (a write stopped part way is cut back whole; when the lines waiting are written one
    /// by one after a failed write, the group is written as one). The group needs room for all of it in the queue
    /// and in `caller`'s share; a group larger than either waits until it is alone there. Returns its tickets, for
    /// written(last, first); nullopt when the writer has ended and the group was not taken, or when it is empty.
    /// Cancelling the wait withdraws the group.
    asio::awaitable<std::optional<GroupTickets>> submit_group(std::vector<core::AuditEntry> entries,
                                                              std::uint64_t caller) const;

    /// Queues `entry` without waiting and without dropping it: when there is no room, the entry itself waits for
    /// its turn in `caller`'s share (approval and escalation steps by default, see kAuditStepsCaller) and a writer
    /// queues it when room comes, before the writer ends. For producers that must not wait (a timer firing an
    /// escalation) and must not lose their entry; what they park is bounded by what they stand for (held
    /// approvals). False only when the producer is not connected or the writer has ended (logged).
    bool submit_parked(core::AuditEntry entry, std::uint64_t caller = kAuditStepsCaller) const;

    /// submit_waiting() when there is room now, without a coroutine: the ticket, or nullopt with `entry` left as
    /// it was for a following submit_waiting().
    std::optional<std::uint64_t> try_submit(core::AuditEntry& entry, std::uint64_t caller) const;

    /// Where the line of `ticket` stands now. With `first` (a ticket of the same caller before it), Written only
    /// when every line from `first` to `ticket` is written, Failed when any write among them failed (another
    /// caller's line between them included: a caller told Failed may still find some of its lines in the file,
    /// never the reverse). A producer that is not connected has no line: Failed.
    LineState line_state(std::uint64_t ticket, std::uint64_t first = 0) const;
    /// Completes once the writer has written the entry of `ticket` or its write failed: true when it is in the
    /// audit file (with `first`, as line_state). A caller that answers only after a true has its entry in the
    /// trail even if the process is killed right after; a false means the entry was dropped.
    asio::awaitable<bool> written(std::uint64_t ticket, std::uint64_t first = 0) const;
    /// Waits on the calling thread, spinning, for at most `limit` for the line of `ticket`: Written or Failed once
    /// it is settled, Pending when the time is up (then wait with written()). Meanwhile the caller writes queued
    /// lines itself when the writer steps down for the callers waiting this way. A caller resumed by written() runs
    /// on the writer's thread after everyone the writer released before it, or on a worker woken for it; this
    /// spares it both.
    LineState await_written_here(std::uint64_t ticket, std::chrono::nanoseconds limit) const;

    /// Entries dropped so far because the queue was full, by all copies together.
    std::uint64_t dropped() const;
    /// The writer's counters; null for a producer that is not connected.
    std::shared_ptr<const AuditCounters> counters() const;

    /// True when this handle is not connected to a writer.
    bool is_closed() const;

    /// A producer of the writer behind `link` (what spawn_audit_writer hands out).
    explicit AuditProducer(std::shared_ptr<detail::ProducerLink> link) : link_(std::move(link)) {}

private:
    std::shared_ptr<detail::ProducerLink> link_;
};

/// What start-up hands to its caller.
struct AuditWriterHandle {
    AuditProducer producer;  ///< copied into every producer
    /// Where the writer resumes the chain recovered from the file (the next entry's number and
    /// previous hash). For start-up logs and tests only: producers never number entries.
    core::AuditChainHead resumed;
    /// Ready once every producer is gone and the writer has written what was queued, flushed the file and stored
    /// the rows it still held (rows it could not store are read back from the file at the next start).
    std::shared_future<void> stopped;
    /// Lets the storage stage read back the lines written before this start whose rows the database lacks (see
    /// AuditWriterOptions::catch_up_at_start); harmless to call again.
    std::function<void()> start_catch_up;
    /// Stops taking entries, as if every producer were gone: what is queued is written and the writer ends, so that
    /// a producer still held somewhere (a task that has not ended yet) cannot keep it open. Later submits are
    /// refused as when the writer is stopping. Harmless to call again.
    std::function<void()> close;
    /// Leaves the rows not stored yet to the next start, which reads their lines back from the file: a stop near
    /// its end then waits only for the file's last lines and sync, not for a backlog of rows. Harmless to call again.
    std::function<void()> leave_rows;
    /// Once `stopped` is ready: true when the writer's last sync of the trail succeeded, so that every line written
    /// is on disk; false when it failed, or when the writer ended with its syncs failing (lines refused).
    std::function<bool()> ended_synced;
};

/// Why the writer syncs (AuditWriterOptions::sync_fault): the lines written to the file it is in since the last sync
/// began, or a new file's name (Lines); the last lines of a file it has left (Leaving); the file it is in as it stops
/// (Stopping); or the page it writes beside the trail to try whether a failing disk takes data again (Probe).
enum class AuditSyncBy { Lines, Leaving, Stopping, Probe };

/// Tuning of the writer; the defaults are what the gateway runs with.
struct AuditWriterOptions {
    /// The audit directory; default_audit_dir() when absent.
    std::optional<std::filesystem::path> dir;
    /// Most rows stored in one transaction.
    std::size_t max_group = 512;
    /// Entries that may wait for the file; tests shrink it to make producers drop.
    std::size_t channel_capacity = kAuditChannelCapacity;
    /// Entries one caller may have queued when submitting with waiting.
    std::size_t caller_share = kAuditCallerShare;
    /// Written entries that may wait for the database; tests shrink it so that rows come from the file.
    std::size_t storage_backlog = kAuditStorageBacklog;
    /// How long the storage stage lets rows gather after the first of a quiet spell, so that a trickle of
    /// decisions shares transactions instead of paying one commit (a log sync and several wake-ups) each. The
    /// rows are already in the file, so the wait delays only when they can be queried.
    std::chrono::milliseconds storage_gather{10};
    /// How old the oldest row is that the database keeps (retention removes older ones): lines older than this, or
    /// within an hour of it (kRetentionMargin), are not stored again when read back. Absent, or longer than the
    /// time since the epoch: every line is.
    std::optional<std::chrono::seconds> keep_rows_for;
    /// Most lines one read back of the file looks at, those passed over included (a read also stops at 4 MiB or
    /// `max_group` rows): what a stop, or a row arriving, may have to wait for.
    std::size_t read_back_lines = 4096;
    /// Whether lines written before this start are read back at once; the gateway starts that only once it
    /// listens (AuditWriterHandle::start_catch_up). Rows of lines written after the start are always stored.
    bool catch_up_at_start = true;
    /// The pause after the store refused a whole transaction, doubled at each refusal in a row up to the longest.
    std::chrono::milliseconds storage_retry_min{50};
    std::chrono::milliseconds storage_retry_max{2000};
    /// While syncs keep failing: the pause before the disk is tried again, doubled at each try that fails (and at
    /// each failure of the lines let in after a try succeeded) up to the longest.
    std::chrono::milliseconds sync_retry_min{50};
    std::chrono::milliseconds sync_retry_max{2000};
    /// The pause after a write to the file failed, doubled at each failure in a row up to the longest: entries that
    /// come meanwhile fail without a write.
    std::chrono::milliseconds write_retry_min{4};
    std::chrono::milliseconds write_retry_max{1000};
    /// How often, at most, a write first looks whether the file is still at its path (0: before every write).
    std::chrono::milliseconds file_check{1000};
    /// Called on the writer's thread after each round it writes, with the round's number from 0 (tests: holding it
    /// there holds every line queued meanwhile).
    std::function<void(int)> after_round;
    /// Tests: called on the syncing thread just before each sync (fdatasync) of a trail file or of the probe, with why
    /// it is made. An error it returns is taken as the sync's own and the sync is not made, as when the disk failed
    /// the write-back of some of the file's pages.
    std::function<std::error_code(AuditSyncBy)> sync_fault;
    /// Tests: called just before each opening of a trail file for reading (for the rows read back from it). An error
    /// it returns is taken as the open's own and the file is not opened, as when the process is out of descriptors.
    std::function<std::error_code()> open_fault;
};

using AuditStartResult = std::variant<AuditWriterHandle, AuditIoError>;

/// Recovers the chain from `gateway-default.jsonl` in the audit directory, opens the file and starts the writer:
/// the storage task on the calling coroutine's executor (it does not wait for the task), the file stage in the
/// producers. Start-up and the final flush run on `blocking`. Must be awaited on the runtime.
asio::awaitable<AuditStartResult> spawn_audit_writer(std::shared_ptr<storage::StorageBackend> storage,
                                                     std::shared_ptr<platform::BlockingPool> blocking,
                                                     AuditWriterOptions options = {});

}  // namespace vl::gateway::audit
