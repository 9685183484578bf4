#include "tasks/scheduled_task.h"

#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"

namespace tavrix {

namespace {

ScheduledTask taskOfRow(const fb::Query& row) {
    ScheduledTask t;
    t.taskId = row.field("ID").asInt();
    t.taskName = row.field("NAME").asString();
    t.scheduleKind = scheduleKindOf(row.field("SH_TYPE").asInt());
    t.taskKind = taskKindOf(row.field("TASK_TYPE").asInt());
    t.taskCode = row.field("TASK_CODE").asString();
    t.backupDatabase = row.field("BACKUP_DB").asInt();
    t.eventName = row.field("EVENT_NAME").asString();
    t.nextTime = row.field("NEXT_TIME").asDateTime();
    t.email.sendReport = row.field("SEND_EMAIL").asInt();
    t.email.smtpServer = row.field("SMTPServer").asString();
    t.email.smtpPort = row.field("SMTPPort").asInt();
    t.email.smtpAccount = row.field("SMTPAccount").asString();
    t.email.smtpPassword = row.field("SMTPPassword").asString();
    t.email.fromAddress = row.field("OwnEmailAddress").asString();
    t.email.toAddresses = row.field("EMailToAddress").asString();
    t.email.subjectBeginTemplate = row.field("SubjectBeginTemplate").asString();
    t.email.bodyBeginTemplate = row.field("BodyBeginTemplate").asString();
    t.folders.scriptDir = row.field("ScriptDir").asString();
    t.folders.scriptDoneDir = row.field("ScriptDoneDir").asString();
    return t;
}

}  // namespace

std::string scheduledTaskProblem(const ScheduledTask& task, bool scheduleKindIsNull) {
    if (scheduleKindIsNull) return "No schedule kind (SH_TYPE is NULL)";
    // Checked per task rather than at the subscription, which takes the names
    // of all event tasks at once and would fail for them all.
    if (!isTimeDriven(task.scheduleKind) &&
        (task.eventName.empty() || task.eventName.size() > kMaxEventNameLength))
        return "Invalid event name '" + task.eventName + "'";
    return "";
}

std::vector<LoadedTask> loadScheduledTasks(fb::Database& db, fb::Transaction& tr) {
    if (!tr.active()) tr.start();
    fb::Query q(db, tr);
    q.setSql(kScheduledTasksSql);
    std::vector<LoadedTask> loaded;
    for (q.execute(); !q.eof(); q.next()) {
        LoadedTask& row = loaded.emplace_back();
        row.task = taskOfRow(q);
        row.problem = scheduledTaskProblem(row.task, q.field("SH_TYPE").isNull());
    }
    q.close();
    return loaded;
}

}  // namespace tavrix
