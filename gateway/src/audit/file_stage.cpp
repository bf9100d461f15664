#include "gateway/src/audit/file_stage.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/cpu_relax.h"
#include "platform/inline_executor.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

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

/// Runs of failed tickets kept for callers that have yet to look; older ones count as failed.
constexpr std::size_t kFailedRunsKept = 4096;

constexpr std::string_view kNoNewFileKey = "audit file moved away and no new one can be made";
constexpr std::string_view kSyncNothingKey = "audit file sync failed, nothing at stake";

/// Files found at the path and moved aside, one after the other, before a write gives up (and fails like a full disk).
constexpr int kPathTries = 3;

/// The room the writer keeps for a round's lines between rounds: a full queue of ordinary decision lines (4,096 of
/// about 700 bytes) fits. A round that needed more (lines carrying a request's findings can be hundreds of MB) gives
/// it back once written.
constexpr std::size_t kKeptBlockBytes = std::size_t{4} << 20;

}  // namespace

WriteFailedLine::WriteFailedLine() {
    static std::atomic<std::uint64_t> writers{0};
    key_ = "audit write failed, writer " + std::to_string(writers.fetch_add(1, std::memory_order_relaxed));
}

void WriteFailedLine::write(const std::error_code& error, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t from = since_ ? std::min(*since_, first) : first;
    const std::uint64_t to = since_ ? std::max(to_, last) : last;
    const std::uint64_t dropped = dropped_ + (last - first + 1);
    const bool logged = platform::log::limited().write(
        log::target, platform::log::Level::error, key_, "audit write failed",
        {{"error", error.message()}, {"seq", from}, {"seq_to", to}, {"dropped", dropped}});
    if (logged) {
        since_.reset();
        dropped_ = 0;
    } else {
        since_ = from;
        to_ = to;
        dropped_ = dropped;
    }
}

