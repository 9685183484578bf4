// TaskRunner: the work of each kind of task (SQL, Script, File) and the
// e-mail report after a run.
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/clock.h"
#include "service/db_backup.h"
#include "service/email_report.h"
#include "service/ftp_fetcher.h"
#include "service/missed_runs.h"
#include "service/script_runner.h"
#include "service/run_notices.h"
#include "service/service_log.h"
#include "service/service_settings.h"
#include "service/task_run_shared.h"
#include "service/task_runner.h"

namespace tavrix {

using namespace task_run;

namespace {

// The work of an SQL task and what it undoes when it fails, in the lock's
// transaction, which goes on to the log row.
const char* const kWorkSavepointSql = "SAVEPOINT TAVRIX_WORK";
const char* const kUndoWorkSql = "ROLLBACK TO SAVEPOINT TAVRIX_WORK";

// A file name as typed into the task, without the blanks and line breaks
// around it.
std::string trimmedFileName(const std::string& code) {
    const size_t first = code.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = code.find_last_not_of(" \t\r\n");
    return code.substr(first, last - first + 1);
}

}  // namespace

// In the lock's transaction, committed with the log row: a run that ends
// before its log row is written (the service killed, the row refused) leaves
// no work behind, and the due time runs again.
RunResult TaskRunner::runSqlTask() {
    RunResult result;
    fb::Query work(connection_.database(), lockTransaction_);
    fb::Query savepoint(connection_.database(), lockTransaction_);
    try {
        savepoint.setSql(kWorkSavepointSql);
        savepoint.execute();
        work.setSql(settings_.taskCode);
        const auto firstTry = std::chrono::steady_clock::now();
        for (;;) {
            try {
                work.execute();
                break;
            } catch (const std::exception& e) {
                if (!runAgainAfterConflict(e, firstTry)) throw;
                work.close();
            }
        }
        result.counts = work.rowCounts();
        work.close();
        result.text = "OK";
    } catch (const std::exception& e) {
        result.text = e.what();
        result.errorFlag = 1;
        result.counts = {};
        try {
            work.close();
            savepoint.setSql(kUndoWorkSql);
            savepoint.execute();
        } catch (...) {
            // Nothing of the work may be committed with the log row: the
            // transaction goes, the lock with it, and the row is logged
            // without it.
            lockQuery_.close();
            lockTransaction_.rollbackQuietly();
        }
    }
    return result;
}

RunResult TaskRunner::runScriptText(const std::string& script) {
    ScriptRunner runner(connection_.database(), connection_.writeTransaction());
    runner.setStatementRetry([this](const std::exception& e, std::chrono::steady_clock::time_point firstTry) {
        return runAgainAfterConflict(e, firstTry);
    });
    runner.setSleeper([this](int ms) {
        if (!sleepInRun(std::chrono::milliseconds(ms)))
            throw std::runtime_error("the script was stopped in {$sleep}");
    });
    const ScriptResult outcome = runner.run(script);
    RunResult result;
    result.text = outcome.text;
    if (outcome.failed && timedOut_ && !cancelled())
        result.text = timedOutText(settings_.control.maxRunSeconds, outcome.failedAt);
    result.errorFlag = outcome.failed ? 1 : 0;
    result.counts = outcome.counts;
    return result;
}

RunResult TaskRunner::runScriptTask() {
    return runScriptText(settings_.taskCode);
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
    const FileTaskFolders& folders = settings_.folders;
    RunResult total;
    total.text = "OK";
    std::vector<std::string> files;
    try {
        if (folders.scriptDir.empty())
            throw std::runtime_error("No Temp dir (ScriptDir) is set for the fetched files");
        if (folders.scriptDoneDir.empty())
            throw std::runtime_error("No Temp Done dir (ScriptDoneDir) is set for the finished files");
        // Checked before anything is fetched: a done folder outside the roots
        // would otherwise show only after the first file's work is committed.
        ServiceSettings::current()->fileRoots.confine(folders.scriptDoneDir,
                                                      "The folder for finished files (ScriptDoneDir)");
        FtpFetcher fetcher(link);
        fetcher.setCancelCheck([this] { return cutShort(); });
        files = fetcher.fetchAll(folders.scriptDir, folders.linkFilesOrder);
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
            total.text = name + ": " + one.text;
            total.errorFlag = 1;
            return total;
        }
        if (one.text != "OK") total.text += "\n" + name + ": " + one.text;  // errors it was told to ignore
        try {
            FtpFetcher::moveFinishedFile(file, folders.scriptDoneDir);
        } catch (const std::exception& e) {
            // Its work is committed: the run failed only at tidying up.
            total.text = name + " ran, but " + e.what();
            total.errorFlag = 1;
            return total;
        }
    }
    return total;
}

RunResult TaskRunner::runFileTask() {
    const std::string code = settings_.taskCode;
    RunResult result = isFtpLink(code) ? runLinkedFiles(code) : runLocalFile(trimmedFileName(code));
    if (result.errorFlag == 0 && settings_.backupDatabase == 1) {
        try {
            backUpDatabase(settings_, runStart_);
        } catch (const std::exception& e) {
            result.text = e.what();
            result.errorFlag = 1;
        }
    }
    return result;
}

void TaskRunner::sendReport(const RunResult& result) {
    RunEnd end;
    end.outcome = result.errorFlag == MissedRuns::kSkippedFlag ? RunOutcome::Skipped
                  : result.errorFlag != 0                      ? RunOutcome::Failed
                                                               : RunOutcome::Succeeded;
    // An attempt whose retry has just been stored is not the final one.
    end.attempt.number = attempt_;
    end.attempt.final = !(pendingRetry_ && pendingRetry_->attempt == attempt_ + 1);
    end.resultText = result.text;
    end.errorFlag = result.errorFlag;
    end.counts = result.counts;
    end.timeStart = result.timeStart;
    end.timeEnd = result.timeEnd;
    RunNotices::runEnded(settings_, end, connection_.database(), logPrefix());
}

RunResult TaskRunner::runWork() {
    switch (settings_.taskKind) {
        case TaskKind::Sql:
            return runSqlTask();
        case TaskKind::Script:
            return runScriptTask();
        case TaskKind::File:
            return runFileTask();
    }
    return {};  // a kind unknown to this program: nothing to do, an empty result, no error
}

}  // namespace tavrix
