#pragma once
// A mutex that spins briefly before sleeping. The shard locks of the budget's record maps are
// held for a few dozen nanoseconds per access; sleeping in the kernel and being woken costs far
// more than that, so a contended caller first waits on the CPU.

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vl::gateway::budget {

class AdaptiveMutex {
public:
    void lock() {
        for (int i = 0; i < kSpins; ++i) {
            if (mutex_.try_lock()) return;
            relax();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int kSpins = 128;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }

    std::mutex mutex_;
};

}  // namespace vl::gateway::budget
