#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"

namespace tavrix {

// The Firebird connection of a task runner or a database worker, in the
// registration's SQL dialect and character set (1 and NONE unless set), with
// a read-only and a read-write transaction (both read committed, no wait).
// The service's own text is UTF-8: the connection converts what it sends and
// reads back (see fb::Database::setTextInUtf8).
//
// The owner hands over the statements and further transactions it keeps on
// the connection (releaseBeforeDisconnect), so that every disconnect first
// unprepares those statements and rolls back what is open: nothing prepared
// on one connection is ever used on the next. The owner declares them after
// this object and disconnects in its own destructor.
//
// Around each run of its owner's worker thread: beginRun connects when
// needed, endRun commits and restores the connection state that the run
// found, or keeps the connection open when told to.
class WorkerConnection {
  public:
    WorkerConnection();
    WorkerConnection(const WorkerConnection&) = delete;
    WorkerConnection& operator=(const WorkerConnection&) = delete;

    // The database to connect to, for the next connect; the dialect and the
    // character set ("NONE", "UTF8", "WIN1251") as registered, and how long a
    // connect waits for the server (zero: as long as the client library does).
    void setDatabase(const std::string& connectionString, const std::string& user,
                     const std::string& password, int sqlDialect = 1, const std::string& charset = "NONE",
                     std::chrono::seconds connectTimeout = std::chrono::seconds(0));
    // Kept: the connection stays open after every run, and one that the
    // server has dropped meanwhile is replaced at the start of the next run.
    void setKeepConnected(bool keep) { keepConnected_ = keep; }
    // Held: the connection stays open after runs until the hold is lifted,
    // so that retries of a failed start need no connect each; the end of
    // the first run after the hold closes it unless kept.
    void setHeldForRetry(bool held) { heldForRetry_ = held; }
    void releaseBeforeDisconnect(std::initializer_list<fb::Query*> statements,
                                 std::initializer_list<fb::Transaction*> transactions = {});

    fb::Database& database() { return database_; }
    fb::Transaction& readTransaction() { return read_; }
    fb::Transaction& writeTransaction() { return write_; }

    bool connected() const { return database_.connected(); }
    void connect() { database_.connect(); }
    // Connects unless connected.
    void ensureConnected();
    // Releases what lives on the connection (the owner's statements and
    // transactions first, then the read and the write transaction) and
    // disconnects. A connection whose server has gone is dropped quietly;
    // other failures reach the caller.
    void disconnect();
    // The same, swallowing every failure: for clean-up paths.
    void disconnectQuietly() noexcept;

    // Before a run: notes whether the connection is open, and opens it when
    // not (or, kept, when the server no longer answers on it). A failure to
    // connect reaches the caller.
    void beginRun();
    // After a run, on the run's thread: commits what the read and the write
    // transaction have open, and disconnects when the run found no
    // connection open and the connection is not kept.
    void endRun();
    // After an endRun that failed: disconnects quietly when the run found
    // no connection open.
    void abandonRun() noexcept;

  private:
    void releaseWhatLivesOnIt() noexcept;
    // Disconnects quietly when the server does not answer on the connection.
    void dropWhenGone() noexcept;

    fb::Database database_;
    fb::Transaction read_;
    fb::Transaction write_;
    std::vector<fb::Query*> ownerStatements_;
    std::vector<fb::Transaction*> ownerTransactions_;
    bool connectedBeforeRun_ = false;
    bool keepConnected_ = false;
    bool heldForRetry_ = false;
};

}  // namespace tavrix
