// Every waiting primitive raced against its wake-ups and both kinds of cancellation on many threads at once. A
// waker on another worker may resume a waiter and free its frame while the waiter is still suspending; these
// rounds make that window common, so the sanitizer build catches any touch of a freed frame. Per-operation
// cancellation comes from the waiter's own strand, as the runtime requires (platform/runtime.h).

#include "platform/broadcast.h"
#include "platform/cancellation.h"
#include "platform/channel.h"
#include "platform/oneshot.h"
#include "platform/runtime.h"
#include "platform/timer.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vl::platform {
namespace {

namespace asio = boost::asio;

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 400;

/// How one round's waiter is woken.
enum class Wake {
    Primary,    // the primitive's own wake-up (value, expiry, cancel of the token)
    Close,      // the other side goes away
    Operation,  // per-operation cancellation racing the primary wake-up
};

/// One round's driver: where the waiter runs and what races it.
struct Round {
    Wake wake;
    bool on_strand;  // per-operation cancellation needs the waiter on a strand; the rest run on the bare context
    int spin;        // how long the driver waits before waking, to vary which side wins
};

/// A waiting coroutine spawned with a cancellation slot; `cancel()` emits terminal cancellation on its executor.
template <class T>
struct Spawned {
    std::future<T> result;
    std::function<void()> cancel;
};

template <class T, class Executor>
Spawned<T> spawn_cancellable(Executor ex, asio::awaitable<T> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto promise = std::make_shared<std::promise<T>>();
    Spawned<T> out{promise->get_future(),
                   [ex, signal] { asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); }); }};
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ex, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), [promise, signal](std::exception_ptr e) {
                           if (e) {
                               promise->set_exception(e);
                           } else {
                               promise->set_value();
                           }
                       }));
    } else {
        asio::co_spawn(ex, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), [promise, signal](std::exception_ptr e, T v) {
                           if (e) {
                               promise->set_exception(e);
                           } else {
                               promise->set_value(std::move(v));
                           }
                       }));
    }
    return out;
}

/// The value, or nullopt when the wait ended with operation_aborted (any other exception fails the test).
template <class T>
std::optional<T> unless_aborted(std::future<T>& f) {
    try {
        return f.get();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
        return std::nullopt;
    }
}

bool finished_unless_aborted(std::future<void>& f) {
    try {
        f.get();
        return true;
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
        return false;
    }
}

void spin(int n) {
    for (int i = 0; i < n; ++i) {
        if (i % 16 == 15) std::this_thread::yield();
    }
}

/// Runs `round(runtime, strand, round, index)` kRoundsPerThread times on each of kThreads threads against a
/// runtime of kThreads workers.
void race(const std::function<void(Runtime&, const Round&, int)>& round) {
    Runtime runtime(kThreads, 1);
    runtime.start();
    std::vector<std::thread> drivers;
    for (int t = 0; t < kThreads; ++t) {
        drivers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 17u);
            for (int i = 0; i < kRoundsPerThread; ++i) {
                const auto pick = rng() % 6;
                Round r{};
                r.wake = pick < 3 ? Wake::Primary : pick < 5 ? Wake::Close : Wake::Operation;
                r.on_strand = r.wake == Wake::Operation || rng() % 4 == 0;
                r.spin = static_cast<int>(rng() % 200);
                round(runtime, r, t * kRoundsPerThread + i);
            }
        });
    }
    for (auto& d : drivers) d.join();
    runtime.stop();
    runtime.join();
}

template <class T>
Spawned<T> spawn_on(Runtime& runtime, const Round& r, asio::awaitable<T> task) {
    if (r.on_strand) return spawn_cancellable(asio::make_strand(runtime.io()), std::move(task));
    return spawn_cancellable(runtime.executor(), std::move(task));
}

// The waiting coroutines name each awaited operation first (GCC 12 destroys temporaries in a co_await twice).
asio::awaitable<bool> sleep_task(std::chrono::nanoseconds d, CancellationToken token) {
    auto sleeping = sleep_for(d, std::move(token));
    co_return co_await std::move(sleeping);
}

