/*
 * Runs a Firebird server of its own for tests that must start, stop, freeze or kill it. The
 * constructor builds a root folder in a temporary directory: shared parts of the installed root
 * are linked, the character-set files and plugins.conf are copied, and a security database gets a
 * random password through isql's embedded engine. A configuration file points the server at a free
 * loopback port. start launches the installed server program with FIREBIRD and related variables
 * pointing at that root, then waits until the port accepts connections. The other controls signal
 * that process, and createDatabase and connect need a running server. StallingSocket is a loopback
 * listener whose thread accepts connections and keeps them without ever reading.
 */
#include "tests/support/private_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavrix::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Where the Debian packages (and the vendor's tarball under /opt) put things.
const char* const kServerPrograms[] = {
    "/usr/sbin/firebird",
    "/usr/lib/x86_64-linux-gnu/firebird/3.0/bin/firebird",
    "/opt/firebird/bin/firebird",
};
// installedRoot and the security-database search take the first of these paths that exists, in
// this order.
const char* const kInstalledRoots[] = {
    "/usr/lib/x86_64-linux-gnu/firebird/3.0",
    "/usr/lib/firebird/3.0",
    "/opt/firebird",
};
const char* const kInstalledSecurityDatabases[] = {
    "/var/lib/firebird/3.0/system/security3.fdb",
    "/opt/firebird/security3.fdb",
};
// What the private root shares with the installed one, read-only.
const char* const kSharedRootEntries[] = {"firebird.msg", "plugins", "UDF"};
// The character sets: the server resolves the module's real path and then
// finds it under the root it was told, so the module is copied, not linked.
const char* const kCopiedIntlFiles[] = {"intl/libfbintl.so", "intl/fbintl.conf"};

// Start waits at most this long for the port to answer; stop waits this long after SIGTERM before
// sending SIGKILL.
constexpr auto kStartTimeout = 10s;
constexpr auto kStopGrace = 10s;

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Returns an empty string when no candidate exists, which callers treat as not found.
std::string firstExisting(const char* const* candidates, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (::access(candidates[i], F_OK) == 0) return candidates[i];
    return {};
}

std::string installedRoot() {
    // An explicit root from the environment is used without checking that it exists.
    if (const char* root = std::getenv("TAVRIX_FIREBIRD_ROOT"); root && *root) return root;
    return firstExisting(kInstalledRoots, std::size(kInstalledRoots));
}

// Falls back to the bare name when neither path is executable.
std::string isqlProgram() {
    for (const char* name : {"/usr/bin/isql-fb", "/opt/firebird/bin/isql"})
        if (::access(name, X_OK) == 0) return name;
    return "isql-fb";
}

// Four random_device values written in hex with no separators. Each gives up to 8 digits, so the
// length varies.
std::string randomPassword() {
    std::random_device device;
    std::ostringstream text;
    text << std::hex;
    for (int i = 0; i < 4; ++i) text << device();
    return text.str();
}

