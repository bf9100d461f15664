#include "gateway/src/wire/request_memory.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <vector>

#include "platform/runtime.h"

namespace vl::gateway::wire {

namespace {

constexpr std::size_t kMinMegabytes = 16;
constexpr std::size_t kMaxMegabytes = 1048576;
constexpr std::size_t kMegabyte = 1'000'000;

std::string megabytes(std::size_t bytes) { return std::to_string((bytes + kMegabyte - 1) / kMegabyte) + " MB"; }

}  // namespace

std::variant<RequestMemorySettings, std::string> request_memory_from_env() {
    RequestMemorySettings settings;
    const char* value = std::getenv(std::string(kRequestMemoryVariable).c_str());
    if (value == nullptr || *value == '\0') return settings;
    const std::string text = value;
    std::size_t megabytes_set = 0;
    bool valid = text.size() <= 7;
    for (char c : text) {
        if (c < '0' || c > '9') valid = false;
        if (valid) megabytes_set = megabytes_set * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!valid || megabytes_set < kMinMegabytes || megabytes_set > kMaxMegabytes) {
        std::string shown;
        for (char c : text.substr(0, 32)) shown.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
        return std::string(kRequestMemoryVariable) + " must be a whole number of MB from " +
               std::to_string(kMinMegabytes) + " to " + std::to_string(kMaxMegabytes) + ", not \"" + shown + "\"";
    }
    settings.total = megabytes_set * kMegabyte;
    return settings;
}

struct RequestMemory::Waiting {
    enum class State : std::uint8_t { Queued, Granted, TimedOut, Stopped, Gone };
    std::size_t cost = 0;
    std::size_t held = 0;
    State state = State::Queued;
    platform::detail::Waiter waiter;                   // stored by the wait once it suspends
    std::list<std::shared_ptr<Waiting>>::iterator at;  // its place in the queue while Queued
};

RequestMemory::Charge::Charge(Charge&& other) noexcept
    : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}

RequestMemory::Charge& RequestMemory::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->give_back(bytes_);
        owner_ = std::move(other.owner_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

RequestMemory::Charge::~Charge() {
    if (owner_) owner_->give_back(bytes_);
}

std::shared_ptr<RequestMemory> RequestMemory::create(RequestMemorySettings settings) {
    return std::shared_ptr<RequestMemory>(new RequestMemory(settings));
}

RequestMemory::RequestMemory(RequestMemorySettings settings) : settings_(settings) {}

std::size_t RequestMemory::limit_for(std::size_t cost) const {
    return small(cost) ? settings_.total : settings_.total - settings_.total / 8;
}

bool RequestMemory::try_add(std::size_t cost) {
    const std::size_t limit = limit_for(cost);
    std::size_t used = in_use_.load(std::memory_order_seq_cst);
    do {
        if (cost > limit || used > limit - cost) return false;
    } while (!in_use_.compare_exchange_weak(used, used + cost, std::memory_order_seq_cst));
    if (used + cost > settings_.total / 8) burst_.store(true, std::memory_order_relaxed);
    return true;
}

RequestMemory::Taken RequestMemory::take_now(std::size_t cost) {
    if (cost > limit_for(cost)) return Refusal::TooLarge;
    // A large request that comes while others wait queues behind them.
    if (!small(cost) && queued_large_.load(std::memory_order_acquire) > 0) return Refusal::NoRoom;
    if (!try_add(cost)) return Refusal::NoRoom;
    return Charge(shared_from_this(), cost);
}

void RequestMemory::give_back(std::size_t cost) {
    if (cost == 0) return;
    const std::size_t now = in_use_.fetch_sub(cost, std::memory_order_seq_cst) - cost;
    // Paired with the waits' own look once they are queued (both sequentially consistent): either this sees the
    // queued request, or the request sees the room given back.
    if (queued_.load(std::memory_order_seq_cst) > 0) {
        std::vector<std::shared_ptr<Waiting>> woken;
        {
            std::lock_guard lock(mutex_);
            grant_locked(woken);
        }
        for (auto& waiting : woken) waiting->waiter.complete();
    }
    if (now < settings_.total / 16 && burst_.load(std::memory_order_relaxed) &&
        burst_.exchange(false, std::memory_order_relaxed)) {
        std::function<void()> report;
        {
            std::lock_guard lock(mutex_);
            report = burst_end_;
        }
        if (report) report();
    }
}

void RequestMemory::grant_locked(std::vector<std::shared_ptr<Waiting>>& woken) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        const std::shared_ptr<Waiting> waiting = *it;
        if (!try_add(waiting->cost)) {
            ++it;
            continue;
        }
        it = queue_.erase(it);
        waiting->state = Waiting::State::Granted;
        waiting_bytes_ -= waiting->held;
        queued_.fetch_sub(1, std::memory_order_seq_cst);
        if (!small(waiting->cost)) queued_large_.fetch_sub(1, std::memory_order_release);
        woken.push_back(waiting);
    }
}

void RequestMemory::leave(const std::shared_ptr<Waiting>& waiting) {
    queue_.erase(waiting->at);
    waiting_bytes_ -= waiting->held;
    queued_.fetch_sub(1, std::memory_order_seq_cst);
    if (!small(waiting->cost)) queued_large_.fetch_sub(1, std::memory_order_release);
}