AuditFileStage::AuditFileStage(AuditFileSink file, core::AuditChainHead head, std::size_t capacity, std::size_t share,
                               std::optional<platform::Sender<StorageItem>> rows, std::shared_ptr<RowFeed> feed,
                               asio::any_io_executor runtime, std::shared_ptr<platform::BlockingPool> blocking,
                               std::shared_ptr<AuditCounters> counters, std::shared_ptr<Finisher> finisher,
                               std::chrono::milliseconds retry_min, std::chrono::milliseconds retry_max,
                               std::chrono::milliseconds path_check, SyncSettings syncs)
    : capacity_(capacity == 0 ? 1 : capacity),
      share_(std::clamp<std::size_t>(share, 1, capacity_)),
      file_(std::move(file)),
      head_(head),
      retry_min_(std::max(retry_min, std::chrono::milliseconds(1))),
      retry_max_(std::max(retry_max, retry_min_)),
      pause_(retry_min_),
      path_check_(std::max(path_check, std::chrono::milliseconds(0))),
      rows_(std::move(rows)),
      feed_(std::move(feed)),
      runtime_(std::move(runtime)),
      blocking_(std::move(blocking)),
      counters_(std::move(counters)),
      finisher_(std::move(finisher)),
      sync_retry_min_(std::max(syncs.retry_min, std::chrono::milliseconds(1))),
      sync_retry_max_(std::max(syncs.retry_max, sync_retry_min_)),
      sync_pause_(sync_retry_min_),
      ended_synced_(std::move(syncs.ended_synced)) {
    trail_path_ = file_.path();
    current_ = std::make_shared<SyncedFile>();
    current_->fd = file_.descriptor();
    current_->id = file_.identity();
    current_->written = file_.end();
    current_->synced = std::min(syncs.synced_to, file_.end());
    to_sync_.push_back(current_);
    const std::filesystem::path dir = file_.path().has_parent_path() ? file_.path().parent_path() : ".";
    dir_fd_ = platform::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

AuditFileStage::Offered AuditFileStage::offer(core::AuditEntry& entry, std::uint64_t& ticket,
                                              std::optional<std::uint64_t> caller, bool parked) {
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
        pending_parked_.push_back(parked);
        pending_joined_.push_back(false);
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
    std::vector<core::AuditEntry> one;
    one.push_back(std::move(entry));
    co_return co_await self->offer_waiting(std::move(one), caller);
}

asio::awaitable<std::optional<std::uint64_t>> AuditFileStage::offer_waiting(std::shared_ptr<AuditFileStage> self,
                                                                            std::vector<core::AuditEntry> group,
                                                                            std::uint64_t caller) {
    co_return co_await self->offer_waiting(std::move(group), caller);
}

asio::awaitable<bool> AuditFileStage::written(std::shared_ptr<AuditFileStage> self, std::uint64_t ticket,
                                              std::uint64_t first) {
    co_return co_await self->written(ticket, first);
}

asio::awaitable<std::optional<std::uint64_t>> AuditFileStage::offer_waiting(std::vector<core::AuditEntry> group,
                                                                            std::uint64_t caller) {
    if (group.empty()) co_return std::nullopt;
    bool write_now = false;
    bool closed = false;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        closed = closed_;
        if (!closed && has_room_locked(caller, group.size())) {
            ticket = queue_locked(caller, group, false);
            if (!writing_) {
                start_writing_locked();
                write_now = true;
            }
        }
    }
    if (closed) co_return std::nullopt;
    if (ticket != 0) {
        // As offer(): whoever finds nobody writing writes.
        if (write_now) write_rounds();
        co_return ticket;
    }
    // Parked with its entries; a writer admits them (queues them and sets the ticket) when room comes, or the stage
    // ends (ticket 0). The waiter may be completed on another thread as soon as it is stored.
    auto parked = std::make_shared<RoomWaiter>();
    parked->entries = std::move(group);
    std::shared_ptr<AuditFileStage> self(shared_from_this());
    auto arm = [self, parked, caller, &write_now](platform::detail::Waiter w) {
        bool admitted = false;
        {
            std::lock_guard lock(self->mutex_);
            parked->waiter = std::move(w);
            if (self->closed_) {
                admitted = true;  // ticket stays 0: not taken
            } else if (self->has_room_locked(caller, parked->entries.size())) {
                // Room came between the first try and now: take it, as the first try would have.
                parked->ticket = self->queue_locked(caller, parked->entries, false);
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
    switch (offer(entry, ticket, caller, /*parked=*/true)) {
        case Offered::Taken: return true;
        case Offered::Closed: return false;
        case Offered::Full: break;
    }
    auto parked = std::make_shared<RoomWaiter>();
    parked->entries.push_back(std::move(entry));
    parked->step = true;
    bool write_now = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (has_room_locked(caller, 1)) {
            // Room came since the first try.
            (void)queue_locked(caller, parked->entries, true);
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

LineState AuditFileStage::line_state(std::uint64_t ticket, std::uint64_t first) {
    std::lock_guard lock(mutex_);
    return state_locked(first, ticket);
}

LineState AuditFileStage::state_locked(std::uint64_t first, std::uint64_t last) const {
    if (settled_.load(std::memory_order_relaxed) < last) return ended_ ? LineState::Failed : LineState::Pending;
    if (first == 0 || first > last) first = last;
    if (first <= forgotten_to_) return LineState::Failed;
    for (auto run = failed_.rbegin(); run != failed_.rend() && run->second >= first; ++run) {
        if (run->first <= last) return LineState::Failed;
    }
    return LineState::Written;
}

void AuditFileStage::note_failed_locked(std::uint64_t first, std::uint64_t last) {
    if (!failed_.empty() && failed_.back().second + 1 == first) {
        failed_.back().second = last;
        return;
    }
    failed_.emplace_back(first, last);
    if (failed_.size() > kFailedRunsKept) {
        forgotten_to_ = failed_.front().second;
        failed_.pop_front();
    }
}

LineState AuditFileStage::await_here(std::uint64_t ticket, std::chrono::nanoseconds limit) {
    {
        std::lock_guard lock(mutex_);
        if (const LineState state = state_locked(0, ticket); state != LineState::Pending) return state;
        ++spinners_;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned spin = 1;; ++spin) {
        const bool timed_out = spin % kSpinsPerClockRead == 0 && std::chrono::steady_clock::now() >= until;
        if (timed_out || handed_on_.load(std::memory_order_acquire) ||
            settled_.load(std::memory_order_acquire) >= ticket) {
            std::unique_lock lock(mutex_);
            const LineState state = state_locked(0, ticket);
            const bool leaving = state != LineState::Pending || timed_out;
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
                return state;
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

asio::awaitable<bool> AuditFileStage::written(std::uint64_t ticket, std::uint64_t first) {
    std::uint64_t id = 0;
    LineState state = LineState::Pending;
    {
        std::lock_guard lock(mutex_);
        state = state_locked(first, ticket);
        if (state == LineState::Pending) id = ++next_waiter_;
    }
    if (state != LineState::Pending) co_return state == LineState::Written;
    // The waiter may be completed by a writer on another thread as soon as it is stored: `arm` captures only
    // what it needs by value.
    std::shared_ptr<AuditFileStage> self(shared_from_this());
    auto arm = [self, id, ticket](platform::detail::Waiter w) {
        {
            std::lock_guard lock(self->mutex_);
            if (!self->ended_ && self->settled_.load(std::memory_order_relaxed) < ticket) {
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
    {
        std::lock_guard lock(mutex_);
        state = state_locked(first, ticket);
    }
    co_return state == LineState::Written;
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
            if (pending_.empty() && !steps_due() && !leave_now()) {
                if (closed_) break;  // still writing_: nobody else starts, the finish below is ours
                step_down_locked();
                return;
            }
            if (round == kRoundsPerWriter) {
                if (spinners_ > 0) {
                    // Callers wait on their own threads (await_here) for lines still queued: one of them
                    // writes on, and no runtime thread has to be woken for it.
                    step_down_locked();
                    handed_on_.store(true, std::memory_order_release);
                    return;
                }
                hand_to_runtime();
                return;
            }
            batch_.swap(pending_);
            batch_parked_.swap(pending_parked_);
            batch_joined_.swap(pending_joined_);
            held_by_caller_.clear();
            admit_waiters_locked(admitted_);
        }
        for (auto& w : admitted_) w.complete();
        admitted_.clear();
        write_batch();
        if (after_round_) after_round_(round);
    }
    finish();
}

void AuditFileStage::step_down_locked() {
    writing_ = false;
    // Steps held by a failed write are written by a timer once the pause is over, whether or not anything else
    // comes to be written and whoever writes next: the callers a writer hands the queue to write only queued
    // lines, and a timer that fired while the writer was busy has left it to the writer to arm it again. A file to
    // leave that could not be left yet (its pause) is left by the same timer.
    if ((!held_steps_.empty() || leave_due()) && !retry_armed_) {
        retry_armed_ = true;
        retry_at(retry_at_);
    }
}

bool AuditFileStage::leave_due() const { return leave_below_.load(std::memory_order_acquire) > base_; }

bool AuditFileStage::leave_now() const {
    return leave_due() && !(failing_ && std::chrono::steady_clock::now() < retry_at_);
}

void AuditFileStage::leave_failed_file() {
    {
        std::lock_guard lock(mutex_);
        // A writer at work looks at the request before it steps down (write_rounds), a closed one before it ends.
        if (writing_ || ended_) return;
        start_writing_locked();
    }
    hand_to_runtime();
}

bool AuditFileStage::steps_due() const {
    return !held_steps_.empty() && std::chrono::steady_clock::now() >= retry_at_;
}

void AuditFileStage::retry_at(std::chrono::steady_clock::time_point at) {
    // The timer holds itself until it fires (or the runtime drops it) and only a weak hold on the stage.
    auto timer = std::make_shared<asio::steady_timer>(runtime_, at);
    timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code&) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->retry_armed_ = false;
            // A writer at work writes the steps itself, or arms the timer again when it steps down.
            if (self->writing_ || self->ended_) return;
            self->start_writing_locked();
        }
        platform::InlineRegion region;
        self->write_rounds();
    });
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
        const std::size_t n = it->second.front()->entries.size();
        const std::size_t held = held_by_caller_[caller];
        if (held != 0 && held + n > share_) {
            waiting_callers_.push_back(caller);
            ++idle_turns;
            continue;
        }
        if (!pending_.empty() && pending_.size() + n > capacity_) {
            // A group that does not fit what is left of the queue keeps its turn: it goes first into the next one.
            waiting_callers_.push_front(caller);
            break;
        }
        idle_turns = 0;
        auto parked = std::move(it->second.front());
        it->second.pop_front();
        parked->ticket = queue_locked(caller, parked->entries, parked->step);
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

bool AuditFileStage::has_room_locked(std::uint64_t caller, std::size_t n) {
    if (!pending_.empty() && pending_.size() + n > capacity_) return false;
    if (has_parked_locked(caller)) return false;
    const std::size_t held = held_by_caller_[caller];
    return held == 0 || held + n <= share_;
}

std::uint64_t AuditFileStage::queue_locked(std::uint64_t caller, std::vector<core::AuditEntry>& group, bool step) {
    held_by_caller_[caller] += group.size();
    for (std::size_t i = 0; i < group.size(); ++i) {
        pending_.push_back(std::move(group[i]));
        pending_parked_.push_back(step);
        pending_joined_.push_back(i > 0);
    }
    enqueued_ += group.size();
    return enqueued_;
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
    const bool pausing = failing_ && std::chrono::steady_clock::now() < retry_at_;
    // Steps held by an earlier failure go first, once the pause is over; they have no tickets.
    std::size_t carried = 0;
    if (!pausing && !held_steps_.empty()) {
        carried = held_steps_.size();
        batch_.insert(batch_.begin(), std::make_move_iterator(held_steps_.begin()),
                      std::make_move_iterator(held_steps_.end()));
        batch_parked_.insert(batch_parked_.begin(), carried, true);
        batch_joined_.insert(batch_joined_.begin(), carried, false);
        held_steps_.clear();
    }
    std::error_code error = last_error_;
    std::size_t lines = 0;
    bool no_file = false;  // no file to write to could be had at the path (also when there is nothing to write)
    if (!pausing) {
        if (auto ec = follow_path()) {
            error = ec;
            no_file = true;
        } else if (syncs() == TrailSync::Failing) {
            // The disk keeps failing syncs (see the top of file_stage.h): no line goes in until a probe shows that
            // written data reaches the disk again, as on a full disk.
            error = std::make_error_code(std::errc::io_error);
            no_file = true;
        } else {
            lines = append_batch(error);
        }
    }
    const std::size_t failed = batch_.size() - lines;
    counters_->written.fetch_add(lines, std::memory_order_relaxed);
    if (lines > 0) note_written();
    if (failed == 0 && !no_file) {
        failing_ = false;
        pause_ = retry_min_;
    } else {
        if (!pausing) {
            // Entries that come before the pause is over fail without a write; the first group after it tries.
            failing_ = true;
            last_error_ = error;
            retry_at_ = std::chrono::steady_clock::now() + pause_;
            pause_ = std::min(pause_ * 2, retry_max_);
        }
        if (failed > 0) {
            counters_->write_failed.fetch_add(failed, std::memory_order_relaxed);
            // The head did not move past them: these are the numbers they would have had.
            failed_line_.write(last_error_, head_.next_seq, head_.next_seq + (failed - 1));
        }
        for (std::size_t i = lines; i < batch_.size(); ++i) {
            if (batch_parked_[i]) held_steps_.push_back(std::move(batch_[i]));
        }
    }

    // Callers waiting for the lines may answer now: those written as written, the rest as failed.
    std::vector<platform::detail::Waiter> ready;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t base = settled_.load(std::memory_order_relaxed);
        const std::uint64_t tickets = batch_.size() - carried;
        const std::uint64_t first_failed = std::max(lines, carried) - carried;  // index among the ticketed entries
        if (first_failed < tickets) note_failed_locked(base + 1 + first_failed, base + tickets);
        settled_.store(base + tickets, std::memory_order_release);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->second.ticket <= base + tickets) {
                ready.push_back(std::move(it->second.waiter));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : ready) w.complete();

    if (rows_ && lines > 0) send_rows(lines);
    batch_.clear();
    batch_parked_.clear();
    batch_joined_.clear();
    if (block_.capacity() > kKeptBlockBytes) std::string().swap(block_);
}

std::size_t AuditFileStage::append_batch(std::error_code& error) {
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
    if (auto ec = file_.append_lines(block_); !ec) {
        const std::uint64_t block_start = base_ + file_.end() - block_.size();
        for (auto& end : line_ends_) end += block_start;
        return batch_.size();
    } else {
        error = ec;
    }
    // Nothing of the block stayed in the file: write line by line up to the first line that fails, so that what
    // fits is written and the head moves only past lines that reached the file (a failed one leaves no gap). The
    // lines of a group go out in one write: all of them reach the file, or none.
    head_ = before;
    for (std::size_t i = 0; i < batch_.size();) {
        std::size_t end = i + 1;
        while (end < batch_.size() && batch_joined_[end]) ++end;
        core::AuditChainHead next = head_;
        for (std::size_t k = i; k < end; ++k) next.append(batch_[k]);
        // The lines as the block holds them (its offsets are still the block's own).
        const std::size_t from = line_ends_[i] - line_sizes_[i];
        if (auto ec = file_.append_lines(std::string_view(block_).substr(from, line_ends_[end - 1] - from))) {
            error = ec;
            return i;
        }
        head_ = next;
        std::uint64_t at = base_ + file_.end();
        for (std::size_t k = end; k-- > i;) {
            line_ends_[k] = at;
            at -= line_sizes_[k];
        }
        i = end;
    }
    return batch_.size();
}

std::error_code AuditFileStage::follow_path() {
    if (!moved_to_ && leave_due()) {
        // A sync of this file failed: whatever a later sync of it says, its unsynced lines may never reach the disk,
        // and the storage stage stores no row of them. The file is moved aside, so that no start reads those lines
        // back from the trail's path, and the chain goes on in a new file there.
        auto aside = file_.move_aside();
        if (auto* error = std::get_if<AuditIoError>(&aside)) {
            platform::log::limited().write(log::target, platform::log::Level::error, kNoNewFileKey,
                                           "audit file left after a failed sync cannot be moved aside",
                                           {{"path", file_.path().string()}, {"error", error->message}});
            return error->code;
        }
        moved_to_ = std::get<std::string>(std::move(aside));
        leaving_ = Leaving::SyncFailed;
    }
    if (!moved_to_) {
        leaving_ = Leaving::Moved;
        // A stat per write would cost the decision path a system call each time; once a second bounds how many
        // lines can still reach a file moved away (or changed by someone else) to those of that second.
        if (checked_ && path_check_.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now < next_path_check_) return {};
            next_path_check_ = now + path_check_;
        }
        moved_to_ = file_.moved_away();
        if (!moved_to_ && checked_) {
            if (!file_.resized_by_others()) return {};
            // Someone else wrote to it (or cut it): what the path holds now is looked at as a file found there.
            moved_to_ = file_.path().string();
            leaving_ = Leaving::Changed;
        } else if (!moved_to_) {
            // A file the writer has not written to yet takes lines only once it is known to end with the head: a
            // file found at start-up whose chain goes on in a new file (recovery.h) ends elsewhere.
            auto why = file_.why_not_after(head_);
            if (!why) {
                checked_ = true;
                return {};
            }
            auto aside = set_aside(file_, *why);
            if (auto* error = std::get_if<AuditIoError>(&aside)) return error->code;
            moved_to_ = std::get<std::string>(std::move(aside));
            leaving_ = Leaving::SetAside;
        }
    }
    // The file the chain goes on in: the one at the path when it is empty or ends with the head, else a new one once
    // that is moved aside. Bounded: a path that keeps being given such files fails the batch like a full disk.
    for (int tries = 0;; ++tries) {
        auto opened = AuditFileSink::open(file_.path());
        if (auto* error = std::get_if<AuditIoError>(&opened)) {
            platform::log::limited().write(log::target, platform::log::Level::error, kNoNewFileKey,
                                           "audit file moved away and no new one can be made at its path",
                                           {{"path", file_.path().string()},
                                            {"old_file", *moved_to_},
                                            {"error", error->message}});
            return error->code;
        }
        AuditFileSink next = std::get<AuditFileSink>(std::move(opened));
        auto why = next.why_not_after(head_);
        if (!why) {
            adopt(std::move(next), leaving_);
            return {};
        }
        if (tries == kPathTries) {
            platform::log::limited().write(log::target, platform::log::Level::error, kNoNewFileKey,
                                           "audit file moved away and no new one can be made at its path",
                                           {{"path", file_.path().string()},
                                            {"old_file", *moved_to_},
                                            {"error", "the path keeps naming files that do not continue the chain"}});
            return std::make_error_code(std::errc::device_or_resource_busy);
        }
        auto aside = set_aside(next, *why);
        if (auto* error = std::get_if<AuditIoError>(&aside)) return error->code;
        // Said there; what is left to say is only where the open file went, when an operator moved it.
        if (leaving_ == Leaving::Changed) leaving_ = Leaving::SetAside;
    }
}

std::variant<std::string, AuditIoError> AuditFileStage::set_aside(const AuditFileSink& file, const std::string& why) {
    auto aside = file.move_aside();
    if (auto* error = std::get_if<AuditIoError>(&aside)) {
        platform::log::limited().write(log::target, platform::log::Level::error, kNoNewFileKey,
                                       "audit file at its path does not continue the chain and cannot be moved aside",
                                       {{"path", file.path().string()}, {"reason", why}, {"error", error->message}});
        return aside;
    }
    log::warn("audit file at its path does not continue the chain — moved aside, the chain goes on in a new file",
              {{"path", file.path().string()},
               {"moved_to", std::get<std::string>(aside)},
               {"reason", why},
               {"seq", head_.next_seq}});
    return aside;
}

void AuditFileStage::adopt(AuditFileSink next, Leaving leaving) {
    const std::uint64_t base = base_ + file_.end();
    // The old file is the operator's now (or set aside): the syncs make what this gateway wrote there durable before
    // they let go of it; after a failed sync there is nothing a sync could prove, and its lines past the last good
    // sync, all of them known now, are said.
    std::optional<std::pair<std::uint64_t, std::string>> given_up;
    {
        std::lock_guard lock(sync_mutex_);
        current_->left = true;
        current_->written = base;
        if (current_->failed) given_up.emplace(current_->synced, *current_->failed);
    }
    if (given_up && given_up->first < base) log_given_up(*current_, given_up->first, base, given_up->second);
    hand_over_descriptor();
    if (rows_) {
        // Rows of the old file still to be stored are read back from it, wherever it went (or from the deleted file
        // while it is held open); rows of the new one from the new one.
        std::optional<AuditReadBack> reader = open_for_reading(next.reopen_path(), open_fault_);
        std::shared_ptr<const AuditReadBack> shared;
        if (reader) {
            shared = std::make_shared<const AuditReadBack>(std::move(*reader));
        } else {
            // The storage stage opens it again (storage_stage.h).
            log::error("audit file not readable — its rows wait until it can be opened",
                       {{"path", next.path().string()}, {"error", std::strerror(errno)}});
        }
        feed_->files.add(base, std::move(shared), next.path(), next.identity(), head_);
        // The storage stage records the head the new file goes on from, whether or not a line comes.
        feed_->wake();
    }
    const std::string path = file_.path().string();
    switch (leaving) {
        case Leaving::SetAside: break;  // said when it was moved aside
        case Leaving::SyncFailed:
            log::warn("audit file left after a failed sync — moved aside, the chain goes on in a new file at its path",
                      {{"path", path}, {"moved_to", *moved_to_}, {"seq", head_.next_seq}});
            break;
        case Leaving::Changed:
            log::warn("audit file changed by another writer while the gateway runs — the chain goes on after what it "
                      "now holds",
                      {{"path", path}, {"seq", head_.next_seq}, {"existing_bytes", next.end()}});
            break;
        case Leaving::Moved:
            if (next.end() > 0) {
                log::warn("audit file moved away while the gateway runs — the chain goes on after what the file now "
                          "at its path already holds",
                          {{"path", path},
                           {"old_file", *moved_to_},
                           {"seq", head_.next_seq},
                           {"existing_bytes", next.end()}});
            } else {
                log::warn("audit file moved away while the gateway runs — the chain goes on in a new file at its path",
                          {{"path", path}, {"old_file", *moved_to_}, {"seq", head_.next_seq}});
            }
            break;
    }
    file_ = std::move(next);
    base_ = base;
    moved_to_.reset();
    checked_ = true;
    auto synced = std::make_shared<SyncedFile>();
    synced->fd = file_.descriptor();
    synced->id = file_.identity();
    synced->base = base_;
    synced->synced = base_;
    synced->written = base_ + file_.end();
    bool start = false;
    {
        std::lock_guard lock(sync_mutex_);
        to_sync_.push_back(synced);
        current_ = std::move(synced);
        // The old file's last lines and the new one's name are synced now, whether or not a line comes.
        if (!syncing_ && !syncs_over_) start = syncing_ = true;
    }
    if (start) asio::post(blocking_->pool(), [self = shared_from_this()] { self->sync_rounds(); });
}

void AuditFileStage::send_rows(std::size_t count) {
    std::uint64_t deferred = 0;
    std::uint64_t first_seq = 0;
    std::uint64_t last_seq = 0;
    std::uint64_t dropped_to = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t seq = batch_[i].seq;
        const std::uint64_t end = line_ends_[i];
        // A row holds neither the findings nor the redacted payload (which can be several times a 4 MiB request):
        // the backlog keeps no more of a written line than its row needs.
        std::vector<security::CredentialFinding>().swap(batch_[i].credential_findings);
        batch_[i].redacted_payload.reset();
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
    if (!held_steps_.empty()) {
        // One last try for the steps a failed write held, whatever the pause; what still cannot be written is
        // logged and counted, not waited for.
        failing_ = false;
        write_batch();
        if (!held_steps_.empty()) {
            counters_->steps_unwritten.fetch_add(held_steps_.size(), std::memory_order_relaxed);
            log::error("audit steps not written at stop",
                       {{"error", last_error_.message()}, {"steps", held_steps_.size()}});
            held_steps_.clear();
        }
    }
    const bool synced = final_sync();
    if (leave_due()) {
        // The store gets no row of the lines the failed sync gave up, and no start may read them back from the
        // trail's path either: the file is left as after any failed sync, and the chain goes on (at the next start)
        // in the new file at the path, whose name is synced here.
        (void)follow_path();
        sync_here();
    }
    if (ended_synced_) ended_synced_->store(synced && syncs() != TrailSync::Failing, std::memory_order_release);
    hand_over_descriptor();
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
        feed_->synced->notify();
    }
    rows_.reset();  // the storage stage drains what it has and ends
    finisher_.reset();
}

void AuditFileStage::hand_over_descriptor() {
    if (!rows_ || feed_->files.has_reader(base_)) return;
    feed_->files.set_reader(base_,
                            std::make_shared<const AuditReadBack>(AuditReadBack::from_descriptor(file_.descriptor())));
}

void AuditFileStage::start_syncs() {
    {
        std::lock_guard lock(sync_mutex_);
        if (syncing_ || syncs_over_) return;
        syncing_ = true;
    }
    asio::post(blocking_->pool(), [self = shared_from_this()] { self->sync_rounds(); });
}

void AuditFileStage::note_written() {
    {
        std::lock_guard lock(sync_mutex_);
        current_->written = base_ + file_.end();
        current_->name_tried = false;
        if (syncing_ || syncs_over_) return;  // the sync running starts the next one when it ends
        syncing_ = true;
    }
    asio::post(blocking_->pool(), [self = shared_from_this()] { self->sync_rounds(); });
}

std::shared_ptr<AuditFileStage::SyncedFile> AuditFileStage::next_sync_locked(std::uint64_t& target, bool& naming,
                                                                             AuditSyncBy& by) {
    // Files the writer has left are let go once nothing of them is left to sync (their descriptor then stays only
    // with a reader that still needs it).
    std::erase_if(to_sync_, [](const std::shared_ptr<SyncedFile>& file) {
        return file->left && (file->failed || file->written <= file->synced);
    });
    for (const auto& file : to_sync_) {
        if (file->failed) continue;
        const bool lines = file->written > file->synced;
        if (!lines && (file->named || file->name_tried)) continue;
        target = file->written;
        naming = !file->named;
        by = file->left ? AuditSyncBy::Leaving : AuditSyncBy::Lines;
        // A sync with no line to cover (a new file's name) is made once until a line comes.
        if (!lines) file->name_tried = true;
        return file;
    }
    return nullptr;
}

void AuditFileStage::sync_rounds() {
    for (;;) {
        std::shared_ptr<SyncedFile> file;
        std::uint64_t target = 0;
        bool naming = false;
        AuditSyncBy by = AuditSyncBy::Lines;
        bool stopping = false;
        {
            std::lock_guard lock(sync_mutex_);
            stopping = syncs_over_;
        }
        // A sync starts no sooner than kSyncSpacing after the last one began, and then covers every line written
        // meanwhile: a caller answered a line at a time would otherwise pay a sync (and two thread hand-overs) per
        // line. The answer never waits for the sync; what a failed sync gives up stays the lines it covered.
        const auto due = last_sync_began_ + kSyncSpacing;
        if (!stopping && std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
        {
            std::lock_guard lock(sync_mutex_);
            file = next_sync_locked(target, naming, by);
            if (!file) {
                syncing_ = false;
                sync_idle_.notify_all();
                return;
            }
        }
        last_sync_began_ = std::chrono::steady_clock::now();
        const std::error_code error = sync_now(*file, naming, by);
        (void)settle_sync(file, target, error);
    }
}

std::error_code AuditFileStage::sync_now(const SyncedFile& file, bool naming, AuditSyncBy by) {
    if (sync_fault_) {
        if (std::error_code injected = sync_fault_(by)) return injected;
    }
    if (::fdatasync(file.fd->get()) != 0) return {errno, std::generic_category()};
    if (naming) {
        if (!dir_fd_.ok()) return {EBADF, std::generic_category()};
        // Some file systems cannot sync a directory at all; there is nothing more to be had there.
        if (::fsync(dir_fd_.get()) != 0 && errno != EINVAL) return {errno, std::generic_category()};
    }
    return {};
}

bool AuditFileStage::settle_sync(const std::shared_ptr<SyncedFile>& file, std::uint64_t target,
                                 const std::error_code& error) {
    bool newly_named = false;
    bool give_up = false;
    bool leave = false;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t synced = 0;
    {
        std::lock_guard lock(sync_mutex_);
        if (!error) {
            const bool lines = target > file->synced;
            newly_named = !file->named;
            file->named = true;
            file->synced = std::max(file->synced, target);
            synced = file->synced;
            if (lines) lines_synced_locked();
        } else if (file->written > file->synced) {
            // Every line past the last good sync may have been lost with the pages the write-back failed on, those
            // written while this sync ran included; no later sync could say otherwise.
            give_up = true;
            file->failed = error.message();
            from = file->synced;
            to = file->written;
            leave = !file->left;
            lines_given_up_locked(error.message());
        }
    }
    if (rows_) {
        if (give_up) {
            feed_->files.give_up(file->base, file->id, from);
        } else if (!error) {
            feed_->files.synced(file->base, file->id, synced);
        }
        feed_->synced->notify();
        // A new file whose name is on disk may have the head it goes on from recorded now.
        if ((newly_named && file->base > 0) || give_up) feed_->wake();
    }
    if (error && !give_up) {
        platform::log::limited().write(log::target, platform::log::Level::warn, kSyncNothingKey,
                                       "audit file sync failed with no line past the last good sync — nothing given up",
                                       {{"error", error.message()}});
    }
    if (leave) {
        // The writer says which lines are given up as it leaves the file: only it knows all of them.
        leave_below_.store(file->base + 1, std::memory_order_release);
        leave_failed_file();
    } else if (give_up) {
        log_given_up(*file, from, to, error.message());
    }
    return !error;
}

void AuditFileStage::log_given_up(const SyncedFile& file, std::uint64_t from, std::uint64_t to,
                                  const std::string& error) {
    const AuditReadBack reader = AuditReadBack::from_descriptor(file.fd);
    const auto [first, last] = reader.seq_span(from - file.base, to - file.base);
    const auto seq_text = [](const std::optional<std::uint64_t>& seq) {
        return seq ? std::to_string(*seq) : std::string("unknown");
    };
    log::error(
        "audit file sync failed — rows of its lines not known to be on disk are never stored; the chain goes on in a "
        "new file",
        {{"file", reader.current_name()},
         {"error", error},
         {"seq_from", seq_text(first)},
         {"seq_to", seq_text(last)},
         {"from_offset", from - file.base}});
}

void AuditFileStage::sync_here() {
    {
        std::unique_lock lock(sync_mutex_);
        sync_idle_.wait(lock, [this] { return !syncing_; });
        syncing_ = true;
    }
    sync_rounds();
}

bool AuditFileStage::final_sync() {
    {
        // From here on, syncs are made on this thread only, and no probe is tried.
        std::lock_guard lock(sync_mutex_);
        syncs_over_ = true;
    }
    // What is left of the files the writer has left, then the file it is in, once more whatever it holds: the stop
    // says whether that last sync succeeded.
    sync_here();
    std::unique_lock lock(sync_mutex_);
    sync_idle_.wait(lock, [this] { return !syncing_; });
    syncing_ = true;
    std::shared_ptr<SyncedFile> file = current_;
    const bool failed = file->failed.has_value();
    const std::uint64_t target = file->written;
    const bool naming = !file->named;
    lock.unlock();
    bool ok = !failed;
    if (!failed) {
        const std::error_code error = sync_now(*file, naming, AuditSyncBy::Stopping);
        ok = settle_sync(file, target, error);
        if (!ok) log::error("audit writer final flush failed", {{"error", error.message()}});
    } else {
        log::error("audit writer final flush failed", {{"error", *file->failed}});
    }
    lock.lock();
    syncing_ = false;
    sync_idle_.notify_all();
    return ok;
}

void AuditFileStage::lines_synced_locked() {
    // The disk took lines: whatever came before, this is the ordinary state again.
    sync_pause_ = sync_retry_min_;
    syncs_.store(TrailSync::Writing, std::memory_order_release);
}

void AuditFileStage::lines_given_up_locked(const std::string& error) {
    last_sync_error_ = error;
    switch (syncs()) {
        case TrailSync::Writing:
            // One failure: its lines are set aside with their file, and the next file takes lines.
            syncs_.store(TrailSync::SetAside, std::memory_order_release);
            return;
        case TrailSync::SetAside:
            log::error(
                "audit file syncs keep failing — no line is written until a sync of written data succeeds; "
                "decisions are refused meanwhile",
                {{"path", trail_path_.string()},
                 {"error", error},
                 {"retry_in_ms", sync_pause_.count()}});
            break;
        case TrailSync::Recovered:
            // The probe passed but the trail's lines did not: the pause goes on growing, so that such a disk costs at
            // most one file set aside per pause.
            sync_pause_ = std::min(sync_pause_ * 2, sync_retry_max_);
            platform::log::limited().write(
                log::target, platform::log::Level::error, kSyncsFailingKey,
                "audit file sync still failing — no line is written until one succeeds",
                {{"path", trail_path_.string()}, {"error", error}, {"retry_in_ms", sync_pause_.count()}});
            break;
        case TrailSync::Failing: return;  // lines written before the writer knew; the probe is armed already
    }
    syncs_.store(TrailSync::Failing, std::memory_order_release);
    arm_probe_locked();
}

void AuditFileStage::arm_probe_locked() {
    if (probe_armed_ || syncs_over_) return;
    probe_armed_ = true;
    // The timer holds itself until it fires (or the runtime drops it) and only a weak hold on the stage.
    auto timer = std::make_shared<asio::steady_timer>(runtime_, sync_pause_);
    timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code&) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->blocking_->pool(), [self] { self->probe(); });
    });
}

