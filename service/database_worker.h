#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fb/event_alerter.h"
#include "fb/query.h"
#include "service/background_worker.h"
#include "service/task_runner.h"
#include "service/task_settings.h"

namespace tavrix {

// Serves one registered database. Inside the database's working window of
// the day it keeps a connection open, loads the active tasks into runners,
// listens for SHD_RELOAD and polls the runners once a second on its own
// thread, starting those that are due. Outside the window it stops the
// runners and disconnects.
//
// The working-window pass (database set's thread), the reload (main thread),
// setDBParams and the destructor exclude each other; the main thread keeps
// carrying out queued work while it waits for its turn.
class DatabaseWorker : public BackgroundWorker {
  public:
    static constexpr std::chrono::milliseconds kPollInterval{1000};

    DatabaseWorker();
    ~DatabaseWorker() override;

    void setDBParams(const TaskSettings& params);
    const TaskSettings& dbParams() const { return dbParams_; }

    // One working-window pass. Failures are logged ("Database_<n> Start
    // Error: ..." inside the window) and retried at the next pass; nothing
    // reaches the caller.
    void checkWorkingTime();
    // Loads the tasks into runners and starts polling, unless polling runs.
    void startDBTasks(bool startAlerter);
    // Stops polling and frees every runner, waiting for runs in progress.
    void stopDBTasks(bool stopAlerter);
    // Subscribes to SHD_RELOAD unless subscribed.
    void registerEvent();

    // The handler of SHD_RELOAD, on the main thread: replaces the runners by
    // freshly loaded ones. Never fails; a failure is logged.
    void eventAlerterEventAlert(const std::string& name, int count);

    // Whether the local time lies in the window of its weekday: start
    // included, end excluded; a window whose end is not after its start is
    // never open.
    static bool isInWorkingWindow(const std::array<TimeInterval, 7>& weekTime, DateTime localTime);

    std::string logPrefix() const override { return "Database_" + std::to_string(dbParams_.baseID); }

    // State, for the host's diagnostics and for tests.
    size_t taskCount();
    DateTime taskNextStartTime(size_t index);
    bool taskRunning(size_t index);
    bool connected() const { return FDB.connected(); }
    bool subscribed() const { return EventAlerter.registered(); }
    bool polling() const { return !getFinished(); }
    bool prevConnectError() const { return prevConnectError_; }

  protected:
    void doWork() override;
    void beforeDisconnect() override;

  private:
    struct ReloadToken;

    std::unique_lock<std::mutex> lockWorker();
    void serveWindow();
    void closeWindow();
    void probeServerTime();
    void startTasks(bool startAlerter);
    void stopTasks(bool stopAlerter);
    void subscribeReload();
    void freeTasks();
    std::unique_ptr<TaskRunner> makeRunner();
    void finishLoadStatement();
    void reload();
    void reloadWhenFree();

    fb::EventAlerter EventAlerter;
    fb::Query Q;      // the task load, in TRO
    fb::Query QTime;  // the server's time, in TRO
    std::vector<std::unique_ptr<TaskRunner>> tasks_;
    TaskSettings dbParams_;
    bool prevConnectError_ = false;

    std::mutex workerMutex_;
    // Main thread only: a reload is under way further up the main thread's
    // stack, or one is queued for when the worker is free.
    bool reloading_ = false;
    bool reloadQueued_ = false;
    std::shared_ptr<ReloadToken> reloadToken_;
};

}  // namespace tavrix
