#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/thread_annotations.h"

namespace tavrix {

// The time limit of one run, watched on a thread of its own for as long as
// the object lives: once `limit` has passed on the service's clock
// (Clock::current().steadyDays, so that a test's virtual clock drives it),
// onLimit is called; once abortAfter has passed on top of that and the
// object still lives (the server did not act on what onLimit did), onAbort
// is. Each at most once. The destructor ends the watch and waits for a call
// in progress; nothing is called after it has returned.
class RunTimeLimit {
  public:
    struct Actions {
        std::function<void()> onLimit;
        std::function<void()> onAbort;
    };

    RunTimeLimit(std::chrono::milliseconds limit, std::chrono::milliseconds abortAfter, Actions actions);
    ~RunTimeLimit();
    RunTimeLimit(const RunTimeLimit&) = delete;
    RunTimeLimit& operator=(const RunTimeLimit&) = delete;

    // The longest real wait between two looks at the clock: a clock that
    // jumps is noticed within it.
    static constexpr std::chrono::milliseconds kLookEvery{50};

  private:
    void watch();
    // Waits until the clock has moved `duration` past `from` (days); false
    // when the watch was ended first.
    bool waitUntil(double from, std::chrono::milliseconds duration);

    const std::chrono::milliseconds limit_;
    const std::chrono::milliseconds abortAfter_;
    Actions actions_;
    Mutex mutex_;
    std::condition_variable_any ended_;
    bool ending_ TAVRIX_GUARDED_BY(mutex_) = false;
    std::thread watcher_;  // last: started once everything it reads is set
};

}  // namespace tavrix
