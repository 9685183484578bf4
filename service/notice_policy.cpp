/*
 * Decides what is told about a run from its SEND_EMAIL mode, its NOTIFY_AFTER_FAILURES threshold
 * and the failures in a row logged before it. The caller first reads failuresToRead rows of
 * history, then passes the count it found as failuresBefore to decideRunNotice. The file also
 * decides when the single "still running" warning is due, and picks the outcome word for a notice.
 */
#include "service/notice_policy.h"

#include <algorithm>

namespace tavrix {

namespace {

int32_t threshold(int32_t notifyAfterFailures) {
    // A threshold of 0 or below reads as 1, so the first failure is told.
    return std::max<int32_t>(1, notifyAfterFailures);
}

}  // namespace

NoticeKind decideRunNotice(const RunNoticeInput& input) {
    const bool failed = input.outcome == RunOutcome::Failed;
    // A failure that is to be tried again is not the run's end yet.
    if (failed && !input.attempt.final) return NoticeKind::None;
    const int32_t n = threshold(input.notifyAfterFailures);
    switch (input.sendEmail) {
        case kSendEveryRun:
            // Every-run mode reports successes and failures but says nothing about a skipped run.
            return input.outcome == RunOutcome::Skipped ? NoticeKind::None : NoticeKind::Report;
        case kSendFailures:
        case kSendFailuresAndRecovery:
            if (input.outcome == RunOutcome::Skipped) return NoticeKind::Skipped;
            // With n = 3, the third failure in a row (failuresBefore 2) is the first one told;
            // with failuresBefore 0 nothing is told.
            if (failed) return input.failuresBefore + 1 >= n ? NoticeKind::Failure : NoticeKind::None;
            // Recovered only from a spell whose failures were told.
            if (input.sendEmail == kSendFailuresAndRecovery && input.failuresBefore >= n)
                return NoticeKind::Recovered;
            return NoticeKind::None;
        default:
            return NoticeKind::None;
    }
}

int32_t failuresToRead(int32_t sendEmail, int32_t notifyAfterFailures) {
    // Mode 3 needs n rows to know whether the spell before a success reached n failures. Mode 2
    // only needs n - 1, since the current failure is the n-th. With n = 3 that is 3 rows and 2
    // rows.
    if (sendEmail == kSendFailuresAndRecovery) return threshold(notifyAfterFailures);
    if (sendEmail == kSendFailures) return threshold(notifyAfterFailures) - 1;
    return 0;
}

bool stillRunningDue(int32_t warnRunSeconds, double elapsedSeconds, bool alreadyWarned) {
    // A limit of 0 or below turns the warning off, and alreadyWarned keeps it to once per run.
    return warnRunSeconds > 0 && !alreadyWarned && elapsedSeconds >= warnRunSeconds;
}

std::string stillRunningText(int32_t warnRunSeconds) {
    return "still running after " + std::to_string(warnRunSeconds) + " s";
}

std::string noticeOutcomeWord(NoticeKind kind, RunOutcome outcome) {
    switch (kind) {
        case NoticeKind::Recovered:
            return "RECOVERED";
        case NoticeKind::Skipped:
            return "SKIPPED";
        default:
            // For the other kinds, the word follows the run's own outcome.
            return outcome == RunOutcome::Failed ? "ERROR" : outcome == RunOutcome::Skipped ? "SKIPPED" : "OK";
    }
}

}  // namespace tavrix
