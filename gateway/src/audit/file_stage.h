#pragma once
// The audit writer's file stage (writer.h states what it promises): the queue of entries waiting for the file, the
// chain head, the file, and the callers waiting for their lines. It has no thread of its own: whoever finds nobody
// writing writes (see writer.h); `writing_` says someone is. The writer numbers and links every entry waiting,
// appends their lines in one write, releases the callers waiting for them and hands the entries to the storage stage
// (storage_stage.h). Callers that submit with waiting each have a share of the queue, and callers waiting for room
// are let in one entry each in turn. A write that fails settles its callers' tickets as failed and starts a pause
// (see writer.h). Also here: what every copy of a producer shares (ProducerLink), and what runs
// once both stages are done (Finisher).
//
// The stage syncs what it writes, at its own pace (a group commit of syncs): when lines are written and no sync is
// running, a thread of the blocking pool syncs the file (fdatasync; the first sync of a file syncs its directory too);
// when that sync ends, the next one starts if lines were written since it began. So each sync covers the lines
// written since the one before it began, however slow the store, and the answers never wait for a sync. A file the
// writer has left is synced once more for its last lines and then let go; the stop syncs the file it is in once more.
// How far each file is synced is published to the storage stage (TrailFiles), which stores only synced lines.
//
// A sync that fails is never retried into a success: Linux reports a failed write-back once per open file and marks
// the pages clean, so the next sync of the file returns 0 whether or not the lines reached the disk. A sync that fails
// while the file holds lines past the point the last good sync reached gives those lines up: no row of them is
// stored, then or later, logged at error with the file and exactly their seqs; the writer moves the file aside (the
// next start reads back only the file at the path) and the chain goes on in a new file at the path. What is given up
// is what that sync was the first to cover: the lines written since the sync before it began, and those written
// while it ran. Every sync of a trail file goes through the descriptor the writer writes with, one at a time.
//
// How the syncs stand decides whether lines may be written at all: four states (TrailSync), moved between only by
// the outcome of a sync (or of a probe) and asked by the writer before each write.
//   Writing    the last sync that covered lines succeeded.
//   SetAside   one sync failed with lines at stake: they are given up and set aside with their file (above); the
//              chain goes on in a new file, which takes lines. A single failure (a transient write-back error) so
//              costs the lines of one sync and refuses no decision.
//   Failing    a sync failed again before one that covered lines succeeded: the disk keeps failing. No line is
//              written (the writer fails each write as on a full disk, so that decisions are answered with status
//              14), so no further file is set aside for lines the disk never took. After a pause (doubling from
//              `sync_retry_min` to `sync_retry_max` at each try that fails) the stage probes the disk with a record
//              of its own: a page written to "<trail>.probe" beside the trail, synced, and removed. Only a sync that
//              covered written data says the disk takes data again; one of an empty file says nothing. Logged once,
//              then at most once a second.
//   Recovered  the probe succeeded: lines are written again. A sync that covers lines then moves to Writing (and the
//              pause starts short again); one that fails moves back to Failing with the pause doubled, so that a disk
//              that passes the probe and fails the trail sets aside at most one file per pause.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/audit.h"
#include "gateway/src/audit/file_sink.h"
#include "gateway/src/audit/storage_stage.h"
#include "gateway/src/audit/writer.h"
#include "platform/adaptive_mutex.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "platform/unique_fd.h"

