#include "service/run_request_service.h"

#include "common/error_text.h"
#include "service/poll_steps.h"
#include "service/service_log.h"
#include "tasks/scheduler_tables.h"
#include "service/service_sql.h"
#include "service/task_runner.h"

namespace tavrix {

namespace {

// Why the service does not run a requested task: the load's conditions, in words.
const char* const kRunRequestsSql =
    "select R.N, R.ID, case "
    "when T.ID is null then 'the task does not exist' "
    "when T.TASK_ACTIVE is distinct from 1 then 'the task is not active' "
    "when T.ID > -1 and (T.FIRST_RUN is null or T.FIRST_RUN <= 'NOW') and "
    "(T.END_RUN is null or T.END_RUN >= 'NOW') then '' "
    "else 'the task is outside its run dates' end as NOT_RUN_BECAUSE "
    "from SHD$RUN_NOW R left join SHD$TASKS T on T.ID = R.ID order by R.N";

constexpr double kOneMinute = DateTime::kOneMinute;

}  // namespace

RunRequestService::RunRequestService(fb::Database& db, double pollInterval)
    : db_(db),
      pollInterval_(pollInterval),
      transaction_(db, {"read", "read_committed", "rec_version", "nowait"}),
      query_(db, transaction_) {
    query_.setAutoStartTransaction(true);
    query_.setSql(kRunRequestsSql);
}

void RunRequestService::tasksLoaded(bool runRequestTable) {
    table_ = runRequestTable;
    ++loads_;
    upgradeReloadAsked_ = false;
}

std::vector<RunRequestService::Request> RunRequestService::read() {
    std::vector<Request> requests;
    try {
        query_.close();
        query_.execute();
        for (; !query_.eof(); query_.next())
            requests.push_back({query_.field("N").asInt64(), query_.field("ID").asInt(),
                                query_.field("NOT_RUN_BECAUSE").asString()});
        query_.close();
        transaction_.commit();
    } catch (...) {
        try {
            query_.close();
        } catch (...) {
        }
        transaction_.rollbackQuietly();
        throw;
    }
    return requests;
}

void RunRequestService::serve(DateTime now, const Worker& worker) {
    if (!checkDue_ && !stepIsDue(now, nextCheck_, pollInterval_)) return;
    checkDue_ = false;
    nextCheck_ = now + pollInterval_;
    if (!table_) {
        watchForUpgrade(now, worker);
        return;
    }
    std::vector<Request> requests;
    try {
        requests = read();
        failing_ = false;
    } catch (...) {
        // Once per spell of failures: the polling looks again every second. A
        // look cut short by the stop is no failure worth a line.
        if (!failing_ && !worker.stopRequested())
            writeLog(worker.logPrefix + " Run request Error: " + messageOf(std::current_exception()),
                     LogSeverity::Error);
        failing_ = true;
        return;
    }
    std::map<int64_t, uint64_t> stillAsked;
    for (const Request& request : requests) {
        answer(request, worker);
        const auto asked = reloadAskedFor_.find(request.number);
        if (asked != reloadAskedFor_.end()) stillAsked.insert(*asked);
    }
    reloadAskedFor_ = std::move(stillAsked);
}

void RunRequestService::answer(const Request& request, const Worker& worker) {
    if (TaskRunner* runner = worker.runnerOf(request.taskId)) {
        runner->startRequested();  // a runner in the middle of a run takes the request at the next pass
        return;
    }
    if (!request.notRunBecause.empty()) {
        drop(request, request.notRunBecause, worker);
        return;
    }
    // A task the service runs, loaded after the runners were: a reload
    // brings its runner; one that still has none could not be loaded.
    const auto asked = reloadAskedFor_.find(request.number);
    if (asked == reloadAskedFor_.end()) {
        reloadAskedFor_[request.number] = loads_;
        worker.askForReload();
    } else if (loads_ > asked->second) {
        drop(request, "the task could not be loaded", worker);
        reloadAskedFor_.erase(asked);
    }
}

void RunRequestService::drop(const Request& request, const std::string& why, const Worker& worker) {
    const std::string prefix = TaskRunner::logPrefixOf(worker.registrationNumber, request.taskId);
    try {
        fb::Transaction write(db_, {"write", "read_committed", "rec_version", "nowait"});
        write.start();
        fb::Query drop(db_, write);
        drop.setSql("delete from SHD$RUN_NOW where N = ?");
        drop.param(0).setInt(request.number);
        drop.execute();
        const bool dropped = drop.rowCounts().deleted > 0;
        write.commit();
        // Two services may both come to it: the one that deletes it says so.
        if (dropped)
            writeLog(prefix + " Run request " + std::to_string(request.number) + " dropped: " + why,
                     LogSeverity::Error);
    } catch (...) {
        writeLog(prefix + " Run request " + std::to_string(request.number) +
                     " Error: " + messageOf(std::current_exception()),
                 LogSeverity::Error);
    }
}

void RunRequestService::watchForUpgrade(DateTime now, const Worker& worker) {
    if (upgradeReloadAsked_ || !stepIsDue(now, nextTableCheck_, kOneMinute)) return;
    nextTableCheck_ = now + kOneMinute;
    try {
        fb::Transaction read(db_, {"read", "read_committed", "rec_version", "nowait"});
        read.start();
        const bool upgraded = hasRunRequestTable(db_, read);
        read.commit();
        if (!upgraded) return;
        upgradeReloadAsked_ = true;
        worker.askForReload();
    } catch (...) {
        // The next look, a minute on, or the next pass of the working window tells.
    }
}

}  // namespace tavrix
