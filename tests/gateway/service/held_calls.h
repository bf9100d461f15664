#pragma once
// Calls held where a test wants them: the audit writer held in a round (so that every line queued meanwhile waits),
// and a CheckAction run by the service as the gateway runs it, cancelled when the test says; and the wait for what
// they lead to.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "core/time.h"
#include "decision_gateway.h"

namespace vl::gateway::service::testing {

/// Polls `done` every 10 ms for up to 60 s (the sanitizer build on a shared machine is slow; nothing here asserts
/// how fast).
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

/// Holds the audit writer after a round it writes on a thread of this object's, so that every line queued meanwhile
/// waits: a write that takes as long as the test wants. Its hook goes into the gateway's options.
class HeldWriter {
public:
    std::function<void(int)> hook() {
        return [this](int) {
            if (std::this_thread::get_id() != holder_.load()) return;
            held_ = true;
            released_.wait();
        };
    }
    /// Becomes the writer (writing an entry of its own) and stays in its round until release().
    void hold(const audit::AuditProducer& producer) {
        thread_ = std::jthread([this, producer] {
            holder_ = std::this_thread::get_id();
            // Whoever finds nobody writing writes: tried until this thread was the one.
            while (!held_) {
                auto entry = core::AuditEntry::unchained(core::now_unix_nanos(), core::AuditEventType::PolicyViolation,
                                                         core::ZezuzId{}, core::SessionId{}, "{\"held\":true}");
                (void)producer.try_submit(entry, 1);
                if (!held_) std::this_thread::yield();
            }
        });
        while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void release() {
        if (released_flag_.exchange(true)) return;
        release_.set_value();
        thread_ = {};
    }
    ~HeldWriter() { release(); }

private:
    std::atomic<std::thread::id> holder_{};
    std::atomic<bool> held_{false};
    std::atomic<bool> released_flag_{false};
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::jthread thread_;
};

/// A CheckAction run by the service on a strand of its own, as the gateway runs every call, with the cancellation the
/// gateway emits when the call goes away (its client cancels, its deadline passes).
class CancellableCheck {
public:
    CancellableCheck(DecisionGateway& gateway, velmora::policy::v1::CheckActionRequest request)
        : strand_(asio::make_strand(gateway.runtime().executor())), call_(std::make_shared<Call>()) {
        auto run = [](std::shared_ptr<PolicyServiceImpl> service,
                      velmora::policy::v1::CheckActionRequest request) -> asio::awaitable<void> {
            auto checking = service->check_one(request);
            (void)co_await std::move(checking);
        };
        asio::co_spawn(strand_, run(gateway.service(), std::move(request)),
                       asio::bind_cancellation_slot(call_->cancel.slot(), [call = call_](std::exception_ptr error) {
                           call->ended.set_value(error);
                       }));
    }
    /// Cancels the call as the gateway does (on its strand) and waits until the call has ended; true when it ended
    /// by that cancellation.
    bool cancel() {
        asio::post(strand_, [call = call_] { call->cancel.emit(asio::cancellation_type::terminal); });
        return aborted(call_->ended.get_future().get());
    }

private:
    static bool aborted(std::exception_ptr error) {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            return e.code() == asio::error::operation_aborted;
        } catch (...) {}
        return false;
    }

    // Held by the call until it ends: the test may give up on it first.
    struct Call {
        asio::cancellation_signal cancel;
        std::promise<std::exception_ptr> ended;
    };
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Call> call_;
};

}  // namespace vl::gateway::service::testing
