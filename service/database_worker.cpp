#include "service/database_worker.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "common/error_text.h"
#include "service/main_thread.h"
#include "service/service_log.h"
#include "tasks/run_requests.h"

namespace tavrix {

namespace {

// A timestamp in both dialects (under dialect 3 a DATE has no time of day).
const char* const kServerTimeSql = "SELECT CAST('NOW' AS TIMESTAMP) from RDB$DATABASE";

const char* const kLoadSql =
    "select ST.ID, ST.NAME, ST.SH_TYPE, ST.TASK_ACTIVE, ST.FIRST_RUN, ST.END_RUN, ST.EVENT_NAME, "
    "ST.TASK_TYPE, "
    "ST.BACKUP_DB, ST.TASK_CODE, shl.next_time, ST.SEND_EMAIL, ST.SMTPServer, ST.SMTPPort, ST. SMTPAccount, "
    "ST.SMTPPassword, ST.OwnEmailAddress, ST.EMailToAddress, ST.SubjectBeginTemplate, ST.BodyBeginTemplate, "
    "ST.ScriptDir, ST.ScriptDoneDir from SHD$TASKS ST inner join shd$last shl on (shl.id = st.id) where "
    "st.task_active = 1 and st.id > -1 and (st.first_run is null or st.first_run <= 'NOW') and "
    "(st.end_run is null or st.end_run >= 'NOW') order by shl.id";

const char* const kReloadEvent = "SHD_RELOAD";
const char* const kRunNowEvent = "SHD_RUN_NOW";

const char* const kRunRequestTableSql =
    "select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'SHD$RUN_NOW'";
// Why the service does not run a requested task: the load's conditions, in words.
const char* const kRunRequestsSql =
    "select R.N, R.ID, case "
    "when T.ID is null then 'the task does not exist' "
    "when T.TASK_ACTIVE is distinct from 1 then 'the task is not active' "
    "when T.ID > -1 and (T.FIRST_RUN is null or T.FIRST_RUN <= 'NOW') and "
    "(T.END_RUN is null or T.END_RUN >= 'NOW') then '' "
    "else 'the task is outside its run dates' end as NOT_RUN_BECAUSE "
    "from SHD$RUN_NOW R left join SHD$TASKS T on T.ID = R.ID order by R.N";
constexpr double kOneMinute = DateTime::kOneMinute;
// The most event names that one subscription takes.
constexpr size_t kEventsPerSubscription = 15;
// The longest event name Firebird takes.
constexpr size_t kMaxEventName = 255;

constexpr int64_t kMsPerDay = 86400000;

void dispatchToMainThread(std::function<void()> delivery) {
    MainThread::post(std::move(delivery));
}

// Whether a step planned for `at`, at most `interval` after it was planned,
// is due at now: when now has reached it, or lies more than an interval
// before it (the local clock was set back meanwhile).
bool stepIsDue(DateTime now, DateTime at, double interval) {
    return !(now < at) || at - now > interval;
}

int64_t millisecondsOfDay(DateTime timeOfDay) {
    return std::llround(timeOfDay.days() * kMsPerDay);
}

// Closes a connection under a call that has not come back within its
// limit: Firebird 3 has no time-out of its own for a statement.
class CallDeadline {
  public:
    CallDeadline(fb::Database& db, std::chrono::milliseconds limit)
        : db_(db), limit_(limit), watch_([this] { watch(); }) {}
    ~CallDeadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        watch_.join();
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, limit_, [this] { return done_; })) db_.abortConnection();
    }

    fb::Database& db_;
    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;  // last: it uses everything above
};

}  // namespace

// Lets a reload queued on the main thread find its worker, or learn that the
// worker is gone.
struct DatabaseWorker::ReloadToken {
    std::recursive_mutex mutex;
    DatabaseWorker* owner = nullptr;
};

