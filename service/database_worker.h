#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fb/event_alerter.h"
#include "fb/query.h"
#include "service/server_clock.h"
#include "service/task_runner.h"
#include "service/task_settings.h"
#include "service/worker_connection.h"
#include "service/worker_thread.h"

namespace tavrix {

// Serves one registered database. Inside the database's working window of
// the day it keeps a connection open, loads the active tasks into runners,
// listens for SHD_RELOAD and polls the runners on its own thread, starting
// those that are due: it sleeps until the earliest due time among them, and
// never longer than kPollInterval, so that a task starts when it is due and a
// change of the local clock is noticed within the interval. A runner due
// within TaskRunner::kConnectAhead is started ahead, so that its run
// connects before the due time and starts its work on it. Outside the
// window it stops the runners and disconnects.
//
// The events of the event-driven tasks are subscribed on the worker's own
// connection, as many names per subscription as one takes, and a delivery
// starts the runners of its event; those runs connect as time-driven runs do.
//
// Run requests (SHD$RUN_NOW) are looked for after the due tasks have been
// started, once every kPollInterval and at once when SHD_RUN_NOW is posted: the runner of each requested
// task is started for them (see TaskRunner). A request for a task the worker
// has no runner for is answered by a reload; when the task is not one the
// service runs (inactive, outside its run dates) or still has no runner
// after a reload, the request is deleted with a line in the service log, so
// that it does not wait for ever.
//
// With KeepLogDays set, the polling loop also deletes the database's run
// history older than that many days, first soon after it starts serving and
// then every kPruneInterval, a few short batches per pass, and writes one
// line with the number deleted.
//
// The polling loop uses the worker's connection between passes of the
// working window, never during one: the pass holds connectionMutex_, and
// the loop skips its database work while it cannot have it.
//
// Each pass inside the window probes the connection: one that is gone or
// does not answer within the connect time-out is replaced, and once the new
// one works the runners and every subscription are replaced by freshly loaded
// ones (waiting for runs in progress, as a reload does); while no connection
// can be had, the runners and the polling loop stay as they are. The
// service's stop (beginStop, the destructor) and the end of the window cut
// runs still in progress short (TaskRunner::askToStop); nothing else does.
//
// The working-window pass (database set's thread), the reload (main thread),
// setDbParams and the destructor exclude each other; the main thread keeps
// carrying out queued work while it waits for its turn.
//
// Due times are the server's: NEXT_TIME is counted by the server in its own
// time, so the worker keeps the server's time (ServerClock, shared with its
// runners), read when it connects, at every working-window pass and when the
// local clock is seen to jump, and polls and sleeps by it. The service's own
// clock and time zone then do not matter; the working window is the local
// time's.
class DatabaseWorker {
  public:
    static constexpr std::chrono::milliseconds kPollInterval{1000};
    // How soon a sleeping loop notices that a run has set its task's next
    // due time, which may come before the end of the sleep.
    static constexpr std::chrono::milliseconds kRescheduleCheck{20};
    // The run history is pruned this often, on the service's clock; a
    // failed pruning is tried again after kPruneRetry.
    static constexpr std::chrono::hours kPruneInterval{24};
    static constexpr std::chrono::hours kPruneRetry{1};
    // Rows per pruning transaction, and the longest a pass spends pruning
    // before it starts the due tasks.
    static constexpr int kPruneBatchRows = 1000;
    static constexpr std::chrono::milliseconds kPruneSlice{200};

    DatabaseWorker();
    // Stops the runners, waiting for runs in progress, and disconnects.
    ~DatabaseWorker();
    DatabaseWorker(const DatabaseWorker&) = delete;
    DatabaseWorker& operator=(const DatabaseWorker&) = delete;

    // The database's connection settings, working windows and registration
    // number. Stops the runners first when polling.
    void setDbParams(const TaskSettings& params);
    const TaskSettings& dbParams() const { return dbParams_; }

