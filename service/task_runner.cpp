#include "service/task_runner.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "fb/charset_text.h"
#include "fb/error.h"
#include "service/db_backup.h"
#include "service/email_report.h"
#include "service/ftp_fetcher.h"
#include "service/script_runner.h"
#include "service/service_log.h"
#include "service/service_settings.h"
#include "tasks/schedule_preview.h"
#include "tasks/task_repository.h"

namespace tavrix {

namespace {

// Held around the sending of every e-mail report, so that the reports of
// tasks that end together go out one at a time.
std::mutex reportSending;

// A timestamp in both dialects (under dialect 3 a DATE has no time of day).
const char* const kServerTimeSql = "SELECT CAST('NOW' AS TIMESTAMP) from RDB$DATABASE";

const char* const kLockSql =
    "select  shl.last_time, shl.next_time\n"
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

const char* const kRunMarkColumnSql =
    "select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'SHD$LAST' and RDB$FIELD_NAME = "
    "'RUN_STARTED'";
const char* const kReadRunMarkSql = "select RUN_STARTED from SHD$LAST where ID = :ID";
const char* const kSetRunMarkSql = "update SHD$LAST set RUN_STARTED = :STARTED where ID = :ID";
const char* const kClearRunMarkSql =
    "update SHD$LAST set RUN_STARTED = null where ID = :ID and RUN_STARTED is not null";
// The work of an SQL task and what it undoes when it fails, in the lock's
// transaction, which goes on to the log row.
const char* const kWorkSavepointSql = "SAVEPOINT TAVRIX_WORK";
const char* const kUndoWorkSql = "ROLLBACK TO SAVEPOINT TAVRIX_WORK";

const char* const kClaimRequestsSql = "update SHD$RUN_NOW set STARTED = CURRENT_TIMESTAMP where ID = :ID";
const char* const kConsumeRequestsSql = "delete from SHD$RUN_NOW where ID = :ID and STARTED is not null";

// The lines of a failed log row and of a failed next due time end with a line
// feed and a carriage return of their own.
const char* const kOwnLineEnd = "\n\r";

constexpr double kOneMinute = DateTime::kOneMinute;
// An event-driven task is never due by the clock after its first run.
constexpr double kEventTaskPause = 10000.0;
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

double msOfDays(double days) {
    return days / DateTime::kOneSecond * 1000.0;
}

// A run that has committed its mark takes its lock back within this time;
// another service that looked at the row meanwhile lets it go at once.
constexpr std::chrono::milliseconds kRelockFor{2000};
constexpr std::chrono::milliseconds kRelockPause{20};
// The log row of a run cut by the stop, on a connection of its own: the
// longest the connect and the row may take together (the stop's 10 s
// include the 5 s after which the run's own connection is closed), and the
// pause between tries while the server still holds the task's row for the
// run's old connection.
constexpr std::chrono::milliseconds kFreshLogFor{3500};
constexpr std::chrono::milliseconds kFreshLogPause{200};
// Marks are read back as written; a difference below this is rounding.
constexpr double kSameMark = DateTime::kOneSecond / 1000.0;

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A file name as typed into the task, without the blanks and line breaks
// around it.
std::string trimmedFileName(const std::string& code) {
    const size_t first = code.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = code.find_last_not_of(" \t\r\n");
    return code.substr(first, last - first + 1);
}

// EXEC_RESULT is a WIN1251 column: a text that the connection converts
// (UTF8, WIN1251) loses only the characters WIN1251 lacks, instead of the
// whole row; over NONE the bytes are stored as they are.
std::string textForResultColumn(const std::string& text, fb::TextCharset charset) {
    return charset == fb::TextCharset::PassThrough ? text : fb::fitToWin1251(text);
}

// Inserts the SHD$LOG row of a run that failed without counts (a run not
// taken, a run cut by the stop) with the statement given.
void insertFailedRunRow(fb::Query& row, int taskId, DateTime timeStart, DateTime timeEnd,
                        const std::string& text) {
    row.setSql(kLogSql);
    row.param("ID").setInt(taskId);
    row.param("TIME_START").setDateTime(timeStart);
    row.param("TIME_END").setDateTime(timeEnd);
    row.param("EXEC_RESULT").setString(text);
    row.param("ERROR_FLAG").setInt(1);
    row.param("INSERTED").setInt(0);
    row.param("UPDATED").setInt(0);
    row.param("DELETED").setInt(0);
    row.execute();
    row.close();
}

RunResult failedRun(const std::string& message) {
    RunResult result;
    result.text = message;
    result.errorFlag = 1;
    return result;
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
               .endOnRunThread = [this] { connection_.endRun(); },
               .endOfRun = [this] { takeEventPostsOfRun(); },
               .afterFailedEnd = [this] { connection_.abandonRun(); },
               .logPrefix = [this] { return logPrefix(); },
               .afterIdle =
                   [this] {
                       if (runEnded_) runEnded_();
                   }}) {
    for (fb::Query* query : {&workQuery_, &logRowQuery_, &lockQuery_, &consumeQuery_, &serverTimeQuery_})
        query->setAutoStartTransaction(true);
    lockQuery_.setSql(kLockSql);
    logRowQuery_.setSql(kLogSql);
    consumeQuery_.setSql(kConsumeRequestsSql);
    serverTimeQuery_.setSql(kServerTimeSql);
    connection_.releaseBeforeDisconnect(
        {&workQuery_, &logRowQuery_, &lockQuery_, &consumeQuery_, &serverTimeQuery_}, {&lockTransaction_});
}

TaskRunner::~TaskRunner() {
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
}

void TaskRunner::dropAheadRun() {
    dropWaitingRun_ = true;
}

void TaskRunner::enforceStop() {
    const int64_t askedAt = stopAskedAt_.load();
    if (askedAt == 0 || idle()) return;
    thread_.requestStop();  // a run that started after the request is asked too
    const std::chrono::nanoseconds waited(steadyNow() - askedAt);
    if (waited >= kCancelAfter && !cancelSent_.exchange(true)) {
        try {
            connection_.database().cancelOperation();
        } catch (...) {
            // The server is gone: the run's own calls tell it so.
        }
    }
    if (waited >= kAbortAfter && !abortSent_.exchange(true)) connection_.database().abortConnection();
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
                            settings.charset);
    connection_.database().setConnectTimeout(settings.connectTimeout);
    connection_.setKeepConnected(settings.keepConnected);
    serverClock_->setLogPrefix("Database_" + std::to_string(settings.registrationNumber));
    hasRunMarks_.reset();
    suspectMark_.reset();
    ownIdleMark_.reset();
    setNextStartTime(settings.nextTime);
}