DatabaseWorker::DatabaseWorker()
    : loadTransaction_(connection_.database(), {"read", "nowait", "read_committed", "rec_version"}),
      events_(connection_.database(), dispatchToMainThread,
              [this](const std::string& name, int count) { onReloadEvent(name, count); }),
      loadQuery_(connection_.database(), loadTransaction_),
      serverTimeQuery_(connection_.database(), connection_.readTransaction()),
      requestsTransaction_(connection_.database(), {"read", "read_committed", "rec_version", "nowait"}),
      requestsQuery_(connection_.database(), requestsTransaction_),
      reloadToken_(std::make_shared<ReloadToken>()),
      thread_({.work = [this] { poll(); },
               .endOfRun =
                   [this] {
                       // A connection closed under the loop has nothing left to commit.
                       if (!connectionAborted_) connection_.endRun();
                   },
               .afterFailedEnd = [this] { connection_.abandonRun(); },
               .logPrefix = [this] { return logPrefix(); }}) {
    loadQuery_.setAutoStartTransaction(true);
    serverTimeQuery_.setAutoStartTransaction(true);
    serverTimeQuery_.setSql(kServerTimeSql);
    requestsQuery_.setAutoStartTransaction(true);
    requestsQuery_.setSql(kRunRequestsSql);
    connection_.releaseBeforeDisconnect({&loadQuery_, &serverTimeQuery_, &requestsQuery_},
                                        {&loadTransaction_, &requestsTransaction_});
    reloadToken_->owner = this;
}

DatabaseWorker::~DatabaseWorker() {
    // First, so that a reload or a pass waiting on a run or on the server
    // comes to its end soon.
    beginStop();
    {
        // Waits for a queued reload that is running now.
        std::lock_guard token(reloadToken_->mutex);
        reloadToken_->owner = nullptr;
    }
    events_.unregisterEvents();
    auto lock = lockWorker();
    try {
        stopPolling(true, RunnerStop::Cut);
    } catch (...) {
    }
    connection_.disconnectQuietly();
}

void DatabaseWorker::beginStop() {
    stopping_ = true;
    cutRuns();
    abortConnection();
}

void DatabaseWorker::cutRuns() {
    thread_.requestStop();
    std::lock_guard tasks(tasksMutex_);
    for (const std::unique_ptr<TaskRunner>& task : tasks_) task->askToStop();
}

void DatabaseWorker::abortConnection() {
    connectionAborted_ = true;
    connection_.database().abortConnection();
}

std::unique_lock<std::mutex> DatabaseWorker::lockWorker() {
    MainThread::lock(workerMutex_);
    return std::unique_lock(workerMutex_, std::adopt_lock);
}

void DatabaseWorker::setDbParams(const TaskSettings& params) {
    auto lock = lockWorker();
    if (!thread_.idle()) stopPolling(true);
    dbParams_ = params;
    serverClock_->setLogPrefix(logPrefix());
    connection_.setDatabase(params.dbPath, params.dbLogin, params.dbPass, params.sqlDialect, params.charset);
    connection_.database().setConnectTimeout(params.connectTimeout);
}

bool DatabaseWorker::isInWorkingWindow(const std::array<TimeInterval, 7>& weekTime, DateTime localTime) {
    // Whole milliseconds, so that 10:00:00 is 10:00 and not a hair before it.
    const DateTime::Parts p = localTime.parts();
    const int weekDay = DateTime::fromDate(p.year, p.month, p.day).dayOfWeek();
    const int64_t now = millisecondsOfDay(DateTime::fromTime(p.hour, p.minute, p.second, p.millisecond));
    const TimeInterval& window = weekTime[static_cast<size_t>(weekDay)];
    return millisecondsOfDay(window.timeFrom) <= now && now < millisecondsOfDay(window.timeTo);
}

void DatabaseWorker::checkWorkingWindow() {
    auto lock = lockWorker();
    if (isInWorkingWindow(dbParams_.weekTime, Clock::current().now()))
        serveWindow();
    else
        closeWindow();
}

