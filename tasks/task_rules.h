#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tasks/task_repository.h"
#include "tasks/task_schedule.h"

namespace tavrix {

// The rules a task must meet to be saved, as the manager's task editor and
// tavrixctl apply them.

// The field a problem belongs to, for the editor to show it beside.
enum class TaskField {
    ScheduleKind,
    LastRun,
    EventName,
    WeekDay,
    Months,
    DayOfMonth,
    Code,
    // Run control and notices (runControlProblems, chainProblems).
    SendEmail,
    MaxRunSeconds,
    RetryCount,
    RetryDelay,
    RetryBackoff,
    RetryOnTimeout,
    LockWait,
    MisfirePolicy,
    StartDeadline,
    AfterTask,
    AfterWhen,
    NotifyAfterFailures,
    WarnRunSeconds,
    WebhookUrl,
    AlarmAfterMinutes,
};

struct TaskProblem {
    TaskField field;
    std::string message;
};

// What keeps an active task (TASK_ACTIVE = 1) from ever running, in the order
// of the editor's fields, looking at its schedule, EVENT_NAME and TASK_CODE;
// nothing for an inactive task, which may be saved half-made. The database
// counts such schedules as never due, so saving them would only hide the
// mistake.
std::vector<TaskProblem> scheduleProblems(const TaskRow& task);

// What is out of range among the run-control and notice columns, active or
// not: seconds, minutes and counts not below 0, a retry backoff of at least
// 1, the switches and choices within their values (SEND_EMAIL 0 to 3,
// MISFIRE_POLICY 0 or 1, AFTER_WHEN 0 to 2), and a webhook that is an http
// or https address. NULL is always right.
std::vector<TaskProblem> runControlProblems(const TaskRow& task);

// The ID of a task that has yet to draw its own, for chainProblems; no task
// has it. The messages call it "the new task".
inline constexpr int32_t kNewTaskId = INT32_MIN;
// How many tasks a chain (AFTER_TASK) may hold behind its first one.
inline constexpr int kMaxChainDepth = 16;
// Each task's AFTER_TASK by task ID: the tasks of a database as they are
// about to be saved.
using TaskChains = std::map<int32_t, std::optional<int32_t>>;
// What is wrong with the task's place in the chains, the task taken as
// given and the others from `chains` (whose entry for the task, if any,
// is replaced): AFTER_TASK must name another task that exists, following
// AFTER_TASK from the task may not come back to it, and no task may stand
// more than kMaxChainDepth links behind the first of its chain, the task's
// followers included. The messages name the tasks.
std::vector<TaskProblem> chainProblems(const TaskRow& task, const TaskChains& chains);

// The schedule as it is stored: an interval task's interval of under a
// minute becomes one minute (the database counts it so), and a monthly task
// in week-day mode counts at most the fourth week day either way. Returns
// whether a value changed.
bool normaliseSchedule(TaskSchedule& schedule);

// The entries besides the schedule that OK waits for, as typed (the password
// in clear, with its repetition).
struct TaskEntries {
    std::optional<int32_t> taskKind;  // TASK_TYPE
    std::string code;                 // TASK_CODE
    std::string scriptDir;            // ScriptDir
    std::string doneDir;              // ScriptDoneDir
    bool sendEmail = false;           // SEND_EMAIL 1 to 3: a report of some runs
    std::string smtpServer;
    std::string smtpAccount;
    std::string sender;     // OwnEmailAddress
    std::string recipient;  // EMailToAddress
    std::string password;
    std::string repeatedPassword;
    // Tavrix.ini's [Mail] gives the server (and its login) and the sender
    // of a task that names none: those may be left empty.
    bool serverByDefault = false;
    bool senderByDefault = false;
};

// The entries of a stored row: a password that is kept is not typed again.
TaskEntries storedEntries(const TaskRow& task);

enum class EntryField { ScriptDir, DoneDir, SmtpServer, SmtpAccount, SmtpPassword, Sender, Recipient };

// A File task whose code names an ftp transfer: it needs both temporary
// folders.
bool transfersByFtp(const TaskEntries& task);
// The entries OK waits for, in the order of the editor's fields: the
// temporary folders of an ftp File task; with the e-mail report on, the
// server, the account, matching passwords, the sender and the recipient.
std::vector<EntryField> missingEntries(const TaskEntries& task);
// The save rule: nothing missing, a schedule that can run (or an inactive
// task), and run-control values in range. (The chains need the other tasks:
// chainProblems.)
bool canSave(const TaskEntries& entries, const TaskRow& task);

// The day a new monthly task runs on: the first of the month.
inline constexpr int32_t kDefaultDayOfMonth = 1;

// NEXT_TIME of a task that will not run again by its schedule: 9999-12-31.
bool isNeverDue(double days);

}  // namespace tavrix
