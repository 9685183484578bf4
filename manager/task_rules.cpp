#include "manager/task_rules.h"

#include <algorithm>
#include <cctype>

#include "common/date_time.h"
#include "common/task_kinds.h"

namespace tavrix {

namespace {

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

bool isWeekDay(const std::optional<int32_t>& day) {
    return day && *day >= 0 && *day <= 6;
}

bool hasKind(const TaskSchedule& task, ScheduleKind kind) {
    return task.scheduleKind && *task.scheduleKind == storedValue(kind);
}

}  // namespace

std::vector<TaskProblem> scheduleProblems(const TaskSchedule& task) {
    std::vector<TaskProblem> problems;
    if (!task.active) return problems;
    const auto add = [&problems](TaskField field, const char* message) {
        problems.push_back({field, message});
    };
    const bool known = task.scheduleKind && *task.scheduleKind >= storedValue(ScheduleKind::Event) &&
                       *task.scheduleKind <= storedValue(ScheduleKind::Months);
    if (!known) add(TaskField::ScheduleKind, "Choose the task type.");
    if (known && !hasKind(task, ScheduleKind::Event) && task.firstRun && task.lastRun &&
        static_cast<int64_t>(*task.firstRun) > static_cast<int64_t>(*task.lastRun))
        add(TaskField::LastRun, "Last Run is before First Run.");
    if (hasKind(task, ScheduleKind::Event) && isBlank(task.eventName))
        add(TaskField::EventName, "Name the event that starts the task.");
    const bool dayOfWeekMode = task.dayOrWeek && *task.dayOrWeek == 0;
    if ((hasKind(task, ScheduleKind::Weeks) || (hasKind(task, ScheduleKind::Months) && dayOfWeekMode)) &&
        !isWeekDay(task.weekDay))
        add(TaskField::WeekDay, "Choose the week day.");
    if (hasKind(task, ScheduleKind::Months)) {
        if ((task.months.value_or(0) & 4095) == 0) add(TaskField::Months, "Choose at least one month.");
        if (task.dayOfMonth.value_or(0) == 0)
            add(TaskField::DayOfMonth, "There is no day 0: count from 1, or from -1 at the end.");
    }
    if (isBlank(task.code)) add(TaskField::Code, "The task has no code.");
    return problems;
}

bool isNeverDue(double days) {
    return DateTime(days).parts().year >= 9999;
}

}  // namespace tavrix
