#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace Firebird {
class IAttachment;
}

namespace tavrix::fb {

// One connection (attachment) to a Firebird database. Disconnects when
// destroyed.
//
// Threads: a Database and everything made on it (its transactions, queries
// and event alerters) belong to one thread at a time, the owner; nothing but
// cancelOperation() and abortConnection() locks. Another thread may take them
// over between uses when the hand-over itself is synchronised (a mutex, a
// join). Different Database objects may be used on different threads at
// once, and createDatabase() from any thread.
//
// The one exception: cancelOperation() and abortConnection() may be called
// from any thread at any time, while the owner runs a statement on the
// connection, connects, disconnects or drops the database meanwhile (the
// caller keeps the object itself alive). They act on the connection open at
// the moment of the call and never wait for the owner's call to end; a
// disconnect, drop or destruction waits for a cancel in progress (a moment),
// since the client library must not detach an attachment that another thread
// is cancelling on. A disconnect is a call to the server like any other: on
// a frozen server, abortConnection() first.
class Database {
  public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Connection string as the client takes it, e.g. "localhost:/var/db/x.fdb".
    void setDatabaseName(const std::string& name) { name_ = name; }
    const std::string& databaseName() const { return name_; }
    void setUser(const std::string& user) { user_ = user; }
    const std::string& user() const { return user_; }
    void setPassword(const std::string& password) { password_ = password; }
    // The dialect statements are prepared and executed with (default 3).
    void setSqlDialect(int dialect) { dialect_ = dialect; }
    int sqlDialect() const { return dialect_; }
    // Connection character set; empty means NONE. Text passes through as bytes.
    void setCharset(const std::string& charset) { charset_ = charset; }
    const std::string& charset() const { return charset_; }
    // How long connect() waits for the server to answer, in whole seconds
    // (isc_dpb_connect_timeout); zero, the default, leaves it to the client
    // library, which waits for as long as TCP does. Covers a server that
    // accepts the connection and then says nothing.
    void setConnectTimeout(std::chrono::seconds timeout) { connectTimeout_ = timeout; }
    std::chrono::seconds connectTimeout() const { return connectTimeout_; }

    void connect();
    // Detaches. A connection whose server has gone is dropped quietly.
    void disconnect();
    bool connected() const { return attachment_ != nullptr; }
    // A round trip to the server; throws fb::Error when the connection is gone.
    void ping();

    // From any thread: asks the server to cancel the statement (or other
    // call) running on this connection now (fb_cancel_raise). The owner's
    // call then fails with an fb::Error whose isCancelled() holds; the
    // connection and its transactions stay usable. Returns false when not
    // connected or nothing was running; other failures (the server gone)
    // throw fb::Error. The server acts on it between steps of its work, so
    // it may take a moment, and a server that answers nothing (frozen)
    // never acts on it: see abortConnection().
    bool cancelOperation();
    // From any thread: closes the connection's socket on this side
    // (fb_cancel_abort), whatever the server does. The owner's running call
    // fails at once with a connection-lost error (isConnectionLost()), and so
    // does every later use; the owner then disconnects, which drops the
    // handle quietly. Does nothing when not connected.
    void abortConnection();

    // Creates a database file on the server, then detaches (tests, tools).
    // forcedWrites false writes asynchronously (throw-away test databases).
    static void createDatabase(const std::string& name, const std::string& user, const std::string& password,
                               int dialect = 3, int pageSize = 8192, bool forcedWrites = true);
    // Drops the connected database; the object is disconnected afterwards.
    void dropDatabase();

    Firebird::IAttachment* attachment() const { return attachment_; }

  private:
    // Sets attachment_ under attachmentMutex_ (for the cancelling threads).
    void setAttachment(Firebird::IAttachment* attachment);
    // Takes attachment_ out of the cancelling threads' reach, waiting for
    // the cancels in progress on it, and returns it.
    Firebird::IAttachment* takeAttachment();
    // A cancelling thread's hold on the attachment open now (none when not
    // connected), which takeAttachment() waits for.
    class CancelScope;

    std::string name_, user_, password_, charset_;
    int dialect_ = 3;
    std::chrono::seconds connectTimeout_{0};
    Firebird::IAttachment* attachment_ = nullptr;
    // Guards attachment_ against the threads of cancelOperation() and
    // abortConnection(); the owner reads it without taking the lock.
    std::mutex attachmentMutex_;
    std::condition_variable cancelsEnded_;
    int cancelsInProgress_ = 0;
};

}  // namespace tavrix::fb
