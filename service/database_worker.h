#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fb/event_alerter.h"
#include "fb/query.h"
#include "service/clock_timer.h"
#include "service/connection_liveness.h"
#include "service/event_subscriptions.h"
#include "service/executor_pool.h"
#include "service/run_log_pruner.h"
#include "service/run_request_service.h"
#include "service/server_clock.h"
#include "service/task_loader.h"
#include "service/task_runner.h"
#include "service/task_settings.h"
#include "common/thread_annotations.h"
#include "service/worker_connection.h"

namespace tavrix {

// Serves one registered database on a serial executor of its own (a strand
// of the service's ExecutorPool): every entry is a message handled there,
// one at a time, so that the worker's state belongs to that strand and
// needs no lock. The messages: the working-window pass (about once a minute
// from the database set), SHD_RELOAD and SHD_RUN_NOW, the events of the
// event-driven tasks, the polling timer, a runner's new due time and the
// end of a run. Nothing on the strand waits for a run.
//
// Inside the database's working window of the day it keeps a connection
// open, loads the active tasks into runners (TaskLoader), listens for
// SHD_RELOAD and polls the runners, starting those that are due: the
// polling timer waits until the earliest due time among them, and never
// longer than kPollInterval, so that a task starts when it is due and a
// change of the local clock is noticed within the interval; a runner that
// sets an earlier due time re-arms it. A runner due within
// TaskRunner::kConnectAhead is started ahead, so that its run connects
// before the due time and starts its work on it. Outside the window it asks
// the runs to stop (cancelled after TaskRunner::kCancelAfter, their
// connections closed after kAbortAfter), and once they have ended frees the
// runners and disconnects.
//
// SHD_RELOAD, SHD_RUN_NOW and the events of the event-driven tasks are
// subscribed on the service's shared listening connection of the database
// (EventSubscriptions over the EventHub), and a delivery starts the runners
// of its event. Each pass inside the window makes sure that connection still
// answers, and subscribes again on a new one when it does not. Run requests (RunRequestService) and the pruning of the run
// history (RunLogPruner) are steps of the polling.
//
// Whatever must wait for the runs in progress (a reload, a replaced
// connection, the end of the window, stopTasks) stops the polling and the
// task events at once, drops runs started ahead, starts nothing more, and
// goes on when the last run has posted its end; a pass that arrives
// meanwhile comes after it.
//
// Each pass inside the window probes the connection (CallDeadline): one
// that is gone or does not answer within the connect time-out is replaced,
// and once the new one works the runners and every subscription are
// replaced by freshly loaded ones (after the runs in progress, as a reload
// does); while no connection can be had, the runners and the polling stay
// as they are. The service's stop (beginStop, the destructor) cuts the runs
// still in progress short (TaskRunner::askToStop) and closes the worker's
// connection under whatever waits on it.
//
// Due times are the server's: NEXT_TIME is counted by the server in its own
// time, so the worker keeps the server's time (ServerClock, shared with its
// runners), read when it connects, at every working-window pass and when the
// local clock is seen to jump, and polls by it. The working window is the
// local time's.
class DatabaseWorker {
  public:
    static constexpr std::chrono::milliseconds kPollInterval{1000};
    // The polling of a waiting worker looks at the clock no more often than
    // this on its own: a new due time set by a run re-arms it at once.
    static constexpr std::chrono::milliseconds kRescheduleCheck{20};
    static constexpr std::chrono::hours kPruneInterval = RunLogPruner::kPruneInterval;
    static constexpr std::chrono::hours kPruneRetry = RunLogPruner::kPruneRetry;
    static constexpr int kPruneBatchRows = RunLogPruner::kPruneBatchRows;
    static constexpr std::chrono::milliseconds kPruneSlice = RunLogPruner::kPruneSlice;

    // pool outlives the worker.
    explicit DatabaseWorker(ExecutorPool& pool);
    // Stops the runners, cutting runs in progress short, and disconnects;
    // never on the worker's strand.
    ~DatabaseWorker();
    DatabaseWorker(const DatabaseWorker&) = delete;
    DatabaseWorker& operator=(const DatabaseWorker&) = delete;

