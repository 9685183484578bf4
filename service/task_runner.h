#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fb/query.h"
#include "fb/transaction.h"
#include "service/retry_plan.h"
#include "service/run_slots.h"
#include "service/run_time_limit.h"
#include "service/server_clock.h"
#include "service/task_settings.h"
#include "common/thread_annotations.h"
#include "service/worker_connection.h"
#include "service/worker_thread.h"

namespace tavrix {

// What one run of a task leaves in SHD$LOG.
struct RunResult {
    std::string text;  // "OK" or the error message
    int errorFlag = 0;
    fb::RowCounts counts;
    DateTime timeStart, timeEnd;  // the server's; set once the run has been logged
};

// Runs one task of one database: each start is one run on a thread of its
// own that locks the task's SHD$LAST row, takes the server's time before and
// after the work, runs the task, writes one SHD$LOG row in the lock's
// transaction (so that the row, the NEXT_TIME it moves and the release of
// the lock come together) and reads the task's next due time. A time-driven
// run whose locked row shows a run (LAST_TIME) and a NEXT_TIME past the due
// time it was started for does nothing but take that due time: another
// service sharing the database has run it.
//
// Run requests (SHD$RUN_NOW): once the worker has seen requests for the task
// (startRequested), the next run marks them started with the row locked and
// commits that, so they read as running; the log row's transaction deletes
// them, so a request is consumed exactly when its run is logged. A run
// started only for requests finds none left when another service has run
// them meanwhile, and then does nothing. Runs of tasks without requests pay
// nothing for this.
//
// Due times are the server's (NEXT_TIME is counted in its time): the runner
// judges them by its worker's ServerClock, and under the row lock by the
// server's time read there, so that a start made early by a clock that runs
// ahead writes nothing and waits. A run whose row lock or connect fails is
// tried again after a back-off (kRetryFirst), and a spell of such failures
// longer than a minute is reported in the service log.
//
// Work and log row: the statement of an SQL task runs in the lock's
// transaction and commits with its log row, so that a run ends with both or
// neither. Script and File tasks commit their own work as they go: before it
// the run commits a mark (SHD$LAST.RUN_STARTED) and takes the lock again, and
// the log row's transaction clears the mark. A run that finds the mark of a
// run that never ended (the service was killed during it) logs that run as
// failed ("Interrupted: ...") and does not run the due time again.
//
// An event-driven task is started by its database worker,
// which holds the subscription to its event; a post that arrives during a
// run makes one more run after it. Each run connects on its own thread when the connection is not
// open, so that runs started together connect side by side, and leaves the
// connection as it found it, or open under keepConnected.
class TaskRunner {
  public:
    // After askToStop: how long a run still in progress is given before its
    // statement is cancelled, and before its connection is closed under it
    // (a server that answers nothing never acts on the cancel).
    static constexpr std::chrono::milliseconds kCancelAfter{2000};
    static constexpr std::chrono::milliseconds kAbortAfter{5000};
    // How long before its due time a time-driven run is started by
    // startAhead: it connects meanwhile and starts its work when the task is
    // due, so that many runs due together do not wait for their connects.
    static constexpr std::chrono::milliseconds kConnectAhead{5000};
    // A run that cannot take its task's row lock (the row held by another
    // transaction, the database read-only) is tried again after kRetryFirst,
    // each further failure waiting twice as long, up to kRetryLongest, on a
    // connection kept open meanwhile. A spell of failed starts longer than
    // kNotRunReportAfter is a line in the service log naming the cause,
    // repeated every kNotRunReportEvery while it lasts.
    static constexpr std::chrono::milliseconds kRetryFirst{1000};
    static constexpr std::chrono::milliseconds kRetryLongest{60000};
    static constexpr double kNotRunReportAfter = DateTime::kOneMinute;
    static constexpr double kNotRunReportEvery = 10 * DateTime::kOneMinute;

