#pragma once

#include <vector>

#include "common/date_time.h"
#include "tasks/task_schedule.h"

namespace tavrix::fb {
class Database;
}

namespace tavrix {

// The moment SHD$NEXT_TIME gives for "no run to come": 9999-12-31 00:00.
DateTime neverRunTime();

// The next `count` run moments of a schedule, at or after `from`, as the
// database's own SHD$NEXT_TIME counts them: the first at or after `from`, each
// further one strictly after the one before. Fewer (none for an event task or
// a schedule that cannot run) once the schedule has no further run. Reads in
// a read-committed transaction of its own; the schedule need not be saved.
std::vector<DateTime> nextRunTimes(fb::Database& db, const TaskSchedule& schedule, DateTime from, int count);

}  // namespace tavrix
