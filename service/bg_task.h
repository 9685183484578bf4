#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "fb/event_alerter.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "service/bg_query.h"
#include "service/shd_params.h"

// Taken by whoever sends an e-mail report, so that one send runs at a time.
extern std::mutex EMailCS;

// What one run of a task leaves in SHD$LOG.
struct TRunResult {
    std::string Text;  // "OK" or the error message
    int ErrorFlag = 0;
    fb::RowCounts Counts;
    DateTime TimeStart, TimeEnd;  // the server's; set once the run has been logged
};

// Runs one task of one database: each Execute is one run on a thread of its
// own that locks the task's SHD$LAST row, takes the server's time before and
// after the work, runs the task, writes one SHD$LOG row and reads the task's
// next due time. An event-driven task (WorkType 0) subscribes to its event
// and is started by it.
class TBGTask : public TBGQuery {
  public:
    TBGTask();
    ~TBGTask() override;

    // Refused with "Could not set ShdParams during Task execution" while a
    // run is in progress.
    void SetShdParams(const TShdParams& params);
    const TShdParams& ShdParams() const { return FShdParams; }

    // Subscribes to name as the only event, connecting first if possible.
    void ReloadEvents(const std::string& name);

    // True once the local clock has reached the next due time.
    bool GetIsTimeToStart() const;
    DateTime NextStartTime() const { return DateTime(FNextStartTime.load()); }

    // Starts a run. A run that cannot start is logged and retried a minute
    // later; nothing reaches the caller.
    void Execute() override;

    // The handler of the task's event, on the main thread.
    void EventAlerterEventAlert(const std::string& name, int count);

    // "TBGTask_<BaseID>-<TaskID>.": the start of every log line of the task.
    std::string Task_ID() const;
    std::string LogPrefix() const override { return Task_ID(); }

    // The longest EXEC_RESULT that SHD$LOG keeps.
    static constexpr size_t kMaxResultLength = 1024;
    // text cut to its first kMaxResultLength bytes, never inside a UTF-8 character.
    static std::string CutResult(const std::string& text);

  protected:
    void DoWork() override;
    void BeforeDisconnect() override;

    // The work of task types other than SQL; the result goes into the run's
    // log row. Script (1): WorkText is the script. File (2): WorkText names
    // a script file, or is an FTP link whose files are fetched into
    // Dirs.ScriptDir, run in turn and moved to Dirs.ScriptDoneDir; with
    // BackupDB 1 the database is backed up after work that went well.
    virtual TRunResult RunScriptTask();
    virtual TRunResult RunFileTask();
    // After the run has been logged and its next due time read: the e-mail
    // report (Email.SEND_EMAIL 1), sent under EMailCS. A failed report is a
    // line in the service log and never touches the log row.
    virtual void AfterRun(const TRunResult& result);

  private:
    TRunResult RunSqlTask();
    TRunResult RunScriptText(const std::string& script);
    TRunResult RunLocalFile(const std::string& fileName);
    TRunResult RunLinkedFiles(const std::string& link);
    // On the run's thread: the run is asked to stop (the service is stopping
    // or the runner going away).
    bool Cancelled() const { return GetIsTerminated(); }
    TRunResult RunWork();
    DateTime ServerTime();
    void LockTaskRow();
    void ReleaseTaskRow();
    void WriteRunLog(DateTime timeStart, DateTime timeEnd, const TRunResult& result);
    void ReadNextStartTime();
    // Connected, and the server still answers.
    bool ConnectionAlive();
    void SetNextStartTime(DateTime time) { FNextStartTime.store(time.days()); }

    fb::Transaction TRWLock;
    fb::Query Q;        // the task's SQL and the next due time, in TRW
    fb::Query QLog;     // the log row, in TRW
    fb::Query FIBLock;  // the row lock, in TRWLock
    fb::Query QTime;    // the server's time, in TRO
    fb::EventAlerter EventAlerter;
    std::atomic<double> FNextStartTime{0};
    TShdParams FShdParams;
    DateTime FRunStart;  // the server's time when the current run started
};
