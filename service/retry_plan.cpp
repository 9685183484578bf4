#include "service/retry_plan.h"

#include <cmath>

namespace tavrix {

std::optional<std::chrono::milliseconds> RetryPlan::delayAfter(int attempt, AttemptEnd end) const {
    if (end == AttemptEnd::Succeeded || end == AttemptEnd::Cut) return std::nullopt;
    if (end == AttemptEnd::TimedOut && !control_.retryOnTimeout) return std::nullopt;
    if (attempt < 1 || attempt > control_.retryCount) return std::nullopt;
    const double first = std::max(0, control_.retryDelaySeconds);
    // A factor below 1 (or none that makes sense) keeps the delay as it is.
    const double factor = std::isfinite(control_.retryBackoff) && control_.retryBackoff > 1 ? control_.retryBackoff : 1;
    const double longest = static_cast<double>(kLongestDelay.count());
    // pow overflows to infinity at worst, which the bound takes.
    const double seconds = std::min(first * std::pow(factor, attempt - 1), longest);
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace tavrix
