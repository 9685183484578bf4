#pragma once

#include <optional>
#include <string>

#include "common/date_time.h"
#include "tasks/run_log.h"
#include "tasks/scheduled_task.h"
#include "tasks/task_schedule.h"

namespace tavrix::fb {
class Database;
}

namespace tavrix {

// The moments of a time-driven task that a run started late passes over
// (MISFIRE_POLICY 1, START_DEADLINE): they are skipped, and one log row
// with kSkippedFlag says how many and between which times.
struct MissedRuns {
    // The SHD$LOG.ERROR_FLAG of that row: neither a success (0) nor a
    // failure (1), and it leaves the task's own state (SHD$LAST.ERROR_FLAG)
    // as it was.
    static constexpr int kSkippedFlag = RunLogEntry::kSkippedRunsFlag;
    // Under MISFIRE_POLICY 1 a run is missed once it starts more than this
    // after its moment: a start delayed by the polling, a connect or a busy
    // server is no miss.
    static constexpr double kMissedAfter = DateTime::kOneMinute;
    // The most moments counted one by one; beyond it the row says "more than".
    static constexpr int kMostCounted = 10000;

    int count = 0;
    DateTime first, last;
    bool more = false;  // more than kMostCounted

    // Why a run of a task with these settings, starting `late` days after its
    // moment, is skipped ("MISFIRE_POLICY 1", "START_DEADLINE 60 min"), or
    // nothing when it runs.
    static std::optional<std::string> skipReason(const TaskRunControl& control, double late);
    // The moments of the schedule from `due` (included) to `now`, as the
    // database counts them (SHD$NEXT_TIME); `due` counts even when the
    // schedule has changed since.
    static MissedRuns between(fb::Database& db, const TaskSchedule& schedule, DateTime due, DateTime now);
    // "Skipped 3 missed runs, due from <first> to <last> (MISFIRE_POLICY 1)".
    std::string text(const std::string& reason) const;
};

}  // namespace tavrix
