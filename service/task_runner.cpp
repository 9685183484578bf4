#include "service/task_runner.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "fb/error.h"
#include "service/missed_runs.h"
#include "service/run_notices.h"
#include "service/service_log.h"
#include "service/service_sql.h"
#include "service/task_run_shared.h"
#include "tasks/schedule_preview.h"
#include "tasks/task_repository.h"

namespace tavrix {

using namespace task_run;

namespace {

const char* const kLockSql =
    "select  shl.last_time, shl.next_time\n"
    "from shd$last shl\n"
    "where shl.id = :id\n"
    "with lock";

const char* const kClaimRequestsSql = "update SHD$RUN_NOW set STARTED = CURRENT_TIMESTAMP where ID = :ID";
const char* const kConsumeRequestsSql = "delete from SHD$RUN_NOW where ID = :ID and STARTED is not null";

// How often waitForRun looks at the run it waits for.
constexpr std::chrono::milliseconds kWaitSlice{5};
// How often a run started ahead looks whether it is to be dropped while it
// waits for its due time, and how much longer than kConnectAhead it waits
// at most.
constexpr std::chrono::milliseconds kDueWaitPiece{100};
constexpr std::chrono::milliseconds kWaitLimitMargin{1000};
// A task found under its row lock to be due within this time waits for it
// there; one due later gives the lock back.
constexpr double kDueWaitUnderLock = 2 * DateTime::kOneSecond;

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TaskRunner::TaskRunner()
    : lockTransaction_(connection_.database(), {"write", "nowait", "read_committed", "rec_version"}),
      workQuery_(connection_.database(), connection_.writeTransaction()),
      logRowQuery_(connection_.database(), lockTransaction_),
      lockQuery_(connection_.database(), lockTransaction_),
      consumeQuery_(connection_.database(), lockTransaction_),
      serverTimeQuery_(connection_.database(), connection_.readTransaction()),
      thread_({.work = [this] { run(); },
               // The commit and the detach wait for the server: on the run's thread.
               .endOnRunThread =
                   [this] {
                       connection_.endRun();
                       heldSlot_.release();  // the next run waiting for one takes it
                   },
               .endOfRun = [this] { takeEventPostsOfRun(); },
               .afterFailedEnd =
                   [this] {
                       heldSlot_.release();
                       connection_.abandonRun();
                   },
               .logPrefix = [this] { return logPrefix(); },
               .afterIdle =
                   [this] {
                       if (runEnded_) runEnded_();
                   }}) {
    for (fb::Query* query : {&workQuery_, &logRowQuery_, &lockQuery_, &consumeQuery_, &serverTimeQuery_})
        query->setAutoStartTransaction(true);
    presence_->runner = this;
    lockQuery_.setSql(kLockSql);
    logRowQuery_.setSql(kLogSql);
    consumeQuery_.setSql(kConsumeRequestsSql);
    serverTimeQuery_.setSql(kServerTimeSql);
    connection_.releaseBeforeDisconnect(
        {&workQuery_, &logRowQuery_, &lockQuery_, &consumeQuery_, &serverTimeQuery_}, {&lockTransaction_});
}

TaskRunner::~TaskRunner() {
    {
        // A grant dispatched to the owner's executor finds the runner gone.
        std::lock_guard guard(presence_->mutex);
        presence_->runner = nullptr;
    }
    withdrawAsk();
    try {
        askToStop();
        waitForRun();
        thread_.stop();
    } catch (...) {
    }
    connection_.disconnectQuietly();
}

void TaskRunner::askToStop() {
    int64_t never = 0;
    stopAskedAt_.compare_exchange_strong(never, steadyNow());
    thread_.requestStop();
    withdrawAsk();
}

void TaskRunner::dropAheadRun() {
    dropWaitingRun_ = true;
    withdrawAsk();
}

void TaskRunner::enforceStop() {
    const int64_t askedAt = stopAskedAt_.load();
    if (askedAt == 0 || idle()) return;
    thread_.requestStop();  // a run that started after the request is asked too
    const std::chrono::nanoseconds waited(steadyNow() - askedAt);
    if (waited >= kCancelAfter) cancelStatementOnce();
    if (waited >= kAbortAfter) closeConnectionOnce();
}

void TaskRunner::waitForRun() {
    dropAheadRun();
    while (!idle()) {
        enforceStop();
        std::this_thread::sleep_for(kWaitSlice);
    }
}

std::string TaskRunner::logPrefix() const {
    return logPrefixOf(settings_.registrationNumber, settings_.taskId);
}

std::string TaskRunner::logPrefixOf(int registrationNumber, int taskId) {
    return "TBGTask_" + std::to_string(registrationNumber) + "-" + std::to_string(taskId) + ".";
}

void TaskRunner::setSettings(const TaskSettings& settings) {
    if (!idle()) throw std::runtime_error("Could not set ShdParams during Task execution");
    settings_ = settings;
    connection_.setDatabase(settings.dbPath, settings.dbLogin, settings.dbPass, settings.sqlDialect,
                            settings.charset, settings.connectTimeout);
    connection_.setKeepConnected(settings.keepConnected);
    serverClock_->setLogPrefix("Database_" + std::to_string(settings.registrationNumber));
    applyLockWait();
    hasRunMarks_.reset();
    hasRetryColumns_.reset();
    pendingRetry_.reset();
    suspectMark_.reset();
    ownIdleMark_.reset();
    // A task with retries may have one pending in its row, which the load
    // does not read: its first run looks, and goes on only when something is
    // due (an event-driven task: its retry).
    dueFromRow_ = RetryPlan(settings.control).retries();
    setNextStartTime(dueFromRow_ ? DateTime(0.0) : settings.nextTime);
}

bool TaskRunner::isDue() const {
    return serverClock_->now().days() >= nextStartTime_.load();
}

DateTime TaskRunner::nextAttemptTime() const {
    return DateTime(std::max(nextStartTime_.load(), retryAt_.load()));
}

void TaskRunner::start() {
    begin(false, false);
}

void TaskRunner::begin(bool forRequests, bool ahead) {
    if (!slots_) {
        startThread(forRequests, ahead);
        return;
    }
    if (!idle()) return;  // the run in progress takes what this start is for, as it would without the bound
    // Due now: a run request, or a start at the due time (a retry's included).
    const DateTime due = forRequests || !ahead ? std::min(serverClock_->now(), nextAttemptTime()) : nextAttemptTime();
    uint64_t ask = 0;
    {
        MutexLock lock(slotMutex_);
        if (asked_) {
            askedForRequests_ = askedForRequests_ || forRequests;
            askedAhead_ = askedAhead_ && ahead;
            // Granted and on its way, or waiting for a moment no later than this one.
            if (!ticket_.waiting() || !(due < askedDue_)) return;
            // Asked ahead for a later moment: asked again for now.
        }
        asked_ = true;
        askedForRequests_ = forRequests;
        askedAhead_ = ahead;
        askedDue_ = due;
        ask = ++asks_;
    }
    // Not under the lock: a slot free now is granted before ask() returns.
    std::weak_ptr<Presence> presence = presence_;
    WorkerThread::Dispatch dispatch = thread_.endDispatcher();
    RunTicket ticket = slots_->ask(due, [presence, dispatch, ask](RunSlot slot) {
        auto held = std::make_shared<RunSlot>(std::move(slot));
        auto take = [presence, ask, held] {
            std::shared_ptr<Presence> here = presence.lock();
            if (!here) return;
            std::lock_guard guard(here->mutex);
            if (here->runner) here->runner->takeSlot(ask, std::move(*held));
        };
        if (dispatch)
            dispatch(std::move(take));
        else
            take();
    });
    MutexLock lock(slotMutex_);
    // A later ask or a withdrawal meanwhile: this one is not wanted.
    if (ask == asks_) ticket_ = std::move(ticket);
}

void TaskRunner::takeSlot(uint64_t ask, RunSlot slot) {
    bool forRequests = false, ahead = false;
    {
        MutexLock lock(slotMutex_);
        // A slot for an ask withdrawn since, or for a runner being stopped, goes back.
        if (ask != asks_) return;
        asked_ = false;
        if (stopAskedAt_.load() != 0 || !idle()) return;
        forRequests = askedForRequests_;
        ahead = askedAhead_;
    }
    // Handed to the run with its start, given back on the run's thread at its end.
    heldSlot_ = std::move(slot);
    startThread(forRequests, ahead);
    if (idle()) heldSlot_.release();  // nothing started
}

void TaskRunner::withdrawAsk() {
    MutexLock lock(slotMutex_);
    ++asks_;
    asked_ = false;
    ticket_.withdraw();
}

void TaskRunner::startThread(bool forRequests, bool ahead) {
    try {
        thread_.start([this, forRequests, ahead] { claimRun(forRequests, ahead); });
    } catch (...) {
        // No thread for the run.
        postponeFailedStart(std::current_exception());
    }
}

void TaskRunner::startForEvent() {
    // Set before the start: a run that starts now covers the post (claimRun
    // clears it), one in progress leaves it for takeEventPostsOfRun.
    eventDuringRun_ = true;
    start();
}

void TaskRunner::takeEventPostsOfRun() {
    // Where the posts are delivered too (the worker's strand): none comes
    // between this look and the runner's becoming idle.
    if (eventDuringRun_.exchange(false)) setNextStartTime(DateTime(0.0));  // due at once
}

void TaskRunner::startRequested() {
    requestsPending_ = true;
    begin(true, false);
}

void TaskRunner::startAhead() {
    begin(false, true);
}

void TaskRunner::claimRun(bool forRequests, bool ahead) {
    cancelSent_ = false;
    abortSent_ = false;
    timedOut_ = false;
    requestOnly_ = forRequests;
    startedAhead_ = ahead;
    dropWaitingRun_ = false;
    startedByClock_ = !forRequests && !eventDuringRun_.load();
    eventDuringRun_ = false;  // the posts so far are this run's
}

bool TaskRunner::waitUntilDue() {
    if (!startedAhead_) return true;
    // Counted in the sleeps themselves, so that a clock set back meanwhile
    // does not hold the run back for longer than it was started ahead.
    std::chrono::milliseconds left = kConnectAhead + kWaitLimitMargin;
    while (left.count() > 0) {
        if (cancelled() || dropWaitingRun_) return false;
        if (requestsPending_) return true;  // a request is not kept waiting
        // A retry waits for its back-off as a due time would.
        const double msToDue = msOfDays(nextAttemptTime() - serverClock_->now());
        if (!(msToDue > 0)) return true;
        const auto piece = std::min({std::chrono::milliseconds(static_cast<int64_t>(std::ceil(msToDue))),
                                     kDueWaitPiece, left});
        Clock::current().sleepFor(piece);
        left -= piece;
    }
    return !cancelled() && !dropWaitingRun_;
}

bool TaskRunner::connectForRun() {
    // Asked to stop before its connect: the stop found nothing to abandon.
    if (cancelled()) return false;
    try {
        connection_.beginRun();
        return true;
    } catch (...) {
        // A connect that the stop broke off is no failed start.
        if (!cancelled()) postponeFailedStart(std::current_exception());
        return false;
    }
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
    serverTimeQuery_.execute();
    const DateTime time = serverTimeQuery_.field(0).asDateTime();
    serverTimeQuery_.close();
    return time;
}

void TaskRunner::lockTaskRow() {
    lockQuery_.close();
    lockQuery_.param("id").setInt(settings_.taskId);
    lockQuery_.execute();  // fails at once while another transaction holds the row
    endNotTakenSpell();
}

bool TaskRunner::dueUnderLock(DateTime& timeStart) {
    // A requested run goes ahead whatever the schedule; an event task is
    // not due by any clock.
    if (claimedRequests_ || !isTimeDriven(settings_.scheduleKind)) return true;
    Clock& clock = Clock::current();
    for (;;) {
        const double early = nextStartTime() - clock.fromServerReading(timeStart);
        if (!(early > 0)) return true;
        // Started by a clock ahead of the server's: the server is the judge,
        // and the estimate follows it, so that the next start comes on time.
        serverClock_->followReading(timeStart);
        if (early > kDueWaitUnderLock) break;
        if (!thread_.sleepUnlessStopped(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(msOfDays(early))))))
            break;
        timeStart = serverTime();
    }
    // Nothing written: the lock goes back and the task waits for its due
    // time, taken afresh from the row.
    const fb::Field& stored = lockQuery_.field("NEXT_TIME");
    const std::optional<DateTime> storedNext =
        stored.isNull() ? std::nullopt : std::optional<DateTime>(dueOfRow(stored.asDateTime()));
    lockQuery_.close();
    lockTransaction_.rollbackQuietly();
    connection_.writeTransaction().rollbackQuietly();
    if (storedNext) setNextStartTime(*storedNext);
    return false;
}