namespace vl::gateway::audit::detail {

/// Runs its action when the last holder lets go: the writer has ended once the file stage, the storage stage and
/// any pending report of dropped rows are all done.
struct Finisher {
    explicit Finisher(std::function<void()> action) : action(std::move(action)) {}
    ~Finisher() { action(); }
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    std::function<void()> action;
};

/// "audit write failed", rate-limited: the first at once, then at most one a second, with the number of entries
/// dropped and the range of sequence numbers they would have taken since the previous line (failed entries do not
/// move the chain head, so the same numbers come back while the file refuses lines). The limit is the writer's own
/// (a rate-limit key of its own), like the range and the count it reports: another writer of the process logging
/// the same line never holds this one's first line back.
class WriteFailedLine {
public:
    WriteFailedLine();
    void write(const std::error_code& error, std::uint64_t first, std::uint64_t last);

private:
    std::string key_;
    std::optional<std::uint64_t> since_;
    std::uint64_t to_ = 0;
    std::uint64_t dropped_ = 0;
};

/// How the trail's syncs stand (see the top of this file).
enum class TrailSync : std::uint8_t { Writing, SetAside, Failing, Recovered };

/// The file stage's settings for its syncs.
struct SyncSettings {
    /// How far the file opened at start-up is known to be on disk (a trail offset): up to the lines the store holds
    /// rows of.
    std::uint64_t synced_to = 0;
    /// The pause before the disk is probed while syncs keep failing, doubled at each try that fails.
    std::chrono::milliseconds retry_min{50};
    std::chrono::milliseconds retry_max{2000};
    /// Set once the stage has ended: whether its last sync succeeded (false also when it ended with syncs failing).
    std::shared_ptr<std::atomic<bool>> ended_synced;
};

/// The file stage (see the top of this file).
class AuditFileStage : public std::enable_shared_from_this<AuditFileStage> {
public:
    AuditFileStage(AuditFileSink file, core::AuditChainHead head, std::size_t capacity, std::size_t share,
                   std::optional<platform::Sender<StorageItem>> rows, std::shared_ptr<RowFeed> feed,
                   asio::any_io_executor runtime, std::shared_ptr<platform::BlockingPool> blocking,
                   std::shared_ptr<AuditCounters> counters, std::shared_ptr<Finisher> finisher,
                   std::chrono::milliseconds retry_min, std::chrono::milliseconds retry_max,
                   std::chrono::milliseconds path_check, SyncSettings syncs = {});

    enum class Offered { Taken, Full, Closed };

    /// Queues `entry` unless the queue is full or closed; the ticket of a taken entry in `ticket`. With a
    /// `caller`, the entry also needs room in that caller's share and must not pass the caller's own entries
    /// that wait for room. The caller writes the queue itself when nobody else is.
    /// `parked`: a step that is held and written later when its write fails, rather than dropped.
    Offered offer(core::AuditEntry& entry, std::uint64_t& ticket, std::optional<std::uint64_t> caller = {},
                  bool parked = false);

    /// offer_waiting() and written() of `self`, holding it for the whole wait: what a producer hands out holds the
    /// stage, not the producer, which may go before the wait is awaited.
    static asio::awaitable<std::optional<std::uint64_t>> offer_waiting(std::shared_ptr<AuditFileStage> self,
                                                                       core::AuditEntry entry, std::uint64_t caller);
    static asio::awaitable<std::optional<std::uint64_t>> offer_waiting(std::shared_ptr<AuditFileStage> self,
                                                                       std::vector<core::AuditEntry> group,
                                                                       std::uint64_t caller);
    static asio::awaitable<bool> written(std::shared_ptr<AuditFileStage> self, std::uint64_t ticket,
                                         std::uint64_t first);

    /// Queues `group` (one entry, or a group written whole or not at all) for `caller` once there is room for all
    /// of it (see AuditProducer::submit_waiting and submit_group); the ticket of its last entry.
    asio::awaitable<std::optional<std::uint64_t>> offer_waiting(std::vector<core::AuditEntry> group,
                                                                std::uint64_t caller);

    /// Queues `entry` for `caller` now, or parks it in the caller's turn with nobody waiting for it (see
    /// AuditProducer::submit_parked). False when the stage is closed.
    bool offer_parked(core::AuditEntry& entry, std::uint64_t caller);

    /// See AuditProducer::line_state.
    LineState line_state(std::uint64_t ticket, std::uint64_t first);

    /// See AuditProducer::await_written_here.
    LineState await_here(std::uint64_t ticket, std::chrono::nanoseconds limit);

    asio::awaitable<bool> written(std::uint64_t ticket, std::uint64_t first);

    /// Every producer is gone: what is queued is written, the file flushed, the rows' queue closed. Runs on the
    /// blocking pool unless a writer is at work, which then finishes the job itself.
    void close();

