#include "gateway/src/audit/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/paths.h"
#include "gateway/src/audit/read_back.h"
#include "platform/adaptive_mutex.h"
#include "platform/channel.h"
#include "platform/cpu_relax.h"
#include "platform/inline_executor.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::audit {

using log = platform::log::Module<"vl_gateway::audit::writer">;

namespace detail {

namespace {

constexpr std::string_view kStorageFailed =
    "audit storage write failed (JSONL line persisted; replay from JSONL on restart)";
// Keys of the rate-limited storage lines: one for rows the backlog could not take, one for rows or lines given up,
// one for whole transactions the store refused.
constexpr std::string_view kRowsDeferredKey = "audit storage: rows deferred to the file";
constexpr std::string_view kRowsGivenUpKey = "audit storage: rows given up";
constexpr std::string_view kStoreRefusedKey = "audit storage: transaction refused";
constexpr std::string_view kCaughtUpKey = "audit storage: rows stored from the file";
constexpr std::string_view kUnreadableKey = "audit storage: unreadable lines";

/// Rounds one writer serves before it hands the writing on: its own caller waits for it to return.
constexpr int kRoundsPerWriter = 2;

/// A caller waiting on its own thread reads the clock once per this many spins, and spins this many times with the
/// processor's pause hint before it yields between looks.
constexpr unsigned kSpinsPerClockRead = 32;
constexpr unsigned kPausesBeforeYield = 512;

}  // namespace

/// A written entry on its way to the database, with where its line is in the file: [start, end).
struct WrittenRow {
    core::AuditEntry entry;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
/// What the storage stage receives: a row, or nothing (a wake-up: start_catch_up was called).
using StorageItem = std::optional<WrittenRow>;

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

    /// Wakes the storage stage after catch_up_allowed is set. The file stage lets it go when it ends, so that it
    /// never keeps the backlog open.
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
};

/// A rate-limited storage line about rows (see platform::log::limited): the first at once, then one a second at
/// most, each naming the range of seqs held back since the last one written. Used by one thread at a time.
class SeqRangeLine {
public:
    explicit SeqRangeLine(std::string_view key) : key_(key) {}
    void write(std::string_view error, std::uint64_t first, std::uint64_t last) {
        const std::uint64_t from = since_.value_or(first);
        const bool logged = platform::log::limited().write(log::target, platform::log::Level::error, key_,
                                                           kStorageFailed,
                                                           {{"error", error}, {"seq_from", from}, {"seq_to", last}});
        since_ = logged ? std::nullopt : std::optional<std::uint64_t>(from);
    }

private:
    std::string_view key_;
    std::optional<std::uint64_t> since_;
};

/// Runs its action when the last holder lets go: the writer has ended once the file stage, the storage stage and
/// any pending report of dropped rows are all done.
struct Finisher {
    explicit Finisher(std::function<void()> action) : action(std::move(action)) {}
    ~Finisher() { action(); }
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    std::function<void()> action;
};

/// The file stage: the queue of entries waiting for the file, the chain head, the file, and the callers waiting
/// for their lines. Whoever finds nobody writing writes (see the header); `writing_` says someone is.
class AuditFileStage : public std::enable_shared_from_this<AuditFileStage> {
public:
    AuditFileStage(AuditFileSink file, core::AuditChainHead head, std::size_t capacity, std::size_t share,
                   std::optional<platform::Sender<StorageItem>> rows, std::shared_ptr<RowFeed> feed,
                   asio::any_io_executor runtime, std::shared_ptr<platform::BlockingPool> blocking,
                   std::shared_ptr<AuditCounters> counters, std::shared_ptr<Finisher> finisher)
        : capacity_(capacity == 0 ? 1 : capacity),
          share_(std::clamp<std::size_t>(share, 1, capacity_)),
          file_(std::move(file)),
          head_(head),
          rows_(std::move(rows)),
          feed_(std::move(feed)),
          runtime_(std::move(runtime)),
          blocking_(std::move(blocking)),
          counters_(std::move(counters)),
          finisher_(std::move(finisher)) {}

    enum class Offered { Taken, Full, Closed };

