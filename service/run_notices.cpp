/*
 * Turns run endings and one-off events of tasks into notices by webhook and e-mail. runEnded
 * records metrics, counts the failures in a row from the task's SHD$LOG rows through
 * failuresBefore, lets decideRunNotice choose, then queues the webhook before sending the e-mail
 * on the calling thread. tell and queueTell send a given event through the same ways without the
 * policy, queueTell through the NoticeQueue thread. RunWatch schedules one "RUNNING" notice on
 * that queue when it is built and cancels it when it goes. The sending of every e-mail, on any of
 * these paths, is held under one process-wide mutex.
 */
#include "service/run_notices.h"

#include <algorithm>
#include <mutex>

#include "common/clock.h"
#include "common/text.h"
#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "fb/error.h"
#include "service/email_report.h"
#include "service/metrics.h"
#include "service/missed_runs.h"
#include "service/notice_queue.h"
#include "service/service_log.h"
#include "service/service_settings.h"

namespace tavrix {

namespace {

// Held around the sending of every e-mail, so that the messages of tasks
// that end together go out one at a time.
std::mutex mailSending;

bool mailsNotices(const TaskSettings& task) {
    // Only sendReport values in this closed range mail notices; runEnded returns early for any
    // other value, and tell skips the e-mail.
    return task.email.sendReport >= kSendEveryRun && task.email.sendReport <= kSendFailuresAndRecovery;
}

// runEnded passes no stopping flag; tell passes the notice thread's flag.
void sendNoticeMail(const TaskSettings& task, const NoticeEvent& event, const std::string& logPrefix,
                    const std::atomic<bool>* stopping = nullptr) {
    // The webhook may be the task's only way: no recipients then means no e-mail.
    if (trimmed(task.email.toAddresses).empty() && !RunNotices::webhookOf(task).empty()) return;
    // A setting problem is logged with its reason and nothing is built or sent.
    const std::string problem = checkEmailSettings(task.email);
    if (!problem.empty()) {
        writeLog(logPrefix + " E-mail report not sent: " + problem, LogSeverity::Error);
        return;
    }
    ReportRun run;
    run.taskId = event.taskId;
    run.taskName = event.taskName;
    run.database = event.database;
    run.timeStart = event.timeStart;
    run.timeEnd = event.timeEnd;
    run.resultText = event.resultText;
    run.errorFlag = event.errorFlag;
    run.counts = event.counts;
    // Today's words for today's report; the others name what is told.
    if (event.outcome != "OK" && event.outcome != "ERROR") run.outcome = event.outcome;
    try {
        const std::string message = buildReportMessage(task.email, run, Clock::current().now());
        // The lock is taken only after the message is built, so messages are built in parallel and
        // only the sending is serialized; a throw from either is logged, not passed on.
        std::lock_guard lock(mailSending);
        sendMail(task.email, message, stopping);
    } catch (const std::exception& e) {
        writeLog(logPrefix + " E-mail report not sent: " + e.what(), LogSeverity::Error);
    }
}

void postNotice(const TaskSettings& task, const NoticeEvent& event, const std::string& logPrefix) {
    const std::string url = RunNotices::webhookOf(task);
    if (!url.empty()) queueWebhook(url, webhookPayload(event), logPrefix);
}

NoticeEvent eventOf(const TaskSettings& task) {
    NoticeEvent event;
    event.registrationNumber = task.registrationNumber;
    event.taskId = task.taskId;
    event.taskName = task.taskName;
    event.database = task.dbPath;
    return event;
}

}  // namespace

std::string RunNotices::webhookOf(const TaskSettings& task) {
    const std::string own = trimmed(task.notices.webhookUrl);
    // The task's own URL, trimmed, comes first; a blank one falls back to the service-wide
    // setting, which may itself be empty.
    return own.empty() ? ServiceSettings::current()->webhookUrl : own;
}

int32_t RunNotices::failuresBefore(fb::Database& db, int32_t taskId, DateTime before, int32_t limit,
                                   int32_t attempt, int32_t retryCount) {
    // A limit of zero or less opens no transaction.
    if (limit <= 0) return 0;
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query rows(db, tr);
    // A run is as many rows as it had attempts, and rows of skipped runs
    // lie between; enough rows are read for `limit` runs of every attempt.
    const int64_t rowsToRead = static_cast<int64_t>(limit + 1) * (std::max(0, retryCount) + 2);
    const std::string tail = " from SHD$LOG where ID = :ID and TIME_START < :BEFORE order by TIME_START desc, N desc";
    bool withAttempts = true;
    try {
        // A failed prepare is taken as a table without ATTEMPT; the fallback reads only `limit`
        // rows.
        rows.setSql("select first " + std::to_string(rowsToRead) + " ERROR_FLAG, ATTEMPT" + tail);
        rows.prepare();
    } catch (const fb::Error&) {
        // A table made before attempts were logged: one row per run.
        withAttempts = false;
        rows.setSql("select first " + std::to_string(limit) + " ERROR_FLAG" + tail);
    }
    rows.param("ID").setInt(taskId);
    rows.param("BEFORE").setDateTime(before);
    rows.execute();
    // The earlier attempts of this run are not runs before it.
    bool inThisRun = withAttempts && attempt > 1;
    int32_t failures = 0;
    for (; !rows.eof() && failures < limit; rows.next()) {
        const int flag = rows.field(0).asInt();
        const bool firstAttempt = !withAttempts || rows.field(1).asInt() <= 1;
        if (inThisRun) {
            inThisRun = !firstAttempt;
            continue;
        }
        if (flag == MissedRuns::kSkippedFlag) continue;  // neither a failure nor a success
        // A success of any attempt ends the streak; a failed row with ATTEMPT above 1 adds
        // nothing, and the loop also stops once `limit` is reached.
        if (flag == 0) break;
        // A run that failed, once for all its attempts.
        if (firstAttempt) ++failures;
    }
    rows.close();
    tr.commit();
    return failures;
}

void RunNotices::runEnded(const TaskSettings& task, const RunEnd& end, fb::Database& db, const std::string& logPrefix) {
    ServiceMetrics& metrics = ServiceMetrics::instance();
    if (end.outcome == RunOutcome::Skipped)
        metrics.skipped(task.dbPath, task.taskId);
    else
        metrics.runEnded(task.dbPath, task.taskId, end.outcome, end.timeStart, end.timeEnd);
    // A retry is counted for every attempt numbered above 1, whatever the task's notices.
    if (end.attempt.number > 1) metrics.retried(task.dbPath, task.taskId);
    // With no e-mail policy no webhook is posted from here either, even when one is set.
    if (!mailsNotices(task)) return;
    RunNoticeInput input{.sendEmail = task.email.sendReport,
                         .notifyAfterFailures = task.notices.notifyAfterFailures,
                         .outcome = end.outcome,
                         .attempt = end.attempt};
    try {
        input.failuresBefore =
            failuresBefore(db, task.taskId, end.timeStart,
                           failuresToRead(task.email.sendReport, task.notices.notifyAfterFailures),
                           end.attempt.number, task.control.retryCount);
    } catch (const std::exception& e) {
        // Without the history a failure is told rather than kept quiet.
        writeLog(logPrefix + " The runs before this one cannot be read for its notice: " + e.what(),
                 LogSeverity::Error);
        // One short of notifyAfterFailures, never below 0: for example, 3 gives 2.
        input.failuresBefore = std::max(0, task.notices.notifyAfterFailures - 1);
    }
    const NoticeKind kind = decideRunNotice(input);
    if (kind == NoticeKind::None) return;
    NoticeEvent event = eventOf(task);
    event.outcome = noticeOutcomeWord(kind, end.outcome);
    event.timeStart = end.timeStart;
    event.timeEnd = end.timeEnd;
    event.attempt = end.attempt;
    event.resultText = end.resultText;
    event.errorFlag = end.errorFlag;
    event.counts = end.counts;
    // The webhook goes first, so that a slow send does not hold it back.
    postNotice(task, event, logPrefix);  // queued first: the e-mail may take long
    sendNoticeMail(task, event, logPrefix);
}

void RunNotices::tell(const TaskSettings& task, const NoticeEvent& event, const std::string& logPrefix,
                      const std::atomic<bool>& stopping) {
    // The service log gets this line before either way is tried.
    writeLog(logPrefix + " " + event.outcome + ": " + event.resultText);
    postNotice(task, event, logPrefix);
    // Unlike runEnded, the webhook goes out even when the task mails no notices.
    if (mailsNotices(task)) sendNoticeMail(task, event, logPrefix, &stopping);
}

void RunNotices::queueTell(const TaskSettings& task, const NoticeEvent& event, const std::string& logPrefix) {
    // The lambda captures by value, so the queued call does not depend on the caller's objects
    // still being alive.
    const bool queued = NoticeQueue::instance().post([task, event, logPrefix](const std::atomic<bool>& stopping) {
        tell(task, event, logPrefix, stopping);
    });
    if (!queued)
        writeLog(logPrefix + " " + event.outcome + " not told: too many notices are waiting", LogSeverity::Error);
}

RunWatch::RunWatch(const TaskSettings& task, DateTime serverStart, std::string logPrefix) {
    ServiceMetrics::instance().runStarted(task.dbPath, task.taskId, serverStart);
    const int32_t seconds = task.notices.warnRunSeconds;
    // No timer is posted for a value of zero or less, so timer_ stays 0 and the destructor cancels
    // nothing.
    if (seconds <= 0) return;
    NoticeEvent event = eventOf(task);
    event.outcome = "RUNNING";
    event.timeStart = serverStart;
    event.resultText = stillRunningText(seconds);
    // The due time is in days, like steadyDays: the seconds are converted with
    // DateTime::kOneSecond.
    const double at = Clock::current().steadyDays() + seconds * DateTime::kOneSecond;
    timer_ = NoticeQueue::instance().postAt(at, [task, event, logPrefix](const std::atomic<bool>& stopping) {
        RunNotices::tell(task, event, logPrefix, stopping);
    });
}

RunWatch::~RunWatch() {
    if (timer_ != 0) NoticeQueue::instance().cancel(timer_);
}

}  // namespace tavrix
