#pragma once

#include <cstddef>

namespace tavrix {

// The columns of SHD$TASKS that the task editor handles by name, in the
// table's order. The editor names a column by its ID only; the table in
// task_column_id.cpp is the one place that spells the column's name.
enum class TaskColumnId {
    Id,
    Name,
    ScheduleKind,
    Active,
    FirstRun,
    EndRun,
    EventName,
    AbsoluteTime,
    TimeInterval,
    DateInterval,
    WeekDay,
    Months,
    DayOrWeek,
    DayOfMonth,
    TaskType,
    TaskCode,
    BackupDb,
    SendEmail,
    SmtpServer,
    SmtpPort,
    SmtpAccount,
    SmtpPassword,
    SenderAddress,
    RecipientAddress,
    SubjectTemplate,
    BodyTemplate,
    ScriptDir,
    ScriptDoneDir,
    MaxRunSeconds,
    RetryCount,
    RetryDelay,
    RetryBackoff,
    RetryOnTimeout,
    LockWaitSeconds,
    MisfirePolicy,
    StartDeadline,
    ExclusiveGroup,
    AfterTask,
    AfterWhen,
    NotifyAfterFailures,
    WarnRunSeconds,
    WebhookUrl,
    AlarmAfterMinutes,
};

inline constexpr std::size_t kTaskColumnIdCount =
    static_cast<std::size_t>(TaskColumnId::AlarmAfterMinutes) + 1;

// The column's name in SHD$TASKS, as the table defines it ("SH_TYPE",
// "SMTPServer").
const char* taskColumnName(TaskColumnId column);

// The column of the task model (TaskModel) that holds it.
int taskModelColumn(TaskColumnId column);

}  // namespace tavrix
