#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/thread_annotations.h"

namespace tavrix {

// Carries out one piece of work again and again, one run at a time, each run
// on a thread of its own. When the work has returned, the run's own end
// (endOnRunThread) follows on its thread; then the end of the run is handed
// to the owner's executor (setEndDispatcher: its database's strand), or,
// without one, handled on the run's thread too. Only once that has happened
// is the worker idle again, so that what the end handling touches belongs to
// the owner's executor alone. A run that loops asks stopRequested() between
// its steps.
//
// The owner declares its WorkerThread after everything the work uses, or
// calls stop() at the start of its destructor, so that no run outlives what
// it works on. stop() and the destructor wait for the end to be handled: the
// owner's executor never calls them while a run is in progress.
class WorkerThread {
  public:
    using Dispatch = std::function<void(std::function<void()>)>;

    // What the owner supplies. Only work is required.
    struct Hooks {
        // One run, on the run's thread. What it throws ends the run quietly
        // (see lastFailure).
        std::function<void()> work{};
        // On the run's thread once the work has returned (a commit, a
        // detach: calls that may wait for a server).
        std::function<void()> endOnRunThread{};
        // Where the end is dispatched, once endOnRunThread has returned.
        std::function<void()> endOfRun{};
        // When endOnRunThread or endOfRun threw: puts right what must be put
        // right all the same. Its own failures are swallowed.
        std::function<void()> afterFailedEnd{};
        // Starts the log line of a failed end of run.
        std::function<std::string()> logPrefix{};
        // Where the end is dispatched, once the worker is idle again. A
        // start or stop of this worker from here would wait for itself: the
        // owner posts such work instead.
        std::function<void()> afterIdle{};
    };

    explicit WorkerThread(Hooks hooks);
    // Stops the run in progress and waits for its end.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Where the end of each run is handled from the next run on (empty: on
    // the run's thread). Set while idle.
    void setEndDispatcher(Dispatch dispatch) { dispatch_ = std::move(dispatch); }
    // The owner's executor, as set (empty: none).
    const Dispatch& endDispatcher() const { return dispatch_; }

    // Starts one run and returns at once; does nothing while a run is in
    // progress. prepare, when given, is carried out first on the calling
    // thread with the run already claimed, so that no other thread starts
    // one meanwhile; when it throws, nothing starts, the worker stays idle
    // and the failure reaches the caller.
    void start(const std::function<void()>& prepare = {});
    // Asks the run in progress to stop and waits until it has ended and its
    // end has been handled; on the run's own thread it only asks.
    void stop();
    // Asks the run in progress, if any, to stop and returns at once; from any
    // thread.
    void requestStop();

    // No run in progress: its end, if there was one, has been handled.
    bool idle() const;
    // The stop request of the latest run; true when there has been no run.
    bool stopRequested() const;
    // Sleeps through the clock for duration in slices, returning early once
    // the run is asked to stop; false then.
    bool sleepUnlessStopped(std::chrono::milliseconds duration);
    // What left the work of the latest run, if anything.
    std::exception_ptr lastFailure() const;

  private:
    class Run;

    // On the run's thread after the work of a run has returned.
    void endOnRunThread() noexcept;
    // Where the end is dispatched (or on the run's thread); the worker is
    // idle afterwards.
    void handleEndOfRun() noexcept;
    void notifyIdle() noexcept;
    void logFailedEnd(std::exception_ptr failure) noexcept;
    void setIdle();

    const Hooks hooks_;
    Dispatch dispatch_;
    std::unique_ptr<Run> run_;  // the latest run; replaced only while idle
    // Held while run_ is replaced, so that requestStop from another thread
    // never meets it half made.
    std::mutex runMutex_;
    mutable Mutex idleMutex_;
    bool idle_ TAVRIX_GUARDED_BY(idleMutex_) = true;
};

}  // namespace tavrix