    // The calls below hand their work to the strand. From another thread
    // they wait until it is done, waiting for runs where the work does; on
    // the strand itself they start it and return.

    // The database's connection settings, working windows and registration
    // number. Stops the runners first when polling.
    void setDbParams(const DatabaseSettings& params);
    const DatabaseSettings& dbParams() const { return dbParams_; }
    // The service-wide bound on runs going at once, for the runners loaded
    // from now on (see TaskRunner::setRunSlots); nullptr: none. A database
    // with a bound of its own (maxParallelRuns) holds its runs to it within
    // this one.
    void setRunSlots(RunSlots* runSlots) { runSlots_ = runSlots; }
    // The service's shared listening connections, for every worker of the
    // set; without it the worker has listening connections of its own. Set
    // before serving; the hub outlives the worker.
    void setEventHub(EventHub& hub);

    // One working-window pass. Failures are logged ("Database_<n> Start
    // Error: ..." inside the window) and retried at the next pass; nothing
    // reaches the caller.
    void checkWorkingWindow();
    // Loads the tasks into runners and starts polling, unless polling.
    void startTasks(bool subscribeReload);
    // Stops polling and frees every runner, after the runs in progress.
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

    // A delivery of SHD_RELOAD (replaces the runners by freshly loaded ones
    // once the runs in progress have ended; a failure is logged) or
    // SHD_RUN_NOW (the polling looks for run requests at once). From any
    // thread; returns at once.
    void onReloadEvent(const std::string& name, int count);
    // Carries out work on the worker's strand, returning at once.
    void post(std::function<void()> work);

    // Whether the local time lies in the window of its weekday (see WorkingWindow).
    static bool isInWorkingWindow(const std::array<TimeInterval, 7>& weekTime, DateTime localTime);
    // The polling's wait at now when the earliest due time of a runner not
    // yet due is earliestDue: up to it in whole milliseconds, at most
    // kPollInterval, zero when it has passed.
    static std::chrono::milliseconds sleepBeforeNextPass(DateTime now, DateTime earliestDue);

    // "Database_<n>": the start of every log line of the database.
    std::string logPrefix() const { return "Database_" + std::to_string(dbParams_.registrationNumber); }

    // State, for the host's diagnostics and for tests.
    size_t taskCount();
    DateTime taskNextStartTime(size_t index);
    bool taskRunning(size_t index);
    bool connected();
    bool subscribed();
    // Subscriptions that carry the events of the event-driven tasks.
    size_t taskEventSubscriptions();
    bool polling() const { return polling_; }
    // The latest pass inside the window failed.
    bool lastPassFailed() const { return lastPassFailed_; }
    // The server's time as the worker and its runners keep it.
    ServerClock& serverClock() { return *serverClock_; }

  private:
    using Done = std::function<void()>;

    // Runs op(done) on the strand; off the strand, waits until done has been
    // called (or op has thrown: the failure reaches the caller).
    void await(const std::function<void(Done)>& op);
    template <typename F>
    void postGuarded(F work);
    // Hands a delivery of an event subscription or the end of a run to the strand.
    void dispatch(std::function<void()> delivery);

    void pass(Done done);
    void serveWindow(Done done);
    void closeWindow(Done done);
    // The load of a pass; a failure is the pass's Start Error.
    void loadForPass();
    void passFailed(std::exception_ptr failure);
    // The connection answers, or is replaced by a new one, the subscriptions
    // of the old one ended first; true when it was replaced.
    bool ensureLiveConnection();
    void loadAndPoll(bool subscribeReload);
    void setUpRunner(TaskRunner& runner);
    void ensureReloadSubscription();
    // Inside the window, with the worker's own connection answering: a
    // subscription whose shared connection has gone is made again.
    void renewGoneSubscriptions();
    // The database as the event hub knows it.
    EventSource eventSource() const;
    void subscribeTaskEvents();
    void endTaskEvents();
    void endSubscriptions(bool unsubscribeReload);
    void handleEvent(const std::string& name);
    void startEventTasks(const std::string& name);
    void requestReload();
    void reload();
    void freeRunners();
    void setRunners(std::vector<std::unique_ptr<TaskRunner>> runners);

