// The decision about a run's notice: sequences of outcomes against the
// policy, with the history read as the runner reads it from SHD$LOG.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/notice_policy.h"

namespace tavrix {

namespace {

// One step of a sequence: 'O' a success, 'F' a failure, 'S' a skipped run,
// 'r' a failed attempt that is tried again (it is logged as a failure).
std::vector<NoticeKind> noticesOf(const std::string& steps, int32_t sendEmail, int32_t n) {
    std::vector<NoticeKind> told;
    std::vector<bool> logged;  // error flags, oldest first
    const int32_t toRead = failuresToRead(sendEmail, n);
    for (const char step : steps) {
        RunNoticeInput input{.sendEmail = sendEmail, .notifyAfterFailures = n};
        input.outcome = step == 'O' ? RunOutcome::Succeeded : step == 'S' ? RunOutcome::Skipped : RunOutcome::Failed;
        input.attempt = {.number = 1, .final = step != 'r'};
        // The newest rows, up to what the policy reads.
        for (auto it = logged.rbegin(); it != logged.rend() && input.failuresBefore < toRead && *it; ++it)
            ++input.failuresBefore;
        const NoticeKind kind = decideRunNotice(input);
        if (kind != NoticeKind::None) told.push_back(kind);
        if (step != 'S') logged.push_back(input.outcome == RunOutcome::Failed);
    }
    return told;
}

}  // namespace

TEST(NoticePolicyTest, SequencesOfOutcomesAgainstThePolicy) {
    using K = NoticeKind;
    const K F = K::Failure, R = K::Recovered, P = K::Report, S = K::Skipped;
    struct Case {
        const char* steps;
        int32_t sendEmail, n;
        std::vector<NoticeKind> told;
    } cases[] = {
        {"OO", 2, 1, {}},
        {"FO", 3, 1, {F, R}},
        {"FO", 2, 1, {F}},
        {"FFFF", 2, 3, {F, F}},
        {"FFFF", 3, 3, {F, F}},
        {"FFFO", 3, 3, {F, R}},
        // A spell shorter than n was never told, so neither is its end.
        {"FFOFFO", 3, 3, {}},
        {"OFOF", 1, 1, {P, P, P, P}},
        {"OFOF", 0, 1, {}},
        {"FO", 7, 1, {}},   // a mode this program does not know tells nothing
        {"FO", 2, 0, {F}},  // n below 1 reads as 1
        {"FO", 3, -2, {F, R}},
        // Only the final attempt of a retried run tells.
        {"rrF", 2, 1, {F}},
        {"rrO", 1, 1, {P}},
        // A skipped run is told under 2 and 3, and does not break a spell.
        {"SOS", 2, 1, {S, S}},
        {"FSO", 3, 1, {F, S, R}},
        {"S", 1, 1, {}},
        {"S", 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.steps) + " under " + std::to_string(c.sendEmail) + ", n=" + std::to_string(c.n));
        EXPECT_EQ(noticesOf(c.steps, c.sendEmail, c.n), c.told);
    }
}

TEST(NoticePolicyTest, StillRunningIsToldOncePerRunAfterItsTime) {
    struct Case {
        int32_t warn;
        double elapsed;
        bool warned, due;
    } cases[] = {
        {0, 1e6, false, false}, {2, 1.99, false, false}, {2, 2.0, false, true},
        {2, 5.0, false, true},  {2, 5.0, true, false},   {-1, 5.0, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stillRunningDue(c.warn, c.elapsed, c.warned), c.due) << c.warn << " " << c.elapsed << " " << c.warned;
    EXPECT_EQ(stillRunningText(2), "still running after 2 s");
}

}  // namespace tavrix
