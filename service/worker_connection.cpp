/*
 * Manages one Firebird connection with its read and write transactions across a worker's runs.
 * beginRun and endRun bracket each run, and connectedBeforeRun_, keepConnected_ and heldForRetry_
 * decide whether endRun disconnects. Every disconnect goes through releaseWhatLivesOnIt, which
 * first frees what the owner registered.
 */
#include "service/worker_connection.h"

namespace tavrix {

// Both transactions are bound to database_, which is declared before them; dialect 1 holds until
// setDatabase names another.
WorkerConnection::WorkerConnection()
    : read_(database_, {"read", "nowait", "read_committed"}),
      write_(database_, {"write", "nowait", "read_committed", "rec_version"}) {
    database_.setSqlDialect(1);
    database_.setTextInUtf8(true);
}

void WorkerConnection::setDatabase(const std::string& connectionString, const std::string& user,
                                   const std::string& password, int sqlDialect, const std::string& charset,
                                   std::chrono::seconds connectTimeout) {
    database_.setDatabaseName(connectionString);
    database_.setUser(user);
    database_.setPassword(password);
    database_.setSqlDialect(sqlDialect);
    // NONE is what the client takes without a character set.
    database_.setCharset(charset == "NONE" ? std::string() : charset);
    database_.setConnectTimeout(connectTimeout);
}

void WorkerConnection::releaseBeforeDisconnect(std::initializer_list<fb::Query*> statements,
                                               std::initializer_list<fb::Transaction*> transactions) {
    // Appends without checking for repeats, so a pointer handed over twice is released twice.
    ownerStatements_.insert(ownerStatements_.end(), statements);
    ownerTransactions_.insert(ownerTransactions_.end(), transactions);
}

void WorkerConnection::ensureConnected() {
    if (!database_.connected()) database_.connect();
}

void WorkerConnection::releaseWhatLivesOnIt() noexcept {
    // Statements are released first, while their transactions are still open; one that fails does
    // not keep the rest from being unprepared.
    for (fb::Query* statement : ownerStatements_) {
        try {
            statement->unprepare();
        } catch (...) {
            // The connection may be gone; the statement goes with it.
        }
    }
    for (fb::Transaction* transaction : ownerTransactions_) transaction->rollbackQuietly();
    read_.rollbackQuietly();
    write_.rollbackQuietly();
}

void WorkerConnection::disconnect() {
    if (!database_.connected()) return;
    releaseWhatLivesOnIt();
    database_.disconnect();
}

void WorkerConnection::disconnectQuietly() noexcept {
    try {
        disconnect();
    } catch (...) {
    }
}

void WorkerConnection::dropWhenGone() noexcept {
    if (!database_.connected()) return;
    try {
        database_.ping();
    } catch (...) {
        disconnectQuietly();
    }
}

void WorkerConnection::beginRun() {
    if (keepConnected_ || heldForRetry_) dropWhenGone();
    // Open only for the retries: the run ends it as one that opened it.
    connectedBeforeRun_ = database_.connected() && !heldForRetry_;
    ensureConnected();
}

void WorkerConnection::endRun() {
    // Commits before any disconnect, because the disconnect would roll back whatever is still
    // open.
    if (read_.active()) read_.commit();
    if (write_.active()) write_.commit();
    if (!connectedBeforeRun_ && !keepConnected_ && !heldForRetry_ && database_.connected()) disconnect();
}

void WorkerConnection::abandonRun() noexcept {
    // A connection the run found open is left as it is.
    if (!connectedBeforeRun_) disconnectQuietly();
}

}  // namespace tavrix
