// TaskRunner: a start that fails (no connect, the row lock refused) and the
// spell of such failures, reported after a minute.
#include <mutex>

#include "fb/error.h"
#include "service/service_log.h"
#include "service/task_run_shared.h"
#include "service/task_runner.h"

namespace tavrix {

using namespace task_run;

void TaskRunner::postponeFailedStart(std::exception_ptr failure) {
    std::string error;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    const DateTime now = serverClock_->now();
    const DateTime from = startedAhead_ && nextStartTime() > now ? nextStartTime() : now;
    setNextStartTime(from + kOneMinute);
    // The first of a spell; the spell's own lines follow while it lasts.
    if (noteNotTaken("it cannot connect: " + error))
        writeLog(logPrefix() + " Start Error: " + error, LogSeverity::Error);
}

void TaskRunner::retryFailedLock(const std::exception& failure) {
    const std::string error = failure.what();
    const auto* fbError = dynamic_cast<const fb::Error*>(&failure);
    const std::string cause =
        fbError && fbError->isLockConflict()
            ? "its SHD$LAST row is held by another transaction (another service running it, or a "
              "transaction left open): " + error
            : "its SHD$LAST row cannot be locked: " + error;
    noteNotTaken(cause);
    // Tried again on this connection, which stays open meanwhile.
    connection_.setHeldForRetry(true);
}

bool TaskRunner::noteNotTaken(const std::string& cause) {
    MutexLock lock(spellMutex_);
    const double now = serverClock_->now().days();
    const bool first = notTakenSince_ == 0;
    if (first) {
        notTakenSince_ = now;
        retryBackoff_ = kRetryFirst;
    } else {
        retryBackoff_ = std::min(retryBackoff_ * 2, kRetryLongest);
    }
    retryAt_ = now + retryBackoff_.count() * DateTime::kOneSecond / 1000.0;
    const bool overAMinute = now - notTakenSince_ > kNotRunReportAfter;
    const bool reportDue = notTakenReported_ == 0 || now - notTakenReported_ >= kNotRunReportEvery;
    if (!overAMinute || !reportDue) return first;
    const bool firstReport = notTakenReported_ == 0;
    notTakenReported_ = now;
    // A due time of 0 (NEXT_TIME NULL) is "at once": no moment worth naming.
    const std::string due = nextStartTime().days() > 1 ? " (due " + nextStartTime().toIsoString() + ")" : "";
    const std::string text = "Not run since " + DateTime(notTakenSince_).toIsoString() + due + ": " + cause;
    lock.unlock();
    writeLog(logPrefix() + " " + text, LogSeverity::Error);
    if (firstReport) logNotRun(text);
    return first;
}

void TaskRunner::endNotTakenSpell() {
    MutexLock lock(spellMutex_);
    retryAt_ = 0;
    if (notTakenSince_ == 0) return;
    notTakenSince_ = 0;
    notTakenReported_ = 0;
    retryBackoff_ = std::chrono::milliseconds(0);
    connection_.setHeldForRetry(false);
}

void TaskRunner::logNotRun(const std::string& text) noexcept {
    // In a transaction of its own; a database that cannot take it (read-only,
    // the task's row held, no connection) leaves the service log's line alone.
    if (!connection_.connected()) return;
    try {
        fb::Transaction tr(connection_.database(), {"write", "nowait", "read_committed", "rec_version"});
        tr.start();
        fb::Query row(connection_.database(), tr);
        const DateTime now = serverClock_->now();
        insertFailedRunRow(row, settings_.taskId, now, now, cutResult(text));
        tr.commit();
    } catch (...) {
    }
}

}  // namespace tavrix