    TaskRunner();
    // Asks the run in progress to stop (askToStop), waits for its end and
    // disconnects.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Refused with "Could not set ShdParams during Task execution" while a
    // run is in progress.
    void setSettings(const TaskSettings& settings);
    const TaskSettings& settings() const { return settings_; }

    // Called on whatever thread sets a new next due time (a run, a failed
    // start); set before the first start. The database worker wakes on it.
    void setRescheduleHandler(std::function<void()> handler) { rescheduled_ = std::move(handler); }

    // The database server's time as the runner's database worker keeps it;
    // set before the first start. A runner without one keeps its own.
    void setServerClock(std::shared_ptr<ServerClock> clock) { serverClock_ = std::move(clock); }
    ServerClock& serverClock() const { return *serverClock_; }

    // True once the server's time has reached the next due time.
    bool isDue() const;
    // The due time, in the server's time.
    DateTime nextStartTime() const { return DateTime(nextStartTime_.load()); }
    // When the runner is next to be started: its due time, or later while
    // a failed start waits for its retry.
    DateTime nextAttemptTime() const;

    // Starts a run unless one is in progress, and returns at once: the run
    // connects on its own thread. A run that cannot start (no thread, or no
    // connection) is logged and retried a minute later; nothing reaches the
    // caller.
    void start();
    // A post of the task's event: starts a run as start() does, or, during
    // a run, makes the task due again once the run has ended, so that the
    // post gets a run of its own. Posts during one run make one more run.
    void startForEvent();
    // The task has run requests: the next run takes them. Starts a run for
    // them unless one is in progress, as start() does; that run goes ahead
    // whatever the schedule when it finds requests under the lock, and only
    // then (or when the task is due).
    void startRequested();
    // Starts the run for the next due time ahead of it (see kConnectAhead),
    // unless one is in progress, and returns at once. The run connects unless
    // its connection is open, then waits for the due time; a stop, the end of
    // the working window or a reload (waitForRun) drops it before its work
    // without a trace, and run requests arriving meanwhile start the work at
    // once. A connect that fails is a failed start, as at the due time.
    void startAhead();
    // No run in progress.
    bool idle() const { return thread_.idle(); }
    // For the service's stop and the end of the working window, from any
    // thread, returning at once: the run in progress is asked to stop, so
    // that a {$sleep} of its script ends at once; waitForRun cuts what is
    // still running after kCancelAfter and kAbortAfter. The run, cut, is
    // logged as failed ("Run stopped by the service: ..."): in SHD$LOG, on a
    // connection of its own when its own is gone, or in the service log
    // when the server cannot be reached either.
    void askToStop();
    // Waits until no run is in progress: as long as the run takes, or, once
    // askToStop has been called, cutting it short as said there. A run
    // started ahead that still waits for its due time is dropped. Never on
    // the executor that handles the ends of the runs.
    void waitForRun();
    // Without waiting: a run started ahead that still waits for its due time
    // is dropped (a reload, the end of the window).
    void dropAheadRun();
    // Without waiting, once askToStop has been called: cancels the run's
    // statement once kCancelAfter has passed since, and closes its
    // connection once kAbortAfter has; each once per run. The owner's timers
    // call it at those times.
    void enforceStop();

    // The text of a run cut by its time limit (MAX_RUN_SECONDS): "Timed out
    // after N s", and for a script " in statement K" (the statement that
    // was running, as a script's failures name it) when place is given.
    static std::string timedOutText(int limitSeconds, const std::string& place);

    // Where the end of each run is handled (the database's strand): the
    // event posts that came during it, the runner's becoming idle and then
    // runEnded. Without one, on the run's thread. Set while idle.
    void setEndDispatcher(WorkerThread::Dispatch dispatch) { thread_.setEndDispatcher(std::move(dispatch)); }
    // The service-wide bound on runs going at once: each run (a connect-ahead
    // too) first asks it for a slot, in the order of its due time (a run
    // request's: now), and holds the slot until its end has been handled on
    // its thread. Waiting costs no thread; the grant is handed to the end
    // dispatcher. Without one (nullptr, the default) runs start at once. Set
    // while idle.
    void setRunSlots(RunSlots* runSlots) { slots_ = runSlots; }
    void setRunEndedHandler(std::function<void()> handler) { runEnded_ = std::move(handler); }

