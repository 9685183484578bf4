#include "service/bg_task.h"

#include <filesystem>
#include <stdexcept>

#include "common/clock.h"
#include "service/db_backup.h"
#include "service/email_report.h"
#include "service/ftp_filer.h"
#include "service/main_thread.h"
#include "service/script_runner.h"
#include "service/service_log.h"

std::mutex EMailCS;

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
std::string TrimmedFileName(const std::string& code) {
    const size_t first = code.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = code.find_last_not_of(" \t\r\n");
    return code.substr(first, last - first + 1);
}

TRunResult failedRun(const std::string& message) {
    TRunResult result;
    result.Text = message;
    result.ErrorFlag = 1;
    return result;
}

void dispatchToMainThread(std::function<void()> delivery) {
    TMainThread::Post(std::move(delivery));
}

// Drops what a statement prepared on the connection, so that nothing of an
// old connection is used on the next one.
void unprepare(fb::Query& query) {
    const std::string sql = query.sql();
    query.setSql("");
    query.setSql(sql);
}

}  // namespace

TBGTask::TBGTask()
    : TRWLock(FDB, {"write", "nowait", "read_committed", "rec_version"}),
      Q(FDB, TRW),
      QLog(FDB, TRW),
      FIBLock(FDB, TRWLock),
      QTime(FDB, TRO),
      EventAlerter(FDB, dispatchToMainThread,
                   [this](const std::string& name, int count) { EventAlerterEventAlert(name, count); }) {
    for (fb::Query* query : {&Q, &QLog, &FIBLock, &QTime}) query->setAutoStartTransaction(true);
    FIBLock.setSql(kLockSql);
    QLog.setSql(kLogSql);
    QTime.setSql(kServerTimeSql);
}

TBGTask::~TBGTask() {
    // No event may start a run once the runner is going away.
    EventAlerter.unregisterEvents();
    try {
        TerminateBGThread();
    } catch (...) {
    }
    try {
        Disconnect();
    } catch (...) {
    }
}

std::string TBGTask::Task_ID() const {
    return "TBGTask_" + std::to_string(FShdParams.BaseID) + "-" + std::to_string(FShdParams.TaskID) + ".";
}

void TBGTask::SetShdParams(const TShdParams& params) {
    if (!GetFinished()) throw std::runtime_error("Could not set ShdParams during Task execution");
    FShdParams = params;
    FDB.setDatabaseName(params.DBPath);
    FDB.setUser(params.DBLogin);
    FDB.setPassword(params.DBPass);
    SetNextStartTime(params.TimeNext);
    if (params.WorkType == 0) ReloadEvents(params.EventName);
}

