#include "service/database_worker.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <stdexcept>

#include "common/clock.h"
#include "common/error_text.h"
#include "service/call_deadline.h"
#include "service/dead_run_alarm.h"
#include "service/metrics.h"
#include "service/service_log.h"
#include "service/service_sql.h"
#include "service/working_window.h"

namespace tavrix {

namespace {

constexpr int64_t kMsPerDay = 86400000;
// How often the runs asked to stop are looked at until they have ended.
constexpr std::chrono::milliseconds kStopCheck{100};

double daysOfMs(std::chrono::milliseconds ms) {
    return ms.count() / static_cast<double>(kMsPerDay);
}

// The end of an awaited piece of work, shared by the waiter and the strand.
struct Completion {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;

    void finish(std::exception_ptr error = nullptr) {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        failure = error;
        finished.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return done; });
        if (failure) std::rethrow_exception(failure);
    }
};

}  // namespace

DatabaseWorker::DatabaseWorker(ExecutorPool& pool)
    : pool_(pool),
      strand_(pool.makeStrand()),
      events_(pool, [this](std::function<void()> delivery) { dispatch(std::move(delivery)); }),
      liveness_(pool, connection_, *serverClock_),
      loader_(connection_.database()),
      taskEvents_(pool, [this](std::function<void()> delivery) { dispatch(std::move(delivery)); }),
      requests_(connection_.database(), daysOfMs(kPollInterval)),
      pollTimer_(pool.context()),
      stopTimer_(pool.context()) {
    connection_.releaseBeforeDisconnect({&liveness_.statement(), &requests_.statement()},
                                        {&loader_.transaction(), &requests_.transaction()});
}

DatabaseWorker::~DatabaseWorker() {
    // First, so that a pass waiting on the server comes to its end soon.
    beginStop();
    try {
        runOnStrand(strand_, [this] {
            closed_ = true;
            stopPolling();
            stopTimer_.cancel();
            try {
                endSubscriptions(true);
            } catch (...) {
            }
        });
    } catch (...) {
    }
    // Off the strand, which handles the ends of the runs meanwhile; cut as
    // TaskRunner::askToStop says. Once closed, the strand leaves runners_ alone.
    for (const std::unique_ptr<TaskRunner>& runner : runners_) runner->waitForRun();
    pending_.waitForNone();
    // No handler touches the worker any more.
    freeRunners();
    connection_.disconnectQuietly();
    ServiceMetrics::instance().databaseGone(dbParams_.registrationNumber);
}

void DatabaseWorker::post(std::function<void()> work) {
    postGuarded(std::move(work));
}

void DatabaseWorker::dispatch(std::function<void()> delivery) {
    postGuarded(std::move(delivery));
}

void DatabaseWorker::await(const std::function<void(Done)>& op) {
    if (strand_.running_in_this_thread()) {
        op([] {});
        return;
    }
    auto completion = std::make_shared<Completion>();
    postGuarded([&op, completion] {
        try {
            op([completion] { completion->finish(); });
        } catch (...) {
            completion->finish(std::current_exception());
        }
    });
    completion->wait();
}

void DatabaseWorker::beginStop() {
    stopping_ = true;
    cutRuns();
    abortConnection();
    // Its own listening connections only: the service's are closed by the set.
    if (ownHub_) ownHub_->abortAll();
}

void DatabaseWorker::setEventHub(EventHub& hub) {
    hub_ = &hub;
    ownHub_.reset();
}

EventSource DatabaseWorker::eventSource() const {
    EventSource source;
    source.connectionString = dbParams_.dbPath;
    source.user = dbParams_.dbLogin;
    source.password = dbParams_.dbPass;
    source.sqlDialect = dbParams_.sqlDialect;
    source.charset = dbParams_.charset;
    source.connectTimeout = dbParams_.connectTimeout;
    return source;
}

void DatabaseWorker::cutRuns() {
    MutexLock lock(stoppableMutex_);
    for (TaskRunner* runner : stoppable_) runner->askToStop();
}

void DatabaseWorker::abortConnection() {
    connection_.database().abortConnection();
}

void DatabaseWorker::setDbParams(const DatabaseSettings& params) {
    if (polling_) stopTasks(true);
    runOnStrand(strand_, [&] {
        dbParams_ = params;
        serverClock_->setLogPrefix(logPrefix());
        connection_.setDatabase(params.dbPath, params.dbLogin, params.dbPass, params.sqlDialect, params.charset,
                                params.connectTimeout);
    });
}

