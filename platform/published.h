#pragma once
// A value that is replaced whole now and then (settings taken from the policy in force) and read on every call
// from many threads. Each thread keeps its own reference to the value and refreshes it only when a newer one has
// been published, so readers on many threads share no written cache line; publishing takes a short lock. (A
// mutex-guarded shared pointer copied on every read, or GCC 12's std::atomic<std::shared_ptr>, makes every reader
// write one shared reference count.)
//
//     platform::Published<Limits> limits(std::make_shared<const Limits>());
//     limits.publish(std::make_shared<const Limits>(next));  // any thread, any time
//     const Limits& now = limits.local();                    // the value in force for this call
//
// local() hands out a reference into the calling thread's slot: it stays valid until this thread calls local()
// again on any Published<T> of the same T, which may refill the slot and release the value. Take it once per
// operation and pass it down; where a callee might read the value again, hold load() instead.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace vl::platform {

template <class T>
class Published {
public:
    explicit Published(std::shared_ptr<const T> initial) : value_(std::move(initial)), instance_(next_instance()) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    /// Replaces the value. Calls that read it afterwards see `next` or a newer value.
    void publish(std::shared_ptr<const T> next) {
        {
            std::lock_guard lock(mutex_);
            std::swap(value_, next);
        }
        version_.fetch_add(1, std::memory_order_release);
        // `next` now holds the old value: released here, outside the lock.
    }

    /// The value in force (a reference of the caller's own).
    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    /// The value in force, through this thread's slot (see the header comment for how long it stays valid).
    const T& local() const {
        thread_local Slot slot;
        const std::uint64_t version = version_.load(std::memory_order_acquire);
        if (slot.instance != instance_ || slot.version != version || !slot.value) {
            // The value read here is at least as new as `version`; a newer one is taken at the next version.
            slot.value = load();
            slot.instance = instance_;
            slot.version = version;
        }
        return *slot.value;
    }

private:
    struct Slot {
        std::uint64_t instance = 0;
        std::uint64_t version = 0;
        std::shared_ptr<const T> value;
    };

    static std::uint64_t next_instance() {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
    const std::uint64_t instance_;  // tells instances apart in the per-thread slot
    std::atomic<std::uint64_t> version_{0};
};

}  // namespace vl::platform
