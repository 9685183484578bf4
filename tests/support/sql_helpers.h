#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/date_time.h"
#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"

// One-statement helpers for tests and benchmarks that set up and inspect a
// database beside the code under test. Header-only, so that the benchmarks
// use them without the test libraries.
namespace tavrix::test {

// Runs one statement (DDL too) in a transaction of its own and commits.
inline void execSql(fb::Database& db, const std::string& sql) {
    fb::Transaction tr(db);
    tr.start();
    fb::Query q(db, tr);
    q.setSql(sql);
    q.execute();
    q.close();
    tr.commit();
}

// The first column of the first row as an integer, read in a read-committed
// transaction of its own; -1 when there is no row.
inline int64_t scalarInt(fb::Database& db, const std::string& sql) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql(sql);
    q.execute();
    const int64_t value = q.eof() ? -1 : q.field(0).asInt64();
    q.close();
    tr.commit();
    return value;
}

// The first column of the first row as a date-time, read like scalarInt;
// nothing when there is no row or the value is NULL.
inline std::optional<DateTime> scalarDateTime(fb::Database& db, const std::string& sql) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql(sql);
    q.execute();
    std::optional<DateTime> value;
    if (!q.eof() && !q.field(0).isNull()) value = q.field(0).asDateTime();
    q.close();
    tr.commit();
    return value;
}

// A task's stored due time (SHD$LAST.NEXT_TIME), and setting it (NULL: due now).
inline std::optional<DateTime> storedNextTime(fb::Database& db, int taskId) {
    return scalarDateTime(db, "select NEXT_TIME from SHD$LAST where ID = " + std::to_string(taskId));
}

inline void setStoredNextTime(fb::Database& db, int taskId, std::optional<DateTime> next) {
    fb::Transaction tr(db);
    tr.start();
    fb::Query q(db, tr);
    q.setSql("update SHD$LAST set NEXT_TIME = :NEXT_TIME where ID = :ID");
    if (next)
        q.param("NEXT_TIME").setDateTime(*next);
    else
        q.param("NEXT_TIME").setNull();
    q.param("ID").setInt(taskId);
    q.execute();
    tr.commit();
}

}  // namespace tavrix::test
