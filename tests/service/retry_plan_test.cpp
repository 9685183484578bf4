/*
 * Checks RetryPlan::delayAfter against a table: each case builds retry settings with control(),
 * asks for the wait after a numbered attempt that ended a given way, and expects a delay in
 * milliseconds or nullopt for no retry.
 */
#include <gtest/gtest.h>

#include "service/retry_plan.h"

namespace tavrix {
namespace {

using std::chrono::milliseconds;

// Sets only the four retry fields; onTimeout defaults to false, so a timed-out attempt is expected
// not to retry unless a case passes true.
TaskRunControl control(int count, int delay, double backoff, bool onTimeout = false) {
    TaskRunControl c;
    c.retryCount = count;
    c.retryDelaySeconds = delay;
    c.retryBackoff = backoff;
    c.retryOnTimeout = onTimeout;
    return c;
}

TEST(RetryPlan, DelaysGrowByTheFactorUpToAnHourAndStopAtTheCount) {
    struct Case {
        const char* name;
        TaskRunControl control;
        int attempt;
        AttemptEnd end;
        std::optional<milliseconds> delay;
    };
    // Expected delay is the base times the factor to the power attempt minus one, capped at an
    // hour: attempt 2 with 60 s and factor 2 gives 120000 ms, while 600 s times 10^4 is capped to
    // 3600000 ms.
    const Case cases[] = {
        {"no retries", control(0, 60, 1), 1, AttemptEnd::Failed, std::nullopt},
        {"first retry", control(3, 60, 2), 1, AttemptEnd::Failed, milliseconds(60000)},
        {"second retry doubles", control(3, 60, 2), 2, AttemptEnd::Failed, milliseconds(120000)},
        {"third retry", control(3, 60, 2), 3, AttemptEnd::Failed, milliseconds(240000)},
        {"count used up", control(3, 60, 2), 4, AttemptEnd::Failed, std::nullopt},
        {"never above an hour", control(30, 600, 10), 5, AttemptEnd::Failed, milliseconds(3600000)},
        {"huge factor", control(1000, 60, 1e300), 999, AttemptEnd::Failed, milliseconds(3600000)},
        {"factor below 1 keeps the delay", control(3, 60, 0.5), 3, AttemptEnd::Failed, milliseconds(60000)},
        {"negative delay is none", control(3, -5, 2), 2, AttemptEnd::Failed, milliseconds(0)},
        {"success", control(3, 60, 2), 1, AttemptEnd::Succeeded, std::nullopt},
        {"cut by the service", control(3, 60, 2), 1, AttemptEnd::Cut, std::nullopt},
        {"timed out", control(3, 60, 2), 1, AttemptEnd::TimedOut, std::nullopt},
        {"timed out, retried on time-out", control(3, 60, 2, true), 1, AttemptEnd::TimedOut, milliseconds(60000)},
        {"no attempt 0", control(3, 60, 2), 0, AttemptEnd::Failed, std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the failing case, since every case shares one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RetryPlan(c.control).delayAfter(c.attempt, c.end), c.delay);
    }
}

}  // namespace
}  // namespace tavrix
