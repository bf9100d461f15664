#include "gateway/src/audit/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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

/// Rounds one writer serves before it hands the writing on: its own caller waits for it to return.
constexpr int kRoundsPerWriter = 2;

/// A caller waiting on its own thread reads the clock once per this many spins, and spins this many times with the
/// processor's pause hint before it yields between looks.
constexpr unsigned kSpinsPerClockRead = 32;
constexpr unsigned kPausesBeforeYield = 512;

}  // namespace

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
                   std::optional<platform::Sender<core::AuditEntry>> rows, asio::any_io_executor runtime,
                   std::shared_ptr<platform::BlockingPool> blocking, std::shared_ptr<AuditCounters> counters,
                   std::shared_ptr<Finisher> finisher)
        : capacity_(capacity == 0 ? 1 : capacity),
          share_(std::clamp<std::size_t>(share, 1, capacity_)),
          file_(std::move(file)),
          head_(head),
          rows_(std::move(rows)),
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
                if (room_waiters_.contains(*caller)) return Offered::Full;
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
                } else if (self->pending_.size() < self->capacity_ && !self->room_waiters_.contains(caller) &&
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
                    auto& queue = self->room_waiters_[caller];
                    if (queue.empty()) self->waiting_callers_.push_back(caller);
                    queue.push_back(parked);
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
                queue.erase(at);
                if (queue.empty()) s->room_waiters_.erase(it);
                w = std::move(parked->waiter);
            }
            w.complete(platform::detail::aborted());
        };
        co_await platform::detail::suspend_until(arm, disarm);
        if (write_now) write_rounds();
        co_return parked->ticket == 0 ? std::nullopt : std::optional<std::uint64_t>(parked->ticket);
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
                // Checked before leaving: a writer that stepped down for the callers waiting here relies on one
                // of them to write on, so none leaves while queued lines have no writer.
                if (!writing_ && !pending_.empty()) {
                    start_writing_locked();
                    --spinners_;
                    lock.unlock();
                    write_rounds();
                    lock.lock();
                    ++spinners_;
                    continue;
                }
                const bool written = ended_ || written_ >= ticket;
                if (written || timed_out) {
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
                    asio::post(runtime_, [self = shared_from_this()] {
                        platform::InlineRegion region;
                        self->write_rounds();
                    });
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
            std::size_t& held = held_by_caller_[caller];
            auto it = room_waiters_.find(caller);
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
            ready.push_back(std::move(parked->waiter));
            if (it->second.empty()) {
                room_waiters_.erase(it);
            } else {
                waiting_callers_.push_back(caller);
            }
        }
    }

    /// Numbers, links and appends `batch_` in one write; releases its waiters; hands its entries to storage.
    void write_batch() {
        const core::AuditChainHead before = head_;
        block_.clear();
        for (auto& entry : batch_) {
            head_.append(entry);
            core::append_json(entry, block_);
            block_ += '\n';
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
                }
            }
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

        if (rows_) {
            for (std::size_t i = 0; i < batch_.size(); ++i) {
                if (!ok.empty() && !ok[i]) continue;
                const std::uint64_t seq = batch_[i].seq;
                if (rows_->try_send(std::move(batch_[i]))) {
                    counters_->storage_dropped.fetch_add(1, std::memory_order_relaxed);
                    dropped_rows_.push_back(seq);
                }
            }
            if (!dropped_rows_.empty()) report_dropped_rows();
        }
        batch_.clear();
    }

    /// Logs the rows the backlog could not take, one line each, on a runtime worker: while the database is stuck,
    /// every batch drops rows, and writing their lines here would put a log write per row on the answer's road.
    void report_dropped_rows() {
        {
            std::lock_guard lock(drop_report_mutex_);
            for (const std::uint64_t seq : dropped_rows_) unreported_drops_.push_back(seq);
            dropped_rows_.clear();
            if (drop_report_posted_) return;
            drop_report_posted_ = true;
        }
        asio::post(runtime_, [self = shared_from_this(), finisher = finisher_] {
            std::vector<std::uint64_t> seqs;
            {
                std::lock_guard lock(self->drop_report_mutex_);
                seqs.swap(self->unreported_drops_);
                self->drop_report_posted_ = false;
            }
            for (const std::uint64_t seq : seqs) {
                log::error(kStorageFailed, {{"error", "storage backlog full"}, {"seq", seq}});
            }
        });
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
    std::unordered_map<std::uint64_t, std::deque<std::shared_ptr<RoomWaiter>>> room_waiters_;
    std::deque<std::uint64_t> waiting_callers_;

    // The writer's own state: only the thread that set writing_ touches it.
    AuditFileSink file_;
    core::AuditChainHead head_;
    std::vector<core::AuditEntry> batch_;
    std::vector<platform::detail::Waiter> admitted_;
    std::string block_;
    std::optional<platform::Sender<core::AuditEntry>> rows_;
    std::vector<std::uint64_t> dropped_rows_;

    std::mutex drop_report_mutex_;  // guards the two below
    std::vector<std::uint64_t> unreported_drops_;
    bool drop_report_posted_ = false;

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

std::optional<std::uint64_t> AuditProducer::try_submit(core::AuditEntry& entry, std::uint64_t caller) const {
    if (!link_) return std::nullopt;
    std::uint64_t ticket = 0;
    if (link_->stage->offer(entry, ticket, caller) != detail::AuditFileStage::Offered::Taken) return std::nullopt;
    return ticket;
}

asio::awaitable<std::optional<std::uint64_t>> AuditProducer::submit_waiting(core::AuditEntry entry,
                                                                          std::uint64_t caller) const {
    if (!link_) {
        log::error("audit channel closed — AuditWriter task has exited");
        co_return std::nullopt;
    }
    auto stage = link_->stage;  // outlives the wait even if this handle goes
    auto offering = stage->offer_waiting(std::move(entry), caller);
    co_return co_await std::move(offering);
}

bool AuditProducer::is_written(std::uint64_t ticket) const { return !link_ || link_->stage->is_written(ticket); }

bool AuditProducer::await_written_here(std::uint64_t ticket, std::chrono::nanoseconds limit) const {
    return !link_ || link_->stage->await_here(ticket, limit);
}

asio::awaitable<void> AuditProducer::written(std::uint64_t ticket) const {
    if (!link_) co_return;
    auto waiting = link_->stage->written(ticket);
    co_await std::move(waiting);
}

std::uint64_t AuditProducer::dropped() const {
    return link_ ? link_->counters->dropped.load(std::memory_order_relaxed) : 0;
}

std::shared_ptr<const AuditCounters> AuditProducer::counters() const {
    return link_ ? link_->counters : nullptr;
}

bool AuditProducer::is_closed() const { return !link_; }

namespace {

/// The storage stage: written entries, in order, stored in transactions of at most `max_group` rows.
asio::awaitable<void> store_rows(platform::Receiver<core::AuditEntry> rows,
                                 std::shared_ptr<storage::StorageBackend> storage, std::size_t max_group,
                                 std::chrono::milliseconds gather, std::shared_ptr<AuditCounters> counters) {
    std::vector<core::AuditEntry> group;
    std::vector<storage::StorageAuditEvent> events;
    std::vector<std::uint64_t> seqs;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto first = co_await rows.recv();
        if (!first) break;
        group.clear();
        group.push_back(std::move(*first));
        if (gather.count() > 0 && rows.size() + 1 < max_group) {
            asio::steady_timer timer(executor, gather);
            co_await timer.async_wait(asio::use_awaitable);
        }
        while (group.size() < max_group) {
            auto next = rows.try_recv();
            if (!next) break;
            group.push_back(std::move(*next));
        }
        events.clear();
        seqs.clear();
        for (const auto& entry : group) {
            events.push_back(audit_entry_to_storage_event(entry));
            seqs.push_back(entry.seq);
        }
        auto appending = storage->append_audit_events(std::move(events));
        auto results = co_await std::move(appending);
        events = {};
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i]) {
                counters->storage_failed.fetch_add(1, std::memory_order_relaxed);
                log::error(detail::kStorageFailed, {{"error", results[i].error().to_string()}, {"seq", seqs[i]}});
            }
        }
    }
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

    std::optional<platform::Sender<core::AuditEntry>> rows;
    if (storage) {
        auto [sender, receiver] = platform::make_channel<core::AuditEntry>(options.storage_backlog);
        rows.emplace(std::move(sender));
        auto task = store_rows(std::move(receiver), std::move(storage), options.max_group == 0 ? 1 : options.max_group,
                               options.storage_gather, counters);
        asio::co_spawn(executor, std::move(task), [finisher](std::exception_ptr error) mutable {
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
                                                          options.caller_share, std::move(rows), executor, std::move(blocking), counters,
                                                          std::move(finisher));
    co_return AuditWriterHandle{AuditProducer(std::make_shared<detail::ProducerLink>(std::move(stage), counters)),
                                head, std::move(stopped)};
}

}  // namespace vl::gateway::audit
