#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/date_time.h"

namespace tavrix {

namespace fb {
class Database;
}

// One run as the service logged it in SHD$LOG, with the task's name; an empty
// optional is a NULL column.
struct RunLogEntry {
    int64_t number = 0;                   // N, in the order runs were logged
    int taskId = 0;                       // ID; a NULL reads as 0
    std::optional<std::string> taskName;  // NULL too when the task no longer exists
    std::optional<DateTime> timeStart, timeEnd;
    std::optional<double> duration;     // days
    std::optional<std::string> result;  // EXEC_RESULT
    // ERROR_FLAG: 1 failed, kSkippedRunsFlag the row of runs skipped as
    // missed (other values are shown as they are).
    std::optional<int32_t> errorFlag;
    std::optional<int64_t> inserted, updated, deleted;

    // The row the service writes for runs it skipped as missed (started too
    // late): neither a success nor a failure.
    static constexpr int32_t kSkippedRunsFlag = 2;

    // Whether the run failed: an ERROR_FLAG other than 0, NULL and kSkippedRunsFlag.
    bool error() const { return errorFlag.value_or(0) != 0 && !skipped(); }
    bool skipped() const { return errorFlag == kSkippedRunsFlag; }
};

// Which runs to read; every condition given must hold.
struct RunLogFilter {
    std::optional<int> taskId;
    std::optional<DateTime> startedFrom;    // TIME_START >= this
    std::optional<DateTime> startedBefore;  // TIME_START < this
    bool errorsOnly = false;
    std::optional<int64_t> numberAbove;  // N > this
    // Only the runs of tasks that are still in SHD$TASKS (the runs of a task
    // since deleted are left out).
    bool existingTasksOnly = false;
};

// The runs, in the order they were logged (N). Reads in a read-only,
// read-committed transaction of its own that waits for no lock.
std::vector<RunLogEntry> readRunLog(fb::Database& db, const RunLogFilter& filter);
// The same runs, each handed to `take` as it is fetched, so that a caller
// that keeps them in a form of its own holds no second copy; reading stops
// (quietly) when `take` returns false.
void readRunLog(fb::Database& db, const RunLogFilter& filter, const std::function<bool(RunLogEntry&&)>& take);
// Prepares the statement of readRunLog without running it: throws the
// database's error when the log cannot be read (no scheduler tables).
void checkRunLogReadable(fb::Database& db, const RunLogFilter& filter);

// The number of the last run logged; 0 when none is.
int64_t lastRunNumber(fb::Database& db);

// Deletes SHD$LOG rows whose TIME_START is more than `days` days before the server's current time, at most
// batchSize rows per transaction, each committed at once; returns the number of runs deleted. The audit of
// task changes (SHD$TASKS_AUDIT) older than that goes with them. days must be >= 1.
int64_t pruneRunLog(fb::Database& db, int days, int batchSize = 1000);

// The two steps of pruneRunLog, for a caller that spreads the batches out: the moment `days` days
// before the server's current time (days >= 1), and one batch of at most batchSize rows whose
// TIME_START is before cutoff, committed, followed, once no such run is left, by audit rows of task changes
// (CHANGED_AT before cutoff) up to the size of the batch; returns the number of rows deleted, both kinds.
DateTime runLogCutoff(fb::Database& db, int days);
int64_t pruneRunLogBatch(fb::Database& db, DateTime cutoff, int batchSize);

}  // namespace tavrix
