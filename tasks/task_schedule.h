#pragma once

#include <cstdint>
#include <optional>

#include "common/date_time.h"

namespace tavrix {

// The columns of a task that say when it runs: what SHD$NEXT_TIME counts
// with and what the save rules (tasks/task_rules.h) check. An empty optional
// is a NULL; dates are whole day counts, times of day fractions (see DateTime).
struct TaskSchedule {
    std::optional<int32_t> scheduleKind;   // SH_TYPE (0 event .. 4 months)
    std::optional<DateTime> firstRun;      // FIRST_RUN, a date
    std::optional<DateTime> endRun;        // END_RUN, a date
    std::optional<DateTime> absoluteTime;  // ABSOLUTE_TIME, a time of day
    std::optional<DateTime> timeInterval;  // TIME_INTERVAL, a time of day
    std::optional<int32_t> dateInterval;   // DATE_INTERVAL
    std::optional<int32_t> weekDay;        // WEEK_DAY, 0 Sunday .. 6 Saturday
    std::optional<int32_t> months;         // MONTHS, bit 0 January .. bit 11 December
    std::optional<int32_t> dayOrWeek;      // DAY_OR_WEEK, 1 (or NULL) day of month, 0 day of week
    std::optional<int32_t> dayOfMonth;     // DAY_OF_MONTH
    friend bool operator==(const TaskSchedule&, const TaskSchedule&) = default;
};

}  // namespace tavrix
