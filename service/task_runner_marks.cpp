// TaskRunner: the run mark (SHD$LAST.RUN_STARTED) of Script and File tasks,
// which commit their own work, and the run that never ended.
#include <chrono>
#include <cmath>

#include "common/clock.h"
#include "service/service_log.h"
#include "service/task_run_shared.h"
#include "tasks/scheduler_tables.h"
#include "service/task_runner.h"

namespace tavrix {

using namespace task_run;

namespace {

const char* const kReadRunMarkSql = "select RUN_STARTED from SHD$LAST where ID = :ID";
const char* const kSetRunMarkSql = "update SHD$LAST set RUN_STARTED = :STARTED where ID = :ID";

// A run that has committed its mark takes its lock back within this time;
// another service that looked at the row meanwhile lets it go at once.
constexpr std::chrono::milliseconds kRelockFor{2000};
constexpr std::chrono::milliseconds kRelockPause{20};
// Marks are read back as written; a difference below this is rounding.
constexpr double kSameMark = DateTime::kOneSecond / 1000.0;

}  // namespace

bool TaskRunner::commitsOwnWork() const {
    return settings_.taskKind == TaskKind::Script || settings_.taskKind == TaskKind::File;
}

bool TaskRunner::hasRunMarks() {
    if (!hasRunMarks_) {
        hasRunMarks_ = hasRunMarkColumn(connection_.database(), lockTransaction_);
    }
    return *hasRunMarks_;
}

std::optional<DateTime> TaskRunner::readRunMark() {
    fb::Query mark(connection_.database(), lockTransaction_);
    mark.setSql(kReadRunMarkSql);
    mark.param("ID").setInt(settings_.taskId);
    mark.execute();
    if (mark.eof() || mark.field(0).isNull()) return std::nullopt;
    return mark.field(0).asDateTime();
}

bool TaskRunner::settleUnfinishedRun() {
    markedRun_ = false;
    if (!commitsOwnWork() || !hasRunMarks()) return true;
    const std::optional<DateTime> mark = readRunMark();
    const auto same = [&](const std::optional<double>& seen) {
        return seen && std::fabs(*seen - mark->days()) < kSameMark;
    };
    // This runner's own mark of a run that did no work: overwritten by this run.
    if (!mark || same(ownIdleMark_)) {
        suspectMark_.reset();
        return true;
    }
    lockQuery_.close();
    if (!same(suspectMark_)) {
        suspectMark_ = mark->days();
        lockTransaction_.rollbackQuietly();
        // Looked at again at the next poll, an event-driven task too.
        if (!isTimeDriven(settings_.scheduleKind)) setNextStartTime(DateTime(0.0));
        return false;
    }
    suspectMark_.reset();
    logInterruptedRun(*mark);
    return false;
}

void TaskRunner::logInterruptedRun(DateTime startedAt) {
    RunResult interrupted =
        failedRun("Interrupted: the service ended during the run started at " + startedAt.toIsoString());
    interrupted.timeStart = startedAt;
    interrupted.timeEnd = startedAt;  // when it ended is not known
    runStart_ = serverTime();
    // Not retried: the service ended under it. Counted as the attempt the
    // row still holds pending, if any.
    runEnd_ = AttemptEnd::Cut;
    attempt_ = pendingRetry_ ? pendingRetry_->attempt : 1;
    // Its requests (started, and still there) are answered by this row.
    claimedRequests_ = settings_.runRequests;
    markedRun_ = true;
    writeRunLog(interrupted);
    claimedRequests_ = false;
    readNextStartTime();
    // The post that started this run, if any, still gets its run.
    if (!isTimeDriven(settings_.scheduleKind)) setNextStartTime(DateTime(0.0));
}

bool TaskRunner::markRunStarted(DateTime start) {
    if (!commitsOwnWork() || !hasRunMarks()) return true;
    fb::Query mark(connection_.database(), lockTransaction_);
    mark.setSql(kSetRunMarkSql);
    mark.param("STARTED").setDateTime(start);
    mark.param("ID").setInt(settings_.taskId);
    mark.execute();
    mark.close();
    lockQuery_.close();
    lockTransaction_.commit();  // the lock goes with it, for a moment
    ownIdleMark_ = start.days();
    const auto giveUpAt = std::chrono::steady_clock::now() + kRelockFor;
    for (;;) {
        try {
            lockTaskRow();
            const std::optional<DateTime> stored = readRunMark();
            // Taken for a run that never ended by another service that saw it twice: nothing to do.
            if (!stored || std::fabs(stored->days() - start.days()) >= kSameMark) {
                lockQuery_.close();
                lockTransaction_.rollbackQuietly();
                return false;
            }
            break;
        } catch (const std::exception&) {
            lockQuery_.close();
            lockTransaction_.rollbackQuietly();
            if (cancelled() || std::chrono::steady_clock::now() >= giveUpAt) throw;
            Clock::current().sleepFor(kRelockPause);
        }
    }
    ownIdleMark_.reset();
    markedRun_ = true;
    return true;
}

void TaskRunner::clearRunMark() {
    fb::Query clear(connection_.database(), lockTransaction_);
    clear.setSql(kClearRunMarkSql);
    clear.param("ID").setInt(settings_.taskId);
    clear.execute();
}

void TaskRunner::clearRunMarkQuietly() noexcept {
    try {
        clearRunMark();
        lockTransaction_.commit();
        markedRun_ = false;
    } catch (...) {
        lockTransaction_.rollbackQuietly();
    }
}

}  // namespace tavrix
