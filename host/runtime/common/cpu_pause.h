// The processor's spin-wait hint: a waiting loop that looks at shared memory yields the core's
// pipeline to its sibling and saves power, without giving up the thread.
#pragma once

namespace tb {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace tb
