#pragma once

// The server's time and the checks of the scheduler tables are the shared
// ones of tasks/ (kServerTimeSql, kRunRequestTableSql, kRunMarkColumnSql).
#include "tasks/scheduler_tables.h"

namespace tavrix {

// The worker's events: reload the tasks, look for run requests.
inline constexpr const char* kReloadEvent = "SHD_RELOAD";
inline constexpr const char* kRunNowEvent = "SHD_RUN_NOW";

}  // namespace tavrix
