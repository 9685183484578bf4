#include "service/task_runner.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "fb/charset_text.h"
#include "service/db_backup.h"
#include "service/email_report.h"
#include "service/ftp_fetcher.h"
#include "service/main_thread.h"
#include "service/script_runner.h"
#include "service/service_log.h"
#include "service/service_settings.h"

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
               .endOfRun = [this] { connection_.endRun(); },
               .afterFailedEnd = [this] { connection_.abandonRun(); },
               .logPrefix = [this] { return logPrefix(); }}) {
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

void TaskRunner::waitForRun() {
    dropWaitingRun_ = true;
    bool cancelSent = false;
    bool aborted = false;
    while (!idle()) {
        const int64_t askedAt = stopAskedAt_.load();
        if (askedAt != 0) {
            thread_.requestStop();  // a run that started after the request is asked too
            const std::chrono::nanoseconds waited(steadyNow() - askedAt);
            if (!cancelSent && waited >= kCancelAfter) {
                cancelSent = true;
                try {
                    connection_.database().cancelOperation();
                } catch (...) {
                    // The server is gone: the run's own calls tell it so.
                }
            }
            if (!aborted && waited >= kAbortAfter) {
                aborted = true;
                connection_.database().abortConnection();
            }
        }
        if (MainThread::isCurrent())
            MainThread::processFor(kWaitSlice);
        else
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
    setNextStartTime(settings.nextTime);
}

bool TaskRunner::isDue() const {
    return Clock::current().now().days() >= nextStartTime_.load();
}

void TaskRunner::start() {
    try {
        thread_.start([this] { claimRun(false, false); });
    } catch (...) {
        // No thread for the run.
        postponeFailedStart(std::current_exception());
    }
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
    requestOnly_ = forRequests;
    startedAhead_ = ahead;
    dropWaitingRun_ = false;
}

bool TaskRunner::waitUntilDue() {
    if (!startedAhead_) return true;
    // Counted in the sleeps themselves, so that a clock set back meanwhile
    // does not hold the run back for longer than it was started ahead.
    std::chrono::milliseconds left = kConnectAhead + kWaitLimitMargin;
    while (left.count() > 0) {
        if (cancelled() || dropWaitingRun_) return false;
        if (requestsPending_) return true;  // a request is not kept waiting
        const double msToDue = (nextStartTime() - Clock::current().now()) / DateTime::kOneSecond * 1000.0;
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
    const DateTime now = Clock::current().now();
    const DateTime from = startedAhead_ && nextStartTime() > now ? nextStartTime() : now;
    setNextStartTime(from + kOneMinute);
    writeLog(logPrefix() + " Start Error: " + error, LogSeverity::Error);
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
    // Started for requests that are gone (another service has run them), and not due by the clock.
    if (requestOnly_ && !isDue()) {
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

RunResult TaskRunner::runSqlTask() {
    RunResult result;
    try {
        workQuery_.close();
        workQuery_.setSql(settings_.taskCode);
        workQuery_.execute();
        const fb::RowCounts counts = workQuery_.rowCounts();
        workQuery_.close();
        connection_.writeTransaction().commit();
        result.counts = counts;
        result.text = "OK";
    } catch (const std::exception& e) {
        result.text = e.what();
        result.errorFlag = 1;
        result.counts = {};
        connection_.writeTransaction().rollbackQuietly();
    }
    workQuery_.close();
    return result;
}

RunResult TaskRunner::runScriptText(const std::string& script) {
    ScriptRunner runner(connection_.database(), connection_.writeTransaction());
    runner.setSleeper([this](int ms) {
        if (!thread_.sleepUnlessStopped(std::chrono::milliseconds(ms)))
            throw std::runtime_error("Script stopped: the task runner is stopping");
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
        // The row and the NEXT_TIME it moves become visible together with
        // the release of the lock.
        lockTransaction_.commit();
    } catch (const std::exception& e) {
        writeLog(logPrefix() + " Ошибка при записи в QLog " + e.what() + kOwnLineEnd, LogSeverity::Error);
        logRowQuery_.close();
        consumeQuery_.close();
        lockTransaction_.rollbackQuietly();
        if (claimedRequests_) dropClaimedRequests();
    }
}

void TaskRunner::readNextStartTime() {
    if (!isTimeDriven(settings_.scheduleKind)) {
        setNextStartTime(Clock::current().now() + kEventTaskPause);
        return;
    }
    try {
        workQuery_.setSql("select NEXT_TIME from SHD$LAST where ID=" + std::to_string(settings_.taskId));
        workQuery_.execute();
        const DateTime next = workQuery_.field(0).asDateTime();
        workQuery_.close();
        connection_.writeTransaction().commit();
        // A due time that the run did not move (its log row, which moves it,
        // was not written) would start the committed work again at once.
        setNextStartTime(next > runStart_ ? next : Clock::current().now() + kOneMinute);
    } catch (const std::exception& e) {
        writeLog(logPrefix() + " Error reading NEXT_TIME " + e.what() + kOwnLineEnd, LogSeverity::Error);
        setNextStartTime(Clock::current().now() + kOneMinute);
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
        if (!shouldRunAfterLock()) return;
        timeStart = serverTime();
        runStart_ = timeStart;
    } catch (const std::exception&) {
        // Locked by another runner, or the server is gone: no log row; the
        // task stays due and is tried again at the next poll. The lock, if it
        // was had, is given back at once; requests claimed stay claimed and
        // are taken again by the next run.
        connection_.writeTransaction().rollbackQuietly();
        lockTransaction_.rollbackQuietly();
        return;
    }

    result = runWork();

    try {
        const DateTime timeEnd = serverTime();
        result.text = cutResult(result.text);
        result.timeStart = timeStart;
        result.timeEnd = timeEnd;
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
            writeLog(logPrefix() + result.text, LogSeverity::Error);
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