bool DatabaseWorker::isInWorkingWindow(const std::array<TimeInterval, 7>& weekTime, DateTime localTime) {
    return WorkingWindow::isOpen(weekTime, localTime);
}

void DatabaseWorker::checkWorkingWindow() {
    await([this](Done done) { pass(std::move(done)); });
}

void DatabaseWorker::startTasks(bool subscribeReload) {
    await([this, subscribeReload](Done done) {
        loadAndPoll(subscribeReload);
        done();
    });
}

void DatabaseWorker::stopTasks(bool unsubscribeReload) {
    await([this, unsubscribeReload](Done done) {
        stopPolling();
        endSubscriptions(unsubscribeReload);
        whenRunsEnded([this, done] {
            freeRunners();
            done();
        });
    });
}

void DatabaseWorker::subscribeReload() {
    runOnStrand(strand_, [this] { ensureReloadSubscription(); });
}

void DatabaseWorker::onReloadEvent(const std::string& name, int /*count*/) {
    postGuarded([this, name] { handleEvent(name); });
}

// ---- the working-window pass

void DatabaseWorker::pass(Done done) {
    if (stopping_ || closed_) {
        done();
        return;
    }
    if (!afterRuns_.empty()) {
        // A reload, a stop or a close waits for runs: the pass comes after it.
        if (passDeferred_) {
            done();
            return;
        }
        passDeferred_ = true;
        afterRuns_.push_back([this, done] {
            passDeferred_ = false;
            pass(done);
        });
        return;
    }
    if (WorkingWindow::isOpen(dbParams_.weekTime, Clock::current().now()))
        serveWindow(std::move(done));
    else
        closeWindow(std::move(done));
}

void DatabaseWorker::serveWindow(Done done) {
    bool replaced = false;
    try {
        replaced = ensureLiveConnection();
    } catch (...) {
        passFailed(std::current_exception());
        done();
        return;
    }
    if (!replaced) {
        try {
            renewGoneSubscriptions();
        } catch (...) {
            passFailed(std::current_exception());
        }
        loadForPass();
        done();
        return;
    }
    // What was loaded on a connection that has gone is replaced: the tasks
    // are loaded again, once the runs of the old runners have ended, so that
    // a change made meanwhile counts and every event is subscribed where it
    // is posted.
    stopPolling();
    whenRunsEnded([this, done] {
        freeRunners();
        loadForPass();
        done();
    });
}

void DatabaseWorker::loadForPass() {
    try {
        if (stopping_) throw std::runtime_error("the service is stopping");
        loadAndPoll(true);
        lastPassFailed_ = false;
        ServiceMetrics::instance().databaseServed(dbParams_.registrationNumber, dbParams_.dbPath);
        DeadRunAlarm::instance().check(connection_.database(), runners_, serverClock_->now(), logPrefix());
    } catch (...) {
        passFailed(std::current_exception());
    }
}

void DatabaseWorker::passFailed(std::exception_ptr failure) {
    lastPassFailed_ = true;
    ServiceMetrics::instance().databaseNotServed(dbParams_.registrationNumber, dbParams_.dbPath, messageOf(failure));
    if (!stopping_) writeLog(logPrefix() + " Start Error: " + messageOf(failure), LogSeverity::Error);
    // Runners and a running polling stay as they are; the next pass tries again.
    try {
        endSubscriptions(true);
    } catch (...) {
    }
    connection_.disconnectQuietly();
}

bool DatabaseWorker::ensureLiveConnection() {
    // A stop that came since the pass began has closed the connection or
    // found no connect to abandon: no call is started on it any more.
    if (stopping_) throw std::runtime_error("the service is stopping");
    return liveness_.ensureLive(dbParams_.connectTimeout, [this] {
        // The subscriptions go with the old connection. While no new one can
        // be had, the runners and the polling stay as they are.
        endSubscriptions(true);
        connection_.disconnectQuietly();
        if (stopping_) throw std::runtime_error("the service is stopping");
    });
}

void DatabaseWorker::closeWindow(Done done) {
    ServiceMetrics::instance().databaseOutsideWindow(dbParams_.registrationNumber, dbParams_.dbPath);
    auto failure = std::make_shared<std::exception_ptr>();
    cutRuns();
    enforceStopOfRuns();
    stopPolling();
    try {
        // Ending a subscription is a call to the server: one that does not
        // answer has the connection closed under it.
        const CallDeadline deadline(pool_, connection_.database(), dbParams_.connectTimeout);
        endSubscriptions(true);
    } catch (...) {
        *failure = std::current_exception();
    }
    whenRunsEnded([this, done, failure] {
        freeRunners();
        try {
            // A detach waits for the server like any call: a server that does
            // not answer the probe in time has the connection closed first.
            liveness_.probeQuietly(dbParams_.connectTimeout);
            connection_.disconnect();
        } catch (...) {
            if (!*failure) *failure = std::current_exception();
        }
        if (*failure) writeLog(logPrefix() + " Stop Error: " + messageOf(*failure), LogSeverity::Error);
        done();
    });
}

