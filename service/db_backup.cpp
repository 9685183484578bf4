#include "service/db_backup.h"

#include <cstdio>
#include <stdexcept>

#include "config/connection_string.h"
#include "fb/backup.h"
#include "service/service_settings.h"

namespace tavrix {

namespace {

std::string serviceManagerOf(const ConnectionParts& parts) {
    switch (parts.protocol) {
        case DbProtocol::TCP:
            return parts.server + ":service_mgr";
        case DbProtocol::NetBEUI:
            return "\\\\" + parts.server + "\\service_mgr";
        case DbProtocol::SPX:
            return parts.server + "@service_mgr";
        default:
            return "service_mgr";
    }
}

std::string stamp(DateTime time) {
    const DateTime::Parts p = time.parts();
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return text;
}

}  // namespace

BackupPlan planBackup(const std::string& dbPath, const std::string& folder, DateTime runTime) {
    const ConnectionParts parts = splitFullPath(dbPath);
    BackupPlan plan;
    plan.serviceManager = serviceManagerOf(parts);
    plan.database = parts.dbPath;

    const size_t cut = parts.dbPath.find_last_of("/\\");
    std::string name = cut == std::string::npos ? parts.dbPath : parts.dbPath.substr(cut + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);

    std::string target = folder;
    if (target.empty()) {
        if (cut == std::string::npos)
            throw std::runtime_error("No folder for the backup of " + dbPath +
                                     ": the database has no folder of its own; set the task's Temp dir");
        target = parts.dbPath.substr(0, cut + 1);
    }
    const char separator =
        target.find('/') == std::string::npos && target.find('\\') != std::string::npos ? '\\' : '/';
    if (target.back() != '/' && target.back() != '\\') target += separator;
    plan.backupFile = target + name + "_" + stamp(runTime) + ".fbk";
    return plan;
}

std::string backUpDatabase(const TaskSettings& settings, DateTime runTime) {
    try {
        BackupPlan plan = planBackup(settings.dbPath, settings.folders.scriptDir, runTime);
        // A folder named by the task must lie within the file roots; the
        // database's own folder comes from the registration and need not.
        if (!settings.folders.scriptDir.empty())
            plan.backupFile =
                ServiceSettings::current()->fileRoots.confine(plan.backupFile, "The backup file").string();
        fb::BackupRequest request;
        request.serviceManager = plan.serviceManager;
        request.user = settings.dbLogin;
        request.password = settings.dbPass;
        request.database = plan.database;
        request.backupFile = plan.backupFile;
        request.ignoreChecksums = false;
        request.ignoreLimbo = true;
        request.noGarbageCollection = true;
        request.verbose = true;
        fb::backupDatabase(request);
        return plan.backupFile;
    } catch (const std::exception& e) {
        throw std::runtime_error("Backup of " + settings.dbPath + " failed: " + e.what());
    }
}

}  // namespace tavrix
