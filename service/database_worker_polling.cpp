// DatabaseWorker: the polling of the runners, on the worker's strand.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "service/call_deadline.h"
#include "service/database_worker.h"
#include "service/service_sql.h"

namespace tavrix {

namespace {

constexpr int64_t kMsPerDay = 86400000;

double daysOfMs(std::chrono::milliseconds ms) {
    return ms.count() / static_cast<double>(kMsPerDay);
}

}  // namespace

void DatabaseWorker::startPolling() {
    polling_ = true;
    armPoll(std::chrono::milliseconds(0));
}

void DatabaseWorker::stopPolling() {
    polling_ = false;
    ++pollGeneration_;
    pollTimer_.cancel();
}

void DatabaseWorker::armPoll(std::chrono::milliseconds wait) {
    const uint64_t generation = ++pollGeneration_;
    pollTimer_.expires_after(wait);
    pollTimer_.async_wait(boost::asio::bind_executor(
        strand_, pending_.guard([this, generation](const boost::system::error_code& error) {
            if (error || generation != pollGeneration_ || closed_ || !polling_) return;
            pollStep();
        })));
}

std::chrono::milliseconds DatabaseWorker::sleepBeforeNextPass(DateTime now, DateTime earliestDue) {
    // Up to the next whole millisecond; the day count's rounding (under a
    // microsecond) does not make one more.
    const double ms = std::ceil((earliestDue - now) * kMsPerDay - 1e-3);
    if (!(ms > 0)) return std::chrono::milliseconds(0);
    if (ms >= static_cast<double>(kPollInterval.count())) return kPollInterval;
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

void DatabaseWorker::pollStep() {
    if (!stopping_) liveness_.followLocalClockJump(dbParams_.connectTimeout);
    DateTime earliestDue = serverClock_->now() + daysOfMs(kPollInterval);
    if (afterRuns_.empty()) earliestDue = startDueTasks();
    serveRequestsAndHistory();
    if (!polling_) return;  // a reload asked for meanwhile
    // Measured against the clock after the step; the local clock set back
    // meanwhile makes the wait no longer than an interval, set forward
    // makes the next step come at once.
    wakeAt_ = earliestDue;
    armPoll(requests_.woken() ? std::chrono::milliseconds(0)
                              : sleepBeforeNextPass(serverClock_->now(), earliestDue));
}

DateTime DatabaseWorker::startDueTasks() {
    // One reading for the whole step: a task due a moment after it sets the
    // end of the wait instead.
    const DateTime now = serverClock_->now();
    DateTime earliestDue = now + daysOfMs(kPollInterval);
    const DateTime connectFrom = now + daysOfMs(TaskRunner::kConnectAhead);
    // Those due are started first due first: under a bound on runs at once
    // the free slots go to them in the order they ask.
    std::vector<std::pair<DateTime, TaskRunner*>> due;
    for (const std::unique_ptr<TaskRunner>& runner : runners_) {
        // A failed start waits for its retry.
        const DateTime at = runner->nextAttemptTime();
        if (at <= now)
            due.emplace_back(at, runner.get());
        else {
            // Its run connects meanwhile and starts the work at the due time.
            if (at <= connectFrom && !stopping_) runner->startAhead();
            if (at < earliestDue) earliestDue = at;
        }
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, runner] : due) {
        if (stopping_) break;
        // A task that stays due (running, or its row locked) is looked at
        // again after a whole interval, never sooner.
        runner->start();
    }
    return earliestDue;
}

void DatabaseWorker::serveRequestsAndHistory() {
    // Not once the stop has begun: a call that starts on the connection after
    // the stop has closed it may wait for an answer that never comes.
    if (stopping_ || !connection_.connected()) return;
    // A server that stops answering has the connection closed under the
    // call; the next pass replaces it.
    const CallDeadline deadline(pool_, connection_.database(), dbParams_.connectTimeout);
    const DateTime now = Clock::current().now();
    const auto stopRequested = [this] { return stopping_ || !polling_; };
    RunRequestService::Worker worker;
    worker.registrationNumber = dbParams_.registrationNumber;
    worker.logPrefix = logPrefix();
    worker.runnerOf = [this](int taskId) { return runnerOf(taskId); };
    worker.askForReload = [this] { postGuarded([this] { handleEvent(kReloadEvent); }); };
    worker.stopRequested = stopRequested;
    requests_.serve(now, worker);
    pruner_.step(connection_.database(), now, dbParams_.keepLogDays, logPrefix(), stopRequested);
}

void DatabaseWorker::onRescheduled() {
    if (closed_ || !polling_) return;
    // A due time that a run has just set may come sooner. One that has
    // passed already waits for the end of the interval, so that a task
    // whose runs leave it due at once runs no more often than before.
    const DateTime now = serverClock_->now();
    const DateTime earliest = earliestDueAfter(now, wakeAt_);
    if (!(earliest < wakeAt_)) return;
    wakeAt_ = earliest;
    armPoll(sleepBeforeNextPass(now, earliest));
}

DateTime DatabaseWorker::earliestDueAfter(DateTime now, DateTime limit) const {
    DateTime earliest = limit;
    for (const std::unique_ptr<TaskRunner>& runner : runners_) {
        const DateTime due = runner->nextAttemptTime();
        if (now < due && due < earliest) earliest = due;
    }
    return earliest;
}

TaskRunner* DatabaseWorker::runnerOf(int taskId) const {
    for (const std::unique_ptr<TaskRunner>& runner : runners_)
        if (runner->settings().taskId == taskId) return runner.get();
    return nullptr;
}

}  // namespace tavrix
