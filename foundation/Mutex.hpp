#pragma once

// A mutex whose guarded state Clang's -Wthread-safety checks at compile time. State declared
//
//     int count_ CG_GUARDED_BY(mutex_) = 0;
//
// may only be touched while a MutexLock on `mutex_` is held, and a member declared
// CG_REQUIRES(mutex_) only called so. libstdc++'s std::mutex carries no such attributes, hence this
// wrapper; other compilers see a plain std::mutex.

#include <mutex>

#if defined(__clang__)
#define CG_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CG_THREAD_ANNOTATION(x)
#endif

#define CG_CAPABILITY(name) CG_THREAD_ANNOTATION(capability(name))
#define CG_SCOPED_CAPABILITY CG_THREAD_ANNOTATION(scoped_lockable)
#define CG_GUARDED_BY(mutex) CG_THREAD_ANNOTATION(guarded_by(mutex))
#define CG_PT_GUARDED_BY(mutex) CG_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define CG_REQUIRES(...) CG_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CG_EXCLUDES(...) CG_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CG_ACQUIRE(...) CG_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CG_RELEASE(...) CG_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CG_TRY_ACQUIRE(...) CG_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

namespace corvagate {

class CG_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() CG_ACQUIRE() { mutex_.lock(); }
    void unlock() CG_RELEASE() { mutex_.unlock(); }
    bool try_lock() CG_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class CG_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) CG_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() CG_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace corvagate