    // "TBGTask_<registration>-<task>.": the start of every log line of the task.
    std::string logPrefix() const;
    static std::string logPrefixOf(int registrationNumber, int taskId);

    // The longest EXEC_RESULT that SHD$LOG keeps.
    static constexpr size_t kMaxResultLength = 1024;
    // text cut to its first kMaxResultLength bytes, never inside a UTF-8 character.
    static std::string cutResult(const std::string& text);

  private:
    // One run, on the run's thread: the row lock, the server's time, the work,
    // the log row, the next due time and the report.
    void run();
    // On the run's thread: opens the connection unless open. When it cannot
    // be opened, the start is postponed and false returned.
    bool connectForRun();
    // The " Start Error: " line, and due again a minute after now or after
    // the due time the run was started ahead for, whichever is later.
    void postponeFailedStart(std::exception_ptr failure);
    // A run whose row lock failed: tried again after the back-off, and
    // reported as said at kRetryFirst.
    void retryFailedLock(const std::exception& failure);
    // A failed start (connect or row lock) joins the spell of failures, and
    // the spell is reported when due. True for the first failure of a spell.
    bool noteNotTaken(const std::string& cause);
    // The row lock was had: the spell of failures, if any, is over.
    void endNotTakenSpell();
    // The spell's record in SHD$LOG, where the database takes it.
    void logNotRun(const std::string& text) noexcept;
    // With the row locked and the server's time read into timeStart: whether
    // the task is due by it. A due time less than kDueWaitUnderLock away is
    // waited for under the lock (timeStart read again); one further away
    // gives the lock back and leaves the task to wait for it.
    bool dueUnderLock(DateTime& timeStart);
    // The schedule's first moment strictly after `after`, read from the
    // task's row; nothing for no further moment.
    std::optional<DateTime> nextScheduledMoment(DateTime after);
    // On the run's thread, for a run started ahead: waits until the task is
    // due; false when the run is dropped instead.
    bool waitUntilDue();
    // On the thread starting a run, with the run claimed: what it is for.
    void claimRun(bool forRequests, bool ahead);
    // Starts a run (see start()), through a slot of the bound when there is one.
    void begin(bool forRequests, bool ahead);
    void startThread(bool forRequests, bool ahead);
    // Where the end dispatcher runs it: the slot asked for as ask is here.
    void takeSlot(uint64_t ask, RunSlot slot);
    // A slot still asked for is not wanted any more (the stop, a reload, a
    // run started ahead that is dropped).
    void withdrawAsk();
    RunResult runWork();
    RunResult runSqlTask();
    // Script: the task code is the script. File: the task code names a
    // script file, or is an FTP link whose files are fetched into
    // folders.scriptDir, run in turn and moved to folders.scriptDoneDir;
    // with backupDatabase 1 the database is backed up after work that went
    // well. The result goes into the run's log row.
    RunResult runScriptTask();
    RunResult runFileTask();
    RunResult runScriptText(const std::string& script);
    RunResult runLocalFile(const std::string& fileName);
    RunResult runLinkedFiles(const std::string& link);
    // After the run (or the row of skipped runs) has been logged and its
    // next due time read: its metrics and notices (RunNotices), as the
    // task's SEND_EMAIL and NOTIFY_AFTER_FAILURES decide; an attempt whose
    // retry is pending tells nothing. A failed notice is a line in the
    // service log and never touches the log row.
    void sendReport(const RunResult& result);

