#include "tasks/task_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>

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

bool hasKind(const TaskSchedule& schedule, ScheduleKind kind) {
    return schedule.scheduleKind && *schedule.scheduleKind == storedValue(kind);
}

}  // namespace

std::vector<TaskProblem> scheduleProblems(const TaskRow& task) {
    std::vector<TaskProblem> problems;
    if (task.active.value_or(0) != 1) return problems;
    const auto add = [&problems](TaskField field, const char* message) {
        problems.push_back({field, message});
    };
    const TaskSchedule& s = task.schedule;
    const bool known = s.scheduleKind && *s.scheduleKind >= storedValue(ScheduleKind::Event) &&
                       *s.scheduleKind <= storedValue(ScheduleKind::Months);
    if (!known) add(TaskField::ScheduleKind, "Choose the task type.");
    if (known && !hasKind(s, ScheduleKind::Event) && s.firstRun && s.endRun &&
        static_cast<int64_t>(s.firstRun->days()) > static_cast<int64_t>(s.endRun->days()))
        add(TaskField::LastRun, "Last Run is before First Run.");
    if (hasKind(s, ScheduleKind::Event) && isBlank(task.eventName.value_or("")))
        add(TaskField::EventName, "Name the event that starts the task.");
    const bool dayOfWeekMode = s.dayOrWeek && *s.dayOrWeek == 0;
    if ((hasKind(s, ScheduleKind::Weeks) || (hasKind(s, ScheduleKind::Months) && dayOfWeekMode)) &&
        !isWeekDay(s.weekDay))
        add(TaskField::WeekDay, "Choose the week day.");
    if (hasKind(s, ScheduleKind::Months)) {
        if ((s.months.value_or(0) & 4095) == 0) add(TaskField::Months, "Choose at least one month.");
        if (s.dayOfMonth.value_or(0) == 0)
            add(TaskField::DayOfMonth, "There is no day 0: count from 1, or from -1 at the end.");
    }
    if (isBlank(task.taskCode.value_or(""))) add(TaskField::Code, "The task has no code.");
    return problems;
}

bool normaliseSchedule(TaskSchedule& schedule) {
    bool changed = false;
    const double interval = schedule.timeInterval ? schedule.timeInterval->days() : 0.0;
    if (hasKind(schedule, ScheduleKind::Interval) && std::llround(interval * 86400000.0) < 60000) {
        schedule.timeInterval = DateTime(DateTime::kOneMinute);
        changed = true;
    }
    if (hasKind(schedule, ScheduleKind::Months) && schedule.dayOrWeek && *schedule.dayOrWeek == 0 &&
        schedule.dayOfMonth && (*schedule.dayOfMonth > 4 || *schedule.dayOfMonth < -4)) {
        schedule.dayOfMonth = std::clamp(*schedule.dayOfMonth, -4, 4);
        changed = true;
    }
    return changed;
}

TaskEntries storedEntries(const TaskRow& task) {
    TaskEntries entries;
    entries.taskKind = task.taskType;
    entries.code = task.taskCode.value_or("");
    entries.scriptDir = task.scriptDir.value_or("");
    entries.doneDir = task.scriptDoneDir.value_or("");
    entries.sendEmail = task.sendEmail.value_or(0) == 1;
    entries.smtpServer = task.smtpServer.value_or("");
    entries.smtpAccount = task.smtpAccount.value_or("");
    entries.sender = task.ownEmailAddress.value_or("");
    entries.recipient = task.emailToAddress.value_or("");
    return entries;
}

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
        if (task.password != task.repeatedPassword) missing.push_back(EntryField::SmtpPassword);
        if (task.sender.empty()) missing.push_back(EntryField::Sender);
        if (task.recipient.empty()) missing.push_back(EntryField::Recipient);
    }
    return missing;
}

bool canSave(const TaskEntries& entries, const TaskRow& task) {
    return missingEntries(entries).empty() && scheduleProblems(task).empty();
}

bool isNeverDue(double days) {
    return DateTime(days).parts().year >= 9999;
}

}  // namespace tavrix