    /// Queues `entry` unless the queue is full or closed; the ticket of a taken entry in `ticket`. With a
    /// `caller`, the entry also needs room in that caller's share and must not pass the caller's own entries
    /// that wait for room. The caller writes the queue itself when nobody else is.
    Offered offer(core::AuditEntry& entry, std::uint64_t& ticket, std::optional<std::uint64_t> caller = {}) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return Offered::Closed;
            if (pending_.size() >= capacity_) return Offered::Full;
            if (caller) {
                if (has_parked_locked(*caller)) return Offered::Full;
                std::size_t& held = held_by_caller_[*caller];
                if (held >= share_) return Offered::Full;
                ++held;
            }
            pending_.push_back(std::move(entry));
            ticket = ++enqueued_;
            if (writing_) return Offered::Taken;
            start_writing_locked();
        }
        write_rounds();
        return Offered::Taken;
    }

    /// offer_waiting() and written() of `self`, holding it for the whole wait: what a producer hands out holds the
    /// stage, not the producer, which may go before the wait is awaited.
    static asio::awaitable<std::optional<std::uint64_t>> offer_waiting(std::shared_ptr<AuditFileStage> self,
                                                                       core::AuditEntry entry, std::uint64_t caller) {
        co_return co_await self->offer_waiting(std::move(entry), caller);
    }
    static asio::awaitable<void> written(std::shared_ptr<AuditFileStage> self, std::uint64_t ticket) {
        co_await self->written(ticket);
    }

    /// Queues `entry` for `caller` once there is room (see AuditProducer::submit_waiting).
    asio::awaitable<std::optional<std::uint64_t>> offer_waiting(core::AuditEntry entry, std::uint64_t caller) {
        std::uint64_t ticket = 0;
        switch (offer(entry, ticket, caller)) {
            case Offered::Taken: co_return ticket;
            case Offered::Closed: co_return std::nullopt;
            case Offered::Full: break;
        }
        // Parked with its entry; a writer admits it (queues it and sets its ticket) when room comes, or the stage
        // ends (ticket 0). The waiter may be completed on another thread as soon as it is stored.
        auto parked = std::make_shared<RoomWaiter>();
        parked->entry = std::move(entry);
        std::shared_ptr<AuditFileStage> self(shared_from_this());
        bool write_now = false;
        auto arm = [self, parked, caller, &write_now](platform::detail::Waiter w) {
            bool admitted = false;
            {
                std::lock_guard lock(self->mutex_);
                parked->waiter = std::move(w);
                if (self->closed_) {
                    admitted = true;  // ticket stays 0: not taken
                } else if (self->pending_.size() < self->capacity_ && !self->has_parked_locked(caller) &&
                           self->held_by_caller_[caller] < self->share_) {
                    // Room came between the first try and now: take it, as offer() would have.
                    ++self->held_by_caller_[caller];
                    self->pending_.push_back(std::move(parked->entry));
                    parked->ticket = ++self->enqueued_;
                    admitted = true;
                    if (!self->writing_) {
                        self->start_writing_locked();
                        write_now = true;
                    }
                } else {
                    self->park_locked(caller, parked);
                }
            }
            if (admitted) {
                platform::detail::Waiter done;
                {
                    std::lock_guard lock(self->mutex_);
                    done = std::move(parked->waiter);
                }
                done.complete();
            }
        };
        auto disarm = [weak = std::weak_ptr<AuditFileStage>(self), parked, caller] {
            auto s = weak.lock();
            if (!s) return;
            platform::detail::Waiter w;
            {
                std::lock_guard lock(s->mutex_);
                auto it = s->room_waiters_.find(caller);
                if (it == s->room_waiters_.end()) return;
                auto& queue = it->second;
                auto at = std::find(queue.begin(), queue.end(), parked);
                if (at == queue.end()) return;  // admitted already: its entry will be written
                // The caller keeps its place in waiting_callers_ (and so its entry here, even when empty): the
                // next admission passes over it and lets both go together, so the two lists never disagree.
                queue.erase(at);
                w = std::move(parked->waiter);
            }
            w.complete(platform::detail::aborted());
        };
        co_await platform::detail::suspend_until(arm, disarm);
        if (write_now) write_rounds();
        co_return parked->ticket == 0 ? std::nullopt : std::optional<std::uint64_t>(parked->ticket);
    }

    /// Queues `entry` for `caller` now, or parks it in the caller's turn with nobody waiting for it (see
    /// AuditProducer::submit_parked). False when the stage is closed.
    bool offer_parked(core::AuditEntry& entry, std::uint64_t caller) {
        std::uint64_t ticket = 0;
        switch (offer(entry, ticket, caller)) {
            case Offered::Taken: return true;
            case Offered::Closed: return false;
            case Offered::Full: break;
        }
        auto parked = std::make_shared<RoomWaiter>();
        parked->entry = std::move(entry);
        bool write_now = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (pending_.size() < capacity_ && !has_parked_locked(caller) && held_by_caller_[caller] < share_) {
                // Room came since the first try.
                ++held_by_caller_[caller];
                pending_.push_back(std::move(parked->entry));
                ++enqueued_;
                if (!writing_) {
                    start_writing_locked();
                    write_now = true;
                }
            } else {
                park_locked(caller, std::move(parked));
            }
        }
        if (write_now) write_rounds();
        return true;
    }

    bool is_written(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        return ended_ || written_ >= ticket;
    }

    /// See AuditProducer::await_written_here.
    bool await_here(std::uint64_t ticket, std::chrono::nanoseconds limit) {
        {
            std::lock_guard lock(mutex_);
            if (ended_ || written_ >= ticket) return true;
            ++spinners_;
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        for (unsigned spin = 1;; ++spin) {
            const bool timed_out = spin % kSpinsPerClockRead == 0 && std::chrono::steady_clock::now() >= until;
            if (timed_out || handed_on_.load(std::memory_order_acquire) ||
                written_.load(std::memory_order_acquire) >= ticket) {
                std::unique_lock lock(mutex_);
                const bool written = ended_ || written_ >= ticket;
                const bool leaving = written || timed_out;
                if (!writing_ && !pending_.empty()) {
                    // The writer stepped down for the callers waiting here. While this caller's own line is still
                    // queued, it writes (its line goes out in the first round, so it does this once at most);
                    // once it may answer, it leaves the writing to the others waiting here, and the last of them
                    // to a runtime worker, so that no queued line is left without a writer.
                    if (!leaving) {
                        start_writing_locked();
                        --spinners_;
                        lock.unlock();
                        write_rounds();
                        lock.lock();
                        ++spinners_;
                        continue;
                    }
                    if (spinners_ == 1) {
                        start_writing_locked();
                        hand_to_runtime();
                    }
                }
                if (leaving) {
                    --spinners_;
                    return written;
                }
            }
            // Spin politely at first (a write group takes tens of microseconds); then let other threads of a busy
            // machine run, the writer among them.
            if (spin < kPausesBeforeYield) {
                platform::cpu_relax();
            } else {
                std::this_thread::yield();
            }
        }
    }

    asio::awaitable<void> written(std::uint64_t ticket) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || written_ >= ticket) co_return;
            id = ++next_waiter_;
        }
        // The waiter may be completed by a writer on another thread as soon as it is stored: `arm` captures only
        // what it needs by value.
        std::shared_ptr<AuditFileStage> self(shared_from_this());
        auto arm = [self, id, ticket](platform::detail::Waiter w) {
            {
                std::lock_guard lock(self->mutex_);
                if (!self->ended_ && self->written_ < ticket) {
                    self->waiting_.emplace(id, Waiting{ticket, std::move(w)});
                    return;
                }
            }
            w.complete();
        };
        auto disarm = [weak = std::weak_ptr<AuditFileStage>(self), id] {
            auto s = weak.lock();
            if (!s) return;
            platform::detail::Waiter w;
            {
                std::lock_guard lock(s->mutex_);
                auto it = s->waiting_.find(id);
                if (it == s->waiting_.end()) return;
                w = std::move(it->second.waiter);
                s->waiting_.erase(it);
            }
            w.complete(platform::detail::aborted());
        };
        co_await platform::detail::suspend_until(arm, disarm);
    }

    /// Every producer is gone: what is queued is written, the file flushed, the rows' queue closed. Runs on the
    /// blocking pool unless a writer is at work, which then finishes the job itself.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (writing_) return;
            start_writing_locked();
        }
        asio::post(blocking_->pool(), [self = shared_from_this()] { self->write_rounds(); });
    }

    const std::filesystem::path& path() const { return file_.path(); }

