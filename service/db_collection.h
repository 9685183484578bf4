#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/bg_query.h"
#include "service/shd_database.h"

// The service's set of database workers: one TShdDatabase per registration of
// the configuration file, each given its working-window pass about once a
// minute on the set's own thread. A background worker that never connects.
class TDBCollection : public TBGQuery {
  public:
    // Rounds of the loop between two passes, and the length of one round.
    static constexpr int kPassRounds = 61;
    static constexpr std::chrono::milliseconds kRoundInterval{1000};

    TDBCollection();
    // StopDatabases, then the base.
    ~TDBCollection() override;

    // Replaces every worker by those of the configuration file IniFileName
    // (a missing file reads as empty). Throws when the file cannot be read or
    // a stored password cannot be decoded; the workers of the registrations
    // before it stay until the set is stopped.
    void LoadData(const std::string& IniFileName);

    // The connection string of a registration by the protocol name of the
    // file, letter case ignored: "TCP" server:path, "SPX" server@path,
    // "NetBEUI" or "NamedPipe" \\server\path, "Local" the path alone; empty
    // for any other name, so that the worker's connection fails and says so.
    static std::string BuildFullPath(std::string_view AServer, std::string_view Protocol,
                                     std::string_view ADBPath);

    // Ends the loop, then frees every worker first to last (each stops its
    // tasks, waiting for runs in progress, and disconnects). Logs
    // "TDBCollection.StopDatabases finished" every time.
    void StopDatabases();

    size_t Count() const { return FDatabases.size(); }
    TShdDatabase& Databases(size_t index) const { return *FDatabases.at(index); }

    std::string LogPrefix() const override { return "TDBCollection"; }

  protected:
    // The loop: a pass over every worker at once, then one every kPassRounds
    // rounds, until the set is stopped.
    void DoWork() override;
    // The working-window pass of one worker.
    virtual void CheckDatabase(TShdDatabase& database);

  private:
    void PassAll();

    std::vector<std::unique_ptr<TShdDatabase>> FDatabases;
};
