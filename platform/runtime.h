#pragma once
// The runtime: one io_context run by a few worker threads, plus a small pool for blocking calls.
//
// Cancelling a wait. Per-operation cancellation (a cancellation signal emitted into a waiting operation's slot) is
// emitted on the strand the waiting coroutine runs on, never beside it. A wait resumes on whichever worker
// completes it, and resuming frees the handler held in its cancellation slot: an emit on another worker at that
// moment calls the freed handler. So:
//   - A coroutine that races waits with asio's awaitable operators (`a || b`, `a && b`, a parallel_group) runs on
//     a strand: co_spawn it on asio::make_strand(executor). The operators spawn their branches on the coroutine's
//     own executor, so the branch that ends first cancels the others on that strand while their wake-ups queue
//     behind it. (The gRPC layer runs each call's operation on a strand of the call and emits the call's
//     cancellation there, so an operation races its waits in place.)
//   - A cancellation signal bound to a co_spawn is emitted by posting to the spawned coroutine's strand.
//   - A coroutine that can itself be cancelled never awaits a co_spawn onto another strand: asio 1.81 forwards
//     that cancellation by queueing it on the other strand with a pointer into the awaiting coroutine's slot,
//     which is freed if the spawned coroutine ends first (chriskohlhoff/asio#1332). Race in its own strand instead.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vl::platform {

namespace asio = boost::asio;

/// A small named pool of threads for calls that block (SQLite, libpq, Argon2, fsync). Never run on runtime workers.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool() { join(); }

    asio::thread_pool& pool() { return pool_; }
    /// Waits for queued work to finish and the threads to exit.
    void join() { pool_.join(); }
    /// Abandons queued work; running calls finish.
    void stop() { pool_.stop(); }

private:
    asio::thread_pool pool_;
};

/// One io_context run by `workers` threads. Construct, start(), and stop()+join() on shutdown (the destructor does
/// both).
class Runtime {
public:
    using executor_type = asio::io_context::executor_type;

    explicit Runtime(std::size_t workers, std::size_t blocking_threads = 4);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    asio::io_context& io() { return io_; }
    executor_type executor() { return io_.get_executor(); }
    /// The pool for blocking calls; use with offload().
    BlockingPool& blocking() { return blocking_; }
    std::size_t workers() const { return workers_; }

    /// Starts the worker threads. The context keeps running while idle until stop().
    void start();
    /// Stops the context: workers return as soon as their current handler ends; pending work is abandoned.
    void stop();
    /// Waits for the worker threads (after stop()) and the blocking pool.
    void join();

private:
    void run_worker();

    std::size_t workers_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<executor_type>> keep_alive_;
    std::vector<std::thread> threads_;
    BlockingPool blocking_;
};

namespace detail {

/// The exception a waiting operation completes with when its own cancellation slot fires.
inline std::exception_ptr aborted() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

class WaiterRegistry;

/// One parked completion handler; shared between its Waiter and the registry of its execution context.
struct WaiterSlot {
    struct Parked {
        virtual ~Parked() = default;
        virtual void complete(std::exception_ptr error) = 0;
    };
    struct RegistryState {
        std::mutex mutex;
        bool shut_down = false;
        std::unordered_map<const WaiterSlot*, std::weak_ptr<WaiterSlot>> slots;
    };

    ~WaiterSlot() {
        if (auto r = registry.lock()) {
            std::lock_guard lock(r->mutex);
            r->slots.erase(this);
        }
    }
    std::unique_ptr<Parked> take() {
        std::lock_guard lock(mutex);
        return std::move(handler);
    }

    std::mutex mutex;
    std::unique_ptr<Parked> handler;
    std::weak_ptr<RegistryState> registry;
};

/// Tracks the handlers parked on one execution context. When the context is destroyed with coroutines still
/// parked on a channel, one-shot or token that outlives it, they are abandoned with the context's own pending
/// operations (their frames destroyed), so a later wake-up never touches the dead context.
class WaiterRegistry final : public asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    inline static asio::execution_context::id id;

    explicit WaiterRegistry(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), state_(std::make_shared<WaiterSlot::RegistryState>()) {}

