// TaskRunner: the log row of a run, in the lock's transaction or, for a run
// cut short whose connection is gone, on a connection of its own; and the
// next due time that the row moves.
#include <chrono>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "service/missed_runs.h"
#include "service/service_log.h"
#include "service/service_sql.h"
#include "service/task_run_shared.h"
#include "service/task_runner.h"
#include "tasks/schedule_preview.h"

namespace tavrix {

using namespace task_run;

namespace {

// The log row of a run cut by the stop, on a connection of its own: the
// longest the connect and the row may take together (the stop's 10 s
// include the 5 s after which the run's own connection is closed), and the
// pause between tries while the server still holds the task's row for the
// run's old connection.
constexpr std::chrono::milliseconds kFreshLogFor{3500};
constexpr std::chrono::milliseconds kFreshLogPause{200};

}  // namespace

void TaskRunner::writeRunLog(const RunResult& result) {
    try {
        lockQuery_.close();
        logRowQuery_.close();
        const bool withAttempt = hasRetryColumns();
        logRowQuery_.setSql(withAttempt ? kLogWithAttemptSql : kLogSql);
        if (withAttempt) {
            // A skipped run is no attempt.
            if (result.errorFlag == MissedRuns::kSkippedFlag)
                logRowQuery_.param("ATTEMPT").setNull();
            else
                logRowQuery_.param("ATTEMPT").setInt(attempt_);
        }
        logRowQuery_.param("ID").setInt(settings_.taskId);
        logRowQuery_.param("TIME_START").setDateTime(result.timeStart);
        logRowQuery_.param("TIME_END").setDateTime(result.timeEnd);
        logRowQuery_.param("EXEC_RESULT").setString(
            textForResultColumn(result.text, connection_.database().textCharset()));
        logRowQuery_.param("ERROR_FLAG").setInt(result.errorFlag);
        logRowQuery_.param("INSERTED").setInt(result.counts.inserted);
        logRowQuery_.param("UPDATED").setInt(result.counts.updated);
        logRowQuery_.param("DELETED").setInt(result.counts.deleted);
        logRowQuery_.execute();
        logRowQuery_.close();
        if (withAttempt) storeRetry(connection_.database(), lockTransaction_, result.timeEnd);
        if (withAttempt && settings_.hasFollowers) requestFollowers(result);
        if (claimedRequests_) {
            consumeQuery_.param("ID").setInt(settings_.taskId);
            consumeQuery_.execute();
            consumeQuery_.close();
        }
        if (markedRun_) clearRunMark();
        if (keepErrorFlag_) {
            fb::Query keep(connection_.database(), lockTransaction_);
            keep.setSql("update SHD$LAST set ERROR_FLAG = :ERROR_FLAG where ID = :ID");
            keep.param("ERROR_FLAG").setInt(*keepErrorFlag_);
            keep.param("ID").setInt(settings_.taskId);
            keep.execute();
        }
        // The row and the NEXT_TIME it moves become visible together with
        // the release of the lock (and an SQL task's work).
        lockTransaction_.commit();
        markedRun_ = false;
    } catch (const std::exception& e) {
        writeLog(logPrefix() + " Ошибка при записи в QLog " + e.what() + kOwnLineEnd, LogSeverity::Error);
        logRowQuery_.close();
        consumeQuery_.close();
        lockTransaction_.rollbackQuietly();
        pendingRetry_.reset();
        if (claimedRequests_) dropClaimedRequests();
        if (markedRun_) clearRunMarkQuietly();
    }
}

void TaskRunner::takeNextMomentAfterUnloggedRun() {
    // The log row, which moves NEXT_TIME, was not written: the task is due at
    // its schedule's next moment after now, as a logged run would make it,
    // so that a daily task does not run again a minute later.
    const DateTime now = serverClock_->now();
    try {
        const std::optional<DateTime> next = nextScheduledMoment(now);
        const DateTime due = next ? *next : neverRunTime();
        setNextStartTime(due);
        writeLog(logPrefix() + " The run was not logged: next due at " + due.toIsoString() +
                     ", the schedule's next moment",
                 LogSeverity::Error);
    } catch (const std::exception& e) {
        setNextStartTime(now + kOneMinute);
        writeLog(logPrefix() + " The run was not logged, and its schedule cannot be read (" + e.what() +
                     "): due again in a minute",
                 LogSeverity::Error);
    }
}

void TaskRunner::readNextStartTime() {
    if (!isTimeDriven(settings_.scheduleKind)) {
        // Due by the clock only for its retry, if one is pending.
        eventRetryDue_ = pendingRetry_ ? pendingRetry_->at.days() : 0.0;
        setNextStartTime(pendingRetry_ ? pendingRetry_->at : serverClock_->now() + kEventTaskPause);
        return;
    }
    try {
        workQuery_.setSql("select NEXT_TIME from SHD$LAST where ID=" + std::to_string(settings_.taskId));
        workQuery_.execute();
        const DateTime next = workQuery_.field(0).asDateTime();
        workQuery_.close();
        connection_.writeTransaction().commit();
        if (next > runStart_) {
            setNextStartTime(dueOfRow(next));
            return;
        }
    } catch (const std::exception& e) {
        writeLog(logPrefix() + " Error reading NEXT_TIME " + e.what() + kOwnLineEnd, LogSeverity::Error);
        connection_.writeTransaction().rollbackQuietly();
        setNextStartTime(serverClock_->now() + kOneMinute);
        return;
    }
    takeNextMomentAfterUnloggedRun();
}

std::optional<DateTime> TaskRunner::logOnFreshConnection(const RunResult& result) noexcept {
    std::optional<DateTime> next;
    const auto giveUpAt = std::chrono::steady_clock::now() + kFreshLogFor;
    try {
        WorkerConnection fresh;
        fresh.setDatabase(settings_.dbPath, settings_.dbLogin, settings_.dbPass, settings_.sqlDialect,
                          settings_.charset,
                          std::min<std::chrono::seconds>(settings_.connectTimeout,
                                                         std::chrono::duration_cast<std::chrono::seconds>(kFreshLogFor)));
        fresh.connect();
        for (;;) {
            fb::Transaction write(fresh.database(), {"write", "nowait", "read_committed", "rec_version"});
            try {
                write.start();
                fb::Query row(fresh.database(), write);
                row.setSql(kServerTimeSql);
                row.execute();
                const DateTime timeEnd = row.field(0).asDateTime();
                row.close();
                // The retry columns are known once a run has been logged.
                const bool retryColumns = hasRetryColumns_.value_or(false);
                insertFailedRunRow(row, settings_.taskId, result.timeStart, timeEnd, result.text,
                                   retryColumns ? std::optional<int>(attempt_) : std::nullopt);
                if (markedRun_) {
                    row.setSql(kClearRunMarkSql);
                    row.param("ID").setInt(settings_.taskId);
                    row.execute();
                    row.close();
                }
                // A timed-out run is retried as on its own connection; one cut
                // by the stop is not, and a retry pending for it is done.
                if (retryColumns) storeRetry(fresh.database(), write, timeEnd);
                row.setSql("select NEXT_TIME from SHD$LAST where ID = :ID");
                row.param("ID").setInt(settings_.taskId);
                row.execute();
                next = dueOfRow(row.eof() || row.field(0).isNull() ? DateTime(0.0) : row.field(0).asDateTime());
                row.close();
                write.commit();
                markedRun_ = false;
                break;
            } catch (const std::exception&) {
                // The server still holds the task's row for the run's old
                // connection until it has ended the statement there.
                write.rollbackQuietly();
                if (std::chrono::steady_clock::now() >= giveUpAt) throw;
                std::this_thread::sleep_for(kFreshLogPause);
            }
        }
        fresh.disconnectQuietly();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return next;
}

}  // namespace tavrix