std::optional<DateTime> TaskRunner::nextScheduledMoment(DateTime after) {
    TaskRepository tasks(connection_.database());
    const std::optional<TaskEntry> task = tasks.load(settings_.taskId);
    if (!task) return std::nullopt;
    // The first two moments from `after` on: the first may be `after` itself.
    for (const DateTime moment : nextRunTimes(connection_.database(), task->task.schedule, after, 2))
        if (moment > after) return moment;
    return std::nullopt;
}

bool TaskRunner::alreadyRun() {
    if (!isTimeDriven(settings_.scheduleKind) || lockQuery_.eof()) return false;
    // A task never run (LAST_TIME NULL) has no run to repeat, whatever its
    // NEXT_TIME says.
    const fb::Field& next = lockQuery_.field("NEXT_TIME");
    if (next.isNull() || lockQuery_.field("LAST_TIME").isNull()) return false;
    const DateTime storedNext = dueOfRow(next.asDateTime());
    if (!(storedNext > nextStartTime())) return false;
    // Another service has run this due time (its log row moved NEXT_TIME
    // while it held the lock): nothing to do but take the newer due time.
    lockQuery_.close();
    lockTransaction_.rollbackQuietly();
    setNextStartTime(storedNext);
    return true;
}

bool TaskRunner::claimRunRequests() {
    if (!settings_.runRequests || !requestsPending_.exchange(false)) return false;
    workQuery_.close();
    workQuery_.setSql(kClaimRequestsSql);
    workQuery_.param("ID").setInt(settings_.taskId);
    workQuery_.execute();
    const bool claimed = workQuery_.rowCounts().updated > 0;
    workQuery_.close();
    // Committed at once: the requests read as running while the task runs.
    connection_.writeTransaction().commit();
    return claimed;
}

