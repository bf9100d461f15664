#include "platform/timer.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

namespace vl::platform {

namespace {

// Whichever of timer expiry, token cancellation or operation cancellation comes first resumes the sleeper.
struct SleepRace {
    enum Outcome { Pending, Expired, Cancelled };
    std::mutex mutex;
    detail::Waiter waiter;
    Outcome outcome = Pending;

    void fire(Outcome o, std::exception_ptr error = nullptr) {
        detail::Waiter w;
        {
            std::lock_guard lock(mutex);
            if (outcome != Pending) return;
            outcome = o;
            w = std::move(waiter);
        }
        w.complete(std::move(error));
    }
};

}  // namespace

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds duration, CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    // The timer is touched only from this coroutine; the token's callback (any thread) only fires the race.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto race = std::make_shared<SleepRace>();
    std::uint64_t registration = 0;
    std::exception_ptr error;
    auto arm = [&](detail::Waiter w) {
        // Once the waiter is stored, a firing may resume this coroutine on another thread and end its frame:
        // everything that touches the frame (timer, token, registration) happens before, and a race that
        // already fired meanwhile completes the waiter here instead.
        const auto r = race;
        registration = token.on_cancel([r] { r->fire(SleepRace::Cancelled); });
        timer.async_wait([r](const boost::system::error_code&) { r->fire(SleepRace::Expired); });
        {
            std::lock_guard lock(r->mutex);
            if (r->outcome == SleepRace::Pending) {
                r->waiter = std::move(w);
                return;
            }
        }
        w.complete();
    };
    auto disarm = [weak = std::weak_ptr(race)] {
        if (auto r = weak.lock()) r->fire(SleepRace::Cancelled, detail::aborted());
    };
    try {
        co_await detail::suspend_until(arm, disarm);
    } catch (...) {
        error = std::current_exception();
    }
    token.remove_on_cancel(registration);
    timer.cancel();
    if (error) std::rethrow_exception(error);
    co_return race->outcome == SleepRace::Expired;
}

TickSchedule::TickSchedule(std::chrono::nanoseconds period)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)) {}

std::chrono::nanoseconds TickSchedule::wait_from(std::chrono::steady_clock::time_point now) {
    if (!next_) {
        next_ = now + period_;
        return std::chrono::nanoseconds(0);
    }
    const auto due = *next_;
    // Skip every tick whose time has already passed, keeping the original phase.
    if (due <= now) {
        const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - due);
        next_ = due + (behind / period_ + 1) * period_;
        return std::chrono::nanoseconds(0);
    }
    next_ = due + period_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
}

Interval::Interval(std::chrono::nanoseconds period) : schedule_(period) {}

asio::awaitable<void> Interval::tick() {
    const auto wait = schedule_.wait_from(std::chrono::steady_clock::now());
    if (wait.count() > 0) co_await sleep_for(wait);
}

asio::awaitable<bool> Interval::tick(CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    const auto wait = schedule_.wait_from(std::chrono::steady_clock::now());
    if (wait.count() == 0) co_return true;
    co_return co_await sleep_for(wait, token);
}

}  // namespace vl::platform
