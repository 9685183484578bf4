#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/date_time.h"

namespace tavrix {

namespace fb {
class Database;
}

// Deletes a database's run history (SHD$LOG) older than KeepLogDays days:
// first soon after the worker starts serving, then every kPruneInterval, a
// few short batches per step of the worker's polling, and writes one line
// with the number deleted. Used on the worker's strand only, on the worker's
// connection.
class RunLogPruner {
  public:
    // The run history is pruned this often, on the service's clock; a
    // failed pruning is tried again after kPruneRetry.
    static constexpr std::chrono::hours kPruneInterval{24};
    static constexpr std::chrono::hours kPruneRetry{1};
    // Rows per pruning transaction, and the longest a step spends pruning
    // before the worker goes on.
    static constexpr int kPruneBatchRows = 1000;
    static constexpr std::chrono::milliseconds kPruneSlice{200};

    // One step at now; keepLogDays <= 0 keeps everything.
    void step(fb::Database& db, DateTime now, int keepLogDays, const std::string& logPrefix,
              const std::function<bool()>& stopRequested);

  private:
    // A pruning under way: its cut-off and what it has deleted so far.
    bool active_ = false;
    DateTime cutoff_;
    int64_t deleted_ = 0;
    DateTime nextPruneAt_;  // 0: soon after serving starts
};

}  // namespace tavrix
