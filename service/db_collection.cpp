/*
 * Loads the service's database workers from the configuration file and drives their working-window
 * checks from TBGQuery's background thread. LoadData stops and frees the current workers, then
 * builds one TShdDatabase per registration, numbered from 0. DoWork passes over all of them at
 * once and then every kPassRounds rounds. StopDatabases ends the thread before it frees the
 * workers.
 */
#include "service/db_collection.h"

#include <cctype>
#include <optional>

#include "common/error_text.h"
#include "config/config_types.h"
#include "config/connection_string.h"
#include "config/ini_file.h"
#include "config/key1.h"
#include "config/registration.h"
#include "service/service_log.h"

namespace {

// The service also knows the NetBEUI form under the name of its successor.
constexpr std::string_view NamedPipeProtocolName = "NamedPipe";
constexpr std::string_view DefaultProtocolName = "TCP";

bool SameAsciiIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<DBProtocol> ServiceProtocol(std::string_view name) {
    if (auto protocol = DBProtocolFromName(name)) return protocol;
    // Tried only when DBProtocolFromName finds no match, letter case ignored.
    if (SameAsciiIgnoringCase(name, NamedPipeProtocolName)) return DBProtocol::NetBEUI;
    return std::nullopt;
}

}  // namespace

TDBCollection::TDBCollection() {
    SetActivateDB(false);
}

TDBCollection::~TDBCollection() {
    // A destructor must not throw, so a failure while stopping is dropped.
    try {
        StopDatabases();
    } catch (...) {
    }
}

std::string TDBCollection::BuildFullPath(std::string_view AServer, std::string_view Protocol,
                                         std::string_view ADBPath) {
    const std::optional<DBProtocol> protocol = ServiceProtocol(Protocol);
    // An unknown protocol name, or a path that ::BuildFullPath refuses, yields an empty string
    // rather than an exception.
    if (!protocol) return {};
    return ::BuildFullPath(AServer, *protocol, ADBPath).value_or(std::string{});
}

void TDBCollection::LoadData(const std::string& IniFileName) {
    // Stopping first makes a load replace the workers instead of adding to them.
    StopDatabases();

    const IniFile ini{std::filesystem::path(IniFileName)};
    const std::string server = ini.ReadString(ServerSection, ServerKey, "");
    const std::string protocol = ini.ReadString(ServerSection, ProtocolKey, DefaultProtocolName);
    const std::string key = Key1();

    for (int n = 0;; ++n) {
        const std::optional<TRegistration> registration = ReadRegistration(ini, n, key);
        if (!registration) break;  // the first missing number ends the list

        TShdParams params;
        params.DBPath = BuildFullPath(server, protocol, registration->DBPath);
        params.DBLogin = registration->Login;
        params.DBPass = registration->Password;
        params.BaseID = n;
        params.WeekTime = registration->WorkTime;

        auto database = std::make_unique<TShdDatabase>();
        database->SetDBParams(params);
        FDatabases.push_back(std::move(database));
    }
    WriteLog("TDBCollection.LoadData finished, " + std::to_string(FDatabases.size()) + " databases loaded");
}

void TDBCollection::StopDatabases() {
    // The thread is ended first because PassAll walks FDatabases on it; erasing from the front
    // then frees the workers in load order.
    TerminateBGThread();
    while (!FDatabases.empty()) FDatabases.erase(FDatabases.begin());
    WriteLog("TDBCollection.StopDatabases finished");
}

void TDBCollection::DoWork() {
    // CheckPause is 0 on the first round, so a pass runs at once. Each pass sets it to 60, which
    // the next 60 rounds count down, so passes come every 61 rounds of 1 s.
    int CheckPause = 0;
    while (!GetIsTerminated()) {
        if (CheckPause > 0) {
            --CheckPause;
        } else {
            PassAll();
            CheckPause = kPassRounds - 1;
        }
        SleepUnlessTerminated(kRoundInterval);
    }
}

void TDBCollection::PassAll() {
    for (const std::unique_ptr<TShdDatabase>& database : FDatabases) {
        // A stop takes effect between workers, not during one worker's check.
        if (GetIsTerminated()) return;
        // One database's failure must not cost the others their passes.
        try {
            CheckDatabase(*database);
        } catch (...) {
            WriteLog(database->LogPrefix() + " Check Error: " + MessageOf(std::current_exception()));
        }
    }
}

void TDBCollection::CheckDatabase(TShdDatabase& database) {
    database.CheckWorkingTime();
}
