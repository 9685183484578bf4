#include "manager/run_now_watcher.h"

#include <exception>

#include "tasks/run_requests.h"

namespace tavrix {

RunNowWatcher::RunNowWatcher(fb::Database& db, QObject* parent) : QObject(parent), db_(db) {
    poll_.setInterval(kPollMs);
    connect(&poll_, &QTimer::timeout, this, &RunNowWatcher::check);
}

void RunNowWatcher::request(int taskId) {
    poll_.stop();
    request_ = requestRunNow(db_, taskId);
    taskId_ = taskId;
    taken_ = false;
    polls_ = 0;
    setStatus(QString("Run Now: task %1 is waiting for a service to take it...").arg(taskId));
    poll_.start();
}

void RunNowWatcher::check() {
    ++polls_;
    RunRequestState state = RunRequestState::Waiting;
    try {
        state = runRequestState(db_, request_);
    } catch (const std::exception& e) {
        poll_.stop();
        return setStatus(QString("Run Now: the state of the request for task %1 could not be read: %2")
                             .arg(taskId_)
                             .arg(QString::fromLocal8Bit(e.what())));
    }
    const int elapsedMs = polls_ * kPollMs;
    switch (state) {
        case RunRequestState::Done:
            poll_.stop();
            setStatus(QString("Run Now: task %1 has run; its log shows the result.").arg(taskId_));
            emit runLogged();
            return;
        case RunRequestState::Running:
            if (!taken_) setStatus(QString("Run Now: a service is running task %1...").arg(taskId_));
            taken_ = true;
            if (elapsedMs >= (kTakeSeconds + kRunSeconds) * 1000) {
                poll_.stop();
                setStatus(QString("Run Now: task %1 is still running; its log shows the result when it ends.")
                              .arg(taskId_));
            }
            return;
        case RunRequestState::Waiting:
            if (elapsedMs < kTakeSeconds * 1000) return;
            if (taskRunningNow()) {
                // Taken when the run in progress ends: the wait starts again.
                polls_ = 0;
                return;
            }
            return giveUp();
    }
}

bool RunNowWatcher::taskRunningNow() {
    try {
        return taskRunInProgress(db_, taskId_);
    } catch (const std::exception&) {
        return false;  // the state of the request tells the rest
    }
}

// Nobody took the request in time: it is withdrawn, so that it does not run
// later, when a service comes back after the user has given up on it. A
// service that took it meanwhile is followed on.
void RunNowWatcher::giveUp() {
    bool withdrawn = false;
    try {
        withdrawn = cancelRunRequest(db_, request_);
    } catch (const std::exception& e) {
        poll_.stop();
        return setStatus(QString("No service has taken the request to run task %1, and it could not be "
                                 "withdrawn: %2")
                             .arg(taskId_)
                             .arg(QString::fromLocal8Bit(e.what())));
    }
    if (!withdrawn) return;  // taken just now: the next poll tells
    poll_.stop();
    setStatus(
        QString("No service has taken the request to run task %1 within %2 seconds, so it was withdrawn: "
                "check that the service runs and serves this database now, then run the task again.")
            .arg(taskId_)
            .arg(kTakeSeconds));
}

void RunNowWatcher::setStatus(const QString& status) {
    status_ = status;
    emit statusChanged(status);
}

}  // namespace tavrix