void DatabaseWorker::serveWindow() {
    if (stopping_) return;
    std::unique_lock connection(connectionMutex_, std::defer_lock);
    if (!connection.try_lock_for(dbParams_.connectTimeout)) {
        abortConnection();
        connection.lock();
    }
    try {
        ensureLiveConnection();
        loadAndPoll(true);
        lastPassFailed_ = false;
        return;
    } catch (...) {
        lastPassFailed_ = true;
        if (!stopping_)
            writeLog(logPrefix() + " Start Error: " + messageOf(std::current_exception()), LogSeverity::Error);
    }
    // Runners and a running polling loop stay as they are; the next pass tries again.
    events_.unregisterEvents();
    endTaskEventSubscriptions();
    connection_.disconnectQuietly();
}

bool DatabaseWorker::ensureLiveConnection() {
    // A stop that came since the pass began has closed the connection or
    // found no connect to abandon: no call is started on it any more.
    if (stopping_) throw std::runtime_error("the service is stopping");
    if (connection_.connected()) {
        try {
            probeServerTime();
            return false;
        } catch (...) {
            // Gone (the server was stopped or killed, and may be back), not
            // answering, or not usable: replaced below.
            connection_.readTransaction().rollbackQuietly();
        }
    }
    // The subscriptions go with the old connection. While no new one can be
    // had, the runners and the polling loop stay as they are.
    endSubscriptions(true);
    connection_.disconnectQuietly();
    connectionAborted_ = false;
    if (stopping_) throw std::runtime_error("the service is stopping");
    connection_.connect();
    probeServerTime();
    // What was loaded on a connection that has gone is replaced: the tasks
    // are loaded again, so that a change made meanwhile counts and every
    // event is subscribed where it is posted.
    stopLoop(RunnerStop::Wait);
    freeTasks(RunnerStop::Wait);
    return true;
}

void DatabaseWorker::closeWindow() {
    std::exception_ptr failure;
    try {
        stopPolling(true, RunnerStop::Cut);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        // A detach waits for the server like any call: a server that does
        // not answer the probe in time has the connection closed first.
        if (connection_.connected()) {
            try {
                probeServerTime();
            } catch (...) {
                connection_.readTransaction().rollbackQuietly();
            }
        }
        connection_.disconnect();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) writeLog(logPrefix() + " Stop Error: " + messageOf(failure), LogSeverity::Error);
}

void DatabaseWorker::probeServerTime() {
    // The value is not used: the statement proves that the connection works.
    // A server that does not answer within the connect time-out has the
    // connection closed under the statement, which then fails.
    const CallDeadline deadline(connection_.database(), dbParams_.connectTimeout);
    serverTimeQuery_.execute();
    const DateTime serverNow = serverTimeQuery_.field(0).asDateTime();
    serverTimeQuery_.close();
    serverClock_->takeReading(serverNow);
    fb::Transaction& read = connection_.readTransaction();
    if (read.active()) read.commit();
}

void DatabaseWorker::followLocalClockJump() {
    Clock& clock = Clock::current();
    const double localOffset = clock.now().days() - clock.steadyDays();
    const bool jumped = localClockOffset_ && std::fabs(localOffset - *localClockOffset_) > ServerClock::kTolerance;
    localClockOffset_ = localOffset;
    if (!jumped || stopping_ || thread_.stopRequested()) return;
    std::unique_lock connection(connectionMutex_, std::try_to_lock);
    // A pass that holds the connection reads the server's time itself.
    if (!connection || !connection_.connected()) return;
    try {
        probeServerTime();
    } catch (...) {
        // The next pass finds out what is wrong with the connection.
        connection_.readTransaction().rollbackQuietly();
    }
}

void DatabaseWorker::startTasks(bool subscribeReload) {
    auto lock = lockWorker();
    loadAndPoll(subscribeReload);
}

void DatabaseWorker::stopTasks(bool unsubscribeReload) {
    auto lock = lockWorker();
    stopPolling(unsubscribeReload);
}

void DatabaseWorker::subscribeReload() {
    auto lock = lockWorker();
    ensureReloadSubscription();
}

