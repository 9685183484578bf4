/*
 * Runs notice jobs one at a time, in order, on a single worker thread. Immediate jobs go straight
 * to jobs_. Timed jobs wait in timers_, keyed by an id, until the service clock reaches their
 * moment, and takeDueTimers then moves them to jobs_. All state is guarded by mutex_, and every
 * change is signalled on changed_, which both loop and waitIdle wait on. The destructor sets
 * stopping_, drops everything still queued or timed, and joins the thread once the job in progress
 * has returned.
 */
#include "service/notice_queue.h"

#include <algorithm>

#include "common/clock.h"

namespace tavrix {

namespace {

// A timed job is looked for at least this often in real time: a test clock
// may jump.
constexpr std::chrono::milliseconds kLongestTimerWait{50};

}  // namespace

// thread_ is declared last, so the loop starts only after the other members are constructed.
NoticeQueue::NoticeQueue(size_t capacity) : capacity_(capacity), thread_([this] { loop(); }) {}

NoticeQueue::~NoticeQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Clearing under the lock keeps the loop from taking another job once stopping_ is set.
        jobs_.clear();
        timers_.clear();
    }
    changed_.notify_all();
    // The job in progress still runs to its end; it sees stopping_ as true and can cut itself
    // short.
    thread_.join();
}

NoticeQueue& NoticeQueue::instance() {
    static NoticeQueue queue;
    return queue;
}

bool NoticeQueue::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        // Immediate and timed jobs share one capacity.
        if (stopping_ || jobs_.size() + timers_.size() >= capacity_) return false;
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
    return true;
}

uint64_t NoticeQueue::postAt(double steadyDays, Job job) {
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || jobs_.size() + timers_.size() >= capacity_) return 0;
        // Ids start at 1, which leaves 0 free to mean the job was refused.
        id = ++nextTimerId_;
        timers_.emplace(id, std::make_pair(steadyDays, std::move(job)));
    }
    changed_.notify_all();
    return id;
}

void NoticeQueue::cancel(uint64_t id) {
    std::lock_guard lock(mutex_);
    // A timer already moved to jobs_ is no longer in timers_, so cancelling it then does nothing.
    timers_.erase(id);
}

bool NoticeQueue::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Becomes true when nothing is queued or running; jobs still waiting in timers_ are not
    // counted.
    return changed_.wait_for(lock, timeout, [this] { return jobs_.empty() && !busy_; });
}

void NoticeQueue::takeDueTimers() {
    if (timers_.empty()) return;
    // The clock is read only while timed jobs wait: a test's clock is in place then.
    const double now = Clock::current().steadyDays();
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.first <= now) {
            jobs_.push_back(std::move(it->second.second));
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
}

void NoticeQueue::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        takeDueTimers();
        if (jobs_.empty()) {
            if (timers_.empty()) {
                changed_.wait(lock);
            } else {
                // timers_ is ordered by id, not by time, so the earliest moment has to be found by
                // a full scan.
                double first = timers_.begin()->second.first;
                for (const auto& [id, timer] : timers_) first = std::min(first, timer.first);
                const double left = first - Clock::current().steadyDays();
                const auto wait = Clock::current().realWaitFor(
                    std::chrono::nanoseconds(static_cast<int64_t>(std::max(0.0, left) * 86400e9)));
                // The wait is capped at 50 ms, so a clock that jumps ahead is rechecked soon.
                changed_.wait_for(lock, std::min<std::chrono::nanoseconds>(wait, kLongestTimerWait));
            }
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        // The lock is released while the job runs, so posts and cancels are not held up.
        lock.unlock();
        try {
            job(stopping_);
        } catch (...) {
            // A job says what went wrong itself; nothing ends the thread.
        }
        // The job and its captures are destroyed before the lock is taken again.
        job = nullptr;
        lock.lock();
        busy_ = false;
        // Wakes waitIdle, which checks busy_ together with jobs_.
        changed_.notify_all();
    }
}

}  // namespace tavrix
