#pragma once

namespace tavrix {

// Statements that more than one part of the database worker sends.

// A timestamp in both dialects (under dialect 3 a DATE has no time of day).
inline constexpr const char* kServerTimeSql = "SELECT CAST('NOW' AS TIMESTAMP) from RDB$DATABASE";

// Whether the database has run requests (SHD$RUN_NOW).
inline constexpr const char* kRunRequestTableSql =
    "select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'SHD$RUN_NOW'";

// The worker's events: reload the tasks, look for run requests.
inline constexpr const char* kReloadEvent = "SHD_RELOAD";
inline constexpr const char* kRunNowEvent = "SHD_RUN_NOW";

}  // namespace tavrix
