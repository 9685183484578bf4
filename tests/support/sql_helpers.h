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

// A task row to insert; unset numbers are NULL.
struct TaskRow {
    int id = 1;
    // Time-driven: every seven days from yesterday, so not due again within
    // days, however far a virtual clock runs ahead of the server's.
    std::optional<int> shType = 2;
    std::optional<int> taskActive = 1;
    std::optional<int> taskType = 0;
    std::string taskCode = "update T set X = X + 1";
    std::string eventName = "";
    std::optional<int> sendEmail = 0;
    std::optional<int> smtpPort = 25;
};

// Inserts the task into SHD$TASKS (its SHD$LAST row comes from the schema's
// trigger), running from yesterday for a year, at 00:00.
inline void insertTask(fb::Database& db, const TaskRow& task) {
    fb::Transaction tr(db);
    tr.start();
    fb::Query q(db, tr);
    q.setSql(
        "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN, EVENT_NAME, "
        "DATE_INTERVAL, ABSOLUTE_TIME, TASK_TYPE, TASK_CODE, SEND_EMAIL, SMTPPort) "
        "values (:ID, :NAME, :SH_TYPE, :TASK_ACTIVE, current_date - 1, current_date + 365, :EVENT_NAME, "
        "7, '00:00:00', :TASK_TYPE, :TASK_CODE, :SEND_EMAIL, :SMTPPORT)");
    const auto setOptional = [&](const char* name, const std::optional<int>& value) {
        if (value)
            q.param(name).setInt(*value);
        else
            q.param(name).setNull();
    };
    q.param("ID").setInt(task.id);
    q.param("NAME").setString("Task " + std::to_string(task.id));
    setOptional("SH_TYPE", task.shType);
    setOptional("TASK_ACTIVE", task.taskActive);
    if (task.eventName.empty())
        q.param("EVENT_NAME").setNull();
    else
        q.param("EVENT_NAME").setString(task.eventName);
    setOptional("TASK_TYPE", task.taskType);
    q.param("TASK_CODE").setString(task.taskCode);
    setOptional("SEND_EMAIL", task.sendEmail);
    setOptional("SMTPPORT", task.smtpPort);
    q.execute();
    tr.commit();
}

}  // namespace tavrix::test