TEST(WaitStress, SleepForRacesExpiryTokenAndOperationCancellation) {
    race([](Runtime& runtime, const Round& r, int i) {
        CancellationToken token;
        const auto duration = std::chrono::microseconds(i % 20);
        auto s = spawn_on(runtime, r, sleep_task(duration, token));
        spin(r.spin);
        if (r.wake == Wake::Close) token.cancel();
        if (r.wake == Wake::Operation) {
            s.cancel();
            if (i % 2 == 0) token.cancel();
        }
        const auto expired = unless_aborted(s.result);
        if (r.wake == Wake::Primary) {
            ASSERT_TRUE(expired.has_value());
            EXPECT_TRUE(*expired);
        }
        if (r.wake == Wake::Close) {
            ASSERT_TRUE(expired.has_value());
        }
    });
}

asio::awaitable<void> cancelled_task(CancellationToken token) {
    auto waiting = token.cancelled();
    co_await std::move(waiting);
}

TEST(WaitStress, CancelledRacesCancelParentAndOperationCancellation) {
    race([](Runtime& runtime, const Round& r, int i) {
        CancellationToken parent;
        CancellationToken token = parent.child();
        auto s = spawn_on(runtime, r, cancelled_task(token));
        spin(r.spin);
        if (r.wake == Wake::Primary) token.cancel();
        if (r.wake == Wake::Close) parent.cancel();
        if (r.wake == Wake::Operation) {
            s.cancel();
            if (i % 2 == 0) token.cancel();
        }
        const bool finished = finished_unless_aborted(s.result);
        if (r.wake != Wake::Operation) {
            EXPECT_TRUE(finished);
        }
        if (!finished) token.cancel();  // nothing else would
    });
}

asio::awaitable<std::optional<int>> oneshot_task(OneshotReceiver<int> rx) {
    auto waiting = rx.wait();
    co_return co_await std::move(waiting);
}

TEST(WaitStress, OneshotWaitRacesSendDropAndOperationCancellation) {
    race([](Runtime& runtime, const Round& r, int i) {
        auto [tx, rx] = make_oneshot<int>();
        auto s = spawn_on(runtime, r, oneshot_task(std::move(rx)));
        spin(r.spin);
        if (r.wake == Wake::Primary) tx.send(i);
        if (r.wake == Wake::Close) {
            auto gone = std::move(tx);
        }
        if (r.wake == Wake::Operation) {
            s.cancel();
            if (i % 2 == 0) tx.send(i);
        }
        const auto got = unless_aborted(s.result);
        if (r.wake == Wake::Primary) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, std::optional<int>(i));
        }
        if (r.wake == Wake::Close) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, std::nullopt);
        }
    });
}

asio::awaitable<BroadcastRecv<int>> broadcast_task(BroadcastReceiver<int> rx) {
    auto receiving = rx.recv();
    co_return co_await std::move(receiving);
}

TEST(WaitStress, BroadcastRecvRacesSendCloseAndOperationCancellation) {
    race([](Runtime& runtime, const Round& r, int i) {
        auto bus = Broadcast<int>::create(4);
        auto s = spawn_on(runtime, r, broadcast_task(bus->subscribe()));
        spin(r.spin);
        if (r.wake == Wake::Primary) bus->send(i);
        if (r.wake == Wake::Close) bus.reset();
        if (r.wake == Wake::Operation) {
            s.cancel();
            if (i % 2 == 0) bus->send(i);
        }
        const auto got = unless_aborted(s.result);
        if (r.wake == Wake::Primary) {
            ASSERT_TRUE(got.has_value());
            ASSERT_TRUE(got->is_value());
            EXPECT_EQ(got->value, i);
        }
        if (r.wake == Wake::Close) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->status, BroadcastRecv<int>::Closed);
        }
    });
}

asio::awaitable<std::optional<int>> recv_task(Receiver<int> rx) {
    auto receiving = rx.recv();
    co_return co_await std::move(receiving);
}

