/*
 * Token state is shared: an atomic flag plus registered callbacks and parked awaiters, guarded by
 * one mutex. cancel() flips the flag once and runs the work it swapped out only after the lock is
 * released. A child is linked by a parent callback that holds the child weakly, and the child's
 * destructor removes that callback. Callback and waiter ids come from one counter per state and
 * start at 1, so 0 can mean "already cancelled".
 */
#include "platform/cancellation.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace vl::platform {

namespace detail {

struct CancellationState {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::uint64_t last_id = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::vector<std::pair<std::uint64_t, Waiter>> waiters;
    // A child's link in its parent, dropped with the child so long-lived parents do not collect dead entries.
    std::weak_ptr<CancellationState> parent;
    std::uint64_t parent_callback = 0;

    ~CancellationState() {
        if (auto p = parent.lock()) p->remove_callback(parent_callback);
    }

    void cancel() {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> to_run;
        std::vector<std::pair<std::uint64_t, Waiter>> to_wake;
        {
            std::lock_guard lock(mutex);
            // Only the first cancel() gets past this; later calls return without touching the
            // lists.
            if (cancelled.exchange(true)) return;
            to_run.swap(callbacks);
            to_wake.swap(waiters);
        }
        // Runs outside the lock, so a callback may register, remove or cancel on this same state
        // without deadlocking.
        for (auto& [id, w] : to_wake) w.complete();
        for (auto& [id, cb] : to_run) cb();
    }

    // Returns 0 when already cancelled (the caller runs the callback itself).
    std::uint64_t add_callback(std::function<void()>& cb) {
        std::lock_guard lock(mutex);
        // Checked under the mutex cancel() takes, so a concurrent registration is either swapped
        // out and run or refused with 0, never lost. On refusal `cb` is not moved, so the caller
        // can still run it.
        if (cancelled.load()) return 0;
        callbacks.emplace_back(++last_id, std::move(cb));
        return last_id;
    }

    void remove_callback(std::uint64_t id) {
        // Declared before the lock so the removed callback is destroyed after the mutex is
        // released.
        std::function<void()> dropped;
        std::lock_guard lock(mutex);
        for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
            if (it->first == id) {
                dropped = std::move(it->second);
                callbacks.erase(it);
                return;
            }
        }
    }

    std::uint64_t next_id() {
        std::lock_guard lock(mutex);
        return ++last_id;
    }

    void arm(std::uint64_t id, Waiter w) {
        {
            std::lock_guard lock(mutex);
            // Already cancelled: the waiter is completed at once, outside the lock.
            if (!cancelled.load()) {
                waiters.emplace_back(id, std::move(w));
                return;
            }
        }
        w.complete();
    }

    void disarm(std::uint64_t id) {
        Waiter w;
        {
            std::lock_guard lock(mutex);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->first == id) {
                    w = std::move(it->second);
                    waiters.erase(it);
                    break;
                }
            }
        }
        w.complete(aborted());
    }
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

asio::awaitable<void> CancellationToken::cancelled() const {
    auto state = state_;
    if (state->cancelled.load()) co_return;
    const auto id = state->next_id();
    auto arm = [state, id](detail::Waiter w) { state->arm(id, std::move(w)); };
    // Holds the state only weakly, so disarming does nothing once the state is gone.
    auto disarm = [weak = std::weak_ptr(state), id] {
        if (auto s = weak.lock()) s->disarm(id);
    };
    co_await detail::suspend_until(arm, disarm);
}

CancellationToken CancellationToken::child() const {
    auto child_state = std::make_shared<detail::CancellationState>();
    std::weak_ptr<detail::CancellationState> weak_child = child_state;
    // The parent's callback holds the child only weakly, so a dropped child is not kept alive by
    // its parent.
    std::function<void()> propagate = [weak_child] {
        if (auto c = weak_child.lock()) c->cancel();
    };
    const auto id = state_->add_callback(propagate);
    // Parent already cancelled: the child is cancelled at once and no link is kept.
    if (id == 0) {
        child_state->cancel();
    } else {
        // Stored so the child's destructor can remove its entry from the parent.
        child_state->parent = state_;
        child_state->parent_callback = id;
    }
    return CancellationToken(std::move(child_state));
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> callback) const {
    const auto id = state_->add_callback(callback);
    // Already cancelled: the callback runs here, on the calling thread, and 0 is returned.
    if (id == 0) callback();
    return id;
}

void CancellationToken::remove_on_cancel(std::uint64_t id) const {
    if (id != 0) state_->remove_callback(id);
}

}  // namespace vl::platform
