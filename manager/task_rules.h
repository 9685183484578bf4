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
    std::optional<double> timeInterval;   // TIME_INTERVAL, a fraction of a day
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

// The schedule as it is stored: an interval task's interval of under a
// minute becomes one minute (the database counts it so), and a monthly task
// in week-day mode counts at most the fourth week day either way. Returns
// whether a value changed.
bool normaliseSchedule(TaskSchedule& task);

// The entries besides the schedule that OK waits for, as typed (the password
// in clear, with its repetition).
struct TaskEntries {
    std::optional<int32_t> taskKind;  // TASK_TYPE
    std::string code;                 // TASK_CODE
    std::string scriptDir;            // ScriptDir
    std::string doneDir;              // ScriptDoneDir
    bool sendEmail = false;           // SEND_EMAIL = 1
    std::string smtpServer;
    std::string smtpAccount;
    std::string sender;     // OwnEmailAddress
    std::string recipient;  // EMailToAddress
    std::string password;
    std::string repeatedPassword;
};

enum class EntryField { ScriptDir, DoneDir, SmtpServer, SmtpAccount, SmtpPassword, Sender, Recipient };

// A File task whose code names an ftp transfer: it needs both temporary
// folders.
bool transfersByFtp(const TaskEntries& task);
// The entries OK waits for, in the order of the editor's fields: the
// temporary folders of an ftp File task; with the e-mail report on, the
// server, the account, matching passwords, the sender and the recipient.
std::vector<EntryField> missingEntries(const TaskEntries& task);
// The OK rule: nothing missing, and a schedule that can run (or an inactive
// task).
bool canSave(const TaskEntries& entries, const TaskSchedule& schedule);

// The day a new monthly task runs on: the first of the month.
inline constexpr int32_t kDefaultDayOfMonth = 1;

// NEXT_TIME of a task that will not run again by its schedule: 9999-12-31.
bool isNeverDue(double days);

}  // namespace tavrix
