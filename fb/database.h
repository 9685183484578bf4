#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fb/charset_text.h"
#include "fb/error.h"

namespace Firebird {
class IAttachment;
class IProvider;
}  // namespace Firebird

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
// caller keeps the object itself alive). They act on the connection open, or
// for abortConnection() the connect in progress, at the moment of the call and
// never wait for the owner's call to end; a disconnect, drop or destruction
// waits for a cancel in progress (a moment), since the client library must
// not detach an attachment that another thread is cancelling on. A
// disconnect is a call to the server like any other: on a frozen server,
// abortConnection() first.
//
// connect() attaches on a short-lived helper thread of its own and waits for
// it, since the client library cannot interrupt an attach in progress: that
// is what lets abortConnection() end the wait. A helper whose attempt was
// abandoned so finishes on its own and detaches whatever it gets; see
// abandonedConnects(). Only a few attaches to one server are in progress at
// a time in the process (ConnectGate); the others wait in line for them,
// the wait counting against the connect time-out.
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
    // Whether the program's text on this connection is UTF-8 (default off:
    // text passes as the bytes of the connection character set). When on,
    // the queries convert between UTF-8 and a connection character set of
    // WIN1251 (SQL texts and text parameters on the way out, text fields
    // and error messages on the way back), and error messages of a UTF8
    // connection are made valid UTF-8 without NUL. NONE passes bytes as they are.
    void setTextInUtf8(bool on) { textInUtf8_ = on; }
    // How the queries treat text on this connection (see setTextInUtf8).
    TextCharset textCharset() const { return textInUtf8_ ? textCharsetOf(charset_) : TextCharset::PassThrough; }
    // How long connect() waits for the server to answer, in whole seconds
    // (isc_dpb_connect_timeout); zero, the default, leaves it to the client
    // library, which waits for as long as TCP does. Covers a server that
    // accepts the connection and then says nothing.
    void setConnectTimeout(std::chrono::seconds timeout) { connectTimeout_ = timeout; }
    std::chrono::seconds connectTimeout() const { return connectTimeout_; }

    // Attaches (does nothing when connected). An abortConnection() from
    // another thread meanwhile makes it fail at once with an fb::Error whose
    // isConnectionLost() holds ("The connection attempt was abandoned: "
    // and the name), whatever the server does.
    void connect();
    // Attempts abandoned by abortConnection() whose helper thread is still
    // inside the client library (until the server answers or the connect
    // time-out passes). The client library's exit handler waits for every
    // attach in progress, so a program that ends with any left should end
    // with _Exit after writing out its output.
    static int abandonedConnects();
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
    // handle quietly. A connect() in progress is abandoned instead (see
    // there). Does nothing when neither connected nor connecting: a later
    // connect() is not affected.
    void abortConnection();

    // Creates a database file on the server, then detaches (tests, tools).
    // forcedWrites false writes asynchronously (throw-away test databases);
    // defaultCharset, when not empty, is the database's default character set.
    static void createDatabase(const std::string& name, const std::string& user, const std::string& password,
                               int dialect = 3, int pageSize = 8192, bool forcedWrites = true,
                               const std::string& defaultCharset = "");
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
    // One attach on its helper thread, shared with connect() and
    // abortConnection().
    struct ConnectAttempt;
    // The connection parameters of connect(), as the client takes them.
    std::vector<unsigned char> connectParameters(std::chrono::seconds timeout) const;
    // What is left of the connect time-out begun at started, for the attach
    // after the wait at the gate (zero: none).
    std::chrono::seconds timeLeft(std::chrono::steady_clock::time_point started) const;
    // The helper thread's whole life: one attach, its outcome handed to
    // connect(), or given back when connect() has given up meanwhile.
    static void attachFor(const std::shared_ptr<ConnectAttempt>& attempt, Firebird::IProvider* provider,
                          const std::string& name, const std::vector<unsigned char>& dpb);
    // Starts the attempt's helper thread, unless abortConnection() came
    // first (it is abandoned by then: the attach is not begun).
    std::thread startAttach(const std::shared_ptr<ConnectAttempt>& attempt, Firebird::IProvider* provider,
                            std::chrono::seconds timeout);
    // Waits for the attempt's place among the attaches to its server; throws
    // when abandoned meanwhile or when the connect time-out passes first.
    void enterGate(ConnectAttempt& attempt, std::chrono::steady_clock::time_point started);
    // "The server did not answer within N s: " and the name.
    std::string noAnswerText() const;
    Error abandonedError() const;
    // Waits for the attempt to end or to be abandoned; then either
    // publishes its attachment or throws why there is none.
    void awaitAttach(const std::shared_ptr<ConnectAttempt>& attempt, std::thread& helper);
    // Marks the connect in progress abandoned, if any.
    void abandonConnect();

    std::string name_, user_, password_, charset_;
    int dialect_ = 3;
    bool textInUtf8_ = false;
    std::chrono::seconds connectTimeout_{0};
    Firebird::IAttachment* attachment_ = nullptr;
    // The attempt connect() waits for now, under attachmentMutex_.
    std::shared_ptr<ConnectAttempt> connecting_;
    // Guards attachment_ and connecting_ against the threads of
    // cancelOperation() and abortConnection(); the owner reads attachment_
    // without taking the lock.
    std::mutex attachmentMutex_;
    std::condition_variable cancelsEnded_;
    int cancelsInProgress_ = 0;
};

}  // namespace tavrix::fb