void DatabaseWorker::ensureReloadSubscription() {
    if (!events_.registered()) events_.registerEvents({kReloadEvent, kRunNowEvent});
}

void DatabaseWorker::loadAndPoll(bool subscribeReload) {
    if (stopping_ || !thread_.idle()) return;  // stopping, or loaded and polling already
    freeTasks();                               // what a loop that ended by itself left behind
    std::vector<std::unique_ptr<TaskRunner>> loaded;
    // A server that stops answering during the load has the connection
    // closed under it: the load fails, and the next pass connects again.
    std::optional<CallDeadline> deadline;
    deadline.emplace(connection_.database(), dbParams_.connectTimeout);
    try {
        loadQuery_.close();
        loadQuery_.setSql(kLoadSql);
        try {
            runRequestTable_ = hasRunRequestTable();
            loadQuery_.execute();
            for (; !loadQuery_.eof(); loadQuery_.next()) addRunner(loaded);
        } catch (...) {
            try {
                finishLoadStatement();
            } catch (...) {
            }
            throw;
        }
        finishLoadStatement();
        if (subscribeReload) ensureReloadSubscription();
    } catch (...) {
        // A load that fails part way leaves no runners behind, so that the
        // next load starts afresh and no task gets two runners.
        loaded.clear();
        throw;
    }
    {
        std::lock_guard tasks(tasksMutex_);
        tasks_ = std::move(loaded);
    }
    ++loads_;
    upgradeReloadAsked_ = false;
    try {
        ensureTaskEventSubscriptions();
    } catch (...) {
        deadline.reset();
        freeTasks();
        throw;
    }
    deadline.reset();
    thread_.start([this] { connection_.beginRun(); });
}

bool DatabaseWorker::hasRunRequestTable() {
    fb::Query check(connection_.database(), loadTransaction_);
    check.setAutoStartTransaction(true);
    check.setSql(kRunRequestTableSql);
    check.execute();
    const bool found = !check.eof();
    check.close();
    return found;
}

void DatabaseWorker::finishLoadStatement() {
    loadQuery_.close();
    loadQuery_.unprepare();
    if (loadTransaction_.active()) loadTransaction_.commit();
}

