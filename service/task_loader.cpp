#include "service/task_loader.h"

#include <stdexcept>

#include "service/service_log.h"
#include "service/service_sql.h"

namespace tavrix {

namespace {

const char* const kLoadSql =
    "select ST.ID, ST.NAME, ST.SH_TYPE, ST.TASK_ACTIVE, ST.FIRST_RUN, ST.END_RUN, ST.EVENT_NAME, "
    "ST.TASK_TYPE, "
    "ST.BACKUP_DB, ST.TASK_CODE, shl.next_time, ST.SEND_EMAIL, ST.SMTPServer, ST.SMTPPort, ST. SMTPAccount, "
    "ST.SMTPPassword, ST.OwnEmailAddress, ST.EMailToAddress, ST.SubjectBeginTemplate, ST.BodyBeginTemplate, "
    "ST.ScriptDir, ST.ScriptDoneDir from SHD$TASKS ST inner join shd$last shl on (shl.id = st.id) where "
    "st.task_active = 1 and st.id > -1 and (st.first_run is null or st.first_run <= 'NOW') and "
    "(st.end_run is null or st.end_run >= 'NOW') order by shl.id";

// The longest event name Firebird takes.
constexpr size_t kMaxEventName = 255;

}  // namespace

TaskLoader::TaskLoader(fb::Database& db)
    : db_(db), transaction_(db, {"read", "nowait", "read_committed", "rec_version"}), query_(db, transaction_) {
    query_.setAutoStartTransaction(true);
}

TaskLoader::Loaded TaskLoader::load(const DatabaseSettings& database, const std::function<void(TaskRunner&)>& setUp) {
    Loaded loaded;
    query_.close();
    query_.setSql(kLoadSql);
    try {
        loaded.runRequestTable = hasRunRequestTable();
        query_.execute();
        for (; !query_.eof(); query_.next()) addRunner(database, loaded.runRequestTable, setUp, loaded.runners);
    } catch (...) {
        try {
            finishStatement();
        } catch (...) {
        }
        // A load that fails part way leaves no runners behind, so that the
        // next load starts afresh and no task gets two runners.
        throw;
    }
    finishStatement();
    return loaded;
}

bool TaskLoader::hasRunRequestTable() {
    fb::Query check(db_, transaction_);
    check.setAutoStartTransaction(true);
    check.setSql(kRunRequestTableSql);
    check.execute();
    const bool found = !check.eof();
    check.close();
    return found;
}

void TaskLoader::finishStatement() {
    query_.close();
    query_.unprepare();
    if (transaction_.active()) transaction_.commit();
}

TaskSettings TaskLoader::settingsOfRow(const DatabaseSettings& database, bool runRequests) const {
    const fb::Query& row = query_;
    TaskSettings p;
    static_cast<DatabaseSettings&>(p) = database;
    p.runRequests = runRequests;
    p.taskId = row.field("ID").asInt();
    p.taskName = row.field("NAME").asString();
    p.scheduleKind = scheduleKindOf(row.field("SH_TYPE").asInt());
    p.taskKind = taskKindOf(row.field("TASK_TYPE").asInt());
    p.taskCode = row.field("TASK_CODE").asString();
    p.backupDatabase = row.field("BACKUP_DB").asInt();
    p.eventName = row.field("EVENT_NAME").asString();
    p.nextTime = row.field("NEXT_TIME").asDateTime();
    p.email.sendReport = row.field("SEND_EMAIL").asInt();
    p.email.smtpServer = row.field("SMTPServer").asString();
    p.email.smtpPort = row.field("SMTPPort").asInt();
    p.email.smtpAccount = row.field("SMTPAccount").asString();
    p.email.smtpPassword = row.field("SMTPPassword").asString();
    p.email.fromAddress = row.field("OwnEmailAddress").asString();
    p.email.toAddresses = row.field("EMailToAddress").asString();
    p.email.subjectBeginTemplate = row.field("SubjectBeginTemplate").asString();
    p.email.bodyBeginTemplate = row.field("BodyBeginTemplate").asString();
    p.folders.scriptDir = row.field("ScriptDir").asString();
    p.folders.scriptDoneDir = row.field("ScriptDoneDir").asString();
    return p;
}

void TaskLoader::addRunner(const DatabaseSettings& database, bool runRequests,
                           const std::function<void(TaskRunner&)>& setUp,
                           std::vector<std::unique_ptr<TaskRunner>>& loaded) {
    const TaskSettings p = settingsOfRow(database, runRequests);
    try {
        if (query_.field("SH_TYPE").isNull()) throw std::runtime_error("No schedule kind (SH_TYPE is NULL)");
        // Checked here rather than at the subscription, which takes the
        // names of all event tasks at once and would fail for them all.
        if (!isTimeDriven(p.scheduleKind) && (p.eventName.empty() || p.eventName.size() > kMaxEventName))
            throw std::runtime_error("Invalid event name '" + p.eventName + "'");
        auto runner = std::make_unique<TaskRunner>();
        if (setUp) setUp(*runner);
        runner->setSettings(p);
        loaded.push_back(std::move(runner));
    } catch (const std::exception& e) {
        writeLog(TaskRunner::logPrefixOf(p.registrationNumber, p.taskId) + " Load Error: " + e.what(),
                 LogSeverity::Error);
    }
}

}  // namespace tavrix