    void add(const std::shared_ptr<WaiterSlot>& slot) {
        std::lock_guard lock(state_->mutex);
        if (state_->shut_down) return;
        state_->slots.emplace(slot.get(), slot);
        slot->registry = state_;
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<WaiterSlot>> parked;
        {
            std::lock_guard lock(state_->mutex);
            state_->shut_down = true;
            for (auto& [key, weak] : state_->slots) {
                if (auto s = weak.lock()) parked.push_back(std::move(s));
            }
            state_->slots.clear();
        }
        for (auto& s : parked) s->take().reset();
    }

    std::shared_ptr<WaiterSlot::RegistryState> state_;
};

/// One stored completion handler of signature void(std::exception_ptr). Completing it posts the handler to
/// its own executor, so a waker never runs the waiting coroutine on its own (possibly foreign) thread.
/// The stored handler keeps its executor's work count up while it waits, as a pending I/O operation would.
class Waiter {
public:
    Waiter() = default;
    template <class Handler>
    explicit Waiter(Handler&& handler) : slot_(std::make_shared<WaiterSlot>()) {
        auto impl = std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
        auto& context = asio::query(impl->work.get_executor(), asio::execution::context);
        slot_->handler = std::move(impl);
        asio::use_service<WaiterRegistry>(context).add(slot_);
    }

    explicit operator bool() const { return slot_ != nullptr; }

    /// Resumes the waiter (once); a no-op on an empty or abandoned Waiter.
    void complete(std::exception_ptr error = nullptr) {
        auto slot = std::move(slot_);
        if (!slot) return;
        if (auto handler = slot->take()) handler->complete(std::move(error));
    }

private:
    template <class Handler>
    struct Impl final : WaiterSlot::Parked {
        using Executor = asio::associated_executor_t<Handler>;
        explicit Impl(Handler h)
            : work(asio::make_work_guard(asio::get_associated_executor(h))), handler(std::move(h)) {}
        void complete(std::exception_ptr error) override {
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(handler), error = std::move(error)]() mutable { std::move(h)(error); });
            work.reset();
        }
        asio::executor_work_guard<Executor> work;
        Handler handler;
    };
    std::shared_ptr<WaiterSlot> slot_;
};

/// Suspends the calling coroutine until the Waiter given to `arm(Waiter&&)` is completed. `arm` stores the waiter
/// where a waker finds it (or completes it at once when the awaited condition already holds). On per-operation
/// cancellation a copy of `disarm` is called; it must complete the stored waiter with aborted() if it is still
/// stored. Throws what the waiter carries. That cancellation must come from the coroutine's own strand (see the
/// top of this file): `disarm` may run while the waiter is being completed, but never beside its resumption.
///
/// Once the waiter is stored, a waker on another worker may resume the coroutine, run it to its end and free its
/// frame while `arm` is still returning. So `arm` runs as a copy on the initiating thread's own stack, captures by
/// value (a shared_ptr to the shared state, ids) whatever it still uses after storing the waiter, and touches
/// nothing of the caller's frame (no reference capture) from that point on: set up every other wake source before
/// suspending, never inside `arm` after the waiter is out.
///
/// Both are taken by reference to named objects of the caller: GCC 12 mishandles lambda temporaries with captures
/// inside a co_await expression (destroying them twice).
template <class Arm, class Disarm>
asio::awaitable<void> suspend_until(const Arm& arm, const Disarm& disarm) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&arm, &disarm](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([d = disarm](asio::cancellation_type_t type) mutable {
                    if (type != asio::cancellation_type::none) d();
                });
            }
            Arm run = arm;  // the caller's copy lives in a frame that may be gone before run() returns
            run(Waiter(std::move(handler)));
        },
        asio::use_awaitable);
}

}  // namespace detail

/// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor with the result; an exception thrown
/// by `f` is rethrown to the awaiter.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Stored result{};
    std::exception_ptr error;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&pool, &result, &error, &f](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [&result, &error, &f, h = std::move(handler), w = std::move(work)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                    } else {
                        result.emplace(f());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                // The work guard travels with the completion and is released on the awaiter's own context: once
                // the completion is posted, this thread touches that context no more, so the awaiter may finish
                // and destroy it at once.
                auto ex = w.get_executor();
                asio::post(ex, [h = std::move(h), w = std::move(w)]() mutable {
                    w.reset();
                    std::move(h)();
                });
            });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

/// offload() on a BlockingPool.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(BlockingPool& pool, F f) {
    return offload(pool.pool(), std::move(f));
}

}  // namespace vl::platform
