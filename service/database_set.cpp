/*
 * Turns the configuration file into one DatabaseWorker per registration and drives their
 * working-window passes from the set's own thread. loadData first stops and frees the current
 * workers, then reads the [Server] values that every registration shares and takes registrations
 * 0, 1, 2, ... until the first missing number. The loop starts a pass every kPassRounds rounds.
 * Each pass is posted to its worker's strand, is marked by passing under passMutex_, and is
 * announced through passEnded_ when it ends, so that stopDatabases can wait for every pass before
 * it frees the workers.
 */
#include "service/database_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/error_text.h"
#include "common/errors.h"
#include "common/text.h"
#include "config/config_types.h"
#include "service/service_settings.h"
#include "config/connection_string.h"
#include "config/ini_file.h"
#include "config/cipher_key.h"
#include "config/registration.h"
#include "service/service_log.h"

namespace tavrix {

namespace {

// The service also knows the NetBEUI form under the name of its successor.
constexpr std::string_view kNamedPipeProtocolName = "NamedPipe";
constexpr std::string_view kDefaultProtocolName = "TCP";
// [Server] ConnectTimeout: how long a connect waits for a server, in seconds.
constexpr std::string_view kConnectTimeoutKey = "ConnectTimeout";
constexpr long kLongestConnectTimeout = 3600;

// The shared name lookup comes first. Only "NamedPipe" is added on top of it, and any other
// unknown name gives nullopt.
std::optional<DbProtocol> serviceProtocol(std::string_view name) {
    if (auto protocol = dbProtocolFromName(name)) return protocol;
    if (equalsIgnoreCase(name, kNamedPipeProtocolName)) return DbProtocol::NetBEUI;
    return std::nullopt;
}

// The connect time-out of the file: a whole number of seconds from 1 to
// kLongestConnectTimeout; anything else is logged and the default taken.
std::chrono::seconds connectTimeoutOf(const IniFile& ini) {
    const std::string text = trimmed(ini.readString(kServerSection, kConnectTimeoutKey, ""));
    // A missing or blank key takes the default without a log line.
    if (text.empty()) return DatabaseSettings::kDefaultConnectTimeout;
    char* end = nullptr;
    // errno is reset because strtol sets it only on overflow. end must reach the terminator, so
    // "90" gives 90 s, while "30s", "0", "3601" and "abc" are logged and give the default.
    errno = 0;
    const long seconds = std::strtol(text.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0' && seconds >= 1 && seconds <= kLongestConnectTimeout)
        return std::chrono::seconds(seconds);
    writeLog("ConnectTimeout=" + text + " in section [Server] is not a number of seconds from 1 to " +
                 std::to_string(kLongestConnectTimeout) + "; " +
                 std::to_string(DatabaseSettings::kDefaultConnectTimeout.count()) + " is used",
             LogSeverity::Error);
    return DatabaseSettings::kDefaultConnectTimeout;
}

}  // namespace

// The loop is bound to thread_ here but runs only after start(). thread_ is declared last, so
// every member it uses is built before it.
DatabaseSet::DatabaseSet(std::chrono::milliseconds passWaitLimit, size_t poolThreads)
    : pool_(poolThreads),
      runSlots_(ServiceSettings::current()->maxParallelRuns),
      passWaitLimit_(passWaitLimit), thread_({.work = [this] { loop(); }}) {}

DatabaseSet::~DatabaseSet() {
    // A destructor that threw would end the program, so a failed stop is dropped.
    try {
        stopDatabases();
    } catch (...) {
    }
}

std::string DatabaseSet::buildFullPath(std::string_view server, std::string_view protocolName,
                                       std::string_view dbPath) {
    const std::optional<DbProtocol> protocol = serviceProtocol(protocolName);
    if (!protocol) return {};
    return tavrix::buildFullPath(server, *protocol, dbPath).value_or(std::string{});
}

void DatabaseSet::loadData(const std::string& iniFileName) {
    // The old workers are stopped and freed before any of the file is read. A read that throws
    // later leaves only the workers added before it.
    stopDatabases();

    const IniFile ini{std::filesystem::path(iniFileName)};
    const std::string server = ini.readString(kServerSection, kServerKey, "");
    const std::string protocol = ini.readString(kServerSection, kProtocolKey, kDefaultProtocolName);
    const std::string key = cipherKey();
    const std::chrono::seconds connectTimeout = connectTimeoutOf(ini);

    for (int n = 0;; ++n) {
        std::optional<StoredRegistration> registration;
        try {
            registration = readRegistration(ini, n, key);
        } catch (const ConfigError& e) {
            // One registration that cannot be read must not cost the others
            // their service; past the end of the list it is a stray key.
            if (ini.readString(kDatabasesSection, registrationKey(kDbPathKeyPrefix, n), "").empty()) break;
            writeLog("Database_" + std::to_string(n) + " Load Error: " + e.what(), LogSeverity::Error);
            continue;
        }
        if (!registration) break;  // the first missing number ends the list

        DatabaseSettings params;
        // An unknown protocol gives an empty path, so this worker's connection fails and says so.
        params.dbPath = buildFullPath(server, protocol, registration->dbPath);
        params.dbLogin = registration->login;
        params.dbPass = registration->password;
        params.connectTimeout = connectTimeout;
        params.registrationNumber = n;
        params.weekTime = registration->workTime;
        params.keepConnected = registration->keepConnected;
        params.keepLogDays = registration->keepLogDays;
        params.maxParallelRuns = registration->maxParallelRuns;
        params.sqlDialect = registration->sqlDialect;
        params.charset = registration->charset;

        // pool_, runSlots_ and eventHub_ are declared before databases_, so they are destroyed
        // after every worker that uses them.
        auto database = std::make_unique<ServedDatabase>(pool_);
        database->worker.setDbParams(params);
        database->worker.setRunSlots(&runSlots_);
        database->worker.setEventHub(eventHub_);
        databases_.push_back(std::move(database));
    }
    writeLog("TDBCollection.LoadData finished, " + std::to_string(databases_.size()) + " databases loaded");
}

void DatabaseSet::start() {
    thread_.start();
}

void DatabaseSet::stopDatabases() {
    // Every database at once, so that no pass waits for a server that does
    // not answer and the runs cut short are given their time together.
    for (const std::unique_ptr<ServedDatabase>& database : databases_) database->worker.beginStop();
    eventHub_.abortAll();
    thread_.stop();
    joinPasses();
    while (!databases_.empty()) databases_.erase(databases_.begin());
    writeLog("TDBCollection.StopDatabases finished");
}

void DatabaseSet::loop() {
    // Starting at 0 gives a pass at once; after that, 60 rounds are skipped. With 1000 ms rounds,
    // a pass comes about every 61 s, plus the time passAll spends waiting.
    int checkPause = 0;
    while (!thread_.stopRequested()) {
        if (checkPause > 0) {
            --checkPause;
        } else {
            passAll();
            checkPause = kPassRounds - 1;
        }
        thread_.sleepUnlessStopped(kRoundInterval);
    }
}

void DatabaseSet::passAll() {
    for (const std::unique_ptr<ServedDatabase>& database : databases_) {
        // A stop request stops any further passes from starting; those already posted are left to
        // joinPasses.
        if (thread_.stopRequested()) return;
        startPass(*database);
    }
    std::unique_lock lock(passMutex_);
    // The wait ends when no pass is running or passWaitLimit_ has passed. A pass still running
    // after that is skipped by startPass until it ends.
    passEnded_.wait_for(lock, passWaitLimit_, [&] {
        return std::none_of(databases_.begin(), databases_.end(),
                            [](const std::unique_ptr<ServedDatabase>& d) { return d->passing; });
    });
}

void DatabaseSet::startPass(ServedDatabase& database) {
    {
        std::lock_guard lock(passMutex_);
        if (database.passing) return;  // the previous one is still under way
        database.passing = true;
    }
    // The task holds database by reference. The ServedDatabase outlives the task because
    // stopDatabases waits in joinPasses before it erases anything.
    database.worker.post([this, &database] {
        passOne(database.worker);
        {
            std::lock_guard lock(passMutex_);
            database.passing = false;
        }
        // Wakes both passAll's limited wait and joinPasses.
        passEnded_.notify_all();
    });
}

bool DatabaseSet::anyPassing() const {
    return std::any_of(databases_.begin(), databases_.end(),
                       [](const std::unique_ptr<ServedDatabase>& d) { return d->passing; });
}

void DatabaseSet::joinPasses() {
    std::unique_lock lock(passMutex_);
    // There is no time limit here: this wait relies on beginStop to make every pass end.
    passEnded_.wait(lock, [this] { return !anyPassing(); });
}

void DatabaseSet::passOne(DatabaseWorker& database) {
    // One database's failure must not cost the others their passes.
    try {
        checkDatabase(database);
    } catch (...) {
        // messageOf turns an exception of any type into text, so even an exception that is not a
        // std::exception is logged with its worker's prefix.
        writeLog(database.logPrefix() + " Check Error: " + messageOf(std::current_exception()),
                 LogSeverity::Error);
    }
}

void DatabaseSet::checkDatabase(DatabaseWorker& database) {
    database.checkWorkingWindow();
}

}  // namespace tavrix