    /// Starts the syncs of the file opened at start-up (its lines from `synced_to` on, and its name). Call once, after
    /// the stage is shared.
    void start_syncs();

    /// A sync of the file the writer is in failed with lines at stake: a writer at work leaves it before it steps
    /// down; otherwise a runtime worker becomes the writer to do it, so that the file is left at once even when no
    /// entry comes.
    void leave_failed_file();

    /// How the trail's syncs stand now (see the top of this file).
    TrailSync syncs() const { return syncs_.load(std::memory_order_acquire); }

    const std::filesystem::path& path() const { return file_.path(); }

    /// Called on the writer's thread after each round it writes, with the round's number from 0 (tests). Set it
    /// before the first entry is offered.
    void set_after_round(std::function<void(int)> after_round) { after_round_ = std::move(after_round); }
    /// See AuditWriterOptions::sync_fault. Set it before the first entry is offered.
    void set_sync_fault(std::function<std::error_code(AuditSyncBy)> fault) { sync_fault_ = std::move(fault); }
    /// See AuditWriterOptions::open_fault. Set it before the first entry is offered.
    void set_open_fault(std::function<std::error_code()> fault) { open_fault_ = std::move(fault); }

    /// The room the writer keeps for lines between rounds, its file's write buffer included (tests: call it while
    /// nobody writes).
    std::size_t kept_line_room() const { return block_.capacity() + file_.buffer_capacity(); }

    /// How many callers wait for their lines on their own threads now (await_here; tests).
    std::size_t waiting_here() {
        std::lock_guard lock(mutex_);
        return spinners_;
    }

private:
    struct Waiting {
        std::uint64_t ticket;
        platform::detail::Waiter waiter;
    };
    struct RoomWaiter {
        std::vector<core::AuditEntry> entries;  // one, or a group that is queued (and written) together
        platform::detail::Waiter waiter;
        std::uint64_t ticket = 0;  // of the last entry, set when admitted; 0 when the stage ended first
        bool step = false;         // parked by submit_parked: nobody waits, and it is never dropped
    };

    /// The writer's work: a few rounds of taking the queue and writing it; then, if entries are still
    /// waiting, the writing is handed to a runtime worker so that this caller can answer.
    void write_rounds();

    /// The queue was just emptied: queues waiting entries, one per caller in turn, while there is room. Their
    /// waiters are returned in `ready`, to be completed once the lock is released.
    void admit_waiters_locked(std::vector<platform::detail::Waiter>& ready);

    /// True when `caller` has entries waiting for room (it must not pass them).
    bool has_parked_locked(std::uint64_t caller) const;

    /// True when `n` entries of `caller` may be queued now: the queue and the caller's share have room for all of
    /// them, and the caller has nothing waiting for room. A group larger than the room that either can have waits
    /// until it is alone there (it goes into the file in one write).
    bool has_room_locked(std::uint64_t caller, std::size_t n);

    /// Queues `group` in order, counted in `caller`'s share; the ticket of its last entry.
    std::uint64_t queue_locked(std::uint64_t caller, std::vector<core::AuditEntry>& group, bool step);

    /// Puts `parked` last in `caller`'s turn; a caller not yet listed joins the end of the round.
    void park_locked(std::uint64_t caller, std::shared_ptr<RoomWaiter> parked);

    /// A runtime worker writes on (the writer's flag is taken for it).
    void hand_to_runtime();

    /// Numbers, links and appends `batch_` in one write (after the steps held by an earlier failure, when the pause
    /// is over; during the pause nothing is written); settles its tickets and releases their waiters; holds its
    /// steps that failed; hands the written entries to storage.
    void write_batch();

    /// Appends the lines of `batch_`, numbered and linked from the head: the block in one write, or, when that
    /// fails, line by line (a group's lines in one write) up to the first write that fails. Returns how many lines
    /// (from the front) are in the file; the head has moved past exactly those. `error` is set when a write failed.
    std::size_t append_batch(std::error_code& error);