void TBGTask::ReloadEvents(const std::string& name) {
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

bool TBGTask::GetIsTimeToStart() const {
    return Clock::current().now().days() >= FNextStartTime.load();
}

void TBGTask::Execute() {
    std::string error;
    try {
        TBGQuery::Execute();
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    SetNextStartTime(Clock::current().now() + kOneMinute);
    WriteLog(Task_ID() + " Start Error: " + error);
}

void TBGTask::EventAlerterEventAlert(const std::string& /*name*/, int /*count*/) {
    Execute();
}

std::string TBGTask::CutResult(const std::string& text) {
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

DateTime TBGTask::ServerTime() {
    QTime.execute();
    const DateTime time = QTime.field(0).asDateTime();
    QTime.close();
    return time;
}

void TBGTask::LockTaskRow() {
    FIBLock.close();
    FIBLock.param("id").setInt(FShdParams.TaskID);
    FIBLock.execute();  // fails at once while another transaction holds the row
}

void TBGTask::ReleaseTaskRow() {
    if (TRWLock.active()) TRWLock.commit();
    FIBLock.close();
}

TRunResult TBGTask::RunSqlTask() {
    TRunResult result;
    try {
        Q.close();
        Q.setSql(FShdParams.WorkText);
        Q.execute();
        const fb::RowCounts counts = Q.rowCounts();
        Q.close();
        TRW.commit();
        result.Counts = counts;
        result.Text = "OK";
    } catch (const std::exception& e) {
        result.Text = e.what();
        result.ErrorFlag = 1;
        result.Counts = {};
        try {
            if (TRW.active()) TRW.rollback();
        } catch (...) {
        }
    }
    Q.close();
    return result;
}

TRunResult TBGTask::RunScriptText(const std::string& script) {
    TScriptRunner runner(FDB, TRW);
    runner.SetSleeper([this](int ms) {
        if (!SleepUnlessTerminated(std::chrono::milliseconds(ms)))
            throw std::runtime_error("Script stopped: the task runner is stopping");
    });
    const TScriptResult outcome = runner.Run(script);
    TRunResult result;
    result.Text = outcome.Text;
    result.ErrorFlag = outcome.Failed ? 1 : 0;
    result.Counts = outcome.Counts;
    return result;
}

TRunResult TBGTask::RunScriptTask() {
    return RunScriptText(FShdParams.WorkText);
}

TRunResult TBGTask::RunLocalFile(const std::string& fileName) {
    std::string script;
    try {
        script = LoadTaskScriptFile(fileName);
    } catch (const std::exception& e) {
        return failedRun(e.what());
    }
    return RunScriptText(script);
}

// Every fetched file is run in turn; each that runs well is moved to the
// done folder, and the first that fails ends the run and stays where it is,
// with the files after it, for a look. The counts add up over the files.
TRunResult TBGTask::RunLinkedFiles(const std::string& link) {
    const TDirsRec& dirs = FShdParams.Dirs;
    TRunResult total;
    total.Text = "OK";
    std::vector<std::string> files;
    try {
        if (dirs.ScriptDir.empty())
            throw std::runtime_error("No Temp dir (ScriptDir) is set for the fetched files");
        if (dirs.ScriptDoneDir.empty())
            throw std::runtime_error("No Temp Done dir (ScriptDoneDir) is set for the finished files");
        TftpFiler filer(link);
        filer.SetCancelCheck([this] { return Cancelled(); });
        files = filer.FetchAll(dirs.ScriptDir, dirs.LinkFilesOrder);
    } catch (const std::exception& e) {
        return failedRun(e.what());
    }
    for (const std::string& file : files) {
        const std::string name = std::filesystem::path(file).filename().string();
        TRunResult one = RunLocalFile(file);
        total.Counts.inserted += one.Counts.inserted;
        total.Counts.updated += one.Counts.updated;
        total.Counts.deleted += one.Counts.deleted;
        if (one.ErrorFlag) {
            total.Text = name + ": " + one.Text;
            total.ErrorFlag = 1;
            return total;
        }
        if (one.Text != "OK") total.Text += "\n" + name + ": " + one.Text;  // errors it was told to ignore
        try {
            TftpFiler::MoveFinishedFile(file, dirs.ScriptDoneDir);
        } catch (const std::exception& e) {
            // Its work is committed: the run failed only at tidying up.
            total.Text = name + " ran, but " + e.what();
            total.ErrorFlag = 1;
            return total;
        }
    }
    return total;
}

TRunResult TBGTask::RunFileTask() {
    const std::string code = FShdParams.WorkText;
    TRunResult result = IsFtpLink(code) ? RunLinkedFiles(code) : RunLocalFile(TrimmedFileName(code));
    if (result.ErrorFlag == 0 && FShdParams.BackupDB == 1) {
        try {
            DoBackup(FShdParams, FRunStart);
        } catch (const std::exception& e) {
            result.Text = e.what();
            result.ErrorFlag = 1;
        }
    }
    return result;
}

void TBGTask::AfterRun(const TRunResult& result) {
    const TEMailRec& email = FShdParams.Email;
    if (email.SEND_EMAIL != 1) return;
    const std::string problem = CheckEmailParams(email);
    if (!problem.empty()) {
        WriteLog(Task_ID() + " E-mail report not sent: " + problem);
        return;
    }
    TReportRun run;
    run.TaskID = FShdParams.TaskID;
    run.TaskName = FShdParams.TaskName;
    run.DBPath = FShdParams.DBPath;
    run.TimeStart = result.TimeStart;
    run.TimeEnd = result.TimeEnd;
    run.ResultText = result.Text;
    run.ErrorFlag = result.ErrorFlag;
    run.Counts = result.Counts;
    try {
        const std::string message = BuildReportMessage(email, run, Clock::current().now());
        std::lock_guard lock(EMailCS);
        SendMailSMTP(email, message);
    } catch (const std::exception& e) {
        WriteLog(Task_ID() + " E-mail report not sent: " + e.what());
    }
}

TRunResult TBGTask::RunWork() {
    switch (FShdParams.TaskType) {
        case 0:
            return RunSqlTask();
        case 1:
            return RunScriptTask();
        case 2:
            return RunFileTask();
        default:
            return {};  // nothing to do: an empty result, no error
    }
}

void TBGTask::WriteRunLog(DateTime timeStart, DateTime timeEnd, const TRunResult& result) {
    try {
        QLog.close();
        QLog.param("ID").setInt(FShdParams.TaskID);
        QLog.param("TIME_START").setDateTime(timeStart);
        QLog.param("TIME_END").setDateTime(timeEnd);
        QLog.param("EXEC_RESULT").setString(result.Text);
        QLog.param("ERROR_FLAG").setInt(result.ErrorFlag);
        QLog.param("INSERTED").setInt(result.Counts.inserted);
        QLog.param("UPDATED").setInt(result.Counts.updated);
        QLog.param("DELETED").setInt(result.Counts.deleted);
        QLog.execute();
        TRW.commit();
        QLog.close();
    } catch (const std::exception& e) {
        WriteLog(Task_ID() + " Ошибка при записи в QLog " + e.what() + kOwnLineEnd);
        try {
            if (TRW.active()) TRW.rollback();
        } catch (...) {
        }
    }
}

void TBGTask::ReadNextStartTime() {
    if (FShdParams.WorkType == 0) {
        SetNextStartTime(Clock::current().now() + kEventTaskPause);
        return;
    }
    try {
        Q.setSql("select NEXT_TIME from SHD$LAST where ID=" + std::to_string(FShdParams.TaskID));
        Q.execute();
        const DateTime next = Q.field(0).asDateTime();
        Q.close();
        TRW.commit();
        SetNextStartTime(next);
    } catch (const std::exception& e) {
        WriteLog(Task_ID() + " Error reading NEXT_TIME " + e.what() + kOwnLineEnd);
        SetNextStartTime(Clock::current().now() + kOneMinute);
    }
}

void TBGTask::DoWork() {
    TRunResult result;
    DateTime timeStart;
    try {
        LockTaskRow();
        timeStart = ServerTime();
        FRunStart = timeStart;
    } catch (const std::exception&) {
        // Locked by another runner, or the server is gone: no log row; the
        // task stays due and is tried again at the next poll. The lock, if it
        // was had, is given back at once.
        try {
            if (TRWLock.active()) TRWLock.rollback();
        } catch (...) {
        }
        return;
    }

    result = RunWork();

    try {
        const DateTime timeEnd = ServerTime();
        ReleaseTaskRow();
        result.Text = CutResult(result.Text);
        result.TimeStart = timeStart;
        result.TimeEnd = timeEnd;
        WriteRunLog(timeStart, timeEnd, result);
        ReadNextStartTime();
    } catch (const std::exception&) {
        try {
            if (TRW.active()) TRW.rollback();
        } catch (...) {
        }
        if (!ConnectionAlive()) {
            // Nothing can be committed on a connection that is gone: let go of
            // what is still open on it, so that the end of the run has
            // nothing to fail on.
            for (fb::Transaction* tr : {&TRO, &TRWLock}) {
                try {
                    if (tr->active()) tr->rollback();
                } catch (...) {
                }
            }
            WriteLog(Task_ID() + result.Text);
        }
        return;
    }
    AfterRun(result);
}

bool TBGTask::ConnectionAlive() {
    if (!FDB.connected()) return false;
    try {
        FDB.ping();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TBGTask::BeforeDisconnect() {
    for (fb::Query* query : {&Q, &QLog, &FIBLock, &QTime}) {
        try {
            unprepare(*query);
        } catch (...) {
        }
    }
    try {
        if (TRWLock.active()) TRWLock.rollback();
    } catch (...) {
    }
    TBGQuery::BeforeDisconnect();
}
