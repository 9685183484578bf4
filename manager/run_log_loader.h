#pragma once

#include <QObject>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fb/database.h"
#include "manager/log_model.h"
#include "tasks/run_log.h"

namespace tavrix {

// Reads the runs of a log viewer on a worker thread, on a connection of its
// own (a connection belongs to one thread at a time), so that a day of
// 100 000 runs never holds up the window. One read at a time: a new one
// cancels the one in progress, and only the newest read's outcome is ever
// handed back. The outcome arrives on the receiver's thread, through its
// event loop; none arrives after the loader is destroyed.
class RunLogLoader {
  public:
    using RowsHandler = std::function<void(std::vector<LogRow>&&)>;
    using ErrorHandler = std::function<void(std::exception_ptr)>;

    // receiver: the object whose thread gets the outcomes (and whose end
    // drops any not yet delivered).
    RunLogLoader(QObject* receiver, RowsHandler onRows, ErrorHandler onError);
    // Cancels the read in progress and waits for its thread.
    ~RunLogLoader();
    RunLogLoader(const RunLogLoader&) = delete;
    RunLogLoader& operator=(const RunLogLoader&) = delete;

    // The connection the reads use, as the window's own one is set up.
    void setConnection(const std::string& databaseName, const std::string& user, const std::string& password);
    // Starts reading the runs the filter selects, replacing any read begun
    // before.
    void load(const RunLogFilter& filter);
    // Whether a read has begun whose outcome has not been handed back yet.
    bool loading() const { return pending_ != 0; }
    // Drops the read in progress (its outcome is never handed back); does
    // not wait for the server.
    void cancel();

  private:
    // The worker thread's whole read; its outcome posted to the receiver.
    void read(const RunLogFilter& filter, unsigned generation);
    void deliver(unsigned generation, std::function<void()> handOver);
    // Stops the read in progress and waits for its thread.
    void stopWorker();

    QObject* receiver_;
    RowsHandler onRows_;
    ErrorHandler onError_;
    fb::Database database_;  // used by the worker thread only, between joins
    std::thread worker_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> reading_{false};  // the worker has not finished its read
    // The read whose outcome is wanted; an older one's is dropped.
    unsigned generation_ = 0;
    unsigned pending_ = 0;  // generation_ while its outcome is awaited, else 0
    // Shared with the posted outcomes, so that one delivered after the
    // loader's end finds it gone.
    std::shared_ptr<RunLogLoader*> self_;
};

}  // namespace tavrix
