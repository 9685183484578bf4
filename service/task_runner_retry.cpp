// TaskRunner: the retries of failed runs (RETRY_COUNT and the columns beside
// it), kept in the task's SHD$LAST row.
#include <cmath>

#include "common/clock.h"
#include "service/missed_runs.h"
#include "service/service_log.h"
#include "service/task_run_shared.h"
#include "service/task_runner.h"

namespace tavrix {

using namespace task_run;

namespace {

const char* const kRetryColumnsSql =
    "select count(*) from RDB$RELATION_FIELDS where (RDB$RELATION_NAME = 'SHD$LAST' and RDB$FIELD_NAME in "
    "('RETRY_AT', 'RETRY_ATTEMPT')) or (RDB$RELATION_NAME = 'SHD$LOG' and RDB$FIELD_NAME = 'ATTEMPT')";
const char* const kReadRetrySql = "select RETRY_AT, RETRY_ATTEMPT, NEXT_TIME from SHD$LAST where ID = :ID";
const char* const kStoreRetrySql =
    "update SHD$LAST set RETRY_AT = :RETRY_AT, RETRY_ATTEMPT = :RETRY_ATTEMPT where ID = :ID";
const char* const kNextTimeSql = "select NEXT_TIME from SHD$LAST where ID = :ID";

// A retry found due this much after its time is still that retry (the run
// may have waited for its slot or its connect).
constexpr double kRetryLateness = DateTime::kOneMinute;

}  // namespace

bool TaskRunner::hasRetryColumns() {
    if (!hasRetryColumns_) {
        fb::Query q(connection_.database(), lockTransaction_);
        q.setAutoStartTransaction(true);
        q.setSql(kRetryColumnsSql);
        q.execute();
        hasRetryColumns_ = q.field(0).asInt() == 3;
        q.close();
    }
    return *hasRetryColumns_;
}

void TaskRunner::readRowRetry() {
    pendingRetry_.reset();
    rowNextTime_.reset();
    if (!lockQuery_.eof() && !lockQuery_.field("NEXT_TIME").isNull())
        rowNextTime_ = lockQuery_.field("NEXT_TIME").asDateTime();
    const bool fromRow = dueFromRow_;
    dueFromRow_ = false;
    lookingAtRow_ = fromRow;
    if (!RetryPlan(settings_.control).retries() || !hasRetryColumns()) {
        if (fromRow && rowNextTime_) setNextStartTime(*rowNextTime_);
        return;
    }
    fb::Query q(connection_.database(), lockTransaction_);
    q.setSql(kReadRetrySql);
    q.param("ID").setInt(settings_.taskId);
    q.execute();
    if (!q.eof() && !q.field(0).isNull())
        pendingRetry_ = PendingRetry{q.field(0).asDateTime(), q.field(1).isNull() ? 2 : q.field(1).asInt()};
    const std::optional<DateTime> next =
        q.eof() || q.field(2).isNull() ? std::nullopt : std::optional<DateTime>(q.field(2).asDateTime());
    q.close();
    // An event-driven task is due by the clock only for its retry (see eventRetryStillDue).
    if (fromRow && isTimeDriven(settings_.scheduleKind)) setNextStartTime(dueOfRow(next.value_or(DateTime(0.0))));
}

bool TaskRunner::eventRetryStillDue() {
    const double retryDue = eventRetryDue_.exchange(0.0);
    // Only the first look at the row after a load, or a start by the clock
    // at the retry's time (not for a post, a request or a second look at a
    // run mark, which make the task due at 0).
    if (isTimeDriven(settings_.scheduleKind) || !startedByClock_) return true;
    if (!lookingAtRow_ && (retryDue == 0 || nextStartTime().days() != retryDue)) return true;
    if (pendingRetry_ && !(pendingRetry_->at.days() > serverClock_->now().days() + DateTime::kOneSecond))
        return true;
    lockQuery_.close();
    lockTransaction_.rollbackQuietly();
    if (pendingRetry_) eventRetryDue_ = pendingRetry_->at.days();
    setNextStartTime(pendingRetry_ ? pendingRetry_->at : serverClock_->now() + kEventTaskPause);
    return false;
}

DateTime TaskRunner::dueOfRow(DateTime next) const {
    if (pendingRetry_ && pendingRetry_->at < next) return pendingRetry_->at;
    return next;
}

int TaskRunner::attemptOfRun(DateTime timeStart) const {
    if (!pendingRetry_ || claimedRequests_) return 1;
    const double now = Clock::current().fromServerReading(timeStart).days();
    // The retry is due, and the schedule's moment is not: a run for that
    // moment starts the count afresh.
    if (pendingRetry_->at.days() > now + DateTime::kOneSecond) return 1;
    if (isTimeDriven(settings_.scheduleKind) && rowNextTime_ && rowNextTime_->days() <= now) return 1;
    if (now - pendingRetry_->at.days() > kRetryLateness && !isTimeDriven(settings_.scheduleKind)) return 1;
    return pendingRetry_->attempt;
}

AttemptEnd TaskRunner::endOfRun(const RunResult& result) const {
    if (result.errorFlag == 0) return AttemptEnd::Succeeded;
    if (cancelled()) return AttemptEnd::Cut;
    if (timedOut_) return AttemptEnd::TimedOut;
    return AttemptEnd::Failed;
}

void TaskRunner::storeRetry(fb::Database& db, fb::Transaction& tr, DateTime timeEnd) {
    const RetryPlan plan(settings_.control);
    // Nothing to write for a task without retries and none pending.
    if (!plan.retries() && !pendingRetry_) return;
    const std::optional<std::chrono::milliseconds> delay = plan.delayAfter(attempt_, runEnd_);
    std::optional<DateTime> retryAt;
    if (delay) {
        const DateTime end = Clock::current().fromServerReading(timeEnd);
        retryAt = DateTime(end.days() + static_cast<double>(delay->count()) / 1000.0 * DateTime::kOneSecond);
        fb::Query next(db, tr);
        next.setSql(kNextTimeSql);
        next.param("ID").setInt(settings_.taskId);
        next.execute();
        // The schedule's next moment, as the log row has just moved it.
        const bool beyond = isTimeDriven(settings_.scheduleKind) && !next.eof() && !next.field(0).isNull() &&
                            !(*retryAt < next.field(0).asDateTime());
        next.close();
        if (beyond) {
            writeLog(logPrefix() + " Retry " + std::to_string(attempt_) + " of " +
                         std::to_string(settings_.control.retryCount) + " dropped: due at " +
                         retryAt->toIsoString() + ", not before the schedule's next run",
                     LogSeverity::Info);
            retryAt.reset();
        }
    }
    fb::Query store(db, tr);
    store.setSql(kStoreRetrySql);
    if (retryAt) {
        store.param("RETRY_AT").setDateTime(*retryAt);
        store.param("RETRY_ATTEMPT").setInt(attempt_ + 1);
    } else {
        store.param("RETRY_AT").setNull();
        store.param("RETRY_ATTEMPT").setNull();
    }
    store.param("ID").setInt(settings_.taskId);
    store.execute();
    store.close();
    pendingRetry_.reset();
    if (retryAt) pendingRetry_ = PendingRetry{*retryAt, attempt_ + 1};
}

void TaskRunner::requestFollowers(const RunResult& result) {
    if (result.errorFlag == MissedRuns::kSkippedFlag) return;
    // Not yet: a retry of this run follows.
    if (pendingRetry_ && pendingRetry_->attempt == attempt_ + 1) return;
    fb::Query request(connection_.database(), lockTransaction_);
    request.setSql(
        "insert into SHD$RUN_NOW (ID) select T.ID from SHD$TASKS T where T.AFTER_TASK = :ID and "
        "T.TASK_ACTIVE = 1 and T.ID <> :ID and coalesce(T.AFTER_WHEN, 0) in (2, :OUTCOME)");
    request.param("ID").setInt(settings_.taskId);
    request.param("OUTCOME").setInt(result.errorFlag == 0 ? 0 : 1);
    request.execute();
    request.close();
}

}  // namespace tavrix