    /// Makes sure the lines go into the file at the trail's path, where the chain goes on: at most once per
    /// `path_check_` (before every write when it is 0) it looks whether the open file is still there and as this
    /// writer left it. When it was moved away (or another writer changed it), the chain goes on in the file at the
    /// path if that one is empty or ends with the head, else in a new file, once the one there is moved aside
    /// (logged). A file the writer has not written to yet (the one opened at start-up) is looked at before its
    /// first line the same way. The chain goes on: next seq, previous hash of the last line written. An error when
    /// no such file can be had at the path: the batch then fails, like a write that fails, and the next batch after
    /// the pause tries again.
    std::error_code follow_path();

    /// Why the writer leaves the open file: an operator moved it away, the writer moved it aside (it does not end
    /// with the head), another writer changed it, or a sync of it failed (the writer moved it aside).
    enum class Leaving { Moved, SetAside, Changed, SyncFailed };

    /// True when the storage stage asked the writer to leave the file it is in. Writer's thread only.
    bool leave_due() const;
    /// leave_due(), and no pause after a failure holds the writer back now. Writer's thread only.
    bool leave_now() const;

    /// Moves `file` aside because it does not continue the chain (`why`), logged; where it went.
    std::variant<std::string, AuditIoError> set_aside(const AuditFileSink& file, const std::string& why);

    /// Goes on in `next`, a file at the path that continues the chain: the old file left to the syncs for its last
    /// lines (after a failed sync, its lines given up are logged with their seqs), the old file's descriptor handed to
    /// the storage stage when it has none to read it with, the new one's rows read back from it, said (unless it was
    /// already, see Leaving).
    void adopt(AuditFileSink next, Leaving leaving);

    /// Gives the storage stage the open file's descriptor when it has no reader for it (it could not open one): the
    /// writer is done with the file. Nothing is written to the sink afterwards.
    void hand_over_descriptor();

    /// One trail file as the syncs see it. The descriptor is the writer's own (shared), so that a failed write-back
    /// is reported to these syncs; everything else is guarded by sync_mutex_.
    struct SyncedFile {
        std::shared_ptr<const platform::UniqueFd> fd;
        FileIdentity id;
        std::uint64_t base = 0;     ///< where the file begins in the trail
        std::uint64_t written = 0;  ///< where the writer's lines in it end (a trail offset)
        std::uint64_t synced = 0;   ///< lines that end here or before are on disk
        bool named = false;         ///< a sync of it and of its directory succeeded
        bool name_tried = false;    ///< a sync with no line to cover was made since the last line: not made again
        bool left = false;          ///< the writer has left it: synced once more if it has to be, then let go
        std::optional<std::string> failed;  ///< a sync failed with lines past `synced`: those are given up (the error)
    };

    /// The writer wrote lines into the file it is in: the syncs are started if none is running. Writer's thread.
    void note_written();
    /// Syncs every file with lines still to sync (and names a new file) until none is left; the thread that runs it
    /// took `syncing_`, and lets it go when it returns.
    void sync_rounds();
    /// The next file to sync and what the sync is to cover; null when none is due. The lock must be held.
    std::shared_ptr<SyncedFile> next_sync_locked(std::uint64_t& target, bool& naming, AuditSyncBy& by);
    /// Syncs `file` (and its directory when `naming`), through sync_fault_ first: the error, if any. Blocks.
    std::error_code sync_now(const SyncedFile& file, bool naming, AuditSyncBy by);
    /// The outcome of a sync of `file` that was to reach `target`: how far it is synced, or the lines it gives up;
    /// the state moved (see the top of this file); the storage stage told; the writer asked to leave a failed file it
    /// is in. False when the sync failed.
    bool settle_sync(const std::shared_ptr<SyncedFile>& file, std::uint64_t target, const std::error_code& error);
    /// Says, at error, which lines of `file` are given up: from `from` to `to` (trail offsets), their seqs read from
    /// the file. Blocks (a line or two).
    void log_given_up(const SyncedFile& file, std::uint64_t from, std::uint64_t to, const std::string& error);
    /// The stop's last sync of the file the writer is in, once every other sync has ended: true when it succeeded.
    /// From its start no sync is started elsewhere and no probe is tried.
    bool final_sync();
    /// sync_rounds() on this thread, once no other thread syncs.
    void sync_here();

