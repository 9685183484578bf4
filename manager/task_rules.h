#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrix {

// The values of a task that decide whether it can ever run, as the editor
// holds them; an empty optional is a NULL column. Dates are day counts.
struct TaskSchedule {
    bool active = false;                  // TASK_ACTIVE = 1
    std::optional<int32_t> scheduleKind;  // SH_TYPE
    std::optional<double> firstRun;       // FIRST_RUN
    std::optional<double> lastRun;        // END_RUN
    std::string eventName;                // EVENT_NAME
    std::optional<int32_t> weekDay;       // WEEK_DAY, 0 Sunday .. 6 Saturday
    std::optional<int32_t> months;        // MONTHS, bit 0 January .. bit 11 December
    std::optional<int32_t> dayOrWeek;     // DAY_OR_WEEK, 1 (or NULL) day of month, 0 day of week
    std::optional<int32_t> dayOfMonth;    // DAY_OF_MONTH
    std::string code;                     // TASK_CODE
};

// The field a problem belongs to, for the editor to show it beside.
enum class TaskField { ScheduleKind, LastRun, EventName, WeekDay, Months, DayOfMonth, Code };

struct TaskProblem {
    TaskField field;
    std::string message;
};

// What keeps an active task from ever running, in the order of the editor's
// fields; nothing for an inactive task, which may be saved half-made. The
// database counts such schedules as never due, so saving them would only
// hide the mistake.
std::vector<TaskProblem> scheduleProblems(const TaskSchedule& task);

// The day a new monthly task runs on: the first of the month.
inline constexpr int32_t kDefaultDayOfMonth = 1;

// NEXT_TIME of a task that will not run again by its schedule: 9999-12-31.
bool isNeverDue(double days);

}  // namespace tavrix