bool TaskRunner::isDue() const {
    return serverClock_->now().days() >= nextStartTime_.load();
}

DateTime TaskRunner::nextAttemptTime() const {
    return DateTime(std::max(nextStartTime_.load(), retryAt_.load()));
}

void TaskRunner::start() {
    try {
        thread_.start([this] { claimRun(false, false); });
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
    try {
        thread_.start([this] { claimRun(true, false); });
    } catch (...) {
        // No thread for the run.
        postponeFailedStart(std::current_exception());
    }
}

void TaskRunner::startAhead() {
    try {
        thread_.start([this] { claimRun(false, true); });
    } catch (...) {
        postponeFailedStart(std::current_exception());
    }
}

void TaskRunner::claimRun(bool forRequests, bool ahead) {
    cancelSent_ = false;
    abortSent_ = false;
    requestOnly_ = forRequests;
    startedAhead_ = ahead;
    dropWaitingRun_ = false;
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

void TaskRunner::postponeFailedStart(std::exception_ptr failure) {
    std::string error;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    const DateTime now = serverClock_->now();
    const DateTime from = startedAhead_ && nextStartTime() > now ? nextStartTime() : now;
    setNextStartTime(from + kOneMinute);
    // The first of a spell; the spell's own lines follow while it lasts.
    if (noteNotTaken("it cannot connect: " + error))
        writeLog(logPrefix() + " Start Error: " + error, LogSeverity::Error);
}

void TaskRunner::retryFailedLock(const std::exception& failure) {
    const std::string error = failure.what();
    const auto* fbError = dynamic_cast<const fb::Error*>(&failure);
    const std::string cause =
        fbError && fbError->isLockConflict()
            ? "its SHD$LAST row is held by another transaction (another service running it, or a "
              "transaction left open): " + error
            : "its SHD$LAST row cannot be locked: " + error;
    noteNotTaken(cause);
    // Tried again on this connection, which stays open meanwhile.
    connection_.setHeldForRetry(true);
}

bool TaskRunner::noteNotTaken(const std::string& cause) {
    std::unique_lock lock(spellMutex_);
    const double now = serverClock_->now().days();
    const bool first = notTakenSince_ == 0;
    if (first) {
        notTakenSince_ = now;
        retryBackoff_ = kRetryFirst;
    } else {
        retryBackoff_ = std::min(retryBackoff_ * 2, kRetryLongest);
    }
    retryAt_ = now + retryBackoff_.count() * DateTime::kOneSecond / 1000.0;
    const bool overAMinute = now - notTakenSince_ > kNotRunReportAfter;
    const bool reportDue = notTakenReported_ == 0 || now - notTakenReported_ >= kNotRunReportEvery;
    if (!overAMinute || !reportDue) return first;
    const bool firstReport = notTakenReported_ == 0;
    notTakenReported_ = now;
    // A due time of 0 (NEXT_TIME NULL) is "at once": no moment worth naming.
    const std::string due = nextStartTime().days() > 1 ? " (due " + nextStartTime().toIsoString() + ")" : "";
    const std::string text = "Not run since " + DateTime(notTakenSince_).toIsoString() + due + ": " + cause;
    lock.unlock();
    writeLog(logPrefix() + " " + text, LogSeverity::Error);
    if (firstReport) logNotRun(text);
    return first;
}

void TaskRunner::endNotTakenSpell() {
    std::lock_guard lock(spellMutex_);
    retryAt_ = 0;
    if (notTakenSince_ == 0) return;
    notTakenSince_ = 0;
    notTakenReported_ = 0;
    retryBackoff_ = std::chrono::milliseconds(0);
    connection_.setHeldForRetry(false);
}

void TaskRunner::logNotRun(const std::string& text) noexcept {
    // In a transaction of its own; a database that cannot take it (read-only,
    // the task's row held, no connection) leaves the service log's line alone.
    if (!connection_.connected()) return;
    try {
        fb::Transaction tr(connection_.database(), {"write", "nowait", "read_committed", "rec_version"});
        tr.start();
        fb::Query row(connection_.database(), tr);
        const DateTime now = serverClock_->now();
        insertFailedRunRow(row, settings_.taskId, now, now, cutResult(text));
        tr.commit();
    } catch (...) {
    }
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
        stored.isNull() ? std::nullopt : std::optional<DateTime>(stored.asDateTime());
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
    const DateTime storedNext = next.asDateTime();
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
        work.execute();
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

bool TaskRunner::commitsOwnWork() const {
    return settings_.taskKind == TaskKind::Script || settings_.taskKind == TaskKind::File;
}

bool TaskRunner::hasRunMarks() {
    if (!hasRunMarks_) {
        fb::Query column(connection_.database(), lockTransaction_);
        column.setSql(kRunMarkColumnSql);
        column.execute();
        hasRunMarks_ = !column.eof();
    }
    return *hasRunMarks_;
}

std::optional<DateTime> TaskRunner::readRunMark() {
    fb::Query mark(connection_.database(), lockTransaction_);
    mark.setSql(kReadRunMarkSql);
    mark.param("ID").setInt(settings_.taskId);
    mark.execute();
    if (mark.eof() || mark.field(0).isNull()) return std::nullopt;
    return mark.field(0).asDateTime();
}

bool TaskRunner::settleUnfinishedRun() {
    markedRun_ = false;
    if (!commitsOwnWork() || !hasRunMarks()) return true;
    const std::optional<DateTime> mark = readRunMark();
    const auto same = [&](const std::optional<double>& seen) {
        return seen && std::fabs(*seen - mark->days()) < kSameMark;
    };
    // This runner's own mark of a run that did no work: overwritten by this run.
    if (!mark || same(ownIdleMark_)) {
        suspectMark_.reset();
        return true;
    }
    lockQuery_.close();
    if (!same(suspectMark_)) {
        suspectMark_ = mark->days();
        lockTransaction_.rollbackQuietly();
        // Looked at again at the next poll, an event-driven task too.
        if (!isTimeDriven(settings_.scheduleKind)) setNextStartTime(DateTime(0.0));
        return false;
    }
    suspectMark_.reset();
    logInterruptedRun(*mark);
    return false;
}

void TaskRunner::logInterruptedRun(DateTime startedAt) {
    RunResult interrupted =
        failedRun("Interrupted: the service ended during the run started at " + startedAt.toIsoString());
    interrupted.timeStart = startedAt;
    interrupted.timeEnd = startedAt;  // when it ended is not known
    runStart_ = serverTime();
    // Its requests (started, and still there) are answered by this row.
    claimedRequests_ = settings_.runRequests;
    markedRun_ = true;
    writeRunLog(interrupted);
    claimedRequests_ = false;
    readNextStartTime();
    // The post that started this run, if any, still gets its run.
    if (!isTimeDriven(settings_.scheduleKind)) setNextStartTime(DateTime(0.0));
}

bool TaskRunner::markRunStarted(DateTime start) {
    if (!commitsOwnWork() || !hasRunMarks()) return true;
    fb::Query mark(connection_.database(), lockTransaction_);
    mark.setSql(kSetRunMarkSql);
    mark.param("STARTED").setDateTime(start);
    mark.param("ID").setInt(settings_.taskId);
    mark.execute();
    mark.close();
    lockQuery_.close();
    lockTransaction_.commit();  // the lock goes with it, for a moment
    ownIdleMark_ = start.days();
    const auto giveUpAt = std::chrono::steady_clock::now() + kRelockFor;
    for (;;) {
        try {
            lockTaskRow();
            const std::optional<DateTime> stored = readRunMark();
            // Taken for a run that never ended by another service that saw it twice: nothing to do.
            if (!stored || std::fabs(stored->days() - start.days()) >= kSameMark) {
                lockQuery_.close();
                lockTransaction_.rollbackQuietly();
                return false;
            }
            break;
        } catch (const std::exception&) {
            lockQuery_.close();
            lockTransaction_.rollbackQuietly();
            if (cancelled() || std::chrono::steady_clock::now() >= giveUpAt) throw;
            Clock::current().sleepFor(kRelockPause);
        }
    }
    ownIdleMark_.reset();
    markedRun_ = true;
    return true;
}

void TaskRunner::clearRunMark() {
    fb::Query clear(connection_.database(), lockTransaction_);
    clear.setSql(kClearRunMarkSql);
    clear.param("ID").setInt(settings_.taskId);
    clear.execute();
}

void TaskRunner::clearRunMarkQuietly() noexcept {
    try {
        clearRunMark();
        lockTransaction_.commit();
        markedRun_ = false;
    } catch (...) {
        lockTransaction_.rollbackQuietly();
    }
}

RunResult TaskRunner::runScriptText(const std::string& script) {
    ScriptRunner runner(connection_.database(), connection_.writeTransaction());
    runner.setSleeper([this](int ms) {
        if (!thread_.sleepUnlessStopped(std::chrono::milliseconds(ms)))
            throw std::runtime_error("the script was stopped in {$sleep}");
    });
    const ScriptResult outcome = runner.run(script);
    RunResult result;
    result.text = outcome.text;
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
        fetcher.setCancelCheck([this] { return cancelled(); });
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
    const EmailSettings& email = settings_.email;
    if (email.sendReport != 1) return;
    const std::string problem = checkEmailSettings(email);
    if (!problem.empty()) {
        writeLog(logPrefix() + " E-mail report not sent: " + problem, LogSeverity::Error);
        return;
    }
    ReportRun run;
    run.taskId = settings_.taskId;
    run.taskName = settings_.taskName;
    run.database = settings_.dbPath;
    run.timeStart = result.timeStart;
    run.timeEnd = result.timeEnd;
    run.resultText = result.text;
    run.errorFlag = result.errorFlag;
    run.counts = result.counts;
    try {
        const std::string message = buildReportMessage(email, run, Clock::current().now());
        std::lock_guard lock(reportSending);
        sendMail(email, message);
    } catch (const std::exception& e) {
        writeLog(logPrefix() + " E-mail report not sent: " + e.what(), LogSeverity::Error);
    }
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

void TaskRunner::writeRunLog(const RunResult& result) {
    try {
        lockQuery_.close();
        logRowQuery_.close();
        logRowQuery_.param("ID").setInt(settings_.taskId);
        logRowQuery_.param("TIME_START").setDateTime(result.timeStart);
        logRowQuery_.param("TIME_END").setDateTime(result.timeEnd);
        logRowQuery_.param("EXEC_RESULT").setString(
            textForResultColumn(result.text, connection_.database().textCharset()));
        logRowQuery_.param("ERROR_FLAG").setInt(result.errorFlag);
        logRowQuery_.param("INSERTED").setInt(result.counts.inserted);
        logRowQuery_.param("UPDATED").setInt(result.counts.updated);
        logRowQuery_.param("DELETED").setInt(result.counts.deleted);
        logRowQuery_.execute();
        logRowQuery_.close();
        if (claimedRequests_) {
            consumeQuery_.param("ID").setInt(settings_.taskId);
            consumeQuery_.execute();
            consumeQuery_.close();
        }
        if (markedRun_) clearRunMark();
        // The row and the NEXT_TIME it moves become visible together with
        // the release of the lock (and an SQL task's work).
        lockTransaction_.commit();
        markedRun_ = false;
    } catch (const std::exception& e) {
        writeLog(logPrefix() + " Ошибка при записи в QLog " + e.what() + kOwnLineEnd, LogSeverity::Error);
        logRowQuery_.close();
        consumeQuery_.close();
        lockTransaction_.rollbackQuietly();
        if (claimedRequests_) dropClaimedRequests();
        if (markedRun_) clearRunMarkQuietly();
    }
}

void TaskRunner::takeNextMomentAfterUnloggedRun() {
    // The log row, which moves NEXT_TIME, was not written: the task is due at
    // its schedule's next moment after now, as a logged run would make it,
    // so that a daily task does not run again a minute later.
    const DateTime now = serverClock_->now();
    try {
        const std::optional<DateTime> next = nextScheduledMoment(now);
        const DateTime due = next ? *next : neverRunTime();
        setNextStartTime(due);
        writeLog(logPrefix() + " The run was not logged: next due at " + due.toIsoString() +
                     ", the schedule's next moment",
                 LogSeverity::Error);
    } catch (const std::exception& e) {
        setNextStartTime(now + kOneMinute);
        writeLog(logPrefix() + " The run was not logged, and its schedule cannot be read (" + e.what() +
                     "): due again in a minute",
                 LogSeverity::Error);
    }
}

void TaskRunner::readNextStartTime() {
    if (!isTimeDriven(settings_.scheduleKind)) {
        setNextStartTime(serverClock_->now() + kEventTaskPause);
        return;
    }
    try {
        workQuery_.setSql("select NEXT_TIME from SHD$LAST where ID=" + std::to_string(settings_.taskId));
        workQuery_.execute();
        const DateTime next = workQuery_.field(0).asDateTime();
        workQuery_.close();
        connection_.writeTransaction().commit();
        if (next > runStart_) {
            setNextStartTime(next);
            return;
        }
    } catch (const std::exception& e) {
        writeLog(logPrefix() + " Error reading NEXT_TIME " + e.what() + kOwnLineEnd, LogSeverity::Error);
        connection_.writeTransaction().rollbackQuietly();
        setNextStartTime(serverClock_->now() + kOneMinute);
        return;
    }
    takeNextMomentAfterUnloggedRun();
}

void TaskRunner::run() {
    if (!connectForRun()) return;
    if (!waitUntilDue()) return;
    RunResult result;
    DateTime timeStart;
    try {
        claimedRequests_ = false;
        lockTaskRow();
        if (!settleUnfinishedRun()) return;
        if (!shouldRunAfterLock()) return;
        timeStart = serverTime();
        if (!dueUnderLock(timeStart)) return;
        runStart_ = timeStart;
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

    result = runWork();
    if (result.errorFlag != 0 && cancelled()) result.text = "Run stopped by the service: " + result.text;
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
            // A run cut by the stop (its connection closed under a statement
            // that the cancel did not end) is logged all the same; a server
            // that is gone leaves the service log.
            if (!(cancelled() && logOnFreshConnection(result)))
                writeLog(logPrefix() + result.text, LogSeverity::Error);
        }
        return;
    }
    sendReport(result);
}

bool TaskRunner::logOnFreshConnection(const RunResult& result) noexcept {
    const auto giveUpAt = std::chrono::steady_clock::now() + kFreshLogFor;
    try {
        WorkerConnection fresh;
        fresh.setDatabase(settings_.dbPath, settings_.dbLogin, settings_.dbPass);
        fresh.database().setSqlDialect(connection_.database().sqlDialect());
        fresh.database().setCharset(connection_.database().charset());
        fresh.database().setConnectTimeout(std::min<std::chrono::seconds>(
            settings_.connectTimeout, std::chrono::duration_cast<std::chrono::seconds>(kFreshLogFor)));
        fresh.connect();
        for (;;) {
            fb::Transaction write(fresh.database(), {"write", "nowait", "read_committed", "rec_version"});
            try {
                write.start();
                fb::Query row(fresh.database(), write);
                row.setSql(kServerTimeSql);
                row.execute();
                const DateTime timeEnd = row.field(0).asDateTime();
                row.close();
                insertFailedRunRow(row, settings_.taskId, result.timeStart, timeEnd, result.text);
                if (markedRun_) {
                    row.setSql(kClearRunMarkSql);
                    row.param("ID").setInt(settings_.taskId);
                    row.execute();
                    row.close();
                }
                write.commit();
                markedRun_ = false;
                break;
            } catch (const std::exception&) {
                // The server still holds the task's row for the run's old
                // connection until it has ended the statement there.
                write.rollbackQuietly();
                if (std::chrono::steady_clock::now() >= giveUpAt) throw;
                std::this_thread::sleep_for(kFreshLogPause);
            }
        }
        fresh.disconnectQuietly();
    } catch (const std::exception&) {
        return false;
    }
    // Not the run's next due time: the stop is ending the runner.
    return true;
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
