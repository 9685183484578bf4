#pragma once

#include <cstdint>

namespace tavrix {

namespace fb {
class Database;
}

// Asks the service that serves the database to run the task now, whatever its schedule; returns the
// request's number. Throws UserError (common/errors.h) when the task does not exist, or when the
// database's scheduler tables predate run requests ("create the tables again to upgrade them").
// An inactive task is refused as well: the service runs only active tasks.
int64_t requestRunNow(fb::Database& db, int taskId);

enum class RunRequestState { Waiting, Running, Done };  // Done: the run is logged (or the request is gone)

RunRequestState runRequestState(fb::Database& db, int64_t request);

// Deletes SHD$LOG rows whose TIME_START is more than `days` days before the server's current time, at most
// batchSize rows per transaction, each committed at once; returns the number deleted. days must be >= 1.
int64_t pruneRunLog(fb::Database& db, int days, int batchSize = 1000);

}  // namespace tavrix