private:
    struct Waiting {
        std::uint64_t ticket;
        platform::detail::Waiter waiter;
    };
    struct RoomWaiter {
        core::AuditEntry entry;
        platform::detail::Waiter waiter;
        std::uint64_t ticket = 0;  // set when admitted; 0 when the stage ended first
    };

    /// The writer's work: a few rounds of taking the queue and writing it; then, if entries are still
    /// waiting, the writing is handed to a runtime worker so that this caller can answer.
    void write_rounds() {
        for (int round = 0;; ++round) {
            {
                std::lock_guard lock(mutex_);
                if (pending_.empty()) {
                    if (closed_) break;  // still writing_: nobody else starts, the finish below is ours
                    writing_ = false;
                    return;
                }
                if (round == kRoundsPerWriter) {
                    if (spinners_ > 0) {
                        // Callers wait on their own threads (await_here) for lines still queued: one of them
                        // writes on, and no runtime thread has to be woken for it.
                        writing_ = false;
                        handed_on_.store(true, std::memory_order_release);
                        return;
                    }
                    hand_to_runtime();
                    return;
                }
                batch_.swap(pending_);
                held_by_caller_.clear();
                admit_waiters_locked(admitted_);
            }
            for (auto& w : admitted_) w.complete();
            admitted_.clear();
            write_batch();
        }
        finish();
    }

    /// The queue was just emptied: queues waiting entries, one per caller in turn, while there is room. Their
    /// waiters are returned in `ready`, to be completed once the lock is released.
    void admit_waiters_locked(std::vector<platform::detail::Waiter>& ready) {
        std::size_t idle_turns = 0;  // callers passed over in a row because their share is full
        while (!waiting_callers_.empty() && pending_.size() < capacity_ && idle_turns < waiting_callers_.size()) {
            const std::uint64_t caller = waiting_callers_.front();
            waiting_callers_.pop_front();
            auto it = room_waiters_.find(caller);
            if (it == room_waiters_.end()) continue;  // never so: a listed caller keeps its entry until here
            if (it->second.empty()) {  // every entry it had waiting was withdrawn
                room_waiters_.erase(it);
                continue;
            }
            std::size_t& held = held_by_caller_[caller];
            if (held >= share_) {
                waiting_callers_.push_back(caller);
                ++idle_turns;
                continue;
            }
            idle_turns = 0;
            auto parked = std::move(it->second.front());
            it->second.pop_front();
            ++held;
            pending_.push_back(std::move(parked->entry));
            parked->ticket = ++enqueued_;
            ready.push_back(std::move(parked->waiter));  // empty for a parked entry nobody waits for
            if (it->second.empty()) {
                room_waiters_.erase(it);
            } else {
                waiting_callers_.push_back(caller);
            }
        }
    }

    /// True when `caller` has entries waiting for room (it must not pass them).
    bool has_parked_locked(std::uint64_t caller) const {
        auto it = room_waiters_.find(caller);
        return it != room_waiters_.end() && !it->second.empty();
    }

    /// Puts `parked` last in `caller`'s turn; a caller not yet listed joins the end of the round.
    void park_locked(std::uint64_t caller, std::shared_ptr<RoomWaiter> parked) {
        auto [it, fresh] = room_waiters_.try_emplace(caller);
        if (fresh) waiting_callers_.push_back(caller);
        it->second.push_back(std::move(parked));
    }

    /// A runtime worker writes on (the writer's flag is taken for it).
    void hand_to_runtime() {
        asio::post(runtime_, [self = shared_from_this()] {
            platform::InlineRegion region;
            self->write_rounds();
        });
    }

    /// Numbers, links and appends `batch_` in one write; releases its waiters; hands its entries to storage.
    void write_batch() {
        const core::AuditChainHead before = head_;
        block_.clear();
        line_ends_.clear();
        line_sizes_.clear();
        for (auto& entry : batch_) {
            head_.append(entry);
            const std::size_t start = block_.size();
            core::append_json(entry, block_);
            block_ += '\n';
            line_ends_.push_back(block_.size());
            line_sizes_.push_back(block_.size() - start);
        }
        std::vector<bool> ok;
        if (auto ec = file_.append_lines(block_)) {
            // Nothing of the block stayed in the file: write line by line, so that each line that can be written
            // is, and the head moves only past lines that reached the file (a failed one leaves no gap).
            head_ = before;
            ok.assign(batch_.size(), false);
            std::string json;
            for (std::size_t i = 0; i < batch_.size(); ++i) {
                auto& entry = batch_[i];
                core::AuditChainHead next = head_;
                next.append(entry);
                json.clear();
                core::append_json(entry, json);
                if (auto line_ec = file_.append_line(json)) {
                    log::error("audit write failed", {{"error", line_ec.message()}, {"seq", entry.seq}});
                } else {
                    head_ = next;
                    ok[i] = true;
                    line_ends_[i] = file_.end();
                }
            }
        } else {
            const std::uint64_t block_start = file_.end() - block_.size();
            for (auto& end : line_ends_) end += block_start;
        }
        std::size_t lines = batch_.size();
        if (!ok.empty()) lines = static_cast<std::size_t>(std::count(ok.begin(), ok.end(), true));
        counters_->written.fetch_add(lines, std::memory_order_relaxed);

        // The lines are in the file (a failed one is logged): callers waiting for them may answer now.
        std::vector<platform::detail::Waiter> ready;
        {
            std::lock_guard lock(mutex_);
            written_ += batch_.size();
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (it->second.ticket <= written_) {
                    ready.push_back(std::move(it->second.waiter));
                    it = waiting_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& w : ready) w.complete();

        if (rows_) send_rows(ok);
        batch_.clear();
    }

    /// Hands the written entries to the storage stage. A row the backlog cannot take is not kept: the storage
    /// stage reads its line back from the file later (see RowFeed::dropped_to).
    void send_rows(const std::vector<bool>& ok) {
        std::uint64_t deferred = 0;
        std::uint64_t first_seq = 0;
        std::uint64_t last_seq = 0;
        std::uint64_t dropped_to = 0;
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            if (!ok.empty() && !ok[i]) continue;
            const std::uint64_t seq = batch_[i].seq;
            const std::uint64_t end = line_ends_[i];
            WrittenRow row{std::move(batch_[i]), end - line_sizes_[i], end};
            if (rows_->try_send(StorageItem(std::move(row)))) {
                if (deferred++ == 0) first_seq = seq;
                last_seq = seq;
                dropped_to = end;
            }
        }
        if (deferred == 0) return;
        feed_->dropped_to.store(dropped_to, std::memory_order_release);
        counters_->storage_dropped.fetch_add(deferred, std::memory_order_relaxed);
        deferred_.write("storage backlog full", first_seq, last_seq);
    }

    /// After the last round of a closed stage: flush, release everyone, end the storage stage.
    void finish() {
        if (auto ec = file_.sync()) log::error("audit writer final flush failed", {{"error", ec.message()}});
        std::vector<platform::detail::Waiter> ready;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            for (auto& [id, waiting] : waiting_) ready.push_back(std::move(waiting.waiter));
            waiting_.clear();
            for (auto& [caller, queue] : room_waiters_) {
                for (auto& parked : queue) ready.push_back(std::move(parked->waiter));  // ticket 0: not taken
            }
            room_waiters_.clear();
            waiting_callers_.clear();
        }
        for (auto& w : ready) w.complete();
        if (feed_) {
            feed_->closing.store(true, std::memory_order_release);
            feed_->drop_waker();
        }
        rows_.reset();  // the storage stage drains what it has and ends
        finisher_.reset();
    }

    /// The writer's flag is taken: whoever takes it writes until the queue is empty or hands it on.
    void start_writing_locked() {
        writing_ = true;
        handed_on_.store(false, std::memory_order_relaxed);
    }

    const std::size_t capacity_;
    // Read without the lock by callers waiting in await_here: whether the writer stepped down for them.
    std::atomic<bool> handed_on_{false};

    // Adaptive: every decision takes it two or three times for a few dozen nanoseconds, and the callers waiting
    // for a write group all reach for it when the group lands; sleeping in the kernel for it was a third of the
    // process's futex calls at 64 callers.
    platform::AdaptiveMutex mutex_;  // guards everything below up to the writer's own state
    std::vector<core::AuditEntry> pending_;
    std::uint64_t enqueued_ = 0;
    std::atomic<std::uint64_t> written_{0};  // changed under the lock; await_here also reads it without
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
    std::vector<platform::detail::Waiter> admitted_;
    std::string block_;
    std::vector<std::uint64_t> line_ends_;  // where each line of the batch ends in the file
    std::vector<std::uint64_t> line_sizes_;  // and its size, its line feed included
    std::optional<platform::Sender<StorageItem>> rows_;
    std::shared_ptr<RowFeed> feed_;
    SeqRangeLine deferred_{kRowsDeferredKey};

    asio::any_io_executor runtime_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::shared_ptr<AuditCounters> counters_;
    std::shared_ptr<Finisher> finisher_;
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

}  // namespace detail