    /// The probe (see the top of this file): armed for the pause, then made on the blocking pool. The lock must be
    /// held.
    void arm_probe_locked();
    void probe();
    /// Writes a page to the probe file beside the trail and syncs it (through sync_fault_ first); removes the file.
    std::error_code probe_disk();

    /// State moves on a sync's outcome (see the top of this file). The lock must be held.
    void lines_synced_locked();
    void lines_given_up_locked(const std::string& error);

    /// Hands the first `count` entries of the batch (those written) to the storage stage. A row the backlog cannot
    /// take is not kept: the storage stage reads its line back from the file later (see RowFeed::dropped_to).
    void send_rows(std::size_t count);

    /// The writer lets go of the queue (writing_ false), whichever way it leaves it: every way arms the timer for
    /// the steps a failed write holds, unless one is armed. The lock must be held, by the writer.
    void step_down_locked();

    /// True when steps held by a failed write may be tried again now. Writer's thread only.
    bool steps_due() const;

    /// Makes a runtime timer write the held steps at `at`, without waiting for new entries.
    void retry_at(std::chrono::steady_clock::time_point at);

    /// Where `first`..`last` stand (see AuditProducer::line_state). The lock must be held.
    LineState state_locked(std::uint64_t first, std::uint64_t last) const;

    /// Records the tickets `first`..`last` as failed. The lock must be held.
    void note_failed_locked(std::uint64_t first, std::uint64_t last);

    /// After the last round of a closed stage: flush, release everyone, end the storage stage.
    void finish();

    /// The writer's flag is taken: whoever takes it writes until the queue is empty or hands it on.
    void start_writing_locked();

    const std::size_t capacity_;
    // Read without the lock by callers waiting in await_here: whether the writer stepped down for them.
    std::atomic<bool> handed_on_{false};

    // Adaptive: every decision takes it two or three times for a few dozen nanoseconds, and the callers waiting
    // for a write group all reach for it when the group lands; sleeping in the kernel for it was a third of the
    // process's futex calls at 64 callers.
    platform::AdaptiveMutex mutex_;  // guards everything below up to the writer's own state
    std::vector<core::AuditEntry> pending_;
    std::vector<bool> pending_parked_;  // per entry of pending_: a step that must not be dropped
    std::vector<bool> pending_joined_;  // per entry of pending_: in one group with the entry before it
    std::uint64_t enqueued_ = 0;
    // Tickets up to here are settled (written or failed). Changed under the lock; await_here also reads it without.
    std::atomic<std::uint64_t> settled_{0};
    // The settled tickets that failed, as ascending runs; the oldest runs are forgotten past a bound, and a ticket
    // up to `forgotten_to_` counts as failed (a caller is never told written by mistake).
    std::deque<std::pair<std::uint64_t, std::uint64_t>> failed_;
    std::uint64_t forgotten_to_ = 0;
    bool retry_armed_ = false;  // a timer will write the held steps
    bool writing_ = false;
    bool closed_ = false;
    bool ended_ = false;
    std::size_t spinners_ = 0;  // callers in await_here
    std::uint64_t next_waiter_ = 0;
    std::map<std::uint64_t, Waiting> waiting_;  // by waiter id
    // Fair shares: entries of each caller now queued, the callers' entries waiting for room (in arrival order),
    // and the callers with waiting entries in the order they are served (one entry each per turn).
    const std::size_t share_;
    std::unordered_map<std::uint64_t, std::size_t> held_by_caller_;
    // A caller is listed in waiting_callers_ exactly while it has an entry in room_waiters_; the entry may be empty
    // for a while after its waiters withdrew, until the caller's turn comes and both are let go together.
    std::unordered_map<std::uint64_t, std::deque<std::shared_ptr<RoomWaiter>>> room_waiters_;
    std::deque<std::uint64_t> waiting_callers_;

