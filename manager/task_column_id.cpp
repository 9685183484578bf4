/*
 * Maps each TaskColumnId to its database column name and, through TaskModel, to its column in the
 * task model. The name table lists the IDs in their own order, which a compile-time check
 * enforces, so both look-ups are a plain array index. The model columns are worked out once, on
 * the first call.
 */
#include "manager/task_column_id.h"

#include <array>
#include <utility>

#include "manager/task_model.h"

namespace tavrix {

namespace {

using Id = TaskColumnId;

// The table's size is the ID count. If fewer pairs were listed, the rest would be
// zero-initialised: their ID 0 would stand at a non-zero position and fail the check below.
// Listing too many pairs does not compile.
constexpr std::array<std::pair<Id, const char*>, kTaskColumnIdCount> kColumnNames = {{
    {Id::Id, "ID"},
    {Id::Name, "NAME"},
    {Id::ScheduleKind, "SH_TYPE"},
    {Id::Active, "TASK_ACTIVE"},
    {Id::FirstRun, "FIRST_RUN"},
    {Id::EndRun, "END_RUN"},
    {Id::EventName, "EVENT_NAME"},
    {Id::AbsoluteTime, "ABSOLUTE_TIME"},
    {Id::TimeInterval, "TIME_INTERVAL"},
    {Id::DateInterval, "DATE_INTERVAL"},
    {Id::WeekDay, "WEEK_DAY"},
    {Id::Months, "MONTHS"},
    {Id::DayOrWeek, "DAY_OR_WEEK"},
    {Id::DayOfMonth, "DAY_OF_MONTH"},
    {Id::TaskType, "TASK_TYPE"},
    {Id::TaskCode, "TASK_CODE"},
    {Id::BackupDb, "BACKUP_DB"},
    {Id::SendEmail, "SEND_EMAIL"},
    {Id::SmtpServer, "SMTPServer"},
    {Id::SmtpPort, "SMTPPort"},
    {Id::SmtpAccount, "SMTPAccount"},
    {Id::SmtpPassword, "SMTPPassword"},
    {Id::SenderAddress, "OwnEmailAddress"},
    {Id::RecipientAddress, "EMailToAddress"},
    {Id::SubjectTemplate, "SubjectBeginTemplate"},
    {Id::BodyTemplate, "BodyBeginTemplate"},
    {Id::ScriptDir, "ScriptDir"},
    {Id::ScriptDoneDir, "ScriptDoneDir"},
    {Id::MaxRunSeconds, "MAX_RUN_SECONDS"},
    {Id::RetryCount, "RETRY_COUNT"},
    {Id::RetryDelay, "RETRY_DELAY"},
    {Id::RetryBackoff, "RETRY_BACKOFF"},
    {Id::RetryOnTimeout, "RETRY_ON_TIMEOUT"},
    {Id::LockWaitSeconds, "LOCK_WAIT_SECONDS"},
    {Id::MisfirePolicy, "MISFIRE_POLICY"},
    {Id::StartDeadline, "START_DEADLINE"},
    {Id::ExclusiveGroup, "EXCLUSIVE_GROUP"},
    {Id::AfterTask, "AFTER_TASK"},
    {Id::AfterWhen, "AFTER_WHEN"},
    {Id::NotifyAfterFailures, "NOTIFY_AFTER_FAILURES"},
    {Id::WarnRunSeconds, "WARN_RUN_SECONDS"},
    {Id::WebhookUrl, "WEBHOOK_URL"},
    {Id::AlarmAfterMinutes, "ALARM_AFTER_MINUTES"},
}};

// Each ID stands at its own position, so that a look-up is an index.
constexpr bool inIdOrder() {
    for (std::size_t i = 0; i < kColumnNames.size(); ++i)
        if (static_cast<std::size_t>(kColumnNames[i].first) != i) return false;
    return true;
}
// Swapping two pairs or leaving out an ID in the middle stops the build here.
static_assert(inIdOrder(), "kColumnNames must list the IDs in their order");

}  // namespace

const char* taskColumnName(TaskColumnId column) {
    // The column must be one of the listed IDs; the index is not checked at run time.
    return kColumnNames[static_cast<std::size_t>(column)].second;
}

int taskModelColumn(TaskColumnId column) {
    // The static local is built once, on first use. C++ makes that first initialisation
    // thread-safe.
    static const std::array<int, kTaskColumnIdCount> modelColumns = [] {
        std::array<int, kTaskColumnIdCount> columns{};
        for (std::size_t i = 0; i < kColumnNames.size(); ++i)
            columns[i] = TaskModel::column(QLatin1String(kColumnNames[i].second));
        return columns;
    }();
    return modelColumns[static_cast<std::size_t>(column)];
}

}  // namespace tavrix