bool AuditProducer::submit(core::AuditEntry entry, std::string_view full_warning) const {
    return submit_tracked(std::move(entry), full_warning).has_value();
}

std::optional<std::uint64_t> AuditProducer::submit_tracked(core::AuditEntry entry,
                                                           std::string_view full_warning) const {
    if (!link_) {
        log::error("audit channel closed — AuditWriter task has exited");
        return std::nullopt;
    }
    std::uint64_t ticket = 0;
    switch (link_->stage->offer(entry, ticket)) {
        case detail::AuditFileStage::Offered::Taken: return ticket;
        case detail::AuditFileStage::Offered::Closed:
            log::error("audit channel closed — AuditWriter task has exited");
            return std::nullopt;
        case detail::AuditFileStage::Offered::Full: break;
    }
    const auto count = link_->counters->dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    platform::log::limited().warn(log::target, full_warning, full_warning, {{"dropped", count}});
    return std::nullopt;
}

bool AuditProducer::submit_parked(core::AuditEntry entry, std::uint64_t caller) const {
    if (link_ && link_->stage->offer_parked(entry, caller)) return true;
    log::error("audit channel closed — AuditWriter task has exited");
    return false;
}

std::optional<std::uint64_t> AuditProducer::try_submit(core::AuditEntry& entry, std::uint64_t caller) const {
    if (!link_) return std::nullopt;
    std::uint64_t ticket = 0;
    if (link_->stage->offer(entry, ticket, caller) != detail::AuditFileStage::Offered::Taken) return std::nullopt;
    return ticket;
}

