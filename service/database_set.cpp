#include "service/database_set.h"

#include <cctype>
#include <optional>

#include "common/error_text.h"
#include "config/config_types.h"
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

bool sameAsciiIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<DbProtocol> serviceProtocol(std::string_view name) {
    if (auto protocol = dbProtocolFromName(name)) return protocol;
    if (sameAsciiIgnoringCase(name, kNamedPipeProtocolName)) return DbProtocol::NetBEUI;
    return std::nullopt;
}

}  // namespace

DatabaseSet::DatabaseSet() {
    setActivateDB(false);
}

DatabaseSet::~DatabaseSet() {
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
    stopDatabases();

    const IniFile ini{std::filesystem::path(iniFileName)};
    const std::string server = ini.readString(kServerSection, kServerKey, "");
    const std::string protocol = ini.readString(kServerSection, kProtocolKey, kDefaultProtocolName);
    const std::string key = cipherKey();

    for (int n = 0;; ++n) {
        const std::optional<StoredRegistration> registration = readRegistration(ini, n, key);
        if (!registration) break;  // the first missing number ends the list

        TaskSettings params;
        params.dbPath = buildFullPath(server, protocol, registration->dbPath);
        params.dbLogin = registration->login;
        params.dbPass = registration->password;
        params.baseID = n;
        params.weekTime = registration->workTime;

        auto database = std::make_unique<DatabaseWorker>();
        database->setDBParams(params);
        databases_.push_back(std::move(database));
    }
    writeLog("TDBCollection.LoadData finished, " + std::to_string(databases_.size()) + " databases loaded");
}

void DatabaseSet::stopDatabases() {
    terminateBGThread();
    while (!databases_.empty()) databases_.erase(databases_.begin());
    writeLog("TDBCollection.StopDatabases finished");
}

void DatabaseSet::doWork() {
    int checkPause = 0;
    while (!getIsTerminated()) {
        if (checkPause > 0) {
            --checkPause;
        } else {
            passAll();
            checkPause = kPassRounds - 1;
        }
        sleepUnlessTerminated(kRoundInterval);
    }
}

void DatabaseSet::passAll() {
    for (const std::unique_ptr<DatabaseWorker>& database : databases_) {
        if (getIsTerminated()) return;
        // One database's failure must not cost the others their passes.
        try {
            checkDatabase(*database);
        } catch (...) {
            writeLog(database->logPrefix() + " Check Error: " + messageOf(std::current_exception()));
        }
    }
}

void DatabaseSet::checkDatabase(DatabaseWorker& database) {
    database.checkWorkingTime();
}

}  // namespace tavrix
