#pragma once

#include <string>

namespace Firebird {
class IAttachment;
}

namespace tavrix::fb {

// One connection (attachment) to a Firebird database. Disconnects when
// destroyed.
//
// Threads: a Database and everything made on it (its transactions, queries
// and event alerters) belong to one thread at a time, and nothing here locks.
// Another thread may take them over between uses when the hand-over itself is
// synchronised (a mutex, a join). Different Database objects may be used on
// different threads at once, and createDatabase() from any thread.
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

    void connect();
    // Detaches. A connection whose server has gone is dropped quietly.
    void disconnect();
    bool connected() const { return attachment_ != nullptr; }
    // A round trip to the server; throws fb::Error when the connection is gone.
    void ping();

    // Creates a database file on the server, then detaches (tests, tools).
    static void createDatabase(const std::string& name, const std::string& user, const std::string& password,
                               int dialect = 3, int pageSize = 8192);
    // Drops the connected database; the object is disconnected afterwards.
    void dropDatabase();

    Firebird::IAttachment* attachment() const { return attachment_; }

private:
    std::string name_, user_, password_, charset_;
    int dialect_ = 3;
    Firebird::IAttachment* attachment_ = nullptr;
};

}  // namespace tavrix::fb
