// Locking contracts in the code, checked by clang's -Wthread-safety (scripts/test.sh builds the
// host library with clang and turns them into errors); other compilers read them as comments.
// Members marked GUARDED_BY(mu_) are touched only with mu_ held; functions marked
// REQUIRES(mu_) are called only with it held.
#pragma once

#include <mutex>
#include <shared_mutex>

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
#define REQUIRES_SHARED(...) TB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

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

// Holds two Mutexes for its scope, taken in address order so that two holders of the same
// pair never wait on each other. REQUIRES: two different mutexes.
class SCOPED_CAPABILITY MutexPairLock {
public:
    MutexPairLock(Mutex &a, Mutex &b) ACQUIRE(a, b) : first_(&a < &b ? a : b), second_(&a < &b ? b : a) {
        first_.lock();
        second_.lock();
    }
    ~MutexPairLock() RELEASE() {
        second_.unlock();
        first_.unlock();
    }
    MutexPairLock(const MutexPairLock &) = delete;
    MutexPairLock &operator=(const MutexPairLock &) = delete;

private:
    Mutex &first_;
    Mutex &second_;
};

// A std::shared_mutex the analysis knows: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex &mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriterLock() RELEASE() { mu_.unlock(); }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;

private:
    SharedMutex &mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex &mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~ReaderLock() RELEASE_GENERIC() { mu_.unlock_shared(); }
    ReaderLock(const ReaderLock &) = delete;
    ReaderLock &operator=(const ReaderLock &) = delete;

private:
    SharedMutex &mu_;
};

}  // namespace tb
