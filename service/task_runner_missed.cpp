// TaskRunner: runs that start too late (MISFIRE_POLICY, START_DEADLINE) are
// skipped with one log row.
#include "common/clock.h"
#include "fb/query.h"
#include "service/missed_runs.h"
#include "service/task_run_shared.h"
#include "service/task_runner.h"
#include "tasks/task_repository.h"

namespace tavrix {

using namespace task_run;

bool TaskRunner::skipMissedRuns(DateTime timeStart) {
    const TaskRunControl& control = settings_.control;
    if (control.misfirePolicy != 1 && control.startDeadlineMinutes <= 0) return false;
    // A request runs whenever it comes, and a retry has its own time; a
    // NEXT_TIME of NULL is "now", no moment that can be missed.
    if (!isTimeDriven(settings_.scheduleKind) || claimedRequests_ || attempt_ != 1 || !rowNextTime_) return false;
    const DateTime due = *rowNextTime_;
    const DateTime now = Clock::current().fromServerReading(timeStart);
    const std::optional<std::string> reason = MissedRuns::skipReason(control, now - due);
    if (!reason) return false;

    MissedRuns missed;
    missed.count = 1;
    missed.first = missed.last = due;
    TaskRepository tasks(connection_.database());
    if (const std::optional<TaskEntry> task = tasks.load(settings_.taskId))
        missed = MissedRuns::between(connection_.database(), task->task.schedule, due, timeStart);

    fb::Query flag(connection_.database(), lockTransaction_);
    flag.setSql("select ERROR_FLAG from SHD$LAST where ID = :ID");
    flag.param("ID").setInt(settings_.taskId);
    flag.execute();
    keepErrorFlag_ = flag.eof() || flag.field(0).isNull() ? 0 : flag.field(0).asInt();
    flag.close();

    RunResult skipped;
    skipped.text = cutResult(missed.text(*reason));
    skipped.errorFlag = MissedRuns::kSkippedFlag;
    skipped.timeStart = skipped.timeEnd = timeStart;
    runEnd_ = AttemptEnd::Cut;  // nothing to retry
    writeRunLog(skipped);
    keepErrorFlag_.reset();
    readNextStartTime();
    sendReport(skipped);
    return true;
}

}  // namespace tavrix
