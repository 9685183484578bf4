/*
 * Deletes run-log rows older than keepLogDays in batches spread over calls to step, each call
 * working for at most kPruneSlice. active_ carries an unfinished pass, with its fixed cutoff_ and
 * running deleted_ total, from one call to the next. nextPruneAt_ places the next pass
 * kPruneInterval after one ends, or kPruneRetry after an error.
 */
#include "service/run_log_pruner.h"

#include "common/error_text.h"
#include "service/poll_steps.h"
#include "service/service_log.h"
#include "tasks/run_log.h"

namespace tavrix {

void RunLogPruner::step(fb::Database& db, DateTime now, int keepLogDays, const std::string& logPrefix,
                        const std::function<bool()>& stopRequested) {
    // A keepLogDays of 0 or below turns pruning off.
    if (keepLogDays <= 0) return;
    const double interval = daysOf(kPruneInterval);
    // An unfinished pass goes on at every step, whether or not a new pass would be due.
    if (!active_ && !stepIsDue(now, nextPruneAt_, interval)) return;
    try {
        if (!active_) {
            // The cutoff is fixed once per pass, so every batch of that pass deletes against the
            // same boundary.
            cutoff_ = runLogCutoff(db, keepLogDays);
            deleted_ = 0;
            active_ = true;
        }
        const auto sliceEnd = std::chrono::steady_clock::now() + kPruneSlice;
        do {
            const int64_t deleted = pruneRunLogBatch(db, cutoff_, kPruneBatchRows);
            deleted_ += deleted;
            // A batch short of kPruneBatchRows means no older rows remain, and the pass ends.
            if (deleted < kPruneBatchRows) {
                active_ = false;
                nextPruneAt_ = now + interval;
                writeLog(logPrefix + " Log pruned: " + std::to_string(deleted_) + " rows older than " +
                         std::to_string(keepLogDays) + " days deleted");
                return;
            }
        } while (std::chrono::steady_clock::now() < sliceEnd && !stopRequested());
    } catch (...) {
        // An error ends the pass. It is not logged when a stop was requested.
        active_ = false;
        nextPruneAt_ = now + daysOf(kPruneRetry);
        if (!stopRequested())
            writeLog(logPrefix + " Log prune Error: " + messageOf(std::current_exception()), LogSeverity::Error);
    }
}

}  // namespace tavrix
