/*
 * Keeps a mutex-guarded deque of tasks that any thread may fill and one owner drains in order. A
 * condition variable lets the owner sleep until something is posted.
 */
#include "common/work_queue.h"

namespace tavrix {

void WorkQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    posted_.notify_all();
}

bool WorkQueue::popFront(Task& task) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

size_t WorkQueue::processPending() {
    size_t ran = 0;
    Task task;
    // Each item is popped under the lock but run outside it, so an item that posts cannot
    // deadlock.
    while (popFront(task)) {
        task();
        ++ran;
    }
    return ran;
}

size_t WorkQueue::waitAndProcess(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        // The predicate returns at once when items are already queued and ignores spurious
        // wakeups; after a timeout, processPending just finds nothing.
        posted_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
    }
    return processPending();
}

size_t WorkQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace tavrix