bool TaskRunner::shouldRunAfterLock() {
    claimedRequests_ = claimRunRequests();
    // A requested run goes ahead whatever the schedule and whoever ran the due time.
    if (claimedRequests_) return true;
    // Started for requests that are gone (another service has run them), or
    // started ahead and woken by requests that are gone (or taken already by
    // the run before): not due by the clock, so the schedule's next moment
    // is not brought forward.
    if ((requestOnly_ || startedAhead_) && !isDue()) {
        lockQuery_.close();
        lockTransaction_.rollbackQuietly();
        return false;
    }
    return !alreadyRun();
}

void TaskRunner::dropClaimedRequests() noexcept {
    try {
        workQuery_.close();
        workQuery_.setSql(kConsumeRequestsSql);
        workQuery_.param("ID").setInt(settings_.taskId);
        workQuery_.execute();
        workQuery_.close();
        connection_.writeTransaction().commit();
    } catch (...) {
        // The connection is gone: the requests are run again when it is back, as a due time would be.
        connection_.writeTransaction().rollbackQuietly();
    }
}

void TaskRunner::run() {
    if (!connectForRun()) return;
    if (!waitUntilDue()) return;
    RunResult result;
    DateTime timeStart;
    try {
        claimedRequests_ = false;
        lockTaskRow();
        readRowRetry();
        if (!eventRetryStillDue()) return;
        if (!settleUnfinishedRun()) return;
        if (!shouldRunAfterLock()) return;
        timeStart = serverTime();
        if (!dueUnderLock(timeStart)) return;
        attempt_ = attemptOfRun(timeStart);
        runStart_ = timeStart;
        if (skipMissedRuns(timeStart)) return;
        if (!markRunStarted(timeStart)) return;
    } catch (const std::exception& e) {
        // Locked by another runner or transaction, the database read-only,
        // or the server gone: no log row; the task stays due and is tried
        // again after a back-off, on this connection. The lock, if it was
        // had, is given back at once; requests claimed stay claimed and are
        // taken again by the next run.
        connection_.writeTransaction().rollbackQuietly();
        lockTransaction_.rollbackQuietly();
        if (!cancelled()) retryFailedLock(e);
        return;
    }

    {
        const RunWatch watch(settings_, timeStart, logPrefix());  // WARN_RUN_SECONDS and the metrics' start
        const std::unique_ptr<RunTimeLimit> limit = watchTimeLimit();
        result = runWork();
    }
    markCutRun(result);
    runEnd_ = endOfRun(result);
    result.text = cutResult(result.text);
    result.timeStart = timeStart;
    result.timeEnd = timeStart;  // until the server tells the end

    try {
        result.timeEnd = serverTime();
        writeRunLog(result);
        readNextStartTime();
    } catch (const std::exception&) {
        connection_.writeTransaction().rollbackQuietly();
        lockQuery_.close();
        lockTransaction_.rollbackQuietly();  // the row goes back unlogged
        if (!connectionAlive()) {
            // Nothing can be committed on a connection that is gone: let go of
            // what is still open on it, so that the end of the run has
            // nothing to fail on.
            connection_.readTransaction().rollbackQuietly();
            // A run cut by the stop or its time limit (its connection closed
            // under a statement that the cancel did not end) is logged all
            // the same; a server that is gone leaves the service log.
            std::optional<DateTime> next;
            if (cutShort()) next = logOnFreshConnection(result);
            if (!next)
                writeLog(logPrefix() + result.text, LogSeverity::Error);
            else if (!cancelled())
                // The stop ends the runner; a timed-out run's task goes on.
                setNextStartTime(isTimeDriven(settings_.scheduleKind) ? *next
                                 : pendingRetry_                       ? pendingRetry_->at
                                                                       : serverClock_->now() + kEventTaskPause);
        }
        return;
    }
    sendReport(result);
}

bool TaskRunner::connectionAlive() {
    if (!connection_.connected()) return false;
    try {
        connection_.database().ping();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tavrix