// ---- loading and subscriptions

RunSlots* DatabaseWorker::runSlotsForRunners() {
    if (dbParams_.maxParallelRuns <= 0) return runSlots_;
    if (!ownSlots_)
        ownSlots_ = std::make_unique<RunSlots>(dbParams_.maxParallelRuns, runSlots_);
    else
        ownSlots_->setBound(dbParams_.maxParallelRuns);
    return ownSlots_.get();
}

void DatabaseWorker::setUpRunner(TaskRunner& runner) {
    runner.setRescheduleHandler([this] { postGuarded([this] { onRescheduled(); }); });
    runner.setServerClock(serverClock_);
    runner.setRunSlots(runSlotsForRunners());
    runner.setEndDispatcher([this](std::function<void()> end) { dispatch(std::move(end)); });
    runner.setRunEndedHandler([this] {
        // Not here: the runner that has just ended is still on the stack.
        postGuarded([this] { runNextWhenRunsEnded(); });
    });
}

void DatabaseWorker::loadAndPoll(bool subscribeReload) {
    if (stopping_ || polling_) return;  // stopping, or loaded and polling already
    if (!allRunsEnded()) {
        // The runners of a polling that stopped by itself still run: the
        // load comes after them.
        whenRunsEnded([this, subscribeReload] {
            try {
                loadAndPoll(subscribeReload);
            } catch (...) {
                writeLog(logPrefix() + " Start Error: " + messageOf(std::current_exception()),
                         LogSeverity::Error);
            }
        });
        return;
    }
    freeRunners();
    // A server that stops answering during the load has the connection
    // closed under it: the load fails, and the next pass connects again.
    std::optional<CallDeadline> deadline;
    deadline.emplace(pool_, connection_.database(), dbParams_.connectTimeout);
    TaskLoader::Loaded loaded = loader_.load(dbParams_, [this](TaskRunner& runner) { setUpRunner(runner); });
    if (subscribeReload) ensureReloadSubscription();
    setRunners(std::move(loaded.runners));
    requests_.tasksLoaded(loaded.runRequestTable);
    try {
        subscribeTaskEvents();
    } catch (...) {
        deadline.reset();
        freeRunners();
        throw;
    }
    deadline.reset();
    startPolling();
}

void DatabaseWorker::setRunners(std::vector<std::unique_ptr<TaskRunner>> runners) {
    std::vector<TaskRunner*> stoppable;
    for (const std::unique_ptr<TaskRunner>& runner : runners) stoppable.push_back(runner.get());
    {
        MutexLock lock(stoppableMutex_);
        stoppable_ = std::move(stoppable);
    }
    runners_ = std::move(runners);
    // A stop that began meanwhile reaches these runners too.
    if (stopping_) cutRuns();
}

void DatabaseWorker::freeRunners() {
    {
        MutexLock lock(stoppableMutex_);
        stoppable_.clear();
    }
    // First to last; each has ended its run.
    while (!runners_.empty()) runners_.erase(runners_.begin());
}

void DatabaseWorker::ensureReloadSubscription() {
    if (!events_.active())
        events_.subscribe(*hub_, eventSource(), {kReloadEvent, kRunNowEvent},
                          [this](const std::string& name) { handleEvent(name); });
}

void DatabaseWorker::renewGoneSubscriptions() {
    for (EventSubscriptions* events : {&events_, &taskEvents_}) {
        if (!events->active() || events->alive(dbParams_.connectTimeout)) continue;
        if (events == &events_) {
            events_.end(dbParams_.connectTimeout);
            ensureReloadSubscription();
        } else {
            endTaskEvents();
            subscribeTaskEvents();
        }
    }
}

void DatabaseWorker::subscribeTaskEvents() {
    if (taskEvents_.active()) return;
    eventTasks_.clear();
    for (const std::unique_ptr<TaskRunner>& runner : runners_)
        if (!isTimeDriven(runner->settings().scheduleKind))
            eventTasks_[runner->settings().eventName].push_back(runner.get());
    std::vector<std::string> names;
    for (const auto& [name, runners] : eventTasks_) names.push_back(name);
    try {
        taskEvents_.subscribe(*hub_, eventSource(), names, [this](const std::string& name) { startEventTasks(name); });
    } catch (...) {
        eventTasks_.clear();
        throw;
    }
}

