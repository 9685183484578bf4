/*
 * Queues tasks from any thread under one mutex for a single owning thread to run in posting order.
 * A condition variable wakes an owner that is waiting for work.
 */
#include "common/main_thread_dispatcher.h"

namespace tavrix {

void MainThreadDispatcher::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    // Notified after the lock is released, so a woken waiter does not block on the mutex at once.
    posted_.notify_all();
}

bool MainThreadDispatcher::popFront(Task& task) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

size_t MainThreadDispatcher::processPending() {
    size_t ran = 0;
    Task task;
    while (popFront(task)) {
        // The task runs with the lock released, so it may post more work, which this loop then
        // runs too.
        task();
        ++ran;
    }
    return ran;
}

size_t MainThreadDispatcher::waitAndProcess(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        posted_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
    }
    return processPending();
}

size_t MainThreadDispatcher::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace tavrix
