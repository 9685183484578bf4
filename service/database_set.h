#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/database_worker.h"
#include "service/worker_thread.h"

namespace tavrix {

// The service's set of database workers: one DatabaseWorker per registration of
// the configuration file, each given its working-window pass about once a
// minute from the set's own thread, several databases at a time. The set
// itself has no connection.
class DatabaseSet {
  public:
    // Rounds of the loop between two passes, and the length of one round.
    static constexpr int kPassRounds = 61;
    static constexpr std::chrono::milliseconds kRoundInterval{1000};
    // Working-window passes carried out at the same time, each database
    // taken in turn by the next free one: a database that is slow to
    // connect holds up its own pass only.
    static constexpr size_t kPassThreads = 8;

    DatabaseSet();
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
    // Ends the loop, then frees every worker first to last (each stops its
    // tasks, waiting for runs in progress, and disconnects). Logs
    // "TDBCollection.StopDatabases finished" every time.
    void stopDatabases();

    size_t count() const { return databases_.size(); }
    DatabaseWorker& databases(size_t index) const { return *databases_.at(index); }

  protected:
    // The working-window pass of one worker; called for several workers at
    // the same time, each on a thread of its own.
    virtual void checkDatabase(DatabaseWorker& database);

  private:
    void loop();
    void passAll();
    void passOne(DatabaseWorker& database);

    std::vector<std::unique_ptr<DatabaseWorker>> databases_;
    WorkerThread thread_;
};

}  // namespace tavrix