void DatabaseWorker::endTaskEvents() {
    taskEvents_.end(dbParams_.connectTimeout);
    eventTasks_.clear();
}

void DatabaseWorker::endSubscriptions(bool unsubscribeReload) {
    if (unsubscribeReload) events_.end(dbParams_.connectTimeout);
    endTaskEvents();
}

void DatabaseWorker::startEventTasks(const std::string& name) {
    if (stopping_ || closed_ || !afterRuns_.empty()) return;
    const auto found = eventTasks_.find(name);
    if (found == eventTasks_.end()) return;
    for (TaskRunner* runner : found->second) runner->startForEvent();  // during a run: one more run after it
}

void DatabaseWorker::handleEvent(const std::string& name) {
    if (closed_) return;
    if (name == kRunNowEvent) {
        requests_.wake();  // the polling looks for the requests
        if (polling_) armPoll(std::chrono::milliseconds(0));
        return;
    }
    requestReload();
}

void DatabaseWorker::requestReload() {
    // A reload that has not loaded yet will see whatever this event announces.
    if (reloadPending_ || stopping_ || !connection_.connected()) return;
    reloadPending_ = true;
    stopPolling();
    endTaskEvents();
    whenRunsEnded([this] {
        reloadPending_ = false;
        reload();
    });
}

void DatabaseWorker::reload() {
    // Asked for before the window closed or the connection failed: the pass
    // that connects again loads the tasks anyway.
    if (stopping_ || closed_ || !connection_.connected()) return;
    try {
        stopPolling();
        endTaskEvents();
        freeRunners();
        loadAndPoll(false);
    } catch (...) {
        // The subscription stays; the next working-window pass loads again.
        writeLog(logPrefix() + " Reload Error: " + messageOf(std::current_exception()), LogSeverity::Error);
    }
}

// ---- waiting for runs without waiting

void DatabaseWorker::whenRunsEnded(Done next) {
    afterRuns_.push_back(std::move(next));
    for (const std::unique_ptr<TaskRunner>& runner : runners_) runner->dropAheadRun();
    runNextWhenRunsEnded();
}

void DatabaseWorker::runNextWhenRunsEnded() {
    // Once closed, the runners stay as they are for the destructor.
    if (closed_) return;
    while (!afterRuns_.empty() && allRunsEnded()) {
        Done next = std::move(afterRuns_.front());
        afterRuns_.pop_front();
        next();
    }
}

bool DatabaseWorker::allRunsEnded() const {
    return std::all_of(runners_.begin(), runners_.end(),
                       [](const std::unique_ptr<TaskRunner>& runner) { return runner->idle(); });
}

void DatabaseWorker::enforceStopOfRuns() {
    if (closed_) return;  // the destructor waits for the runs itself
    bool running = false;
    for (const std::unique_ptr<TaskRunner>& runner : runners_) {
        if (runner->idle()) continue;
        runner->enforceStop();
        running = true;
    }
    if (!running) return;
    stopTimer_.expires_after(kStopCheck);
    stopTimer_.async_wait(boost::asio::bind_executor(
        strand_, pending_.guard([this](const boost::system::error_code& error) {
            if (!error) enforceStopOfRuns();
        })));
}

// ---- state

size_t DatabaseWorker::taskCount() {
    size_t count = 0;
    runOnStrand(strand_, [&] { count = runners_.size(); });
    return count;
}

DateTime DatabaseWorker::taskNextStartTime(size_t index) {
    DateTime time;
    runOnStrand(strand_, [&] { time = runners_.at(index)->nextStartTime(); });
    return time;
}

bool DatabaseWorker::taskRunning(size_t index) {
    bool running = false;
    runOnStrand(strand_, [&] { running = index < runners_.size() && !runners_[index]->idle(); });
    return running;
}

bool DatabaseWorker::connected() {
    bool result = false;
    runOnStrand(strand_, [&] { result = connection_.connected(); });
    return result;
}

bool DatabaseWorker::subscribed() {
    bool result = false;
    runOnStrand(strand_, [&] { result = events_.active(); });
    return result;
}

size_t DatabaseWorker::taskEventSubscriptions() {
    size_t count = 0;
    runOnStrand(strand_, [&] { count = taskEvents_.count(); });
    return count;
}

}  // namespace tavrix