namespace {

asio::awaitable<std::optional<std::uint64_t>> not_connected() {
    log::error("audit channel closed — AuditWriter task has exited");
    co_return std::nullopt;
}

asio::awaitable<void> nothing_to_wait_for() { co_return; }

}  // namespace

asio::awaitable<std::optional<std::uint64_t>> AuditProducer::submit_waiting(core::AuditEntry entry,
                                                                          std::uint64_t caller) const {
    if (!link_) return not_connected();
    return detail::AuditFileStage::offer_waiting(link_->stage, std::move(entry), caller);
}

bool AuditProducer::is_written(std::uint64_t ticket) const { return !link_ || link_->stage->is_written(ticket); }

bool AuditProducer::await_written_here(std::uint64_t ticket, std::chrono::nanoseconds limit) const {
    return !link_ || link_->stage->await_here(ticket, limit);
}

asio::awaitable<void> AuditProducer::written(std::uint64_t ticket) const {
    if (!link_) return nothing_to_wait_for();
    return detail::AuditFileStage::written(link_->stage, ticket);
}

std::uint64_t AuditProducer::dropped() const {
    return link_ ? link_->counters->dropped.load(std::memory_order_relaxed) : 0;
}

std::shared_ptr<const AuditCounters> AuditProducer::counters() const {
    return link_ ? link_->counters : nullptr;
}