    // One working-window pass. Failures are logged ("Database_<n> Start
    // Error: ..." inside the window) and retried at the next pass; nothing
    // reaches the caller.
    void checkWorkingWindow();
    // Loads the tasks into runners and starts polling, unless polling runs.
    void startTasks(bool subscribeReload);
    // Stops polling and frees every runner, waiting for runs in progress.
    void stopTasks(bool unsubscribeReload);
    // The first step of the service's stop, from any thread, returning at
    // once: no pass serves the database any more, the runs in progress are
    // asked to stop (and cut short if they do not: see TaskRunner::askToStop)
    // and the worker's own connection is closed under whatever waits on it,
    // so that neither a pass nor the destructor waits for a server that
    // answers nothing. The destructor does it too.
    void beginStop();
    // Subscribes to SHD_RELOAD unless subscribed.
    void subscribeReload();

    // The handler of SHD_RELOAD, on the main thread: replaces the runners by
    // freshly loaded ones. Never fails; a failure is logged.
    void onReloadEvent(const std::string& name, int count);

    // Whether the local time lies in the window of its weekday: start
    // included, end excluded; a window whose end is not after its start is
    // never open.
    static bool isInWorkingWindow(const std::array<TimeInterval, 7>& weekTime, DateTime localTime);
    // The polling loop's sleep at now when the earliest due time of a runner
    // not yet due is earliestDue: up to it in whole milliseconds, at most
    // kPollInterval, zero when it has passed.
    static std::chrono::milliseconds sleepBeforeNextPass(DateTime now, DateTime earliestDue);

    // "Database_<n>": the start of every log line of the database.
    std::string logPrefix() const { return "Database_" + std::to_string(dbParams_.registrationNumber); }

    // State, for the host's diagnostics and for tests.
    size_t taskCount();
    DateTime taskNextStartTime(size_t index);
    bool taskRunning(size_t index);
    bool connected() const { return connection_.connected(); }
    bool subscribed() const { return events_.registered(); }
    // Subscriptions that carry the events of the event-driven tasks.
    size_t taskEventSubscriptions() const { return taskEvents_.size(); }
    bool polling() const { return !thread_.idle(); }
    // The latest pass inside the window failed.
    bool lastPassFailed() const { return lastPassFailed_; }
    // The server's time as the worker and its runners keep it.
    ServerClock& serverClock() { return *serverClock_; }

  private:
    struct ReloadToken;
    struct RunRequest {
        int64_t number = 0;
        int taskId = 0;
        std::string notRunBecause;  // empty: a task the service runs
    };
    // A pruning under way: its cut-off and what it has deleted so far.
    struct Pruning {
        bool active = false;
        DateTime cutoff;
        int64_t deleted = 0;
    };

    // How the runners are stopped: waiting for their runs (a reload, a
    // reconnection), or cutting them short (the service's stop, the end of
    // the working window).
    enum class RunnerStop { Wait, Cut };

    std::unique_lock<std::mutex> lockWorker();
    void serveWindow();
    // With connectionMutex_ held: the connection answers, or is replaced by
    // a new one, the runners and subscriptions of the old one stopped
    // first; true when it was replaced.
    bool ensureLiveConnection();
    void closeWindow();
    // Reads the server's time, which the server clock takes.
    void probeServerTime();
    // On the polling loop: when the local clock has jumped against the steady
    // one (set by hand, a daylight-saving switch), the server's time is read
    // again at once, since on the same computer it has most likely jumped too.
    void followLocalClockJump();
    // The parts of the public calls above, with the worker held.
    void loadAndPoll(bool subscribeReload);
    void stopPolling(bool unsubscribeReload, RunnerStop how = RunnerStop::Wait);
    // Stops the polling loop; cut: a loop still busy on the connection
    // after TaskRunner::kCancelAfter has the connection closed under it.
    void stopLoop(RunnerStop how);
    void endSubscriptions(bool unsubscribeReload);
    // Asks the polling loop and every run in progress to stop.
    void cutRuns();
    void abortConnection();
    void ensureReloadSubscription();
    // Subscribes to the events of the event-driven runners unless
    // subscribed. A subscription that fails ends those made before it and
    // reaches the caller with its cause.
    void ensureTaskEventSubscriptions();
    void endTaskEventSubscriptions();
    // On the main thread: an event of the tasks has been posted.
    void startEventTasks(const std::string& name);
    void freeTasks(RunnerStop how = RunnerStop::Wait);
    // The runner of the task under the load's cursor, added to loaded. A task
    // that cannot be run (no schedule kind, an event task without a valid
    // event name) is logged with its task prefix and left out; a failure to
    // read the row reaches the caller.
    void addRunner(std::vector<std::unique_ptr<TaskRunner>>& loaded);
    TaskSettings settingsOfRow() const;
    void finishLoadStatement();
    void reload();
    void reloadWhenFree();
    // Whether the database has run requests, read in the load's transaction.
    bool hasRunRequestTable();
    // Asks the main thread for a reload, from the polling loop.
    void queueReload();
    // The polling loop's database work, when it can have the connection.
    void serveRequestsAndHistory();
    void startRequestedTasks(DateTime now);
    std::vector<RunRequest> readRunRequests();
    void answerRunRequest(const RunRequest& request);
    void dropRunRequest(const RunRequest& request, const std::string& why);
    // Tables upgraded while the worker serves them: a reload takes up the requests.
    void watchForUpgrade(DateTime now);
    void pruneRunLogStep(DateTime now);
    TaskRunner* runnerOf(int taskId) const;
    // The polling loop, on the worker's thread.
    void poll();
    // One pass of the loop: starts the runners that are due and returns the
    // earliest due time of the others, or the end of a poll interval when
    // it comes first.
    DateTime startDueTasks();
    // Sleeps until wakeAt and at most for longest; a runner's new next due
    // time that comes sooner ends the sleep at that time.
    void sleepUntil(DateTime wakeAt, std::chrono::milliseconds longest);
    // The earliest next due time of a runner after now, or limit when none
    // comes before it.
    DateTime earliestDueAfter(DateTime now, DateTime limit) const;