    // On the run's thread: the run is asked to stop (the service is stopping
    // or the runner going away).
    bool cancelled() const { return thread_.stopRequested(); }
    // The run is asked to stop, or has reached its time limit.
    bool cutShort() const { return cancelled() || timedOut_; }
    // A pause within the run's work ({$sleep}): false when cut short meanwhile.
    bool sleepInRun(std::chrono::milliseconds duration);
    // While the work runs: its time limit, when the task has one. At the
    // limit the statement is cancelled; kAbortAfter later, the connection is
    // closed under it.
    std::unique_ptr<RunTimeLimit> watchTimeLimit();
    // What the stop and the time limit do to a run that goes on, each once
    // per run whoever asks first.
    void cancelStatementOnce();
    void closeConnectionOnce();
    // The run's result once its work has ended: what a cut (the stop, the
    // time limit) makes of a failure.
    void markCutRun(RunResult& result) const;
    // The transactions of the work wait for locked rows as the task says
    // (LOCK_WAIT_SECONDS): the lock's transaction, which an SQL task's work
    // shares, or the write transaction of a Script or File task.
    void applyLockWait();
    // With a lock wait: a statement that waited for a row until the holder
    // committed a change of it fails with an update conflict; run again
    // within the wait, it reads the committed row and goes on, as a
    // statement that found the row free would have.
    bool runAgainAfterConflict(const std::exception& failure, std::chrono::steady_clock::time_point firstTry) const;
    DateTime serverTime();
    void lockTaskRow();
    // With the row locked: whether the due time held has been run meanwhile;
    // if so, the lock is released and the newer due time taken.
    bool alreadyRun();
    // With the row locked: marks the task's run requests started and
    // commits; whether there were any.
    bool claimRunRequests();
    // What to do once the row is locked: false when the run is to be left
    // out (already run elsewhere, or a request that is gone).
    bool shouldRunAfterLock();
    // The claimed requests are gone although the log row could not be
    // written: the work is done and must not be repeated for them.
    void dropClaimedRequests() noexcept;
    // Script and File tasks: their work commits itself.
    bool commitsOwnWork() const;
    // Whether SHD$LAST has the run mark (tables made before it have not).
    bool hasRunMarks();
    std::optional<DateTime> readRunMark();
    // With the row locked, before anything else: false when the run is to
    // be left out because the row holds the mark of another run. A mark seen
    // for the first time may belong to a run between its mark and its
    // second lock, so it is looked at again a poll later; the same mark
    // then is a run that never ended, and is logged as interrupted.
    bool settleUnfinishedRun();
    void logInterruptedRun(DateTime startedAt);
    // With the row locked and the run about to work: commits the mark of
    // the run and locks the row again; false when the lock could not be
    // had back (the run is then left out).
    bool markRunStarted(DateTime start);
    // The statement the run's log row commits with: the mark cleared.
    void clearRunMark();
    // The log row could not be written: the mark goes all the same, so that
    // the next run does not take the work done for an interrupted run.
    void clearRunMarkQuietly() noexcept;
    // A run cut by the stop or by its time limit whose connection is gone:
    // its log row on a connection of its own. The NEXT_TIME the row left
    // (0 for NULL), or nothing when that could not be done either.
    std::optional<DateTime> logOnFreshConnection(const RunResult& result) noexcept;
    // ---- Retries (task_runner_retry.cpp). The due time of a pending retry
    // and the attempt it will be are kept in the task's SHD$LAST row
    // (RETRY_AT, RETRY_ATTEMPT), written in the log row's transaction, so
    // that a retry survives a restart of the service and is run once by
    // whichever service takes the row lock, as a due time is. Its due time
    // is the runner's due time while it comes before the schedule's next
    // moment; a retry that would come after it is dropped.