bool AuditProducer::is_closed() const { return !link_; }

namespace detail {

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

/// The storage stage (see the header): one task on the runtime. The rows it receives come in file order; a row
/// that starts past the end of the one before it shows lines whose rows never came, and RowFeed::dropped_to shows
/// those at the end of a flood. Such lines, the rows the store refused, and the lines written before this start
/// that the database may lack are read back from the file: the lines before this start once the gateway allows
/// it, the others as soon as they are found, taking turns with the rows that keep coming.
class StorageStage {
public:
    struct Setup {
        platform::Receiver<StorageItem> rows;
        std::shared_ptr<storage::StorageBackend> storage;
        std::shared_ptr<RowFeed> feed;
        std::shared_ptr<AuditCounters> counters;
        std::shared_ptr<platform::BlockingPool> blocking;
        std::optional<AuditReadBack> file;  ///< nullopt when the file could not be opened for reading (logged)
        std::string file_name;              ///< the progress key
        std::size_t max_group = 512;
        std::chrono::milliseconds gather{10};
        std::optional<std::chrono::seconds> keep_rows_for;
        std::chrono::milliseconds retry_min{50};
        std::chrono::milliseconds retry_max{2000};
        LineRange before_start;            ///< lines written before this start that the database may lack
        std::uint64_t live_from = 0;       ///< where this start's first line begins
    };

    explicit StorageStage(Setup setup)
        : s_(std::move(setup)), before_start_(s_.before_start), next_live_(s_.live_from), pause_(s_.retry_min) {}

    asio::awaitable<void> run() {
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
        }
    }

private:
    /// The stretch to read back now, if any.
    LineRange* due() {
        // Stopping: what is left to read back waits for the next start, so that a large gap cannot hold the stop up.
        if (giving_up_ || s_.feed->closing.load(std::memory_order_acquire)) return nullptr;
        if (!before_start_.empty() && s_.feed->catch_up_allowed.load(std::memory_order_acquire)) return &before_start_;
        if (!gaps_.empty()) return &gaps_;
        return nullptr;
    }

    /// Every line before the last row received is stored (nothing is left to read back).
    bool in_order() const { return before_start_.empty() && gaps_.empty(); }

    storage::AuditFileProgress progress(std::uint64_t end, std::uint64_t seq, const core::AuditHash& hash) const {
        return storage::AuditFileProgress{s_.file_name, end, seq, hash};
    }

    /// Stores `first` and the rows that follow it in the backlog, in one transaction.
    asio::awaitable<void> store_live(WrittenRow first, const asio::any_io_executor& executor) {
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
        std::optional<storage::AuditFileProgress> at;
        if (in_order()) at = progress(places.back().second, last_seq, last_hash);
        auto storing = s_.storage->store_audit_rows(std::move(events), std::move(at));
        auto outcome = co_await std::move(storing);
        if (outcome.failed) {
            gaps_.cover(places.front().first, places.back().second);
            co_await refused(*outcome.failed, executor);
            co_return;
        }
        pause_ = s_.retry_min;
        // A row the store refused is tried once more, from its line.
        for (std::size_t i = 0; i < outcome.rows.size() && i < places.size(); ++i) {
            if (!outcome.rows[i]) gaps_.cover(places[i].first, places[i].second);
        }
    }

