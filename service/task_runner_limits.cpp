// TaskRunner: what cuts a run short or lets it wait: the cancel and the
// close of its connection (the stop's and the time limit's), the time limit
// itself, the sleeps of a script, and the wait for locked rows.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fb/error.h"
#include "service/task_runner.h"

namespace tavrix {

void TaskRunner::cancelStatementOnce() {
    if (cancelSent_.exchange(true)) return;
    try {
        connection_.database().cancelOperation();
    } catch (...) {
        // The server is gone, or nothing runs: the run's own calls tell it so.
    }
}

void TaskRunner::closeConnectionOnce() {
    if (!abortSent_.exchange(true)) connection_.database().abortConnection();
}

std::unique_ptr<RunTimeLimit> TaskRunner::watchTimeLimit() {
    const int32_t seconds = settings_.control.maxRunSeconds;
    if (seconds <= 0) return nullptr;
    // The same cut as the stop's, counted from the start of the work: the
    // cancel at the limit, the connection closed kAbortAfter later when the
    // server has not acted on it.
    return std::make_unique<RunTimeLimit>(std::chrono::seconds(seconds), kAbortAfter,
                                          RunTimeLimit::Actions{.onLimit =
                                                                    [this] {
                                                                        timedOut_ = true;
                                                                        cancelStatementOnce();
                                                                    },
                                                                .onAbort = [this] { closeConnectionOnce(); }});
}

std::string TaskRunner::timedOutText(int limitSeconds, const std::string& place) {
    return "Timed out after " + std::to_string(limitSeconds) + " s" + (place.empty() ? "" : " in " + place);
}

void TaskRunner::markCutRun(RunResult& result) const {
    // Work that ended well as the cut came stays a success.
    if (result.errorFlag == 0) return;
    if (cancelled()) {
        result.text = "Run stopped by the service: " + result.text;
        return;
    }
    if (!timedOut_) return;
    // A script names its statement itself (runScriptText).
    if (result.text.find("Timed out after ") == std::string::npos)
        result.text = timedOutText(settings_.control.maxRunSeconds, "");
}

bool TaskRunner::sleepInRun(std::chrono::milliseconds duration) {
    // In slices, so that the time limit ends the sleep too.
    constexpr std::chrono::milliseconds kSlice{100};
    while (duration.count() > 0) {
        if (timedOut_) return false;
        const auto slice = std::min(duration, kSlice);
        if (!thread_.sleepUnlessStopped(slice)) return false;
        duration -= slice;
    }
    return !cutShort();
}

namespace {

// NO WAIT unless the task gives its work a lock wait: then the server waits
// up to that long for a row that another transaction holds.
std::vector<std::string> workTransactionParams(int32_t lockWaitSeconds) {
    if (lockWaitSeconds <= 0) return {"write", "nowait", "read_committed", "rec_version"};
    return {"write", "wait", "read_committed", "rec_version", "lock_timeout=" + std::to_string(lockWaitSeconds)};
}

}  // namespace

bool TaskRunner::runAgainAfterConflict(const std::exception& failure,
                                       std::chrono::steady_clock::time_point firstTry) const {
    constexpr intptr_t kUpdateConflict = 335544451;  // isc_update_conflict
    constexpr intptr_t kLockTimeout = 335544510;     // isc_lock_timeout: the wait is over
    const int32_t wait = settings_.control.lockWaitSeconds;
    const auto* error = dynamic_cast<const fb::Error*>(&failure);
    if (wait <= 0 || !error || !error->hasCode(kUpdateConflict) || error->hasCode(kLockTimeout)) return false;
    return !cutShort() && std::chrono::steady_clock::now() - firstTry < std::chrono::seconds(wait);
}

void TaskRunner::applyLockWait() {
    const int32_t wait = settings_.control.lockWaitSeconds;
    // An SQL task works in the lock's transaction (its work commits with the
    // log row); its row lock then waits as long, and fails as before once
    // another service's run ends. Script and File tasks work in the
    // connection's write transaction; their row lock stays NO WAIT.
    lockTransaction_.setParams(workTransactionParams(settings_.taskKind == TaskKind::Sql ? wait : 0));
    connection_.writeTransaction().setParams(workTransactionParams(commitsOwnWork() ? wait : 0));
}

}  // namespace tavrix