TaskSettings DatabaseWorker::settingsOfRow() const {
    const fb::Query& row = loadQuery_;
    TaskSettings p;
    p.dbPath = dbParams_.dbPath;
    p.dbLogin = dbParams_.dbLogin;
    p.dbPass = dbParams_.dbPass;
    p.connectTimeout = dbParams_.connectTimeout;
    p.registrationNumber = dbParams_.registrationNumber;
    p.keepConnected = dbParams_.keepConnected;
    p.sqlDialect = dbParams_.sqlDialect;
    p.charset = dbParams_.charset;
    p.runRequests = runRequestTable_;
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

void DatabaseWorker::addRunner(std::vector<std::unique_ptr<TaskRunner>>& loaded) {
    const TaskSettings p = settingsOfRow();
    try {
        if (loadQuery_.field("SH_TYPE").isNull()) throw std::runtime_error("No schedule kind (SH_TYPE is NULL)");
        // Checked here rather than at the subscription, which takes the
        // names of all event tasks at once and would fail for them all.
        if (!isTimeDriven(p.scheduleKind) && (p.eventName.empty() || p.eventName.size() > kMaxEventName))
            throw std::runtime_error("Invalid event name '" + p.eventName + "'");
        auto runner = std::make_unique<TaskRunner>();
        runner->setRescheduleHandler([this] { rescheduled_ = true; });
        runner->setServerClock(serverClock_);
        runner->setSettings(p);
        loaded.push_back(std::move(runner));
    } catch (const std::exception& e) {
        writeLog(TaskRunner::logPrefixOf(p.registrationNumber, p.taskId) + " Load Error: " + e.what(),
                 LogSeverity::Error);
    }
}

void DatabaseWorker::ensureTaskEventSubscriptions() {
    if (!taskEvents_.empty()) return;
    eventTasks_.clear();
    for (const std::unique_ptr<TaskRunner>& task : tasks_)
        if (!isTimeDriven(task->settings().scheduleKind))
            eventTasks_[task->settings().eventName].push_back(task.get());
    std::vector<std::string> names;
    for (const auto& [name, runners] : eventTasks_) names.push_back(name);
    try {
        for (size_t first = 0; first < names.size(); first += kEventsPerSubscription) {
            const size_t end = std::min(names.size(), first + kEventsPerSubscription);
            auto subscription = std::make_unique<fb::EventAlerter>(
                connection_.database(), dispatchToMainThread,
                [this](const std::string& name, int) { startEventTasks(name); });
            subscription->registerEvents({names.begin() + static_cast<std::ptrdiff_t>(first),
                                          names.begin() + static_cast<std::ptrdiff_t>(end)});
            taskEvents_.push_back(std::move(subscription));
        }
    } catch (...) {
        endTaskEventSubscriptions();
        throw;
    }
}

void DatabaseWorker::endTaskEventSubscriptions() {
    // Each returns once no delivery of it runs or will start.
    taskEvents_.clear();
    eventTasks_.clear();
}

void DatabaseWorker::startEventTasks(const std::string& name) {
    const auto found = eventTasks_.find(name);
    if (found == eventTasks_.end()) return;
    for (TaskRunner* task : found->second) task->startForEvent();  // during a run: one more run after it
}

void DatabaseWorker::stopPolling(bool unsubscribeReload, RunnerStop how) {
    if (how == RunnerStop::Cut) cutRuns();
    // The loop first: it may hold the connection, which the subscriptions need.
    stopLoop(how);
    {
        std::lock_guard connection(connectionMutex_);
        // Ending a subscription is a call to the server: one that does not
        // answer has the connection closed under it.
        std::optional<CallDeadline> deadline;
        if (how == RunnerStop::Cut) deadline.emplace(connection_.database(), dbParams_.connectTimeout);
        endSubscriptions(unsubscribeReload);
    }
    freeTasks(how);
}

void DatabaseWorker::stopLoop(RunnerStop how) {
    thread_.requestStop();
    if (how == RunnerStop::Cut) {
        // A loop that does not come back is waiting for a server that does
        // not answer.
        const auto giveUpAt = std::chrono::steady_clock::now() + TaskRunner::kCancelAfter;
        while (!thread_.idle() && std::chrono::steady_clock::now() < giveUpAt) {
            if (MainThread::isCurrent())
                MainThread::processFor(std::chrono::milliseconds(5));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!thread_.idle()) abortConnection();
    }
    thread_.stop();
}

void DatabaseWorker::endSubscriptions(bool unsubscribeReload) {
    if (unsubscribeReload) events_.unregisterEvents();
    endTaskEventSubscriptions();
}

void DatabaseWorker::freeTasks(RunnerStop how) {
    // Every run is waited for (or cut, all at the same time) before the
    // first runner goes: a reload lets every run end as it would.
    if (how == RunnerStop::Cut) cutRuns();
    for (const std::unique_ptr<TaskRunner>& task : tasks_) task->waitForRun();
    // First to last.
    for (;;) {
        std::unique_ptr<TaskRunner> task;
        {
            std::lock_guard tasks(tasksMutex_);
            if (tasks_.empty()) break;
            task = std::move(tasks_.front());
            tasks_.erase(tasks_.begin());
        }
    }
}

std::chrono::milliseconds DatabaseWorker::sleepBeforeNextPass(DateTime now, DateTime earliestDue) {
    // Up to the next whole millisecond; the day count's rounding (under a
    // microsecond) does not make one more.
    const double ms = std::ceil((earliestDue - now) * kMsPerDay - 1e-3);
    if (!(ms > 0)) return std::chrono::milliseconds(0);
    if (ms >= static_cast<double>(kPollInterval.count())) return kPollInterval;
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

DateTime DatabaseWorker::startDueTasks() {
    // One reading for the whole pass: a task due a moment after it sets the
    // end of the sleep instead.
    rescheduled_ = false;  // this pass sees every due time set so far
    const DateTime now = serverClock_->now();
    DateTime earliestDue = now + kPollInterval.count() / static_cast<double>(kMsPerDay);
    const DateTime connectFrom = now + TaskRunner::kConnectAhead.count() / static_cast<double>(kMsPerDay);
    for (const std::unique_ptr<TaskRunner>& task : tasks_) {
        if (thread_.stopRequested()) break;
        // A failed start waits for its retry.
        const DateTime due = task->nextAttemptTime();
        if (due <= now)
            // A task that stays due (running, or its row locked) is looked at
            // again after a whole interval, never sooner.
            task->start();
        else {
            // Its run connects meanwhile and starts the work at the due time.
            if (due <= connectFrom) task->startAhead();
            if (due < earliestDue) earliestDue = due;
        }
    }
    return earliestDue;
}

void DatabaseWorker::poll() {
    while (!thread_.stopRequested()) {
        followLocalClockJump();
        const DateTime earliestDue = startDueTasks();
        serveRequestsAndHistory();
        // Measured against the clock after the pass; the local clock set back
        // meanwhile makes the sleep no longer than an interval, set forward
        // makes the next pass come at once.
        const std::chrono::milliseconds sleep = sleepBeforeNextPass(serverClock_->now(), earliestDue);
        if (sleep.count() > 0) sleepUntil(earliestDue, sleep);
    }
}

DateTime DatabaseWorker::earliestDueAfter(DateTime now, DateTime limit) const {
    DateTime earliest = limit;
    for (const std::unique_ptr<TaskRunner>& task : tasks_) {
        const DateTime due = task->nextAttemptTime();
        if (now < due && due < earliest) earliest = due;
    }
    return earliest;
}

void DatabaseWorker::sleepUntil(DateTime wakeAt, std::chrono::milliseconds longest) {
    // The pieces are measured against the clock, so that the small delays of
    // many pieces do not add up to a late start; their sum stays within
    // longest, so that a clock set back meanwhile does not prolong the sleep.
    while (longest.count() > 0) {
        if (runRequestPosted_.exchange(false)) {
            requestCheckDue_ = true;
            return;
        }
        const DateTime now = serverClock_->now();
        // A due time that a run has just set may come sooner. One that has
        // passed already waits for the end of the interval, so that a task
        // whose runs leave it due at once runs no more often than before.
        if (rescheduled_.exchange(false)) wakeAt = earliestDueAfter(now, wakeAt);
        const std::chrono::milliseconds left = sleepBeforeNextPass(now, wakeAt);
        if (left.count() == 0) return;
        const std::chrono::milliseconds piece = std::min({left, longest, kRescheduleCheck});
        if (!thread_.sleepUnlessStopped(piece)) return;
        longest -= piece;
    }
}

void DatabaseWorker::onReloadEvent(const std::string& name, int /*count*/) {
    if (name == kRunNowEvent) {
        runRequestPosted_ = true;  // the polling loop looks for the requests
        return;
    }
    // A reload further up the main thread's stack has not loaded yet: it
    // will see whatever this event announces.
    if (reloading_) return;
    std::unique_lock lock(workerMutex_, std::try_to_lock);
    if (lock) {
        reload();
        return;
    }
    // A pass holds the worker. Waiting for it inside this handler would hold
    // up whoever ends the SHD_RELOAD subscription, so the reload is queued.
    if (reloadQueued_) return;
    reloadQueued_ = true;
    std::shared_ptr<ReloadToken> token = reloadToken_;
    const bool queued = MainThread::post([token] {
        std::lock_guard guard(token->mutex);
        if (token->owner) token->owner->reloadWhenFree();
    });
    if (!queued) reloadQueued_ = false;
}

void DatabaseWorker::reloadWhenFree() {
    reloadQueued_ = false;
    if (reloading_) return;
    reloading_ = true;  // events delivered while we wait are covered by this reload
    auto lock = lockWorker();
    reload();
}

void DatabaseWorker::reload() {
    // Queued before the window closed or the connection failed: the pass
    // that connects again loads the tasks anyway.
    if (stopping_ || !connection_.connected()) return;
    reloading_ = true;
    try {
        stopPolling(false);
        loadAndPoll(false);
    } catch (...) {
        // The subscription stays; the next working-window pass loads again.
        writeLog(logPrefix() + " Reload Error: " + messageOf(std::current_exception()), LogSeverity::Error);
    }
    reloading_ = false;
}

void DatabaseWorker::queueReload() {
    std::shared_ptr<ReloadToken> token = reloadToken_;
    MainThread::post([token] {
        std::lock_guard guard(token->mutex);
        if (token->owner) token->owner->onReloadEvent(kReloadEvent, 1);
    });
}

void DatabaseWorker::serveRequestsAndHistory() {
    // Not once the stop has begun: a call that starts on the connection after
    // the stop has closed it may wait for an answer that never comes.
    if (stopping_ || thread_.stopRequested()) return;
    std::unique_lock connection(connectionMutex_, std::try_to_lock);
    if (!connection || !connection_.connected()) return;  // a pass holds it: the next loop looks
    const DateTime now = Clock::current().now();
    startRequestedTasks(now);
    pruneRunLogStep(now);
}

TaskRunner* DatabaseWorker::runnerOf(int taskId) const {
    for (const std::unique_ptr<TaskRunner>& task : tasks_)
        if (task->settings().taskId == taskId) return task.get();
    return nullptr;
}

std::vector<DatabaseWorker::RunRequest> DatabaseWorker::readRunRequests() {
    std::vector<RunRequest> requests;
    try {
        requestsQuery_.close();
        requestsQuery_.execute();
        for (; !requestsQuery_.eof(); requestsQuery_.next())
            requests.push_back({requestsQuery_.field("N").asInt64(), requestsQuery_.field("ID").asInt(),
                                requestsQuery_.field("NOT_RUN_BECAUSE").asString()});
        requestsQuery_.close();
        requestsTransaction_.commit();
    } catch (...) {
        try {
            requestsQuery_.close();
        } catch (...) {
        }
        requestsTransaction_.rollbackQuietly();
        throw;
    }
    return requests;
}

void DatabaseWorker::startRequestedTasks(DateTime now) {
    const double interval = kPollInterval.count() / static_cast<double>(kMsPerDay);
    if (!requestCheckDue_ && !stepIsDue(now, nextRequestCheck_, interval)) return;
    requestCheckDue_ = false;
    nextRequestCheck_ = now + interval;
    if (!runRequestTable_) {
        watchForUpgrade(now);
        return;
    }
    std::vector<RunRequest> requests;
    try {
        requests = readRunRequests();
        requestCheckFailing_ = false;
    } catch (...) {
        // Once per spell of failures: the loop looks again every second. A
        // look cut short by the stop is no failure worth a line.
        if (!requestCheckFailing_ && !thread_.stopRequested())
            writeLog(logPrefix() + " Run request Error: " + messageOf(std::current_exception()), LogSeverity::Error);
        requestCheckFailing_ = true;
        return;
    }
    std::map<int64_t, uint64_t> stillAsked;
    for (const RunRequest& request : requests) {
        answerRunRequest(request);
        const auto asked = reloadAskedFor_.find(request.number);
        if (asked != reloadAskedFor_.end()) stillAsked.insert(*asked);
    }
    reloadAskedFor_ = std::move(stillAsked);
}

void DatabaseWorker::answerRunRequest(const RunRequest& request) {
    if (TaskRunner* runner = runnerOf(request.taskId)) {
        runner->startRequested();  // a runner in the middle of a run takes the request at the next pass
        return;
    }
    if (!request.notRunBecause.empty()) {
        dropRunRequest(request, request.notRunBecause);
        return;
    }
    // A task the service runs, loaded after the runners were: a reload
    // brings its runner; one that still has none could not be loaded.
    const auto asked = reloadAskedFor_.find(request.number);
    if (asked == reloadAskedFor_.end()) {
        reloadAskedFor_[request.number] = loads_;
        queueReload();
    } else if (loads_ > asked->second) {
        dropRunRequest(request, "the task could not be loaded");
        reloadAskedFor_.erase(asked);
    }
}

void DatabaseWorker::dropRunRequest(const RunRequest& request, const std::string& why) {
    try {
        fb::Transaction write(connection_.database(), {"write", "read_committed", "rec_version", "nowait"});
        write.start();
        fb::Query drop(connection_.database(), write);
        drop.setSql("delete from SHD$RUN_NOW where N = ?");
        drop.param(0).setInt(request.number);
        drop.execute();
        const bool dropped = drop.rowCounts().deleted > 0;
        write.commit();
        // Two services may both come to it: the one that deletes it says so.
        if (dropped)
            writeLog(TaskRunner::logPrefixOf(dbParams_.registrationNumber, request.taskId) + " Run request " +
                         std::to_string(request.number) + " dropped: " + why,
                     LogSeverity::Error);
    } catch (...) {
        writeLog(TaskRunner::logPrefixOf(dbParams_.registrationNumber, request.taskId) + " Run request " +
                     std::to_string(request.number) + " Error: " + messageOf(std::current_exception()),
                 LogSeverity::Error);
    }
}

void DatabaseWorker::watchForUpgrade(DateTime now) {
    if (upgradeReloadAsked_ || !stepIsDue(now, nextTableCheck_, kOneMinute)) return;
    nextTableCheck_ = now + kOneMinute;
    try {
        fb::Transaction read(connection_.database(), {"read", "read_committed", "rec_version", "nowait"});
        read.start();
        fb::Query check(connection_.database(), read);
        check.setSql(kRunRequestTableSql);
        check.execute();
        const bool upgraded = !check.eof();
        check.close();
        read.commit();
        if (!upgraded) return;
        upgradeReloadAsked_ = true;
        queueReload();
    } catch (...) {
        // The next look, a minute on, or the next pass of the working window tells.
    }
}

void DatabaseWorker::pruneRunLogStep(DateTime now) {
    const int days = dbParams_.keepLogDays;
    if (days <= 0) return;
    const double interval = std::chrono::duration<double, std::ratio<86400>>(kPruneInterval).count();
    if (!pruning_.active && !stepIsDue(now, nextPruneAt_, interval)) return;
    try {
        if (!pruning_.active) pruning_ = {true, runLogCutoff(connection_.database(), days), 0};
        const auto sliceEnd = std::chrono::steady_clock::now() + kPruneSlice;
        do {
            const int64_t deleted = pruneRunLogBatch(connection_.database(), pruning_.cutoff, kPruneBatchRows);
            pruning_.deleted += deleted;
            if (deleted < kPruneBatchRows) {
                pruning_.active = false;
                nextPruneAt_ = now + interval;
                writeLog(logPrefix() + " Log pruned: " + std::to_string(pruning_.deleted) + " rows older than " +
                         std::to_string(days) + " days deleted");
                return;
            }
        } while (std::chrono::steady_clock::now() < sliceEnd && !thread_.stopRequested());
    } catch (...) {
        pruning_.active = false;
        nextPruneAt_ = now + std::chrono::duration<double, std::ratio<86400>>(kPruneRetry).count();
        if (!thread_.stopRequested())
            writeLog(logPrefix() + " Log prune Error: " + messageOf(std::current_exception()),
                     LogSeverity::Error);
    }
}

size_t DatabaseWorker::taskCount() {
    auto lock = lockWorker();
    return tasks_.size();
}

DateTime DatabaseWorker::taskNextStartTime(size_t index) {
    auto lock = lockWorker();
    return tasks_.at(index)->nextStartTime();
}

bool DatabaseWorker::taskRunning(size_t index) {
    auto lock = lockWorker();
    return index < tasks_.size() && !tasks_[index]->idle();
}

}  // namespace tavrix