    /// Reads back and stores one group of lines of `range`.
    asio::awaitable<void> read_back(LineRange& range, const asio::any_io_executor& executor) {
        if (!s_.file) {
            log::error("audit rows cannot be read back: the audit file is not readable",
                       {{"from_offset", range.from}, {"to_offset", range.to}});
            range = {};
            co_return;
        }
        std::uint64_t oldest_ns = 0;
        if (s_.keep_rows_for) {
            const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            const auto keep = std::chrono::duration_cast<std::chrono::nanoseconds>(*s_.keep_rows_for);
            if (now > keep) oldest_ns = static_cast<std::uint64_t>((now - keep).count());
        }
        const AuditReadBack& file = *s_.file;
        const LineRange wanted = range;
        const std::size_t max_rows = s_.max_group;
        auto reading = platform::offload(*s_.blocking, [&file, wanted, max_rows, oldest_ns] {
            return file.read(wanted.from, wanted.to, max_rows, oldest_ns);
        });
        ReadBackChunk chunk = co_await std::move(reading);
        if (chunk.cut) {
            log::error("audit rows cannot be read back: the audit file is shorter than what was written to it",
                       {{"from_offset", range.from}, {"to_offset", range.to}});
            range = {};
            co_return;
        }
        if (chunk.error) {
            co_await refused(storage::StorageError::query_failed("reading the audit file back: " + *chunk.error),
                             executor);
            co_return;
        }
        if (chunk.end <= range.from) {  // no whole line in the stretch: nothing more can come of it
            log::error("audit rows cannot be read back: no whole line in the stretch",
                       {{"from_offset", range.from}, {"to_offset", range.to}});
            range = {};
            co_return;
        }
        for (const auto& [offset, error] : chunk.unreadable) {
            s_.counters->storage_failed.fetch_add(1, std::memory_order_relaxed);
            platform::log::limited().write(log::target, platform::log::Level::error, kUnreadableKey, kStorageFailed,
                                           {{"error", "the line does not read as an audit entry: " + error},
                                            {"offset", offset}});
        }
        // The progress moves only with the earliest stretch still to read.
        std::optional<storage::AuditFileProgress> at;
        if ((&range == &before_start_ || before_start_.empty()) && chunk.last_line) {
            at = progress(chunk.end, chunk.last_line->first, chunk.last_line->second);
        }
        if (!chunk.rows.empty() || at) {
            auto storing = s_.storage->store_audit_rows(std::move(chunk.rows), std::move(at));
            auto outcome = co_await std::move(storing);
            if (outcome.failed) {
                co_await refused(*outcome.failed, executor);
                co_return;  // the same lines are read again
            }
            pause_ = s_.retry_min;
            for (std::size_t i = 0; i < outcome.rows.size() && i < chunk.seqs.size(); ++i) {
                if (!outcome.rows[i]) {
                    s_.counters->storage_failed.fetch_add(1, std::memory_order_relaxed);
                    given_up_.write(outcome.rows[i].error().to_string(), chunk.seqs[i], chunk.seqs[i]);
                } else if (*outcome.rows[i]) {
                    s_.counters->storage_replayed.fetch_add(1, std::memory_order_relaxed);
                    ++stored_in_range_;
                }
            }
        }
        range.from = chunk.end;
        if (range.empty()) {
            if (stored_in_range_ > 0) {
                platform::log::limited().write(log::target, platform::log::Level::info, kCaughtUpKey,
                                               "audit rows stored from the file", {{"rows", stored_in_range_}});
            }
            stored_in_range_ = 0;
            range = {};
        }
    }

    /// The store refused a whole transaction: logged (rate-limited), then a pause that grows while it lasts.
    asio::awaitable<void> refused(const storage::StorageError& error, const asio::any_io_executor& executor) {
        if (s_.feed->closing.load(std::memory_order_acquire)) {
            // The writer is stopping: waiting for the store would only hold the stop up.
            log::error(kStorageFailed, {{"error", error.to_string()}});
            giving_up_ = true;
            co_return;
        }
        platform::log::limited().write(log::target, platform::log::Level::error, kStoreRefusedKey, kStorageFailed,
                                       {{"error", error.to_string()}, {"retry_in_ms", pause_.count()}});
        asio::steady_timer timer(executor, pause_);
        co_await timer.async_wait(asio::use_awaitable);
        pause_ = std::min(pause_ * 2, s_.retry_max);
    }

    Setup s_;
    LineRange before_start_;
    LineRange gaps_;                  ///< lines of this start whose rows are still to be stored
    std::uint64_t next_live_;         ///< where the line after the last row received begins
    std::chrono::milliseconds pause_;
    std::uint64_t stored_in_range_ = 0;
    SeqRangeLine given_up_{kRowsGivenUpKey};
    bool giving_up_ = false;  // stopping, and the store refused: what is left is left to the next start
};

}  // namespace detail

