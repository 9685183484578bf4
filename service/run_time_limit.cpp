/*
 * Watches one run's time limit on a thread the constructor starts. watch() waits for the limit and
 * calls onLimit, then waits for limit plus abortAfter, counted from the same start, and calls
 * onAbort. The destructor sets ending_ under the mutex and wakes the wait, so a wait in progress
 * returns false and no later action runs.
 */
#include "service/run_time_limit.h"

#include <algorithm>

#include "common/clock.h"
#include "common/date_time.h"

namespace tavrix {

RunTimeLimit::RunTimeLimit(std::chrono::milliseconds limit, std::chrono::milliseconds abortAfter,
                           Actions actions)
    : limit_(limit), abortAfter_(abortAfter), actions_(std::move(actions)), watcher_([this] { watch(); }) {}

RunTimeLimit::~RunTimeLimit() {
    {
        MutexLock lock(mutex_);
        ending_ = true;
    }
    ended_.notify_all();
    watcher_.join();
}

void RunTimeLimit::watch() {
    const double start = Clock::current().steadyDays();
    if (!waitUntil(start, limit_)) return;
    if (actions_.onLimit) actions_.onLimit();
    if (!waitUntil(start, limit_ + abortAfter_)) return;
    if (actions_.onAbort) actions_.onAbort();
}

bool RunTimeLimit::waitUntil(double from, std::chrono::milliseconds duration) {
    const double until = from + duration.count() * DateTime::kOneSecond / 1000.0;
    MutexLock lock(mutex_);
    for (;;) {
        if (ending_) return false;
        const double left = until - Clock::current().steadyDays();
        if (!(left > 0)) return true;
        // The cast truncates, which could turn a tiny remainder into a zero wait; the added
        // nanosecond keeps every wait above zero.
        const auto leftNs = std::chrono::nanoseconds(static_cast<int64_t>(left / DateTime::kOneSecond * 1e9) + 1);
        const auto realWait = std::min<std::chrono::nanoseconds>(Clock::current().realWaitFor(leftNs), kLookEvery);
        ended_.wait_for(mutex_, realWait);
    }
}

}  // namespace tavrix
