#pragma once

// Clang's thread-safety analysis (-Wthread-safety): which mutex guards a
// member, which a function needs held. Under other compilers they expand to
// nothing.
#if defined(__clang__)
#define TAVRIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIX_THREAD_ANNOTATION(x)
#endif

#define TAVRIX_CAPABILITY(x) TAVRIX_THREAD_ANNOTATION(capability(x))
#define TAVRIX_GUARDED_BY(x) TAVRIX_THREAD_ANNOTATION(guarded_by(x))
#define TAVRIX_PT_GUARDED_BY(x) TAVRIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define TAVRIX_REQUIRES(...) TAVRIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVRIX_EXCLUDES(...) TAVRIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TAVRIX_ACQUIRE(...) TAVRIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVRIX_RELEASE(...) TAVRIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVRIX_SCOPED_CAPABILITY TAVRIX_THREAD_ANNOTATION(scoped_lockable)

#include <mutex>

namespace tavrix {

// A std::mutex that the analysis knows as a capability (libstdc++'s own is
// not annotated).
class TAVRIX_CAPABILITY("mutex") Mutex {
  public:
    void lock() TAVRIX_ACQUIRE() { mutex_.lock(); }
    void unlock() TAVRIX_RELEASE() { mutex_.unlock(); }
    // BasicLockable and Lockable: std::condition_variable_any waits on it.
    bool try_lock() TAVRIX_THREAD_ANNOTATION(try_acquire_capability(true)) { return mutex_.try_lock(); }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope, or until unlock().
class TAVRIX_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) TAVRIX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() TAVRIX_RELEASE() {
        if (locked_) mutex_.unlock();
    }
    void unlock() TAVRIX_RELEASE() {
        mutex_.unlock();
        locked_ = false;
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
    bool locked_ = true;
};

}  // namespace tavrix
