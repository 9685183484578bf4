#pragma once

#include <exception>

#include "common/date_time.h"

namespace tavrix::fb {
class Database;
class Transaction;
}  // namespace tavrix::fb

namespace tavrix {

// What the scheduler tables of a database hold, asked in the caller's
// transaction: each starts it when it is not active and leaves it open, for
// the caller to commit or roll back.

// Whether the tables have run requests (SHD$RUN_NOW); tables made before
// run requests existed do not.
inline constexpr char kRunRequestTableSql[] =
    "select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'SHD$RUN_NOW'";
bool hasRunRequestTable(fb::Database& db, fb::Transaction& tr);

// Whether SHD$LAST has the column RUN_STARTED, the mark a run commits
// before its work; older tables lack it.
inline constexpr char kRunMarkColumnSql[] =
    "select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'SHD$LAST' and RDB$FIELD_NAME = "
    "'RUN_STARTED'";
bool hasRunMarkColumn(fb::Database& db, fb::Transaction& tr);

// The server's current time, a timestamp in both dialects (under dialect 3
// a DATE has no time of day).
inline constexpr char kServerTimeSql[] = "SELECT CAST('NOW' AS TIMESTAMP) from RDB$DATABASE";
DateTime readServerTime(fb::Database& db, fb::Transaction& tr);

// True for the server's error about a scheduler table or procedure (SHD$...)
// that the database does not have: its tables have not been created yet.
bool isMissingSchedulerTable(const std::exception& error);

}  // namespace tavrix
