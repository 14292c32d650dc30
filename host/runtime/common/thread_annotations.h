// Locking contracts in the code, checked by clang's -Wthread-safety (the fuzz build compiles
// the runtime with clang and turns them into errors); other compilers read them as comments.
// Members marked GUARDED_BY(mu_) are touched only with mu_ held; functions marked
// REQUIRES(mu_) are called only with it held.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TB_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace tb {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }

private:
    std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mu_;
};

}  // namespace tb