    // Whether SHD$LAST has RETRY_AT and RETRY_ATTEMPT, and SHD$LOG ATTEMPT
    // (tables made before them have not).
    bool hasRetryColumns();
    // With the row locked: the task's pending retry, for a task with
    // retries. A runner that does not know its due time yet (loaded since,
    // see dueFromRow_) takes the row's.
    void readRowRetry();
    // With the row locked, for an event-driven task started by the clock
    // (for its retry): false when no retry is due any more (another service
    // has run it), the lock then given back.
    bool eventRetryStillDue();
    // The row's due time: NEXT_TIME, or the pending retry when earlier.
    DateTime dueOfRow(DateTime next) const;
    // With the row locked and the server's time read: which attempt the run
    // is (the pending retry's when that is what is due, else 1).
    int attemptOfRun(DateTime timeStart) const;
    // In the log row's transaction (tr on db, the run's own or a fresh
    // connection's), after the row of a run that ended at timeEnd (the
    // server's): the retry that follows this run (AttemptEnd runEnd_, attempt_),
    // or none. The tables have the retry columns.
    void storeRetry(fb::Database& db, fb::Transaction& tr, DateTime timeEnd);
    // In the log row's transaction of a final attempt (not a row of skipped
    // runs): a run request for each active task that runs after this one on
    // this outcome (AFTER_TASK, AFTER_WHEN), so that a chain goes on exactly
    // once whichever service ran the task.
    void requestFollowers(const RunResult& result);
    // How the run ended, for its retry.
    AttemptEnd endOfRun(const RunResult& result) const;

    // ---- Missed runs (task_runner_missed.cpp): with the row locked and the
    // task due, a run that starts too late (MISFIRE_POLICY 1, START_DEADLINE)
    // is not run: one log row (MissedRuns::kSkippedFlag) says how many
    // moments were skipped, and the task takes the schedule's next moment.
    // True when skipped so.
    bool skipMissedRuns(DateTime timeStart);

    // Where the end of a run is handled: a post that came during it makes
    // the task due at once.
    void takeEventPostsOfRun();
    void writeRunLog(const RunResult& result);
    void readNextStartTime();
    // After a run whose log row was not written: due at the schedule's next
    // moment after now, with a line saying so.
    void takeNextMomentAfterUnloggedRun();
    // Connected, and the server still answers.
    bool connectionAlive();
    void setNextStartTime(DateTime time) {
        nextStartTime_.store(time.days());
        if (rescheduled_) rescheduled_();
    }

    // Set while idle (setSettings and the setters above), read by the runs.
    TaskSettings settings_;
    std::function<void()> rescheduled_;
    std::function<void()> runEnded_;
    std::shared_ptr<ServerClock> serverClock_ = std::make_shared<ServerClock>();

    // State below is owned by the run's thread while a run is in progress,
    // and by the owner while the runner is idle (WorkerThread hands it over).
    // The connection is also cancelled and closed from any thread
    // (enforceStop), which fb::Database allows.
    WorkerConnection connection_;
    fb::Transaction lockTransaction_;
    fb::Query workQuery_;        // the task's SQL and the next due time, in the write transaction
    fb::Query logRowQuery_;      // the log row, in lockTransaction_
    fb::Query lockQuery_;        // the row lock, in lockTransaction_
    fb::Query consumeQuery_;     // the run's requests, deleted in lockTransaction_
    fb::Query serverTimeQuery_;  // the server's time, in the read transaction
    DateTime runStart_;  // the server's time when the current run started
    bool claimedRequests_ = false;  // this run holds run requests
    bool markedRun_ = false;  // this run committed a mark that its log row clears
    // The mark of another run seen once with the row free (see settleUnfinishedRun).
    std::optional<double> suspectMark_;
    // A mark this runner committed for a run that could not lock again: no
    // work went with it.
    std::optional<double> ownIdleMark_;
    std::optional<bool> hasRunMarks_;  // known once asked, for the current settings
    std::optional<bool> hasRetryColumns_;  // the same
    struct PendingRetry {
        DateTime at;  // in the server's time as the runner keeps it (ServerClock)
        int attempt = 2;
    };
    std::optional<PendingRetry> pendingRetry_;  // read with the row lock
    std::optional<DateTime> rowNextTime_;       // NEXT_TIME as locked
    int attempt_ = 1;                            // of the current run
    // Set while a skipped run is logged: SHD$LAST.ERROR_FLAG as it was, put
    // back in the row's transaction (the log trigger copies the row's flag).
    std::optional<int> keepErrorFlag_;
    AttemptEnd runEnd_ = AttemptEnd::Succeeded;  // of the current run, once its work has ended
    // Loaded with retries: the due time is the row's (a pending retry), read
    // by the first run, which goes on only when that is due.
    bool dueFromRow_ = false;
    bool lookingAtRow_ = false;  // the current run is that first one

