#pragma once

#include <cstdint>

namespace tavrix {

// SHD$TASKS.SH_TYPE: when a task runs. The stored value is kept as it is, so a
// value outside the five named ones survives a round trip; the service treats
// every kind but Event as time-driven.
enum class ScheduleKind : int32_t {
    Event = 0,     // whenever the database posts EVENT_NAME
    Interval = 1,  // TIME_INTERVAL apart
    Days = 2,      // every DATE_INTERVAL days at ABSOLUTE_TIME
    Weeks = 3,     // every DATE_INTERVAL weeks on WEEK_DAY at ABSOLUTE_TIME
    Months = 4,    // in the months of MONTHS, on a day of the month or of the week
};

// SHD$TASKS.TASK_TYPE: what TASK_CODE holds.
enum class TaskKind : int32_t {
    Sql = 0,     // one SQL statement
    Script = 1,  // a script of statements
    File = 2,    // the name of a script file, or an FTP link to fetch scripts from
};

constexpr ScheduleKind scheduleKindOf(int32_t stored) { return static_cast<ScheduleKind>(stored); }
constexpr TaskKind taskKindOf(int32_t stored) { return static_cast<TaskKind>(stored); }
constexpr int32_t storedValue(ScheduleKind kind) { return static_cast<int32_t>(kind); }
constexpr int32_t storedValue(TaskKind kind) { return static_cast<int32_t>(kind); }

constexpr bool isTimeDriven(ScheduleKind kind) { return kind != ScheduleKind::Event; }

}  // namespace tavrix
