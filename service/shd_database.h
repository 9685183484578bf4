#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fb/event_alerter.h"
#include "fb/query.h"
#include "service/bg_query.h"
#include "service/bg_task.h"
#include "service/shd_params.h"

// Serves one registered database. Inside the database's working window of
// the day it keeps a connection open, loads the active tasks into runners,
// listens for SHD_RELOAD and polls the runners once a second on its own
// thread, starting those that are due. Outside the window it stops the
// runners and disconnects.
//
// The working-window pass (database set's thread), the reload (main thread),
// SetDBParams and the destructor exclude each other; the main thread keeps
// carrying out queued work while it waits for its turn.
class TShdDatabase : public TBGQuery {
  public:
    static constexpr std::chrono::milliseconds kPollInterval{1000};

    TShdDatabase();
    ~TShdDatabase() override;

    void SetDBParams(const TShdParams& params);
    const TShdParams& DBParams() const { return FDBParams; }

    // One working-window pass. Failures are logged ("Database_<n> Start
    // Error: ..." inside the window) and retried at the next pass; nothing
    // reaches the caller.
    void CheckWorkingTime();
    // Loads the tasks into runners and starts polling, unless polling runs.
    void StartDBTasks(bool StartAlerter);
    // Stops polling and frees every runner, waiting for runs in progress.
    void StopDBTasks(bool StopAlerter);
    // Subscribes to SHD_RELOAD unless subscribed.
    void RegisterEvent();

    // The handler of SHD_RELOAD, on the main thread: replaces the runners by
    // freshly loaded ones. Never fails; a failure is logged.
    void EventAlerterEventAlert(const std::string& name, int count);

    // Whether the local time lies in the window of its weekday: start
    // included, end excluded; a window whose end is not after its start is
    // never open.
    static bool IsInWorkingWindow(const std::array<TTimeInterval, 7>& weekTime, DateTime localTime);

    std::string LogPrefix() const override { return "Database_" + std::to_string(FDBParams.BaseID); }

    // State, for the host's diagnostics and for tests.
    size_t TaskCount();
    DateTime TaskNextStartTime(size_t index);
    bool TaskRunning(size_t index);
    bool Connected() const { return FDB.connected(); }
    bool Subscribed() const { return EventAlerter.registered(); }
    bool Polling() const { return !GetFinished(); }
    bool PrevConnectError() const { return FPrevConnectError; }

  protected:
    void DoWork() override;
    void BeforeDisconnect() override;

  private:
    struct ReloadToken;

    std::unique_lock<std::mutex> LockWorker();
    void ServeWindow();
    void CloseWindow();
    void ProbeServerTime();
    void StartTasks(bool startAlerter);
    void StopTasks(bool stopAlerter);
    void SubscribeReload();
    void FreeTasks();
    std::unique_ptr<TBGTask> MakeRunner();
    void FinishLoadStatement();
    void Reload();
    void ReloadWhenFree();

    fb::EventAlerter EventAlerter;
    fb::Query Q;      // the task load, in TRO
    fb::Query QTime;  // the server's time, in TRO
    std::vector<std::unique_ptr<TBGTask>> FTasks;
    TShdParams FDBParams;
    bool FPrevConnectError = false;

    std::mutex FWorkerMutex;
    // Main thread only: a reload is under way further up the main thread's
    // stack, or one is queued for when the worker is free.
    bool FReloading = false;
    bool FReloadQueued = false;
    std::shared_ptr<ReloadToken> FReloadToken;
};