    // Safe from any thread.
    std::atomic<double> nextStartTime_{0};
    // A failed row lock's retry, in the server's time; 0: none waiting.
    std::atomic<double> retryAt_{0};
    // Set when a run is claimed: the run was started only for run requests.
    std::atomic<bool> requestOnly_{false};
    // Set when a run is claimed: started neither by an event post nor for
    // run requests.
    std::atomic<bool> startedByClock_{false};
    // An event-driven task's due time when it is that of its retry; 0: none.
    std::atomic<double> eventRetryDue_{0};
    // Set when a run is claimed: the run was started ahead of its due time.
    std::atomic<bool> startedAhead_{false};
    // dropAheadRun has been called: a run waiting for its due time ends.
    std::atomic<bool> dropWaitingRun_{false};
    // A post of the task's event has come since the current run was started.
    std::atomic<bool> eventDuringRun_{false};
    std::atomic<bool> requestsPending_{false};  // the worker has seen requests since the last claim
    // When askToStop was first called (steady clock, nanoseconds); 0: never.
    std::atomic<int64_t> stopAskedAt_{0};
    // enforceStop has cancelled, closed the connection, in the current run.
    std::atomic<bool> cancelSent_{false};
    std::atomic<bool> abortSent_{false};
    // The current run has reached its time limit (set by the limit's watch).
    std::atomic<bool> timedOut_{false};

    // The spell of failed starts: since when (0: none), the back-off of the
    // next retry and when it was last reported. State below is protected by
    // spellMutex_.
    Mutex spellMutex_;
    double notTakenSince_ TAVRIX_GUARDED_BY(spellMutex_) = 0;
    std::chrono::milliseconds retryBackoff_ TAVRIX_GUARDED_BY(spellMutex_){0};
    double notTakenReported_ TAVRIX_GUARDED_BY(spellMutex_) = 0;

    // The slot of the bound: asked for by the owner's executor, taken where
    // the grant is dispatched, held by the run and given back on its thread
    // at its end. State below is protected by slotMutex_, but heldSlot_,
    // which belongs to the run while one is in progress.
    RunSlots* slots_ = nullptr;
    Mutex slotMutex_;
    RunTicket ticket_ TAVRIX_GUARDED_BY(slotMutex_);
    uint64_t asks_ TAVRIX_GUARDED_BY(slotMutex_) = 0;
    bool asked_ TAVRIX_GUARDED_BY(slotMutex_) = false;  // from the ask until its slot is taken or withdrawn
    // What the run asked for is to do once it has its slot; a start for
    // requests or at the due time while a connect-ahead waits makes it more.
    bool askedForRequests_ TAVRIX_GUARDED_BY(slotMutex_) = false;
    bool askedAhead_ TAVRIX_GUARDED_BY(slotMutex_) = false;
    DateTime askedDue_ TAVRIX_GUARDED_BY(slotMutex_);
    RunSlot heldSlot_;
    // Lets a grant dispatched to the owner's executor find the runner, or
    // learn that it is gone.
    struct Presence {
        std::mutex mutex;
        TaskRunner* runner = nullptr;
    };
    std::shared_ptr<Presence> presence_ = std::make_shared<Presence>();

    WorkerThread thread_;  // last: no run outlives what it works on
};

}  // namespace tavrix
