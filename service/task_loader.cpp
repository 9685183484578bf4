/*
 * Reads a database's task rows in a read-only, read-committed transaction, then builds one
 * TaskRunner for each row that can run. The transaction is committed before any runner is made,
 * and a read failure rolls it back and rethrows. A second pass over the rows gives each task its
 * settings and marks the tasks that others run after.
 */
#include "service/task_loader.h"

#include <set>

#include "service/service_log.h"
#include "tasks/scheduled_task.h"
#include "tasks/scheduler_tables.h"

namespace tavrix {

namespace {

// A task's settings: those of its database, and the task as loaded.
TaskSettings settingsOf(const DatabaseSettings& database, bool runRequests, const ScheduledTask& task) {
    TaskSettings p;
    static_cast<DatabaseSettings&>(p) = database;
    // Assigned after the database part, so the task's own fields come last in the copy.
    static_cast<ScheduledTask&>(p) = task;
    p.runRequests = runRequests;
    return p;
}

}  // namespace

TaskLoader::TaskLoader(fb::Database& db)
    : db_(db), transaction_(db, {"read", "nowait", "read_committed", "rec_version"}) {}

TaskLoader::Loaded TaskLoader::load(const DatabaseSettings& database, const std::function<void(TaskRunner&)>& setUp) {
    Loaded loaded;
    std::vector<LoadedTask> rows;
    try {
        // The loader keeps one transaction across loads, so it is started only when not already
        // open.
        if (!transaction_.active()) transaction_.start();
        loaded.runRequestTable = hasRunRequestTable(db_, transaction_);
        rows = loadScheduledTasks(db_, transaction_);
        transaction_.commit();
    } catch (...) {
        // A load that fails part way leaves no runners behind, so that the
        // next load starts afresh and no task gets two runners.
        transaction_.rollbackQuietly();
        throw;
    }
    std::set<int32_t> predecessors;
    for (const LoadedTask& row : rows)
        if (row.task.control.hasAfterTask) predecessors.insert(row.task.control.afterTask);
    for (const LoadedTask& row : rows) {
        TaskSettings p = settingsOf(database, loaded.runRequestTable, row.task);
        // Example: a row with afterTask 3 makes task 3 hasFollowers, but only when the database
        // has the run-request table.
        p.hasFollowers = p.runRequests && predecessors.count(p.taskId) > 0;
        if (!row.runnable()) {
            writeLog(TaskRunner::logPrefixOf(p.registrationNumber, p.taskId) + " Load Error: " + row.problem,
                     LogSeverity::Error);
            continue;
        }
        // A std::exception from setUp or setSettings loses only this task; the remaining rows
        // still load.
        try {
            auto runner = std::make_unique<TaskRunner>();
            if (setUp) setUp(*runner);
            runner->setSettings(p);
            loaded.runners.push_back(std::move(runner));
        } catch (const std::exception& e) {
            writeLog(TaskRunner::logPrefixOf(p.registrationNumber, p.taskId) + " Load Error: " + e.what(),
                     LogSeverity::Error);
        }
    }
    return loaded;
}

}  // namespace tavrix
