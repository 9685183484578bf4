#pragma once

// What the parts of TaskRunner (task_runner*.cpp) share: statements and
// helpers of a run. Internal to the service.

#include <optional>
#include <string>

#include "common/date_time.h"
#include "fb/charset_text.h"
#include "fb/query.h"
#include "service/task_runner.h"

namespace tavrix::task_run {

inline constexpr const char* kLogSql =
    "insert into SHD$LOG (ID, \n"
    "                     TIME_START, \n"
    "                     TIME_END, \n"
    "                     EXEC_RESULT, \n"
    "                     ERROR_FLAG, \n"
    "                     INSERTED, \n"
    "                     UPDATED, \n"
    "                     DELETED)\n"
    "values (:ID, \n"
    "        :TIME_START, \n"
    "        :TIME_END, \n"
    "        :EXEC_RESULT, \n"
    "        :ERROR_FLAG, \n"
    "        :INSERTED, \n"
    "        :UPDATED, \n"
    "        :DELETED)";

// The same with the attempt (SHD$LOG.ATTEMPT, where the table has it).
inline constexpr const char* kLogWithAttemptSql =
    "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, DELETED, ATTEMPT)\n"
    "values (:ID, :TIME_START, :TIME_END, :EXEC_RESULT, :ERROR_FLAG, :INSERTED, :UPDATED, :DELETED, :ATTEMPT)";

inline constexpr const char* kClearRunMarkSql =
    "update SHD$LAST set RUN_STARTED = null where ID = :ID and RUN_STARTED is not null";

// The lines of a failed log row and of a failed next due time end with a line
// feed and a carriage return of their own.
inline constexpr const char* kOwnLineEnd = "\n\r";

inline constexpr double kOneMinute = DateTime::kOneMinute;

// An event-driven task is never due by the clock after its first run, but for its retries.
inline constexpr double kEventTaskPause = 10000.0;

inline double msOfDays(double days) {
    return days / DateTime::kOneSecond * 1000.0;
}

// EXEC_RESULT is a WIN1251 column: a text that the connection converts
// (UTF8, WIN1251) loses only the characters WIN1251 lacks, instead of the
// whole row; over NONE the bytes are stored as they are.
inline std::string textForResultColumn(const std::string& text, fb::TextCharset charset) {
    return charset == fb::TextCharset::PassThrough ? text : fb::fitToWin1251(text);
}

// Inserts the SHD$LOG row of a run that failed without counts (a run not
// taken, a run cut by the stop) with the statement given.
// With an attempt, the row has it (SHD$LOG.ATTEMPT, where the table has it).
inline void insertFailedRunRow(fb::Query& row, int taskId, DateTime timeStart, DateTime timeEnd,
                               const std::string& text, std::optional<int> attempt = std::nullopt) {
    row.setSql(attempt ? kLogWithAttemptSql : kLogSql);
    if (attempt) row.param("ATTEMPT").setInt(*attempt);
    row.param("ID").setInt(taskId);
    row.param("TIME_START").setDateTime(timeStart);
    row.param("TIME_END").setDateTime(timeEnd);
    row.param("EXEC_RESULT").setString(text);
    row.param("ERROR_FLAG").setInt(1);
    row.param("INSERTED").setInt(0);
    row.param("UPDATED").setInt(0);
    row.param("DELETED").setInt(0);
    row.execute();
    row.close();
}

inline RunResult failedRun(const std::string& message) {
    RunResult result;
    result.text = message;
    result.errorFlag = 1;
    return result;
}

}  // namespace tavrix::task_run
