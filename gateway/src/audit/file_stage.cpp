#include "gateway/src/audit/file_stage.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/cpu_relax.h"
#include "platform/inline_executor.h"
#include "platform/log.h"

namespace vl::gateway::audit {

using log = platform::log::Module<"vl_gateway::audit::writer">;

namespace detail {

namespace {

/// Rounds one writer serves before it hands the writing on: its own caller waits for it to return.
constexpr int kRoundsPerWriter = 2;

/// A caller waiting on its own thread reads the clock once per this many spins, and spins this many times with the
/// processor's pause hint before it yields between looks.
constexpr unsigned kSpinsPerClockRead = 32;
constexpr unsigned kPausesBeforeYield = 512;

}  // namespace

AuditFileStage::AuditFileStage(AuditFileSink file, core::AuditChainHead head, std::size_t capacity, std::size_t share,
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

AuditFileStage::Offered AuditFileStage::offer(core::AuditEntry& entry, std::uint64_t& ticket,
                                              std::optional<std::uint64_t> caller) {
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

asio::awaitable<std::optional<std::uint64_t>> AuditFileStage::offer_waiting(std::shared_ptr<AuditFileStage> self,
                                                                            core::AuditEntry entry,
                                                                            std::uint64_t caller) {
    co_return co_await self->offer_waiting(std::move(entry), caller);
}

asio::awaitable<void> AuditFileStage::written(std::shared_ptr<AuditFileStage> self, std::uint64_t ticket) {
    co_await self->written(ticket);
}

asio::awaitable<std::optional<std::uint64_t>> AuditFileStage::offer_waiting(core::AuditEntry entry,
                                                                            std::uint64_t caller) {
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

bool AuditFileStage::offer_parked(core::AuditEntry& entry, std::uint64_t caller) {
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

bool AuditFileStage::is_written(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    return ended_ || written_ >= ticket;
}

bool AuditFileStage::await_here(std::uint64_t ticket, std::chrono::nanoseconds limit) {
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

asio::awaitable<void> AuditFileStage::written(std::uint64_t ticket) {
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

void AuditFileStage::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (writing_) return;
        start_writing_locked();
    }
    asio::post(blocking_->pool(), [self = shared_from_this()] { self->write_rounds(); });
}

void AuditFileStage::write_rounds() {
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

void AuditFileStage::admit_waiters_locked(std::vector<platform::detail::Waiter>& ready) {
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

bool AuditFileStage::has_parked_locked(std::uint64_t caller) const {
    auto it = room_waiters_.find(caller);
    return it != room_waiters_.end() && !it->second.empty();
}

void AuditFileStage::park_locked(std::uint64_t caller, std::shared_ptr<RoomWaiter> parked) {
    auto [it, fresh] = room_waiters_.try_emplace(caller);
    if (fresh) waiting_callers_.push_back(caller);
    it->second.push_back(std::move(parked));
}

void AuditFileStage::hand_to_runtime() {
    asio::post(runtime_, [self = shared_from_this()] {
        platform::InlineRegion region;
        self->write_rounds();
    });
}

void AuditFileStage::write_batch() {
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

void AuditFileStage::send_rows(const std::vector<bool>& ok) {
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

void AuditFileStage::finish() {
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

void AuditFileStage::start_writing_locked() {
    writing_ = true;
    handed_on_.store(false, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace vl::gateway::audit