namespace {

/// Where the lines to read back at this start begin: the progress the database recorded, when the line it names
/// ends there in the file; else the file's start (the first start with a database, or a file replaced or cut).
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

}  // namespace

asio::awaitable<AuditStartResult> spawn_audit_writer(std::shared_ptr<storage::StorageBackend> storage,
                                                     std::shared_ptr<platform::BlockingPool> blocking,
                                                     AuditWriterOptions options) {
    const auto dir = options.dir ? *options.dir : default_audit_dir();
    const auto path = audit_file_path(dir, "gateway", "default");

    // Recover the chain, then open for appending; both block on the file system.
    using Opened = std::variant<std::pair<AuditScan, AuditFileSink>, AuditIoError>;
    auto open_file = [path]() -> Opened {
        auto scan = recover_audit_file(path);
        if (auto* error = std::get_if<AuditIoError>(&scan)) return *error;
        auto sink = AuditFileSink::open(path);
        if (auto* error = std::get_if<AuditIoError>(&sink)) return *error;
        return std::pair<AuditScan, AuditFileSink>(std::move(std::get<AuditScan>(scan)),
                                                   std::move(std::get<AuditFileSink>(sink)));
    };
    Opened opened = co_await platform::offload(*blocking, std::move(open_file));
    if (auto* error = std::get_if<AuditIoError>(&opened)) co_return *error;
    auto& [scan, sink] = std::get<0>(opened);

    const core::AuditChainHead head{scan.next_seq, scan.last_hash};
    const auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future().share();
    auto counters = std::make_shared<AuditCounters>();
    const std::string path_text = path.string();
    // Logged once everything is done: the file flushed and every row stored or reported.
    auto finisher = std::make_shared<detail::Finisher>([done, path_text] {
        log::info("audit writer stopped", {{"path", path_text}});
        done->set_value();
    });

    std::optional<platform::Sender<detail::StorageItem>> rows;
    auto feed = std::make_shared<detail::RowFeed>();
    if (storage) {
        auto [sender, receiver] = platform::make_channel<detail::StorageItem>(options.storage_backlog);
        rows.emplace(sender);
        feed->waker.emplace(std::move(sender));
        feed->catch_up_allowed.store(options.catch_up_at_start, std::memory_order_relaxed);
        const std::uint64_t file_end = sink.end();
        std::optional<AuditReadBack> reader = AuditReadBack::open(path);
        if (!reader) {
            log::error("audit file not readable — rows the database lacks cannot be stored from it",
                       {{"path", path_text}, {"error", std::strerror(errno)}});
        }
        auto finding = read_back_from(*storage, *blocking, reader, path_text, file_end);
        const std::uint64_t from = co_await std::move(finding);
        auto stage = std::make_shared<detail::StorageStage>(detail::StorageStage::Setup{
            .rows = std::move(receiver),
            .storage = std::move(storage),
            .feed = feed,
            .counters = counters,
            .blocking = blocking,
            .file = std::move(reader),
            .file_name = path_text,
            .max_group = options.max_group == 0 ? 1 : options.max_group,
            .gather = options.storage_gather,
            .keep_rows_for = options.keep_rows_for,
            .retry_min = std::max(options.storage_retry_min, std::chrono::milliseconds(1)),
            .retry_max = std::max(options.storage_retry_max, options.storage_retry_min),
            .before_start = detail::LineRange{from, file_end},
            .live_from = file_end,
        });
        auto task = [](std::shared_ptr<detail::StorageStage> stage) -> asio::awaitable<void> { co_await stage->run(); };
        asio::co_spawn(executor, task(std::move(stage)), [finisher](std::exception_ptr error) mutable {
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

    log::info("audit writer started", {{"path", path_text}});
    auto stage = std::make_shared<detail::AuditFileStage>(std::move(sink), head, options.channel_capacity,
                                                          options.caller_share, std::move(rows), feed, executor,
                                                          std::move(blocking), counters, std::move(finisher));
    auto start_catch_up = [feed] {
        feed->catch_up_allowed.store(true, std::memory_order_release);
        feed->wake();
    };
    auto close = [weak = std::weak_ptr<detail::AuditFileStage>(stage)] {
        if (auto stage = weak.lock()) stage->close();
    };
    co_return AuditWriterHandle{AuditProducer(std::make_shared<detail::ProducerLink>(std::move(stage), counters)),
                                head, std::move(stopped), std::move(start_catch_up), std::move(close)};
}

}  // namespace vl::gateway::audit