TEST(WaitStress, ChannelRecvRacesSendLastSenderAndOperationCancellation) {
    race([](Runtime& runtime, const Round& r, int i) {
        auto [tx, rx] = make_channel<int>(1);
        auto s = spawn_on(runtime, r, recv_task(std::move(rx)));
        spin(r.spin);
        if (r.wake == Wake::Primary) {
            EXPECT_EQ(tx.try_send(i), std::nullopt);
        }
        if (r.wake == Wake::Close) {
            auto gone = std::move(tx);
        }
        if (r.wake == Wake::Operation) {
            s.cancel();
            if (i % 2 == 0) (void)tx.try_send(i);
        }
        const auto got = unless_aborted(s.result);
        if (r.wake == Wake::Primary) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, std::optional<int>(i));
        }
        if (r.wake == Wake::Close) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, std::nullopt);
        }
    });
}

asio::awaitable<bool> send_task(Sender<int> tx, int v) {
    auto sending = tx.send(v);
    co_return co_await std::move(sending);
}

TEST(WaitStress, ChannelSendRacesRoomCloseAndOperationCancellation) {
    race([](Runtime& runtime, const Round& r, int i) {
        auto [tx, rx] = make_channel<int>(1);
        ASSERT_EQ(tx.try_send(-1), std::nullopt);  // full: the next send waits
        auto s = spawn_on(runtime, r, send_task(tx, i));
        spin(r.spin);
        if (r.wake == Wake::Primary) {
            EXPECT_EQ(rx.try_recv(), std::optional<int>(-1));
        }
        if (r.wake == Wake::Close) {
            auto gone = std::move(rx);
        }
        if (r.wake == Wake::Operation) {
            s.cancel();
            if (i % 2 == 0) rx.close();
        }
        const auto sent = unless_aborted(s.result);
        if (r.wake == Wake::Primary) {
            ASSERT_TRUE(sent.has_value());
            EXPECT_TRUE(*sent);
            EXPECT_EQ(rx.try_recv(), std::optional<int>(i));
        }
        if (r.wake == Wake::Close) {
            ASSERT_TRUE(sent.has_value());
            EXPECT_FALSE(*sent);
        }
    });
}

asio::awaitable<std::size_t> ready_or_cancelled_task(BroadcastReceiver<int> rx, CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    auto ready = rx.ready();
    auto cancelled = token.cancelled();
    auto either = std::move(ready) || std::move(cancelled);
    try {
        const auto won = co_await std::move(either);
        co_return won.index();
    } catch (const asio::multiple_exceptions& both) {
        // Both waits were cancelled (the race itself was): the first one's operation_aborted.
        std::rethrow_exception(both.first_exception());
    }
}

// Two waits raced with `||` on a strand, both woken at once (so the branch that wins cancels the other while that
// one's own wake-up is queued), one alone, or the race cancelled from outside while they are woken.
TEST(WaitStress, WaitsRacedOnAStrandRaceBothWakeUpsAndOperationCancellation) {
    race([](Runtime& runtime, const Round& r, int i) {
        auto bus = Broadcast<int>::create(4);
        CancellationToken token;
        auto s = spawn_cancellable(asio::make_strand(runtime.io()), ready_or_cancelled_task(bus->subscribe(), token));
        spin(r.spin);
        if (r.wake == Wake::Primary) {
            bus->send(i);
            token.cancel();
        }
        if (r.wake == Wake::Close) bus.reset();
        if (r.wake == Wake::Operation) {
            s.cancel();
            if (i % 2 == 0) {
                bus->send(i);
                token.cancel();
            }
        }
        const auto won = unless_aborted(s.result);
        if (r.wake != Wake::Operation) {
            ASSERT_TRUE(won.has_value());
        }
        if (r.wake == Wake::Close) {
            EXPECT_EQ(*won, 0u);
        }
    });
}

}  // namespace
}  // namespace vl::platform
