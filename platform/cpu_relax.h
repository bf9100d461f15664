#pragma once
// The processor's hint for a thread spinning on a value another thread will change: the spinning core backs off
// the memory system and leaves its hyper-thread sibling the execution units. A no-op where there is no such hint.

namespace vl::platform {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace vl::platform