    // The writer's own state: only the thread that set writing_ touches it.
    AuditFileSink file_;
    core::AuditChainHead head_;
    std::vector<core::AuditEntry> batch_;
    std::vector<bool> batch_parked_;
    std::vector<bool> batch_joined_;
    std::vector<core::AuditEntry> held_steps_;  // steps whose write failed, written first once the file takes lines
    bool failing_ = false;                       // the last write failed
    std::chrono::steady_clock::time_point retry_at_{};  // while failing, nothing is written before this
    const std::chrono::milliseconds retry_min_;
    const std::chrono::milliseconds retry_max_;
    std::chrono::milliseconds pause_;
    std::error_code last_error_;
    WriteFailedLine failed_line_;
    std::vector<platform::detail::Waiter> admitted_;
    std::string block_;  // a round's lines; room past what a full queue of ordinary lines takes is given back
    // Where the current file begins among the offsets handed to the storage stage (see TrailFiles).
    std::uint64_t base_ = 0;
    const std::chrono::milliseconds path_check_;
    std::chrono::steady_clock::time_point next_path_check_{};
    std::optional<std::string> moved_to_;  // the open file was moved away (there), and no new one is open yet
    Leaving leaving_ = Leaving::Moved;     // and why
    bool checked_ = false;  // the open file is known to end with the head (or to hold only this writer's lines)
    std::vector<std::uint64_t> line_ends_;  // where each line of the batch ends in the trail
    std::vector<std::uint64_t> line_sizes_;  // and its size, its line feed included
    std::optional<platform::Sender<StorageItem>> rows_;
    std::shared_ptr<RowFeed> feed_;
    std::function<void(int)> after_round_;
    std::function<std::error_code(AuditSyncBy)> sync_fault_;
    std::function<std::error_code()> open_fault_;
    SeqRangeLine deferred_{kRowsDeferredKey};


    asio::any_io_executor runtime_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::shared_ptr<AuditCounters> counters_;
    std::shared_ptr<Finisher> finisher_;

    // The syncs (see the top of this file). current_ is the writer's (its thread only); the files are shared with the
    // thread that syncs, under sync_mutex_.
    std::shared_ptr<SyncedFile> current_;
    std::atomic<std::uint64_t> leave_below_{0};  // the writer leaves its file while its base is below this
    std::atomic<TrailSync> syncs_{TrailSync::Writing};
    std::mutex sync_mutex_;  // guards everything below, and the SyncedFile fields
    std::condition_variable sync_idle_;
    std::deque<std::shared_ptr<SyncedFile>> to_sync_;  // the files not let go yet, oldest first
    bool syncing_ = false;   // a thread runs sync_rounds (or the stop's last sync)
    // When the last sync of sync_rounds began; read and written only by the thread holding `syncing_`.
    std::chrono::steady_clock::time_point last_sync_began_{};
    static constexpr std::chrono::milliseconds kSyncSpacing{5};
    bool syncs_over_ = false;  // the stage is stopping: syncs are made by its last writer only, no probe is tried
    bool probe_armed_ = false;
    const std::chrono::milliseconds sync_retry_min_;
    const std::chrono::milliseconds sync_retry_max_;
    std::chrono::milliseconds sync_pause_;
    std::string last_sync_error_;
    std::shared_ptr<std::atomic<bool>> ended_synced_;
    std::filesystem::path trail_path_;  // the trail's path (the writer's file_ is its own thread's)
    platform::UniqueFd dir_fd_;  // the trail's directory, whose syncs keep a new file's name
};

/// What every copy of a producer shares: the last one to go closes the file stage.
struct ProducerLink {
    ProducerLink(std::shared_ptr<AuditFileStage> stage, std::shared_ptr<AuditCounters> counters)
        : stage(std::move(stage)), counters(std::move(counters)) {}
    ~ProducerLink() { stage->close(); }
    ProducerLink(const ProducerLink&) = delete;
    ProducerLink& operator=(const ProducerLink&) = delete;

    std::shared_ptr<AuditFileStage> stage;
    std::shared_ptr<AuditCounters> counters;
};

}  // namespace vl::gateway::audit::detail
