#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tavrix {

// A queue of work items that one thread carries out (a test's thread that
// takes event deliveries or the ends of runs, to decide when they happen).
// Any thread may post; the owner runs the items in posting order. An owner
// that waits for something keeps calling processPending() or
// waitAndProcess(), so work posted to it while it waits is never stuck.
class WorkQueue {
  public:
    using Task = std::function<void()>;

    void post(Task task);

    // Runs every item queued at the time of the call and those they post;
    // returns how many ran.
    size_t processPending();

    // Waits up to timeout for at least one item, then runs what is queued.
    // Returns how many ran.
    size_t waitAndProcess(std::chrono::milliseconds timeout);

    size_t pendingCount() const;

  private:
    bool popFront(Task& task);

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> queue_;
};

}  // namespace tavrix
