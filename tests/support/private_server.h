#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fb/database.h"
#include "platform/unique_fd.h"

namespace tavrix::test {

// A Firebird server of the test's own: the installed server program started
// as a child process on a free TCP port of 127.0.0.1, with its own root
// folder (firebird.conf, databases.conf), lock folder, temporary folder and
// security database (a copy of the installed one, or a fresh one when that
// cannot be read) whose SYSDBA password is made up for this instance. Its
// databases live in a folder of its own. A test may kill, stop, freeze and
// restart it without touching the machine's server on port 3050.
//
// The server is killed, and every folder removed, when the object is
// destroyed; the child also dies with the thread that started it (parent
// death signal), so a crashed test leaves no server behind. Start it from a
// thread that lives as long as the server: the test's own thread.
//
// Threads: one thread drives the object; port(), user(), password() and the
// path helpers may be called from any thread.
class PrivateServer {
  public:
    // Prepares the folders and the security database; start() starts it.
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // Entries ("NAME=value") added to the server's environment from its next
    // start on, replacing the inherited ones of the same names: a time zone
    // (TZ) or a faked clock (libfaketime) of its own.
    void setEnvironment(std::vector<std::string> entries) { extraEnvironment_ = std::move(entries); }

    // Starts the server and returns once it accepts connections; throws with
    // the server's own output when it does not within a few seconds.
    void start();
    // SIGKILL, as a crash or the OOM killer would; returns once it is gone.
    void kill();
    // SIGTERM, as the service manager stops it; killed after 10 s otherwise.
    void stop();
    // stop(), then start() on the same port.
    void restart();
    // SIGSTOP / SIGCONT: a server that keeps its connections and answers
    // nothing, as a frozen machine does.
    void freeze();
    void thaw();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The folder the databases are created in.
    const std::filesystem::path& databaseDir() const { return databaseDir_; }
    // databaseDir()/name.
    std::string databasePath(const std::string& name) const;
    // "127.0.0.1/<port>:<path>": a file path on this server.
    std::string connectionString(const std::string& path) const;

    // A fresh database named name in databaseDir(), with forced writes off
    // (tests throw the file away); returns its file path.
    std::string createDatabase(const std::string& name);
    // A connected fb::Database on a file of this server.
    std::unique_ptr<fb::Database> connect(const std::string& path, const std::string& charset = "",
                                          int dialect = 3) const;

  private:
    void prepareRoot();
    void prepareSecurityDatabase();
    // SYSDBA's password in the security database, made first when told;
    // isql's output in failure when it fails.
    bool setSysdbaPassword(bool createDatabase, std::string& failure);
    void writeConfig() const;
    void spawn();
    bool waitUntilListening();
    std::string serverOutput() const;
    void signalAndReap(int signalNumber, std::chrono::milliseconds grace);

    std::filesystem::path root_, databaseDir_;
    std::string user_ = "SYSDBA";
    std::string password_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::vector<std::string> extraEnvironment_;
};

// A TCP port on 127.0.0.1 whose "server" takes every connection and never
// says a word: a registration on it connects and then waits for an answer
// that does not come. Connections are held until the object is destroyed.
class StallingSocket {
  public:
    StallingSocket();
    ~StallingSocket();
    StallingSocket(const StallingSocket&) = delete;
    StallingSocket& operator=(const StallingSocket&) = delete;

    int port() const { return port_; }
    // "127.0.0.1/<port>:<path>".
    std::string connectionString(const std::string& path) const;
    // Connections taken so far.
    size_t accepted() const { return accepted_.load(); }

  private:
    void acceptLoop();

    UniqueFd listener_;
    UniqueFd wakeRead_, wakeWrite_;
    int port_ = 0;
    std::atomic<size_t> accepted_{0};
    std::vector<UniqueFd> held_;
    std::thread thread_;
};

// The path of the installed Firebird server program: $TAVRIX_FIREBIRD_SERVER
// when set, else the first of the usual places that exists; empty when none.
std::string installedServerProgram();

}  // namespace tavrix::test