    WorkerConnection connection_;
    // The task load's: with record versions, so that a task row locked by a
    // run (of another service too) does not make the load fail.
    fb::Transaction loadTransaction_;
    fb::EventAlerter events_;
    fb::Query loadQuery_;        // the task load, in loadTransaction_
    fb::Query serverTimeQuery_;  // the server's time, in the read transaction
    // The polling loop's look for run requests, kept prepared between passes.
    fb::Transaction requestsTransaction_;
    fb::Query requestsQuery_;
    std::vector<std::unique_ptr<TaskRunner>> tasks_;
    // The runners of each event name; set while the task events are subscribed.
    std::map<std::string, std::vector<TaskRunner*>> eventTasks_;
    std::vector<std::unique_ptr<fb::EventAlerter>> taskEvents_;
    std::atomic<bool> rescheduled_{false};
    // SHD_RUN_NOW has been posted: the sleeping loop wakes to look.
    std::atomic<bool> runRequestPosted_{false};
    // Set by the load, read by the polling loop it starts.
    bool runRequestTable_ = false;
    uint64_t loads_ = 0;
    // The polling loop's own: the requests a reload has been asked for (with
    // the loads done then), the next look for upgraded tables, the run
    // history's pruning.
    std::map<int64_t, uint64_t> reloadAskedFor_;
    bool requestCheckDue_ = false;  // SHD_RUN_NOW woke the loop
    DateTime nextRequestCheck_;
    bool upgradeReloadAsked_ = false;
    DateTime nextTableCheck_;
    bool requestCheckFailing_ = false;
    Pruning pruning_;
    DateTime nextPruneAt_;  // 0: soon after serving starts
    // Timed: a pass that cannot have it within the connect time-out closes
    // the connection under the polling loop, which waits for a server that
    // does not answer.
    std::timed_mutex connectionMutex_;
    TaskSettings dbParams_;
    std::shared_ptr<ServerClock> serverClock_ = std::make_shared<ServerClock>();
    // The polling loop's: the local clock minus the steady one at its last look.
    std::optional<double> localClockOffset_;
    bool lastPassFailed_ = false;
    // The service is stopping (beginStop): nothing is started any more.
    std::atomic<bool> stopping_{false};
    // The connection was closed under its users: the end of the polling
    // loop's run leaves it alone.
    std::atomic<bool> connectionAborted_{false};
    // Guards the replacement of tasks_ against beginStop's thread.
    std::mutex tasksMutex_;

    std::mutex workerMutex_;
    // Main thread only: a reload is under way further up the main thread's
    // stack, or one is queued for when the worker is free.
    bool reloading_ = false;
    bool reloadQueued_ = false;
    std::shared_ptr<ReloadToken> reloadToken_;
    WorkerThread thread_;
};

}  // namespace tavrix
