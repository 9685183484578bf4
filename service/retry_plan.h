#pragma once

#include <chrono>
#include <optional>

#include "tasks/scheduled_task.h"

namespace tavrix {

// How a run ended, as far as retrying it goes.
enum class AttemptEnd {
    Succeeded,
    Failed,
    TimedOut,  // cut by the task's time limit
    Cut,       // cut by the service's stop or the end of the working window
};

// When a failed run of a task is tried again (RETRY_COUNT, RETRY_DELAY,
// RETRY_BACKOFF, RETRY_ON_TIMEOUT): attempt 1 is the scheduled run, attempt
// n + 1 follows attempt n after RETRY_DELAY * RETRY_BACKOFF^(n - 1) seconds,
// never more than kLongestDelay, up to RETRY_COUNT retries. A run cut by the
// service is not retried, nor a timed-out one unless RETRY_ON_TIMEOUT.
class RetryPlan {
  public:
    static constexpr std::chrono::seconds kLongestDelay{3600};

    explicit RetryPlan(const TaskRunControl& control) : control_(control) {}

    bool retries() const { return control_.retryCount > 0; }
    // The wait before the next attempt after attempt `attempt` ended so, or
    // nothing when none follows.
    std::optional<std::chrono::milliseconds> delayAfter(int attempt, AttemptEnd end) const;

  private:
    TaskRunControl control_;
};

}  // namespace tavrix
