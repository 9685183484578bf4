#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "fb/query.h"
#include "fb/transaction.h"

namespace tavrix {

class TaskRunner;

// The run requests (SHD$RUN_NOW) of one database, served from the database
// worker's polling: looked for once every poll interval and at once when
// SHD_RUN_NOW is posted (wake). The runner of each requested task is started
// for them (TaskRunner::startRequested). A request for a task the worker has
// no runner for asks for a reload; when the task is not one the service runs
// (inactive, outside its run dates) or still has no runner after a reload,
// the request is deleted with a line in the service log, so that it does not
// wait for ever. Tables made before run requests are looked at once a minute:
// once upgraded, a reload takes up the requests.
//
// Used on the worker's strand only, on the worker's connection.
class RunRequestService {
  public:
    // What the service needs of its worker.
    struct Worker {
        int registrationNumber = 0;
        std::string logPrefix;
        std::function<TaskRunner*(int taskId)> runnerOf;
        std::function<void()> askForReload;
        std::function<bool()> stopRequested;
    };

    RunRequestService(fb::Database& db, double pollInterval);
    RunRequestService(const RunRequestService&) = delete;
    RunRequestService& operator=(const RunRequestService&) = delete;

    // SHD_RUN_NOW was posted: the next serve looks at once.
    void wake() { checkDue_ = true; }
    bool woken() const { return checkDue_; }
    // The worker has loaded its tasks (SHD$RUN_NOW there or not).
    void tasksLoaded(bool runRequestTable);
    // One step of the polling, on the connection.
    void serve(DateTime now, const Worker& worker);

    fb::Query& statement() { return query_; }
    fb::Transaction& transaction() { return transaction_; }

  private:
    struct Request {
        int64_t number = 0;
        int taskId = 0;
        std::string notRunBecause;  // empty: a task the service runs
    };

    std::vector<Request> read();
    void answer(const Request& request, const Worker& worker);
    void drop(const Request& request, const std::string& why, const Worker& worker);
    // Tables upgraded while the worker serves them: a reload takes up the requests.
    void watchForUpgrade(DateTime now, const Worker& worker);

    fb::Database& db_;
    const double pollInterval_;  // days
    // The look for run requests, kept prepared between steps.
    fb::Transaction transaction_;
    fb::Query query_;
    bool table_ = false;
    uint64_t loads_ = 0;
    // The requests a reload has been asked for, with the loads done then.
    std::map<int64_t, uint64_t> reloadAskedFor_;
    bool checkDue_ = false;  // SHD_RUN_NOW woke the polling
    DateTime nextCheck_;
    bool upgradeReloadAsked_ = false;
    DateTime nextTableCheck_;
    bool failing_ = false;
};

}  // namespace tavrix
