#include "service/db_backup.h"

#include <cstdio>
#include <stdexcept>

#include "config/connection_string.h"
#include "fb/backup.h"

namespace {

std::string serviceManagerOf(const TFullPathParts& parts) {
    switch (parts.Protocol) {
        case DBProtocol::TCP:
            return parts.Server + ":service_mgr";
        case DBProtocol::NetBEUI:
            return "\\\\" + parts.Server + "\\service_mgr";
        case DBProtocol::SPX:
            return parts.Server + "@service_mgr";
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

TBackupPlan PlanBackup(const std::string& dbPath, const std::string& folder, DateTime runTime) {
    const TFullPathParts parts = SplitFullPath(dbPath);
    TBackupPlan plan;
    plan.ServiceManager = serviceManagerOf(parts);
    plan.Database = parts.DBPath;

    const size_t cut = parts.DBPath.find_last_of("/\\");
    std::string name = cut == std::string::npos ? parts.DBPath : parts.DBPath.substr(cut + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);

    std::string target = folder;
    if (target.empty()) {
        if (cut == std::string::npos)
            throw std::runtime_error("No folder for the backup of " + dbPath +
                                     ": the database has no folder of its own; set the task's Temp dir");
        target = parts.DBPath.substr(0, cut + 1);
    }
    const char separator =
        target.find('/') == std::string::npos && target.find('\\') != std::string::npos ? '\\' : '/';
    if (target.back() != '/' && target.back() != '\\') target += separator;
    plan.BackupFile = target + name + "_" + stamp(runTime) + ".fbk";
    return plan;
}

std::string DoBackup(const TShdParams& params, DateTime runTime) {
    try {
        const TBackupPlan plan = PlanBackup(params.DBPath, params.Dirs.ScriptDir, runTime);
        fb::BackupRequest request;
        request.serviceManager = plan.ServiceManager;
        request.user = params.DBLogin;
        request.password = params.DBPass;
        request.database = plan.Database;
        request.backupFile = plan.BackupFile;
        request.ignoreChecksums = false;
        request.ignoreLimbo = true;
        request.noGarbageCollection = true;
        request.verbose = true;
        fb::backupDatabase(request);
        return plan.BackupFile;
    } catch (const std::exception& e) {
        throw std::runtime_error("Backup of " + params.DBPath + " failed: " + e.what());
    }
}