// A port of 127.0.0.1 that nothing listens on right now.
int freePort() {
    // Binding to port 0 makes the kernel choose a port, and getsockname reads it back. The socket
    // closes on return, so the port is only known to be free at the moment of the call.
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.open()) throw std::runtime_error(errnoText("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(errnoText("bind"));
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A blocking connect to loopback; if socket fails, connect fails too and the result is false.
bool acceptsConnections(int port) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The environment of this process with entries replaced or removed (an
// entry "NAME" without "=" removes NAME).
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    // Keys are compared exactly. With changes {"FIREBIRD=/r", "ISC_USER"}, both inherited
    // variables are dropped and only FIREBIRD=/r is appended, at the end.
    std::vector<std::string> result;
    auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool changed = false;
        for (const std::string& change : changes) changed |= keyOf(change) == keyOf(entry);
        if (!changed) result.push_back(entry);
    }
    for (const std::string& change : changes)
        if (change.find('=') != std::string::npos) result.push_back(change);
    return result;
}

// The pointers point into strings, so that vector must not grow and must outlive the returned one.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Forks and executes program with its standard input from inputFile and its
// output appended to outputFile. The child dies with the calling thread and
// inherits no other descriptor of this process (client connections above all).
pid_t spawnChild(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                 const std::string& inputFile, const std::string& outputFile) {
    // execve does no PATH search, so program is used exactly as given in argv[0].
    args.insert(args.begin(), program);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    // Both files are opened before fork with O_CLOEXEC. dup2 clears the flag on 0, 1 and 2, so
    // only those survive execve.
    const UniqueFd input(::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd output(::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!input.open() || !output.open()) throw std::runtime_error(errnoText("cannot open " + outputFile));
    // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG was
    // set; in that case getppid no longer matches and the child exits at once.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(errnoText("fork"));
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        ::dup2(input.get(), 0);
        ::dup2(output.get(), 1);
        ::dup2(output.get(), 2);
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The child leads its own process group, so signals sent to this process's group do not reach
    // it.
    return pid;
}

int waitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Same convention as a shell: death by a signal gives 128 plus its number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFile(const fs::path& path) {
    // A missing file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string installedServerProgram() {
    if (const char* program = std::getenv("TAVRIX_FIREBIRD_SERVER"); program && *program) return program;
    return firstExisting(kServerPrograms, std::size(kServerPrograms));
}

// --- PrivateServer ---

PrivateServer::PrivateServer() : password_(randomPassword()) {
    // fs::temp_directory_path honours TMPDIR; mkdtemp fills in the XXXXXX in the string's own
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "tavrix-private-fb-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(errnoText("mkdtemp"));
    root_ = pattern;
    databaseDir_ = root_ / "databases";
    // Order matters: isql needs the prepared root, and the configuration is written again here
    // because prepareSecurityDatabase already wrote it before port_ was chosen.
    try {
        prepareRoot();
        prepareSecurityDatabase();
        port_ = freePort();
        writeConfig();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the root is removed here.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        throw;
    }
}

PrivateServer::~PrivateServer() {
    // Kills without a grace period, then removes every file of the server.
    if (running()) signalAndReap(SIGKILL, 0ms);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void PrivateServer::prepareRoot() {
    // Throws if no root is found, and the constructor then removes the half-built folder.
    const std::string installed = installedRoot();
    if (installed.empty()) throw std::runtime_error("no installed Firebird root folder found");
    for (const char* dir : {"lock", "tmp", "databases", "intl"}) fs::create_directories(root_ / dir);
    for (const char* entry : kSharedRootEntries) {
        const fs::path target = fs::path(installed) / entry;
        if (fs::exists(target)) fs::create_symlink(target, root_ / entry);
    }
    for (const char* file : kCopiedIntlFiles) {
        const fs::path source = fs::path(installed) / file;
        // The root is fresh, so copy_file, which fails on an existing target by default, only
        // fails on a read error.
        if (fs::exists(source)) fs::copy_file(source, root_ / file);
    }
    // Plugins as installed (the UDR engine); the conf file may be a symlink into /etc.
    const fs::path plugins = fs::path(installed) / "plugins.conf";
    if (fs::exists(plugins)) fs::copy_file(plugins, root_ / "plugins.conf");
}

// The installed security database copied, then SYSDBA's password set
// through the embedded engine of isql, which reads this root's configuration
// and locks. When the installed one cannot be read (or the copy, taken while
// the machine's server has it open, is not usable), a fresh one is made.
void PrivateServer::prepareSecurityDatabase() {
    const fs::path security = root_ / "security3.fdb";
    // Written before isql runs, so its embedded engine finds SecurityDatabase in this root.
    writeConfig();  // the embedded engine needs SecurityDatabase pointing here
    const std::string installed =
        firstExisting(kInstalledSecurityDatabases, std::size(kInstalledSecurityDatabases));
    std::error_code copyFailed;
    std::string failure;
    // First tries a copy of the installed database with the password set on it. If the copy or the
    // password step fails, the copy is deleted and a new database is created, and failure then
    // holds the second attempt's output.
    if (!installed.empty() && fs::copy_file(installed, security, copyFailed) &&
        setSysdbaPassword(false, failure))
        return;
    fs::remove(security, copyFailed);
    if (!setSysdbaPassword(true, failure))
        throw std::runtime_error("cannot set up the private security database: " + failure);
}

bool PrivateServer::setSysdbaPassword(bool createDatabase, std::string& failure) {
    const fs::path security = root_ / "security3.fdb";
    const fs::path input = root_ / "security.sql";
    std::ofstream sql(input, std::ios::trunc);
    // When creating, the database comes from the create statement, so no database argument is
    // added below.
    if (createDatabase) sql << "create database '" << security.string() << "';\n";
    sql << "create or alter user " << user_ << " password '" << password_ << "' using plugin Srp;\ncommit;\n";
    sql.close();
    // ISC_USER and ISC_PASSWORD are removed so the machine's credentials do not reach this isql.
    const std::vector<std::string> env =
        environmentWith({"FIREBIRD=" + root_.string(), "FIREBIRD_LOCK=" + (root_ / "lock").string(),
                         "FIREBIRD_TMP=" + (root_ / "tmp").string(), "ISC_USER", "ISC_PASSWORD"});
    std::vector<std::string> args = {"-q", "-bail", "-user", user_};
    if (!createDatabase) args.push_back(security.string());
    const fs::path output = root_ / "security.out";
    const int status = waitForChild(spawnChild(isqlProgram(), args, env, input.string(), output.string()));
    fs::remove(input);
    // failure holds isql's output even on success; only the status decides the result.
    failure = readFile(output);
    return status == 0;
}

void PrivateServer::writeConfig() const {
    std::ofstream conf(root_ / "firebird.conf", std::ios::trunc);
    conf << "RemoteServicePort = " << port_ << "\n"
         << "RemoteBindAddress = 127.0.0.1\n"
         << "SecurityDatabase = " << (root_ / "security3.fdb").string() << "\n"
         << "UdfAccess = None\n"
         << "DefaultDbCachePages = 256\n";
    std::ofstream databases(root_ / "databases.conf", std::ios::trunc);
    // The alias security.db names this root's security database.
    databases << "security.db = " << (root_ / "security3.fdb").string() << "\n";
}

void PrivateServer::start() {
    // Calling start on a running server does nothing.
    if (running()) return;
    const std::string program = installedServerProgram();
    if (program.empty()) throw std::runtime_error("no installed Firebird server program found");
    const fs::path output = root_ / "server.out";
    std::vector<std::string> changes = {"FIREBIRD=" + root_.string(), "FIREBIRD_LOCK=" + (root_ / "lock").string(),
                                        "FIREBIRD_TMP=" + (root_ / "tmp").string(), "ISC_USER", "ISC_PASSWORD"};
    // Extra entries follow the fixed ones; a bare name among them removes that variable as well.
    changes.insert(changes.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    const std::vector<std::string> env = environmentWith(changes);
    pid_ = spawnChild(program, {}, env, "/dev/null", output.string());
    // The server's output is read before it is killed, so the error message carries its complaint.
    if (!waitUntilListening()) {
        const std::string text = serverOutput();
        if (running()) signalAndReap(SIGKILL, 0ms);
        throw std::runtime_error("the private Firebird server did not start on port " +
                                 std::to_string(port_) + ": " + text);
    }
}

bool PrivateServer::waitUntilListening() {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // If the child has already exited it is reaped here, and pid_ is set to -1 so it is not
        // signalled or waited on again.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (acceptsConnections(port_)) return true;
        // Checks roughly every 5 ms until kStartTimeout, 10 s, runs out.
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::string PrivateServer::serverOutput() const {
    return readFile(root_ / "server.out");
}

void PrivateServer::signalAndReap(int signalNumber, std::chrono::milliseconds grace) {
    if (!running()) return;
    ::kill(pid_, SIGCONT);  // a frozen server cannot act on SIGTERM
    ::kill(pid_, signalNumber);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        // For SIGKILL the wait blocks; for other signals it polls, so the grace period can run
        // out.
        const pid_t done = ::waitpid(pid_, &status, signalNumber == SIGKILL ? 0 : WNOHANG);
        // Stops once the child is reaped, or on any error but EINTR, such as ECHILD when there is
        // nothing to wait for.
        if (done == pid_ || (done < 0 && errno != EINTR)) break;
        // When the grace period is over, the server is killed and waited for without limit.
        if (signalNumber != SIGKILL && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitForChild(pid_);
            break;
        }
        // Sleeps only while the child is still running; after EINTR the wait repeats at once.
        if (done == 0) std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
}

void PrivateServer::kill() {
    signalAndReap(SIGKILL, 0ms);
}

void PrivateServer::stop() {
    signalAndReap(SIGTERM, kStopGrace);
}

void PrivateServer::restart() {
    // The configuration and port are left as they were, so the server comes back on the same port.
    stop();
    start();
}

void PrivateServer::freeze() {
    // Sends SIGSTOP; the process stays running(), and stop or kill continue it first.
    if (running()) ::kill(pid_, SIGSTOP);
}

void PrivateServer::thaw() {
    if (running()) ::kill(pid_, SIGCONT);
}

std::string PrivateServer::databasePath(const std::string& name) const {
    return (databaseDir_ / name).string();
}

std::string PrivateServer::connectionString(const std::string& path) const {
    // The host/port:path form sends the client to this server's own port.
    return "127.0.0.1/" + std::to_string(port_) + ":" + path;
}

std::string PrivateServer::createDatabase(const std::string& name) {
    const std::string path = databasePath(name);
    // Returns the file path, not the connection string; connect takes the path.
    fb::Database::createDatabase(connectionString(path), user_, password_, 3, 8192, false);
    return path;
}

std::unique_ptr<fb::Database> PrivateServer::connect(const std::string& path, const std::string& charset,
                                                     int dialect) const {
    auto db = std::make_unique<fb::Database>();
    db->setDatabaseName(connectionString(path));
    db->setUser(user_);
    db->setPassword(password_);
    db->setCharset(charset);
    db->setSqlDialect(dialect);
    db->connect();
    return db;
}

// --- StallingSocket ---

StallingSocket::StallingSocket() {
    // Non-blocking, so accept4 after poll returns at once even when the pending client is already
    // gone.
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_.open()) throw std::runtime_error(errnoText("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 64) != 0)
        throw std::runtime_error(errnoText("cannot listen"));
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Port 0 was bound, so the kernel's choice is read back.
    port_ = ntohs(address.sin_port);
    int wake[2];
    // Writing to this pipe wakes the poll in acceptLoop so the destructor can end the thread.
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("pipe"));
    wakeRead_.reset(wake[0]);
    wakeWrite_.reset(wake[1]);
    // Started last, once every member it reads is set.
    thread_ = std::thread([this] { acceptLoop(); });
}

StallingSocket::~StallingSocket() {
    const char byte = 0;
    if (::write(wakeWrite_.get(), &byte, 1) < 0) {
        // The thread then ends with the pipe's closing below.
    }
    // join waits for acceptLoop to see the wake byte and return.
    thread_.join();
}

std::string StallingSocket::connectionString(const std::string& path) const {
    return "127.0.0.1/" + std::to_string(port_) + ":" + path;
}

void StallingSocket::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        // Waits without a time limit on both the listener and the wake pipe.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so shutdown wins even when a connection is waiting.
        if (fds[1].revents) return;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A failed accept, for example a client that has already left, is skipped.
        if (!connection.open()) continue;
        // Connections are kept open but never read, so a client connecting here waits on an answer
        // that never comes.
        held_.push_back(std::move(connection));
        ++accepted_;
    }
}

}  // namespace tavrix::test
