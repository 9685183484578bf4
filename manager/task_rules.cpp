/*
 * Checks a task before it is saved. scheduleProblems lists schedule problems by field, and only
 * for active tasks. normaliseSchedule corrects two out-of-range schedule values in place and
 * reports whether it did. missingEntries lists the entries that FTP transfer or e-mail need, and
 * canSave passes only when both lists are empty.
 */
#include "manager/task_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/date_time.h"
#include "common/task_kinds.h"

namespace tavrix {

namespace {

// An empty string counts as blank.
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
    // The schedule kind must lie between the stored values of Event and Months, inclusive.
    const bool known = task.scheduleKind && *task.scheduleKind >= storedValue(ScheduleKind::Event) &&
                       *task.scheduleKind <= storedValue(ScheduleKind::Months);
    if (!known) add(TaskField::ScheduleKind, "Choose the task type.");
    // Event tasks are skipped, since they start on an event and not at set times.
    if (known && !hasKind(task, ScheduleKind::Event) && task.firstRun && task.lastRun &&
        static_cast<int64_t>(*task.firstRun) > static_cast<int64_t>(*task.lastRun))
        add(TaskField::LastRun, "Last Run is before First Run.");
    if (hasKind(task, ScheduleKind::Event) && isBlank(task.eventName))
        add(TaskField::EventName, "Name the event that starts the task.");
    // A dayOrWeek of 0 selects the day-of-week mode.
    const bool dayOfWeekMode = task.dayOrWeek && *task.dayOrWeek == 0;
    if ((hasKind(task, ScheduleKind::Weeks) || (hasKind(task, ScheduleKind::Months) && dayOfWeekMode)) &&
        !isWeekDay(task.weekDay))
        add(TaskField::WeekDay, "Choose the week day.");
    if (hasKind(task, ScheduleKind::Months)) {
        // A NULL value, or one with none of the low twelve bits set, means that no month is
        // chosen.
        if ((task.months.value_or(0) & 4095) == 0) add(TaskField::Months, "Choose at least one month.");
        if (task.dayOfMonth.value_or(0) == 0)
            add(TaskField::DayOfMonth, "There is no day 0: count from 1, or from -1 at the end.");
    }
    if (isBlank(task.code)) add(TaskField::Code, "The task has no code.");
    return problems;
}

bool normaliseSchedule(TaskSchedule& task) {
    bool changed = false;
    constexpr double kOneMinute = 1.0 / 1440.0;
    // The interval is rounded to milliseconds. For example, 30 s is 30000 ms, which is below
    // 60000, so the interval is raised to exactly one minute.
    if (hasKind(task, ScheduleKind::Interval) &&
        std::llround(task.timeInterval.value_or(0.0) * 86400000.0) < 60000) {
        task.timeInterval = kOneMinute;
        changed = true;
    }
    // In day-of-week mode the day count is kept within ±4: 7 becomes 4 and -6 becomes -4.
    if (hasKind(task, ScheduleKind::Months) && task.dayOrWeek && *task.dayOrWeek == 0 && task.dayOfMonth &&
        (*task.dayOfMonth > 4 || *task.dayOfMonth < -4)) {
        task.dayOfMonth = std::clamp(*task.dayOfMonth, -4, 4);
        changed = true;
    }
    return changed;
}

// "ftp" is matched case-sensitively anywhere in the code.
bool transfersByFtp(const TaskEntries& task) {
    return task.taskKind && *task.taskKind == storedValue(TaskKind::File) &&
           task.code.find("ftp") != std::string::npos;
}

std::vector<EntryField> missingEntries(const TaskEntries& task) {
    std::vector<EntryField> missing;
    if (transfersByFtp(task)) {
        if (task.scriptDir.empty()) missing.push_back(EntryField::ScriptDir);
        if (task.doneDir.empty()) missing.push_back(EntryField::DoneDir);
    }
    if (task.sendEmail) {
        if (task.smtpServer.empty()) missing.push_back(EntryField::SmtpServer);
        if (task.smtpAccount.empty()) missing.push_back(EntryField::SmtpAccount);
        // Two passwords that do not match are reported as a missing password.
        if (task.password != task.repeatedPassword) missing.push_back(EntryField::SmtpPassword);
        if (task.sender.empty()) missing.push_back(EntryField::Sender);
        if (task.recipient.empty()) missing.push_back(EntryField::Recipient);
    }
    return missing;
}

bool canSave(const TaskEntries& entries, const TaskSchedule& schedule) {
    return missingEntries(entries).empty() && scheduleProblems(schedule).empty();
}

// A day count that falls in year 9999 or later counts as never due.
bool isNeverDue(double days) {
    return DateTime(days).parts().year >= 9999;
}

}  // namespace tavrix
