/*
 * Loads the tasks the service runs from SHD$TASKS joined with SHD$LAST and turns each row into a
 * ScheduledTask. Columns that every table has are read directly by name. The run-control and
 * notice columns go through OptionalColumns, which indexes the result's field names once after
 * execute, so a missing column or a NULL falls back to a default. loadScheduledTasks pairs each
 * task with the verdict of scheduledTaskProblem, so a bad row is reported rather than dropped.
 */
#include "tasks/scheduled_task.h"

#include <unordered_map>

#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"

namespace tavrix {

namespace {

// The columns a table made before them lacks: found once per load by name.
class OptionalColumns {
  public:
    // Keys are the upper-cased field names, and emplace keeps the first field when two share a
    // name. The object holds a reference to q, which must outlive it and stay positioned on the
    // row being read.
    explicit OptionalColumns(const fb::Query& q) : q_(q) {
        for (size_t i = 0; i < q.fieldCount(); ++i) index_.emplace(upperAscii(q.field(i).name()), i);
    }
    // The column's field of the current row, or nullptr when the table has
    // no such column or the row holds NULL.
    const fb::Field* value(const char* name) const {
        // The lookup name is not upper-cased, so callers must pass names in upper case.
        const auto it = index_.find(name);
        if (it == index_.end()) return nullptr;
        const fb::Field& f = q_.field(it->second);
        return f.isNull() ? nullptr : &f;
    }
    int32_t intOr(const char* name, int32_t fallback) const {
        const fb::Field* f = value(name);
        return f ? f->asInt() : fallback;
    }
    double doubleOr(const char* name, double fallback) const {
        const fb::Field* f = value(name);
        return f ? f->asDouble() : fallback;
    }
    std::string text(const char* name) const {
        const fb::Field* f = value(name);
        return f ? f->asString() : std::string();
    }

  private:
    // Only ASCII letters are folded; any other byte is kept as it is.
    static std::string upperAscii(std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
    }
    const fb::Query& q_;
    std::unordered_map<std::string, size_t> index_;
};

TaskRunControl runControlOfRow(const OptionalColumns& row) {
    TaskRunControl c;
    c.maxRunSeconds = row.intOr("MAX_RUN_SECONDS", 0);
    c.retryCount = row.intOr("RETRY_COUNT", 0);
    c.retryDelaySeconds = row.intOr("RETRY_DELAY", TaskRunControl::kDefaultRetryDelaySeconds);
    c.retryBackoff = row.doubleOr("RETRY_BACKOFF", 1);
    c.retryOnTimeout = row.intOr("RETRY_ON_TIMEOUT", 0) == 1;
    c.lockWaitSeconds = row.intOr("LOCK_WAIT_SECONDS", 0);
    c.misfirePolicy = row.intOr("MISFIRE_POLICY", 0);
    c.startDeadlineMinutes = row.intOr("START_DEADLINE", 0);
    c.exclusiveGroup = row.text("EXCLUSIVE_GROUP");
    // Presence is tested separately because intOr's fallback of 0 cannot tell a NULL or missing
    // AFTER_TASK from a chain to task 0.
    c.hasAfterTask = row.value("AFTER_TASK") != nullptr;
    c.afterTask = row.intOr("AFTER_TASK", 0);
    c.afterWhen = row.intOr("AFTER_WHEN", 0);
    return c;
}

TaskNotices noticesOfRow(const OptionalColumns& row) {
    TaskNotices n;
    // The fallback of 1 means a notice from the first failure when the column is absent or NULL.
    n.notifyAfterFailures = row.intOr("NOTIFY_AFTER_FAILURES", 1);
    n.warnRunSeconds = row.intOr("WARN_RUN_SECONDS", 0);
    n.webhookUrl = row.text("WEBHOOK_URL");
    n.alarmAfterMinutes = row.intOr("ALARM_AFTER_MINUTES", 0);
    return n;
}

ScheduledTask taskOfRow(const fb::Query& row, const OptionalColumns& optional) {
    ScheduledTask t;
    // These base columns are read straight by name, without the fallback that OptionalColumns
    // gives.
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
    t.control = runControlOfRow(optional);
    t.notices = noticesOfRow(optional);
    return t;
}

}  // namespace

std::string scheduledTaskProblem(const ScheduledTask& task, bool scheduleKindIsNull) {
    // Returning "" means the task is runnable; the length limit is measured in bytes of the
    // std::string.
    if (scheduleKindIsNull) return "No schedule kind (SH_TYPE is NULL)";
    // Checked per task rather than at the subscription, which takes the names
    // of all event tasks at once and would fail for them all.
    if (!isTimeDriven(task.scheduleKind) &&
        (task.eventName.empty() || task.eventName.size() > kMaxEventNameLength))
        return "Invalid event name '" + task.eventName + "'";
    return "";
}

std::vector<LoadedTask> loadScheduledTasks(fb::Database& db, fb::Transaction& tr) {
    // An active transaction is reused as it is; the function closes only its query and never
    // commits.
    if (!tr.active()) tr.start();
    fb::Query q(db, tr);
    q.setSql(kScheduledTasksSql);
    std::vector<LoadedTask> loaded;
    q.execute();
    // The field names are indexed once per load, after execute, rather than once per row.
    const OptionalColumns optional(q);
    for (; !q.eof(); q.next()) {
        // The reference is used only before the next emplace_back, so a reallocation of the vector
        // cannot leave it dangling.
        LoadedTask& row = loaded.emplace_back();
        row.task = taskOfRow(q, optional);
        // SH_TYPE is read from the raw row because the converted scheduleKind no longer shows a
        // NULL.
        row.problem = scheduledTaskProblem(row.task, q.field("SH_TYPE").isNull());
    }
    q.close();
    return loaded;
}

}  // namespace tavrix
