#include "service/task_runner.h"

#include <filesystem>
#include <stdexcept>

#include "common/clock.h"
#include "service/db_backup.h"
#include "service/email_report.h"
#include "service/ftp_fetcher.h"
#include "service/main_thread.h"
#include "service/script_runner.h"
#include "service/service_log.h"

namespace tavrix {

std::mutex eMailCS;

namespace {

const char* const kServerTimeSql = "SELECT CAST('NOW' AS DATE) from RDB$DATABASE";

const char* const kLockSql =
    "select  shl.last_time\n"
    "from shd$last shl\n"
    "where shl.id = :id\n"
    "with lock";

const char* const kLogSql =
    "insert into SHD$LOG (ID, \n"
    "                     TIME_START, \n"
    "                     TIME_END, \n"
    "                     EXEC_RESULT, \n"
    "                     ERROR_FLAG, \n"
    "                     INSERTED, \n"
    "                     UPDATED, \n"
    "                     DELETED)\n"
    "values (:ID, \n"
    "        :TIME_START, \n"
    "        :TIME_END, \n"
    "        :EXEC_RESULT, \n"
    "        :ERROR_FLAG, \n"
    "        :INSERTED, \n"
    "        :UPDATED, \n"
    "        :DELETED)";

// The lines of a failed log row and of a failed next due time end with a line
// feed and a carriage return of their own.
const char* const kOwnLineEnd = "\n\r";

constexpr double kOneMinute = DateTime::kOneMinute;
// An event-driven task is never due by the clock after its first run.
constexpr double kEventTaskPause = 10000.0;

// A file name as typed into the task, without the blanks and line breaks
// around it.
std::string trimmedFileName(const std::string& code) {
    const size_t first = code.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = code.find_last_not_of(" \t\r\n");
    return code.substr(first, last - first + 1);
}

RunResult failedRun(const std::string& message) {
    RunResult result;
    result.Text = message;
    result.errorFlag = 1;
    return result;
}

void dispatchToMainThread(std::function<void()> delivery) {
    MainThread::post(std::move(delivery));
}

// Drops what a statement prepared on the connection, so that nothing of an
// old connection is used on the next one.
void unprepare(fb::Query& query) {
    const std::string sql = query.sql();
    query.setSql("");
    query.setSql(sql);
}

}  // namespace

TaskRunner::TaskRunner()
    : trwLock(FDB, {"write", "nowait", "read_committed", "rec_version"}),
      Q(FDB, TRW),
      QLog(FDB, TRW),
      ibLock_(FDB, trwLock),
      QTime(FDB, TRO),
      EventAlerter(FDB, dispatchToMainThread,
                   [this](const std::string& name, int count) { eventAlerterEventAlert(name, count); }) {
    for (fb::Query* query : {&Q, &QLog, &ibLock_, &QTime}) query->setAutoStartTransaction(true);
    ibLock_.setSql(kLockSql);
    QLog.setSql(kLogSql);
    QTime.setSql(kServerTimeSql);
}

TaskRunner::~TaskRunner() {
    // No event may start a run once the runner is going away.
    EventAlerter.unregisterEvents();
    try {
        terminateBGThread();
    } catch (...) {
    }
    try {
        disconnect();
    } catch (...) {
    }
}

std::string TaskRunner::Task_ID() const {
    return "TBGTask_" + std::to_string(shdParams_.baseID) + "-" + std::to_string(shdParams_.taskID) + ".";
}

void TaskRunner::setShdParams(const TaskSettings& params) {
    if (!getFinished()) throw std::runtime_error("Could not set ShdParams during Task execution");
    shdParams_ = params;
    FDB.setDatabaseName(params.dbPath);
    FDB.setUser(params.dbLogin);
    FDB.setPassword(params.dbPass);
    setNextStartTime(params.timeNext);
    if (params.workType == 0) reloadEvents(params.eventName);
}

void TaskRunner::reloadEvents(const std::string& name) {
    try {
        if (!FDB.connected()) FDB.connect();
    } catch (const std::exception&) {
        // Reported below as a subscription without a connection.
    }
    if (EventAlerter.registered()) EventAlerter.unregisterEvents();
    if (!FDB.connected())
        throw std::runtime_error("Cannot register events, no database assigned or database not connected");
    EventAlerter.registerEvents({name});
}

bool TaskRunner::getIsTimeToStart() const {
    return Clock::current().now().days() >= nextStartTime_.load();
}

void TaskRunner::execute() {
    std::string error;
    try {
        BackgroundWorker::execute();
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    setNextStartTime(Clock::current().now() + kOneMinute);
    writeLog(Task_ID() + " Start Error: " + error);
}

void TaskRunner::eventAlerterEventAlert(const std::string& /*name*/, int /*count*/) {
    execute();
}

std::string TaskRunner::cutResult(const std::string& text) {
    if (text.size() <= kMaxResultLength) return text;
    const auto continuation = [&](size_t at) {
        return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    // text[kMaxResultLength] is the first byte left out; when it continues a
    // UTF-8 character, that whole character goes.
    size_t lead = kMaxResultLength;
    while (lead > kMaxResultLength - 3 && continuation(lead)) --lead;
    return text.substr(0, continuation(lead) ? kMaxResultLength : lead);
}

DateTime TaskRunner::serverTime() {
    QTime.execute();
    const DateTime time = QTime.field(0).asDateTime();
    QTime.close();
    return time;
}

void TaskRunner::lockTaskRow() {
    ibLock_.close();
    ibLock_.param("id").setInt(shdParams_.taskID);
    ibLock_.execute();  // fails at once while another transaction holds the row
}

void TaskRunner::releaseTaskRow() {
    if (trwLock.active()) trwLock.commit();
    ibLock_.close();
}

RunResult TaskRunner::runSqlTask() {
    RunResult result;
    try {
        Q.close();
        Q.setSql(shdParams_.workText);
        Q.execute();
        const fb::RowCounts counts = Q.rowCounts();
        Q.close();
        TRW.commit();
        result.counts = counts;
        result.Text = "OK";
    } catch (const std::exception& e) {
        result.Text = e.what();
        result.errorFlag = 1;
        result.counts = {};
        try {
            if (TRW.active()) TRW.rollback();
        } catch (...) {
        }
    }
    Q.close();
    return result;
}

RunResult TaskRunner::runScriptText(const std::string& script) {
    ScriptRunner runner(FDB, TRW);
    runner.setSleeper([this](int ms) {
        if (!sleepUnlessTerminated(std::chrono::milliseconds(ms)))
            throw std::runtime_error("Script stopped: the task runner is stopping");
    });
    const ScriptResult outcome = runner.run(script);
    RunResult result;
    result.Text = outcome.Text;
    result.errorFlag = outcome.failed ? 1 : 0;
    result.counts = outcome.counts;
    return result;
}

RunResult TaskRunner::runScriptTask() {
    return runScriptText(shdParams_.workText);
}

RunResult TaskRunner::runLocalFile(const std::string& fileName) {
    std::string script;
    try {
        script = loadTaskScriptFile(fileName);
    } catch (const std::exception& e) {
        return failedRun(e.what());
    }
    return runScriptText(script);
}

// Every fetched file is run in turn; each that runs well is moved to the
// done folder, and the first that fails ends the run and stays where it is,
// with the files after it, for a look. The counts add up over the files.
RunResult TaskRunner::runLinkedFiles(const std::string& link) {
    const FileTaskFolders& dirs = shdParams_.dirs;
    RunResult total;
    total.Text = "OK";
    std::vector<std::string> files;
    try {
        if (dirs.scriptDir.empty())
            throw std::runtime_error("No Temp dir (ScriptDir) is set for the fetched files");
        if (dirs.scriptDoneDir.empty())
            throw std::runtime_error("No Temp Done dir (ScriptDoneDir) is set for the finished files");
        FtpFetcher filer(link);
        filer.setCancelCheck([this] { return cancelled(); });
        files = filer.fetchAll(dirs.scriptDir, dirs.linkFilesOrder);
    } catch (const std::exception& e) {
        return failedRun(e.what());
    }
    for (const std::string& file : files) {
        const std::string name = std::filesystem::path(file).filename().string();
        RunResult one = runLocalFile(file);
        total.counts.inserted += one.counts.inserted;
        total.counts.updated += one.counts.updated;
        total.counts.deleted += one.counts.deleted;
        if (one.errorFlag) {
            total.Text = name + ": " + one.Text;
            total.errorFlag = 1;
            return total;
        }
        if (one.Text != "OK") total.Text += "\n" + name + ": " + one.Text;  // errors it was told to ignore
        try {
            FtpFetcher::moveFinishedFile(file, dirs.scriptDoneDir);
        } catch (const std::exception& e) {
            // Its work is committed: the run failed only at tidying up.
            total.Text = name + " ran, but " + e.what();
            total.errorFlag = 1;
            return total;
        }
    }
    return total;
}

RunResult TaskRunner::runFileTask() {
    const std::string code = shdParams_.workText;
    RunResult result = isFtpLink(code) ? runLinkedFiles(code) : runLocalFile(trimmedFileName(code));
    if (result.errorFlag == 0 && shdParams_.backupDB == 1) {
        try {
            doBackup(shdParams_, runStart_);
        } catch (const std::exception& e) {
            result.Text = e.what();
            result.errorFlag = 1;
        }
    }
    return result;
}

void TaskRunner::afterRun(const RunResult& result) {
    const EmailSettings& email = shdParams_.email;
    if (email.SEND_EMAIL != 1) return;
    const std::string problem = checkEmailParams(email);
    if (!problem.empty()) {
        writeLog(Task_ID() + " E-mail report not sent: " + problem);
        return;
    }
    ReportRun run;
    run.taskID = shdParams_.taskID;
    run.taskName = shdParams_.taskName;
    run.dbPath = shdParams_.dbPath;
    run.timeStart = result.timeStart;
    run.timeEnd = result.timeEnd;
    run.resultText = result.Text;
    run.errorFlag = result.errorFlag;
    run.counts = result.counts;
    try {
        const std::string message = buildReportMessage(email, run, Clock::current().now());
        std::lock_guard lock(eMailCS);
        sendMailSMTP(email, message);
    } catch (const std::exception& e) {
        writeLog(Task_ID() + " E-mail report not sent: " + e.what());
    }
}

RunResult TaskRunner::runWork() {
    switch (shdParams_.taskType) {
        case 0:
            return runSqlTask();
        case 1:
            return runScriptTask();
        case 2:
            return runFileTask();
        default:
            return {};  // nothing to do: an empty result, no error
    }
}

void TaskRunner::writeRunLog(DateTime timeStart, DateTime timeEnd, const RunResult& result) {
    try {
        QLog.close();
        QLog.param("ID").setInt(shdParams_.taskID);
        QLog.param("TIME_START").setDateTime(timeStart);
        QLog.param("TIME_END").setDateTime(timeEnd);
        QLog.param("EXEC_RESULT").setString(result.Text);
        QLog.param("ERROR_FLAG").setInt(result.errorFlag);
        QLog.param("INSERTED").setInt(result.counts.inserted);
        QLog.param("UPDATED").setInt(result.counts.updated);
        QLog.param("DELETED").setInt(result.counts.deleted);
        QLog.execute();
        TRW.commit();
        QLog.close();
    } catch (const std::exception& e) {
        writeLog(Task_ID() + " Ошибка при записи в QLog " + e.what() + kOwnLineEnd);
        try {
            if (TRW.active()) TRW.rollback();
        } catch (...) {
        }
    }
}

void TaskRunner::readNextStartTime() {
    if (shdParams_.workType == 0) {
        setNextStartTime(Clock::current().now() + kEventTaskPause);
        return;
    }
    try {
        Q.setSql("select NEXT_TIME from SHD$LAST where ID=" + std::to_string(shdParams_.taskID));
        Q.execute();
        const DateTime next = Q.field(0).asDateTime();
        Q.close();
        TRW.commit();
        setNextStartTime(next);
    } catch (const std::exception& e) {
        writeLog(Task_ID() + " Error reading NEXT_TIME " + e.what() + kOwnLineEnd);
        setNextStartTime(Clock::current().now() + kOneMinute);
    }
}

void TaskRunner::doWork() {
    RunResult result;
    DateTime timeStart;
    try {
        lockTaskRow();
        timeStart = serverTime();
        runStart_ = timeStart;
    } catch (const std::exception&) {
        // Locked by another runner, or the server is gone: no log row; the
        // task stays due and is tried again at the next poll. The lock, if it
        // was had, is given back at once.
        try {
            if (trwLock.active()) trwLock.rollback();
        } catch (...) {
        }
        return;
    }

    result = runWork();

    try {
        const DateTime timeEnd = serverTime();
        releaseTaskRow();
        result.Text = cutResult(result.Text);
        result.timeStart = timeStart;
        result.timeEnd = timeEnd;
        writeRunLog(timeStart, timeEnd, result);
        readNextStartTime();
    } catch (const std::exception&) {
        try {
            if (TRW.active()) TRW.rollback();
        } catch (...) {
        }
        if (!connectionAlive()) {
            // Nothing can be committed on a connection that is gone: let go of
            // what is still open on it, so that the end of the run has
            // nothing to fail on.
            for (fb::Transaction* tr : {&TRO, &trwLock}) {
                try {
                    if (tr->active()) tr->rollback();
                } catch (...) {
                }
            }
            writeLog(Task_ID() + result.Text);
        }
        return;
    }
    afterRun(result);
}

bool TaskRunner::connectionAlive() {
    if (!FDB.connected()) return false;
    try {
        FDB.ping();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TaskRunner::beforeDisconnect() {
    for (fb::Query* query : {&Q, &QLog, &ibLock_, &QTime}) {
        try {
            unprepare(*query);
        } catch (...) {
        }
    }
    try {
        if (trwLock.active()) trwLock.rollback();
    } catch (...) {
    }
    BackgroundWorker::beforeDisconnect();
}

}  // namespace tavrix
