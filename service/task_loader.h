#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "fb/query.h"
#include "fb/transaction.h"
#include "service/task_runner.h"
#include "service/task_settings.h"

namespace tavrix {

// Loads the active tasks of a database into runners, with the one reader of
// them (tasks/scheduled_task) on the database worker's connection, and gives
// each runner its database's settings with its task. Used on the worker's
// strand only.
class TaskLoader {
  public:
    struct Loaded {
        std::vector<std::unique_ptr<TaskRunner>> runners;
        bool runRequestTable = false;  // the database has SHD$RUN_NOW
    };

    explicit TaskLoader(fb::Database& db);
    TaskLoader(const TaskLoader&) = delete;
    TaskLoader& operator=(const TaskLoader&) = delete;

    // The runners of the active tasks, each set up by setUp before it takes
    // its settings (the database's settings with the row's task). A
    // task that cannot be run (no schedule kind, an event task without a
    // valid event name) is logged with its task prefix and left out; any
    // other failure reaches the caller and nothing is loaded.
    Loaded load(const DatabaseSettings& database, const std::function<void(TaskRunner&)>& setUp);

    // What the connection releases before it disconnects.
    fb::Transaction& transaction() { return transaction_; }

  private:
    fb::Database& db_;
    // With record versions, so that a task row locked by a run (of another
    // service too) does not make the load fail.
    fb::Transaction transaction_;
};

}  // namespace tavrix
