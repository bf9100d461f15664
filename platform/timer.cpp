#include "platform/timer.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

namespace vl::platform {

namespace {

// Whichever of timer expiry, token cancellation or operation cancellation comes first resumes the sleeper. The
// race outlives the sleeping frame: the timer handler and the token callback each hold it.
struct SleepRace {
    enum Outcome { Pending, Expired, Cancelled };
    std::mutex mutex;
    detail::Waiter waiter;
    Outcome outcome = Pending;
    std::exception_ptr error;

    void fire(Outcome o, std::exception_ptr e = nullptr) {
        detail::Waiter w;
        {
            std::lock_guard lock(mutex);
            if (outcome != Pending) return;
            outcome = o;
            error = e;
            w = std::move(waiter);
        }
        w.complete(std::move(e));
    }

    // Stores the sleeper's waiter, or resumes it at once when a wake source already fired.
    void publish(detail::Waiter w) {
        std::exception_ptr e;
        {
            std::lock_guard lock(mutex);
            if (outcome == Pending) {
                waiter = std::move(w);
                return;
            }
            e = error;
        }
        w.complete(std::move(e));
    }
};

}  // namespace

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds duration, CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    // The timer is touched only from this coroutine; the token's callback (any thread) only fires the race. Both
    // wake sources are in place before suspending: once the waiter is published the sleeper may resume on another
    // worker and free this frame, so publishing is all that is left to do by then.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto race = std::make_shared<SleepRace>();
    timer.async_wait([race](const boost::system::error_code&) { race->fire(SleepRace::Expired); });
    const std::uint64_t registration = token.on_cancel([race] { race->fire(SleepRace::Cancelled); });
    auto arm = [race](detail::Waiter w) { race->publish(std::move(w)); };
    auto disarm = [weak = std::weak_ptr(race)] {
        if (auto r = weak.lock()) r->fire(SleepRace::Cancelled, detail::aborted());
    };
    std::exception_ptr error;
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
