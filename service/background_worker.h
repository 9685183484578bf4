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

namespace tavrix {

class BackgroundWorker;

// One process-wide lock for all background workers; it guards their Finished
// flags and nothing else.
extern std::mutex CS;

// The thread of one run of a background worker. It is created suspended, runs
// doWork of its worker once, and then has the worker's end handling carried
// out on the main thread; only after that has happened does it count as ended.
// The object stays after its thread has ended, holding what doWork threw.
class WorkerThread {
  public:
    explicit WorkerThread(BackgroundWorker* worker);
    // Requests the end and waits for it (see waitFor).
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void start();
    void terminate() { terminated_.store(true); }
    bool terminated() const { return terminated_.load(); }
    // Waits until doWork has returned and the end handling has been carried
    // out. The main thread keeps carrying out queued work meanwhile; on the
    // thread itself it returns at once.
    void waitFor();
    bool isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // What left doWork, if anything.
    std::exception_ptr fatalException() const { return fatalException_; }

    BackgroundWorker* const FDM;

  private:
    void run();
    void endHandled();
    bool isEndHandled() const;

    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::exception_ptr fatalException_;
    mutable std::mutex endMutex_;
    std::condition_variable endCondition_;
    bool endHandled_ = false;
};

// A background worker: owns one Firebird connection (dialect 1, charset NONE)
// with a read-only and a read-write transaction, and runs doWork once per
// Execute on a thread of its own. Subclasses supply doWork; a doWork that
// loops tests IsTerminated between its steps.
//
// A subclass whose doWork uses its own members must call terminateBGThread()
// at the start of its destructor, so that no run outlives those members.
class BackgroundWorker {
  public:
    BackgroundWorker();
    virtual ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // The end of a run, carried out on the main thread: commits what TRO and
    // TRW have open, restores the connection state found when the run started
    // and makes the worker idle.
    virtual void onBGThreadTerminate(WorkerThread* sender);
    // The work of one run, on the run's thread.
    virtual void doWork() {}
    // Starts one run and returns at once; does nothing while a run is in
    // progress. A failure to connect reaches the caller and starts nothing.
    virtual void execute();

    // Asks the current run to stop and waits until it has ended.
    void terminateBGThread();

    bool getFinished() const;
    void setFinished(bool value);
    // The termination request of the latest run; true when there was none.
    bool getIsTerminated() const;
    bool activateDB() const { return activateDB_; }
    void setActivateDB(bool value) { activateDB_ = value; }

    // Starts every log line that concerns this worker.
    virtual std::string logPrefix() const { return "TBGQuery"; }

  protected:
    // Disconnects FDB after beforeDisconnect. A connection whose server has
    // gone is dropped quietly; other failures reach the caller.
    void disconnect();
    // Releases what lives on the connection before it is closed: statements
    // and open transactions (rolled back). Overrides call the base last.
    virtual void beforeDisconnect();
    // Sleeps through the clock for duration in slices, returning early once
    // the run is asked to stop; false then.
    bool sleepUnlessTerminated(std::chrono::milliseconds duration);

    fb::Database FDB;
    fb::Transaction TRO;
    fb::Transaction TRW;
    bool oldConnected_ = false;
    std::unique_ptr<WorkerThread> fbgQueryThread;
    bool activateDB_ = true;

  private:
    friend class WorkerThread;
    // Calls onBGThreadTerminate; when that fails the failure is logged and the
    // worker is made idle all the same, since everything else relies on it.
    void handleThreadEnd(WorkerThread* sender) noexcept;

    bool finished_ = true;  // guarded by CS
};

}  // namespace tavrix
