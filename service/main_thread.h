#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace tavrix {

class MainThreadDispatcher;

// The process's main thread: it carries out the end handling of every worker
// thread and every delivery of a database event, through the dispatcher that
// it serves. Whenever the main thread waits for a worker it keeps carrying out
// that work, so it never blocks a thread that it waits for.
class MainThread {
  public:
    // Makes the calling thread the main thread, served through dispatcher,
    // which the caller keeps running (waitAndProcess) for as long as workers
    // exist.
    static void attach(MainThreadDispatcher& dispatcher);
    static void detach();

    static bool isCurrent();

    // Queues task for the main thread. False when no main thread is attached;
    // the task is then dropped and the caller decides what to do.
    static bool post(std::function<void()> task);

    // On the main thread: carries out what is queued, waiting up to timeout
    // for something to arrive. Elsewhere: does nothing.
    static void processFor(std::chrono::milliseconds timeout);

    // Locks mutex. The main thread keeps carrying out queued work while the
    // lock is held elsewhere; other threads simply block.
    static void lock(std::mutex& mutex);
};

// Makes the constructing thread the main thread for the lifetime of the object.
class MainThreadScope {
  public:
    explicit MainThreadScope(MainThreadDispatcher& dispatcher) { MainThread::attach(dispatcher); }
    ~MainThreadScope() { MainThread::detach(); }
    MainThreadScope(const MainThreadScope&) = delete;
    MainThreadScope& operator=(const MainThreadScope&) = delete;
};

}  // namespace tavrix
