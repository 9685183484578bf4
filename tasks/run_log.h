#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/date_time.h"

namespace tavrix {

namespace fb {
class Database;
}

// One run as the service logged it in SHD$LOG, with the task's name.
struct RunLogEntry {
    int64_t number = 0;  // N, in the order runs were logged
    int taskId = 0;
    std::string taskName;  // empty when the task no longer exists
    std::optional<DateTime> timeStart, timeEnd;
    std::optional<double> duration;  // days
    std::string result;              // EXEC_RESULT
    bool error = false;              // ERROR_FLAG
    int64_t inserted = 0, updated = 0, deleted = 0;
};

// Which runs to read; every condition given must hold.
struct RunLogFilter {
    std::optional<int> taskId;
    std::optional<DateTime> startedFrom;    // TIME_START >= this
    std::optional<DateTime> startedBefore;  // TIME_START < this
    bool errorsOnly = false;
    std::optional<int64_t> numberAbove;  // N > this
};

// The runs, in the order they were logged (N). Reads in a read-only,
// read-committed transaction of its own that waits for no lock.
std::vector<RunLogEntry> readRunLog(fb::Database& db, const RunLogFilter& filter);

// The number of the last run logged; 0 when none is.
int64_t lastRunNumber(fb::Database& db);

}  // namespace tavrix
