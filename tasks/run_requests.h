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

// Whether a run of the task is in progress: its SHD$LAST row is held by the run's lock (or by another
// transaction that changes it). A request that waits while this holds is taken when that run ends.
bool taskRunInProgress(fb::Database& db, int taskId);

// Withdraws a request that no service has started, so that it does not run later (when a service comes
// back after the caller has given up waiting). Returns true when withdrawn; false when a service has
// started it (or is starting it now) or it is gone.
bool cancelRunRequest(fb::Database& db, int64_t request);

}  // namespace tavrix