    // Runs next once no run is in progress (at once when none is); starts
    // nothing meanwhile and drops runs started ahead.
    void whenRunsEnded(Done next);
    void runNextWhenRunsEnded();
    bool allRunsEnded() const;
    // Asks every run in progress to stop; from any thread.
    void cutRuns();
    // Cancels, then closes, what the runs asked to stop still do (see
    // TaskRunner::enforceStop), until they have ended.
    void enforceStopOfRuns();
    void abortConnection();

    void startPolling();
    void stopPolling();
    void armPoll(std::chrono::milliseconds wait);
    // One step of the polling: the runners that are due, the run requests
    // and the history, then the timer again.
    void pollStep();
    // Starts the runners that are due and returns the earliest due time of
    // the others, or the end of a poll interval when it comes first.
    DateTime startDueTasks();
    void serveRequestsAndHistory();
    // A runner has set a new due time, which may come before the timer.
    void onRescheduled();
    DateTime earliestDueAfter(DateTime now, DateTime limit) const;
    TaskRunner* runnerOf(int taskId) const;
    // The bound the runners ask: the database's own within the service's
    // when its settings set one, else the service's.
    RunSlots* runSlotsForRunners();

    // Set at construction.
    RunSlots* runSlots_ = nullptr;  // set before serving
    // The listening connections: the service's (setEventHub), or the worker's own.
    std::unique_ptr<EventHub> ownHub_ = std::make_unique<EventHub>();
    EventHub* hub_ = ownHub_.get();
    ExecutorPool& pool_;
    const ExecutorPool::Strand strand_;

    // Safe from any thread.
    PendingHandlers pending_;  // the handlers handed to the pool that touch this worker
    // The service is stopping (beginStop): nothing is started any more.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> polling_{false};
    std::atomic<bool> lastPassFailed_{false};
    std::shared_ptr<ServerClock> serverClock_ = std::make_shared<ServerClock>();

    // State below is owned by the strand. connection_ is also aborted from
    // any thread (fb::Database::abortConnection allows it).
    WorkerConnection connection_;
    EventSubscriptions events_;  // SHD_RELOAD and SHD_RUN_NOW
    ConnectionLiveness liveness_;
    TaskLoader loader_;
    EventSubscriptions taskEvents_;
    RunRequestService requests_;
    RunLogPruner pruner_;
    DatabaseSettings dbParams_;  // set off the strand only while nothing is served
    // The database's own bound (maxParallelRuns), made when first needed;
    // before the runners, which hold its slots.
    std::unique_ptr<RunSlots> ownSlots_;
    // The runners of each event name; set while the task events are subscribed.
    std::map<std::string, std::vector<TaskRunner*>> eventTasks_;
    // What waits for the runs in progress to end, in its order.
    std::deque<Done> afterRuns_;
    bool passDeferred_ = false;  // a pass waits in afterRuns_
    bool reloadPending_ = false;  // a reload waits in afterRuns_
    // The destructor has taken the worker off the strand's duties.
    bool closed_ = false;
    ClockTimer pollTimer_;
    uint64_t pollGeneration_ = 0;  // a timer's handler of an older arming does nothing
    DateTime wakeAt_;  // the due time the polling timer waits for
    RealTimer stopTimer_;  // enforceStopOfRuns

    std::vector<std::unique_ptr<TaskRunner>> runners_;

    // The runners as beginStop sees them from any thread: set on the strand
    // whenever runners_ changes.
    Mutex stoppableMutex_;
    std::vector<TaskRunner*> stoppable_ TAVRIX_GUARDED_BY(stoppableMutex_);
};

template <typename F>
void DatabaseWorker::postGuarded(F work) {
    boost::asio::post(strand_, pending_.guard(std::move(work)));
}

}  // namespace tavrix
