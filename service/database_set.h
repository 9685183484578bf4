#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/database_worker.h"
#include "service/event_hub.h"
#include "service/run_slots.h"
#include "service/executor_pool.h"
#include "service/worker_thread.h"

namespace tavrix {

// The service's set of database workers: one DatabaseWorker per registration of
// the configuration file, each given its working-window pass about once a
// minute from the set's own thread. The set owns the executor pool on which
// every worker's strand runs. Each pass is a message to its worker's strand,
// all databases at once; the set waits for them up to a limit only, so that
// a database whose pass takes long (a server that does not answer) holds up
// no other database's pass, this time or later: its own next passes are left
// out until it has ended. The set itself has no connection.
class DatabaseSet {
  public:
    // Rounds of the loop between two passes, and the length of one round.
    static constexpr int kPassRounds = 61;
    static constexpr std::chrono::milliseconds kRoundInterval{1000};
    // How long the loop waits for the passes it has started before it goes
    // on counting its rounds without those still running.
    static constexpr std::chrono::milliseconds kPassWaitLimit{2000};

    explicit DatabaseSet(std::chrono::milliseconds passWaitLimit = kPassWaitLimit,
                         size_t poolThreads = ExecutorPool::kDefaultThreads);
    // stopDatabases.
    virtual ~DatabaseSet();
    DatabaseSet(const DatabaseSet&) = delete;
    DatabaseSet& operator=(const DatabaseSet&) = delete;

    // Replaces every worker by those of the configuration file iniFileName
    // (a missing file reads as empty). A registration whose stored password
    // cannot be decoded is logged ("Database_<n> Load Error: ...") and left
    // out; the others are served. Throws when the file cannot be read; the
    // workers of the registrations before the failure stay until the set is
    // stopped.
    void loadData(const std::string& iniFileName);

    // The connection string of a registration by the protocol name of the
    // file, letter case ignored: "TCP" server:path, "SPX" server@path,
    // "NetBEUI" or "NamedPipe" \\server\path, "Local" the path alone; empty
    // for any other name, so that the worker's connection fails and says so.
    static std::string buildFullPath(std::string_view server, std::string_view protocolName,
                                     std::string_view dbPath);

    // Starts the loop on the set's thread and returns at once: a pass over
    // every worker at once, then one every kPassRounds rounds, until the set
    // is stopped.
    void start();
    // Ends the loop and the passes in progress, then frees every worker
    // first to last (each stops its tasks, waiting for runs in progress, and
    // disconnects). Logs
    // "TDBCollection.StopDatabases finished" every time.
    void stopDatabases();

    size_t count() const { return databases_.size(); }
    DatabaseWorker& databases(size_t index) const { return databases_.at(index)->worker; }
    RunSlots& runSlots() { return runSlots_; }

  protected:
    // The working-window pass of one worker, on the worker's strand; called
    // for several workers at the same time.
    virtual void checkDatabase(DatabaseWorker& database);

  private:
    // A worker and whether its pass is under way.
    struct ServedDatabase {
        explicit ServedDatabase(ExecutorPool& pool) : worker(pool) {}
        DatabaseWorker worker;
        bool passing = false;  // guarded by passMutex_
    };

    void loop();
    // Starts the pass of every database whose previous pass has ended and
    // waits for them, for passWaitLimit_ at most.
    void passAll();
    void startPass(ServedDatabase& database);
    void passOne(DatabaseWorker& database);
    // Waits for every pass in progress; after beginStop they end soon.
    void joinPasses();
    bool anyPassing() const;

    ExecutorPool pool_;  // first: it outlives every worker
    // The bound on runs going at once, over every database ([Server] MaxParallelRuns).
    RunSlots runSlots_;
    // One listening connection per database for the events of every
    // registration of it, however many there are.
    EventHub eventHub_;
    std::vector<std::unique_ptr<ServedDatabase>> databases_;
    const std::chrono::milliseconds passWaitLimit_;
    mutable std::mutex passMutex_;
    std::condition_variable passEnded_;
    WorkerThread thread_;
};

}  // namespace tavrix
