#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "fb/event_alerter.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "service/background_worker.h"
#include "service/task_settings.h"

namespace tavrix {

// Taken by whoever sends an e-mail report, so that one send runs at a time.
extern std::mutex eMailCS;

// What one run of a task leaves in SHD$LOG.
struct RunResult {
    std::string Text;  // "OK" or the error message
    int errorFlag = 0;
    fb::RowCounts counts;
    DateTime timeStart, timeEnd;  // the server's; set once the run has been logged
};

// Runs one task of one database: each Execute is one run on a thread of its
// own that locks the task's SHD$LAST row, takes the server's time before and
// after the work, runs the task, writes one SHD$LOG row and reads the task's
// next due time. An event-driven task (workType 0) subscribes to its event
// and is started by it.
class TaskRunner : public BackgroundWorker {
  public:
    TaskRunner();
    ~TaskRunner() override;

    // Refused with "Could not set shdParams during Task execution" while a
    // run is in progress.
    void setShdParams(const TaskSettings& params);
    const TaskSettings& shdParams() const { return shdParams_; }

    // Subscribes to name as the only event, connecting first if possible.
    void reloadEvents(const std::string& name);

    // True once the local clock has reached the next due time.
    bool getIsTimeToStart() const;
    DateTime nextStartTime() const { return DateTime(nextStartTime_.load()); }

    // Starts a run. A run that cannot start is logged and retried a minute
    // later; nothing reaches the caller.
    void execute() override;

    // The handler of the task's event, on the main thread.
    void eventAlerterEventAlert(const std::string& name, int count);

    // "TBGTask_<baseID>-<taskID>.": the start of every log line of the task.
    std::string Task_ID() const;
    std::string logPrefix() const override { return Task_ID(); }

    // The longest EXEC_RESULT that SHD$LOG keeps.
    static constexpr size_t kMaxResultLength = 1024;
    // text cut to its first kMaxResultLength bytes, never inside a UTF-8 character.
    static std::string cutResult(const std::string& text);

  protected:
    void doWork() override;
    void beforeDisconnect() override;

    // The work of task types other than SQL; the result goes into the run's
    // log row. Script (1): workText is the script. File (2): workText names
    // a script file, or is an FTP link whose files are fetched into
    // Dirs.scriptDir, run in turn and moved to Dirs.scriptDoneDir; with
    // backupDB 1 the database is backed up after work that went well.
    virtual RunResult runScriptTask();
    virtual RunResult runFileTask();
    // After the run has been logged and its next due time read: the e-mail
    // report (Email.SEND_EMAIL 1), sent under eMailCS. A failed report is a
    // line in the service log and never touches the log row.
    virtual void afterRun(const RunResult& result);

  private:
    RunResult runSqlTask();
    RunResult runScriptText(const std::string& script);
    RunResult runLocalFile(const std::string& fileName);
    RunResult runLinkedFiles(const std::string& link);
    // On the run's thread: the run is asked to stop (the service is stopping
    // or the runner going away).
    bool cancelled() const { return getIsTerminated(); }
    RunResult runWork();
    DateTime serverTime();
    void lockTaskRow();
    void releaseTaskRow();
    void writeRunLog(DateTime timeStart, DateTime timeEnd, const RunResult& result);
    void readNextStartTime();
    // Connected, and the server still answers.
    bool connectionAlive();
    void setNextStartTime(DateTime time) { nextStartTime_.store(time.days()); }

    fb::Transaction trwLock;
    fb::Query Q;        // the task's SQL and the next due time, in TRW
    fb::Query QLog;     // the log row, in TRW
    fb::Query ibLock_;  // the row lock, in trwLock
    fb::Query QTime;    // the server's time, in TRO
    fb::EventAlerter EventAlerter;
    std::atomic<double> nextStartTime_{0};
    TaskSettings shdParams_;
    DateTime runStart_;  // the server's time when the current run started
};

}  // namespace tavrix
