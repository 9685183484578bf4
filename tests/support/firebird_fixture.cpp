/*
 * Test support for a Firebird server already running on this machine. Administrator credentials
 * are read once, from the environment or the package's password file. TempDatabase makes a
 * database file in its own temporary folder and hands out connections to it, and it drops the file
 * and removes the folder on destruction. isql writes SQL to a file in that folder and runs isql-fb
 * with that file as standard input. The credentials go in as environment variables, and the tool's
 * output comes back through a pipe.
 */
#include "tests/support/firebird_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/unique_fd.h"

// Read to copy this process's environment into the child's.
extern char** environ;

namespace tavrix::test {

namespace {

constexpr const char* kPasswordFile = "/etc/firebird/3.0/SYSDBA.password";

// Strips one pair of surrounding double quotes only when both ends have one: "abc" with its quotes
// gives abc, while a lone quote character stays as it is.
std::string unquoted(std::string value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// The environment wins only when both variables are set and non-empty; a lone ISC_USER is ignored.
// In the file a later matching line overwrites an earlier one. A missing file leaves the password
// empty, and the user falls back to SYSDBA.
FbCredentials readCredentials() {
    FbCredentials c;
    const char* user = std::getenv("ISC_USER");
    const char* password = std::getenv("ISC_PASSWORD");
    if (user && *user && password && *password) {
        c.user = user;
        c.password = password;
        return c;
    }
    std::ifstream in(kPasswordFile);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ISC_USER=", 0) == 0) c.user = unquoted(line.substr(9));
        if (line.rfind("ISC_PASSWORD=", 0) == 0) c.password = unquoted(line.substr(13));
    }
    if (c.user.empty()) c.user = "SYSDBA";
    return c;
}

// Reads errno when called, so it has to come straight after the failing call.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Runs a program with its standard input from a file; returns its exit
// status and combined output. Arguments go to the program as they are, no
// shell is involved.
int runWithInput(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                 const std::string& inputFile, std::string& output) {
    // The pointers point into args, which outlives the spawn, so they stay valid.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The extra entries come first, and any inherited entry whose key one of them sets is left
    // out. With ISC_USER=x given, the inherited ISC_USER=y is dropped.
    std::vector<std::string> envStrings(extraEnv);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const std::string& extra : extraEnv) overridden |= extra.rfind(key + "=", 0) == 0;
        if (!overridden) envStrings.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    // O_CLOEXEC keeps the read end out of the child. dup2 clears the flag on descriptors 1 and 2,
    // so only those copies of the write end remain open in the child.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("pipe"));
    const UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The input file is opened inside the child as its standard input, so a bad path makes the
    // spawn fail rather than throwing here.
    posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, otherwise read would never see end of
    // file after the child exits.
    writeEnd.reset();
    if (spawned != 0) {
        // posix_spawnp returns its error number instead of setting errno, so it is copied there
        // for errnoText.
        errno = spawned;
        throw std::runtime_error(errnoText("cannot start " + args[0]));
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(readEnd.get(), buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell convention: a child killed by signal 9 reports 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

const FbCredentials& FbCredentials::get() {
    // A function-local static is initialised once, thread-safely, so every test sees the same
    // credentials for the whole process.
    static const FbCredentials credentials = readCredentials();
    return credentials;
}

TempDatabase::TempDatabase(int dialect, const std::string& defaultCharset) {
    char pattern[] = "/tmp/tavrix-fb-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's name.
    if (!mkdtemp(pattern)) throw std::runtime_error(errnoText("mkdtemp"));
    dir_ = pattern;
    // The server runs as the firebird user and creates the file itself.
    chmod(dir_.c_str(), 0777);
    path_ = dir_ + "/test.fdb";
    const FbCredentials& c = FbCredentials::get();
    // A throwing constructor runs no destructor, so the folder is removed here before rethrowing.
    try {
        fb::Database::createDatabase(connectionString(), c.user, c.password, dialect, 8192, true, defaultCharset);
    } catch (...) {
        std::filesystem::remove_all(dir_);
        throw;
    }
}

// A failed drop is swallowed so the destructor never throws. The error_code overload of remove_all
// below does not throw either.
TempDatabase::~TempDatabase() {
    try {
        auto db = connect();
        db->dropDatabase();
    } catch (const std::exception&) {
        // Left for the folder removal below.
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::unique_ptr<fb::Database> TempDatabase::connect(const std::string& charset, int dialect) const {
    const FbCredentials& c = FbCredentials::get();
    auto db = std::make_unique<fb::Database>();
    db->setDatabaseName(connectionString());
    db->setUser(c.user);
    db->setPassword(c.password);
    db->setCharset(charset);
    db->setSqlDialect(dialect);
    db->connect();
    return db;
}

std::string TempDatabase::isql(const std::string& sql, bool expectSuccess) const {
    const std::string inputFile = dir_ + "/isql-input.sql";
    {
        std::ofstream out(inputFile, std::ios::trunc);
        out << sql << '\n';
    }
    const FbCredentials& c = FbCredentials::get();
    std::string output;
    // The credentials go through the environment rather than the command
    // line, where every user of the machine could read them.
    const int status = runWithInput({"isql-fb", "-q", "-bail", connectionString()},
                                    {"ISC_USER=" + c.user, "ISC_PASSWORD=" + c.password}, inputFile, output);
    std::filesystem::remove(inputFile);
    // ADD_FAILURE does not stop the test, so the output is still returned for the caller to check.
    if (expectSuccess && status != 0) ADD_FAILURE() << "isql-fb exited with " << status << ":\n" << output;
    return output;
}

}  // namespace tavrix::test