void AuditFileStage::probe() {
    {
        std::lock_guard lock(sync_mutex_);
        if (syncs_over_ || syncs() != TrailSync::Failing) {
            probe_armed_ = false;
            return;
        }
    }
    const std::error_code error = probe_disk();
    std::lock_guard lock(sync_mutex_);
    probe_armed_ = false;
    if (syncs() != TrailSync::Failing) return;
    if (!error) {
        syncs_.store(TrailSync::Recovered, std::memory_order_release);
        log::info("audit file syncs again — lines are written again", {{"path", trail_path_.string()}});
        return;
    }
    last_sync_error_ = error.message();
    sync_pause_ = std::min(sync_pause_ * 2, sync_retry_max_);
    platform::log::limited().write(
        log::target, platform::log::Level::error, kSyncsFailingKey,
        "audit file sync still failing — no line is written until one succeeds",
        {{"path", trail_path_.string()}, {"error", last_sync_error_}, {"retry_in_ms", sync_pause_.count()}});
    arm_probe_locked();
}

std::error_code AuditFileStage::probe_disk() {
    // A page of its own, beside the trail (the same file system): a sync that covers written data, which a disk that
    // syncs empty files while failing write-back cannot pass. Removed whatever the outcome.
    std::filesystem::path path = trail_path_;
    path += ".probe";
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.ok()) return {errno, std::generic_category()};
    std::error_code error = platform::write_all(fd.get(), std::string(4096, 'p'));
    if (!error && sync_fault_) error = sync_fault_(AuditSyncBy::Probe);
    if (!error && ::fdatasync(fd.get()) != 0) error = {errno, std::generic_category()};
    (void)fd.close();
    (void)::unlink(path.c_str());
    return error;
}

void AuditFileStage::start_writing_locked() {
    writing_ = true;
    handed_on_.store(false, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace vl::gateway::audit