void RequestMemory::expire(const std::shared_ptr<Waiting>& waiting) {
    {
        std::lock_guard lock(mutex_);
        if (waiting->state != Waiting::State::Queued) return;
        leave(waiting);
        waiting->state = Waiting::State::TimedOut;
    }
    waiting->waiter.complete();
}

asio::awaitable<RequestMemory::Taken> RequestMemory::take(std::size_t cost, std::size_t held) {
    Taken now = take_now(cost);
    if (const auto* refused = std::get_if<Refusal>(&now); refused == nullptr || *refused != Refusal::NoRoom) {
        co_return now;
    }
    auto waiting = std::make_shared<Waiting>();
    waiting->cost = cost;
    waiting->held = held;
    std::optional<Refusal> refused;
    std::vector<std::shared_ptr<Waiting>> woken;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            refused = Refusal::Stopping;
        } else if (waiting_bytes_ + held > settings_.total / 4) {
            refused = Refusal::Busy;
        } else {
            waiting->at = queue_.insert(queue_.end(), waiting);
            waiting_bytes_ += held;
            queued_.fetch_add(1, std::memory_order_seq_cst);
            if (!small(cost)) queued_large_.fetch_add(1, std::memory_order_release);
            // Room given back since take_now looked, by a caller that saw no one queued.
            grant_locked(woken);
        }
    }
    for (auto& other : woken) other->waiter.complete();  // its own waiter is not stored yet: a no-op for it
    if (refused) co_return *refused;

    // Whatever ends the wait (room, the time, the stop, the call's cancellation, the frame destroyed unresumed), the
    // request leaves the queue, and room granted to it that it did not claim is given back.
    struct Leave {
        std::shared_ptr<RequestMemory> self;
        std::shared_ptr<Waiting> waiting;
        bool claimed = false;
        ~Leave() {
            bool unclaimed = false;
            {
                std::lock_guard lock(self->mutex_);
                if (waiting->state == Waiting::State::Queued) {
                    self->leave(waiting);
                    waiting->state = Waiting::State::Gone;
                } else if (waiting->state == Waiting::State::Granted && !claimed) {
                    waiting->state = Waiting::State::Gone;
                    unclaimed = true;
                }
            }
            if (unclaimed) self->give_back(waiting->cost);
        }
    };
    Leave leave{shared_from_this(), waiting};

    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, settings_.wait);
    timer.async_wait([weak = weak_from_this(), waiting](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->expire(waiting);
    });
    const auto arm = [self = shared_from_this(), waiting](platform::detail::Waiter waiter) {
        {
            std::lock_guard lock(self->mutex_);
            if (waiting->state == Waiting::State::Queued) {
                waiting->waiter = std::move(waiter);
                return;
            }
        }
        waiter.complete();
    };
    const auto disarm = [weak = weak_from_this(), waiting] {
        auto self = weak.lock();
        if (!self) return;
        platform::detail::Waiter waiter;
        {
            std::lock_guard lock(self->mutex_);
            if (waiting->state != Waiting::State::Queued) return;  // granted, timed out or stopped: woken already
            self->leave(waiting);
            waiting->state = Waiting::State::Gone;
            waiter = std::move(waiting->waiter);
        }
        waiter.complete(platform::detail::aborted());
    };
    co_await platform::detail::suspend_until(arm, disarm);
    timer.cancel();

    Waiting::State state;
    {
        std::lock_guard lock(mutex_);
        state = waiting->state;
        if (state == Waiting::State::Granted) leave.claimed = true;
    }
    switch (state) {
        case Waiting::State::Granted: co_return Charge(shared_from_this(), cost);
        case Waiting::State::Stopped: co_return Refusal::Stopping;
        default: co_return Refusal::NoRoom;
    }
}

Status RequestMemory::refusal(Refusal why, std::size_t cost) const {
    const std::string bound = megabytes(settings_.total) + ", " + std::string(kRequestMemoryVariable);
    switch (why) {
        case Refusal::Stopping: {
            std::lock_guard lock(mutex_);
            if (stopped_) return *stopped_;
            return Status::error(code::kUnavailable, std::string(kStopping));
        }
        case Refusal::TooLarge:
            return Status::error(code::kResourceExhausted,
                                 "the request would take " + megabytes(cost) +
                                     " of memory while it is served, more than the gateway's bound on requests in "
                                     "progress allows one request (" +
                                     megabytes(limit_for(cost)) + " of " + bound + "); send a smaller request");
        case Refusal::NoRoom:
        case Refusal::Busy: break;
    }
    return Status::error(code::kResourceExhausted,
                         "the gateway's memory for requests in progress is taken (" + bound +
                             "): this request would take " + megabytes(cost) + "; try again shortly");
}

void RequestMemory::stop(Status status) {
    std::vector<std::shared_ptr<Waiting>> woken;
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) stopped_ = std::move(status);
        while (!queue_.empty()) {
            auto waiting = queue_.front();
            leave(waiting);
            waiting->state = Waiting::State::Stopped;
            woken.push_back(std::move(waiting));
        }
    }
    for (auto& waiting : woken) waiting->waiter.complete();
}

void RequestMemory::on_burst_end(std::function<void()> report) {
    std::lock_guard lock(mutex_);
    burst_end_ = std::move(report);
}

std::size_t RequestMemory::waiting() const { return queued_.load(std::memory_order_acquire); }

}  // namespace vl::gateway::wire
