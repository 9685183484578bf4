#pragma once

#include <cstdint>
#include <string>

namespace tavrix {

// How a run (or the run that was due) ended, as the notices tell it.
enum class RunOutcome { Succeeded, Failed, Skipped };

// What is said about a run.
//   Report     the report of every run (SEND_EMAIL 1)
//   Failure    a failed run (SEND_EMAIL 2 and 3, from the n-th failure in a row)
//   Recovered  the first success after failures that were told (SEND_EMAIL 3)
//   Skipped    a due run that was left out (SEND_EMAIL 2 and 3)
enum class NoticeKind { None, Report, Failure, Recovered, Skipped };

// Which attempt of a run this is: a failed attempt that is to be tried again
// tells nothing; only the final one does.
struct RunAttempt {
    int32_t number = 1;
    bool final = true;
};

// SEND_EMAIL's modes.
inline constexpr int32_t kSendNone = 0;
inline constexpr int32_t kSendEveryRun = 1;
inline constexpr int32_t kSendFailures = 2;
inline constexpr int32_t kSendFailuresAndRecovery = 3;

// Everything the decision about a run's notice needs.
struct RunNoticeInput {
    int32_t sendEmail = kSendNone;       // SEND_EMAIL
    int32_t notifyAfterFailures = 1;     // NOTIFY_AFTER_FAILURES (below 1 reads as 1)
    RunOutcome outcome = RunOutcome::Succeeded;
    // Failed runs in a row logged before this one (SHD$LOG, newest first),
    // counted up to failuresToRead(notifyAfterFailures): more tell nothing new.
    int32_t failuresBefore = 0;
    RunAttempt attempt{};
};

// Whether and what is told about a run. Pure: the caller reads the history.
NoticeKind decideRunNotice(const RunNoticeInput& input);

// How many earlier log rows decideRunNotice needs to see, newest first
// (0: the mode needs none).
int32_t failuresToRead(int32_t sendEmail, int32_t notifyAfterFailures);

// WARN_RUN_SECONDS: whether the one "still running" notice of a run is due
// after elapsedSeconds of it, when it has not been given yet.
bool stillRunningDue(int32_t warnRunSeconds, double elapsedSeconds, bool alreadyWarned);

// The text of that notice: "still running after N s".
std::string stillRunningText(int32_t warnRunSeconds);

// The word for the outcome line and the subject of a notice: "OK", "ERROR",
// "RECOVERED", "SKIPPED".
std::string noticeOutcomeWord(NoticeKind kind, RunOutcome outcome);

}  // namespace tavrix
