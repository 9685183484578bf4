#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fb/database.h"
#include "fb/transaction.h"

class TBGQuery;

// One process-wide lock for all background workers; it guards their Finished
// flags and nothing else.
extern std::mutex CS;

// The thread of one run of a background worker. It is created suspended, runs
// DoWork of its worker once, and then has the worker's end handling carried
// out on the main thread; only after that has happened does it count as ended.
// The object stays after its thread has ended, holding what DoWork threw.
class TBGQueryThread {
  public:
    explicit TBGQueryThread(TBGQuery* worker);
    // Requests the end and waits for it (see WaitFor).
    ~TBGQueryThread();
    TBGQueryThread(const TBGQueryThread&) = delete;
    TBGQueryThread& operator=(const TBGQueryThread&) = delete;

    void Start();
    void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }
    // Waits until DoWork has returned and the end handling has been carried
    // out. The main thread keeps carrying out queued work meanwhile; on the
    // thread itself it returns at once.
    void WaitFor();
    bool IsCurrentThread() const { return std::this_thread::get_id() == FThread.get_id(); }
    // What left DoWork, if anything.
    std::exception_ptr FatalException() const { return FFatalException; }

    TBGQuery* const FDM;

  private:
    void Run();
    void EndHandled();
    bool IsEndHandled() const;

    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::exception_ptr FFatalException;
    mutable std::mutex FEndMutex;
    std::condition_variable FEndCondition;
    bool FEndHandled = false;
};

// A background worker: owns one Firebird connection (dialect 1, charset NONE)
// with a read-only and a read-write transaction, and runs DoWork once per
// Execute on a thread of its own. Subclasses supply DoWork; a DoWork that
// loops tests IsTerminated between its steps.
//
// A subclass whose DoWork uses its own members must call TerminateBGThread()
// at the start of its destructor, so that no run outlives those members.
class TBGQuery {
  public:
    TBGQuery();
    virtual ~TBGQuery();
    TBGQuery(const TBGQuery&) = delete;
    TBGQuery& operator=(const TBGQuery&) = delete;

    // The end of a run, carried out on the main thread: commits what TRO and
    // TRW have open, restores the connection state found when the run started
    // and makes the worker idle.
    virtual void OnBGThreadTerminate(TBGQueryThread* sender);
    // The work of one run, on the run's thread.
    virtual void DoWork() {}
    // Starts one run and returns at once; does nothing while a run is in
    // progress. A failure to connect reaches the caller and starts nothing.
    virtual void Execute();

    // Asks the current run to stop and waits until it has ended.
    void TerminateBGThread();

    bool GetFinished() const;
    void SetFinished(bool value);
    // The termination request of the latest run; true when there was none.
    bool GetIsTerminated() const;
    bool ActivateDB() const { return FActivateDB; }
    void SetActivateDB(bool value) { FActivateDB = value; }

    // Starts every log line that concerns this worker.
    virtual std::string LogPrefix() const { return "TBGQuery"; }

  protected:
    // Disconnects FDB after BeforeDisconnect. A connection whose server has
    // gone is dropped quietly; other failures reach the caller.
    void Disconnect();
    // Releases what lives on the connection before it is closed: statements
    // and open transactions (rolled back). Overrides call the base last.
    virtual void BeforeDisconnect();
    // Sleeps through the clock for duration in slices, returning early once
    // the run is asked to stop; false then.
    bool SleepUnlessTerminated(std::chrono::milliseconds duration);

    fb::Database FDB;
    fb::Transaction TRO;
    fb::Transaction TRW;
    bool FOldConnected = false;
    std::unique_ptr<TBGQueryThread> FBGQueryThread;
    bool FActivateDB = true;

  private:
    friend class TBGQueryThread;
    // Calls OnBGThreadTerminate; when that fails the failure is logged and the
    // worker is made idle all the same, since everything else relies on it.
    void HandleThreadEnd(TBGQueryThread* sender) noexcept;

    bool FFinished = true;  // guarded by CS
};
