#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/date_time.h"
#include "service/notice_policy.h"
#include "service/task_settings.h"
#include "service/webhook.h"

namespace tavrix {

namespace fb {
class Database;
}

// How a run ended, for its notices and metrics: the log row's values and the
// attempt it was.
struct RunEnd {
    RunOutcome outcome = RunOutcome::Succeeded;
    std::string resultText{};
    int errorFlag = 0;
    fb::RowCounts counts{};
    DateTime timeStart{}, timeEnd{};  // the server's, as in the log row
    RunAttempt attempt{};
};

// The notices of a task's runs, through the ways the task has:
//   e-mail     SEND_EMAIL 1 to 3; a task without recipients but with a
//              webhook sends no e-mail (and says nothing of it);
//   webhook    WEBHOOK_URL, else [Notify] WebhookUrl.
// When they are sent is the policy of SEND_EMAIL and NOTIFY_AFTER_FAILURES
// (decideRunNotice). "In a row" is read from the task's SHD$LOG rows before
// the run, so that it holds across restarts of the service and for every
// service that shares the database; only as many rows are read as the
// policy needs, and none under SEND_EMAIL 0 and 1.
class RunNotices {
  public:
    // At the end of a logged attempt of a run, on the run's thread, with db
    // the run's open connection: records the metrics (a run, or a skipped
    // one; an attempt numbered 2 or more is a retry), decides, then sends
    // the e-mail (on this thread, one message at a time in the process) and
    // queues the webhook (never waited for). A failed attempt that is not
    // the final one tells nothing. A notice that fails is a line in the
    // service log beginning with logPrefix.
    static void runEnded(const TaskSettings& task, const RunEnd& end, fb::Database& db, const std::string& logPrefix);

    // A notice sent at once through the task's ways, whatever its policy
    // (a run still running, an overdue task): e-mail when SEND_EMAIL is 1 to
    // 3, webhook when one is set; the service log always has a line of it.
    // On the notice thread (NoticeQueue), whose stopping flag cuts the
    // e-mail short.
    static void tell(const TaskSettings& task, const NoticeEvent& event, const std::string& logPrefix,
                     const std::atomic<bool>& stopping);
    // The same, queued on the notice thread; a full queue drops it with a line.
    static void queueTell(const TaskSettings& task, const NoticeEvent& event, const std::string& logPrefix);

    // The webhook of a task: its own, else [Notify] WebhookUrl; "" for none.
    static std::string webhookOf(const TaskSettings& task);
    // SHD$LOG's rows of the task started before `before`, newest first: how
    // many runs failed in a row, counting up to `limit`. A run tried again
    // is one run however many attempts it had (its failed attempt 1 counts,
    // a success of a later attempt ends the row); the earlier attempts of
    // the run that is attempt `attempt` now are left out, and rows of skipped
    // runs count neither way. retryCount bounds the rows read.
    static int32_t failuresBefore(fb::Database& db, int32_t taskId, DateTime before, int32_t limit,
                                  int32_t attempt = 1, int32_t retryCount = 0);
};

// Watches one run from its start to the end of its scope: records its start
// in the metrics and, under WARN_RUN_SECONDS, sends one "still running after
// N s" notice (RunNotices::tell) when the run lasts that long. The notice is
// sent from the notice thread and never holds the run up; the run's end
// (the object going) cancels it when it has not been sent.
class RunWatch {
  public:
    RunWatch(const TaskSettings& task, DateTime serverStart, std::string logPrefix);
    ~RunWatch();
    RunWatch(const RunWatch&) = delete;
    RunWatch& operator=(const RunWatch&) = delete;

  private:
    uint64_t timer_ = 0;
};

}  // namespace tavrix
