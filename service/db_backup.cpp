/*
 * Makes a backup of a task's database through the Firebird service manager and keeps the folder it
 * goes into in order. planBackup turns the connection string and run time into the service
 * manager, the database name and a stamped file name. For a folder named by the task,
 * backUpDatabase then confines and opens that folder, checks who may write it and that nothing
 * stands at the target name, has the server write the file, narrows the file's mode and removes
 * the oldest backups beyond the kept count. Every failure leaves backUpDatabase as one
 * runtime_error that names the database.
 */
#include "service/db_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/connection_string.h"
#include "fb/backup.h"
#include "platform/unique_fd.h"
#include "service/file_roots.h"
#include "service/service_settings.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// Owner read and write, group read, nothing for others. It is used as a mask, so a bit is only
// ever taken away, never added.
constexpr mode_t kBackupMode = 0640;

// The service manager is addressed in the database server's own form for its protocol. For server
// "db1", TCP gives "db1:service_mgr", NetBEUI "\\db1\service_mgr" and SPX "db1@service_mgr"; any
// other protocol gives the bare name.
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

// Zero-padded fields joined as yyyymmdd_hhmmss, so the names of one database sort by time as plain
// text.
std::string stamp(DateTime time) {
    const DateTime::Parts p = time.parts();
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return text;
}

// The account of the Firebird server, which writes the backups: ids of
// "firebird", or nothing when there is no such account.
std::optional<std::pair<uid_t, gid_t>> firebirdAccount() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A failed lookup and a missing account both give nothing; the folder check then accepts
    // neither the server's user nor its group.
    if (getpwnam_r("firebird", &entry, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
    return std::make_pair(found->pw_uid, found->pw_gid);
}

// Nobody but this service, root and the Firebird server may write the folder
// of a backup: whoever else could would plant a link at the backup's
// predictable name between the check and the server's write.
void checkBackupFolder(const OpenedFolder& folder) {
    struct stat status {};
    // Checked through the opened descriptor, the same one that the target check, the mode change
    // and the removal of old backups go through.
    if (::fstat(folder.fd.get(), &status) != 0)
        throw std::runtime_error("The backup folder " + folder.path.string() +
                                 " cannot be looked at: " + std::strerror(errno));
    const auto server = firebirdAccount();
    // The owner may be this process's effective user, root or the firebird account. A
    // group-writable folder also needs the effective group or the firebird group, and a
    // world-writable folder is refused whoever owns it.
    const bool ownerTrusted =
        status.st_uid == ::geteuid() || status.st_uid == 0 || (server && status.st_uid == server->first);
    const bool groupTrusted = !(status.st_mode & S_IWGRP) || status.st_gid == ::getegid() ||
                              (server && status.st_gid == server->second);
    if (!ownerTrusted || !groupTrusted || (status.st_mode & S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw std::runtime_error(
            "The backup folder " + folder.path.string() + " (mode " + mode + ", owner " +
            std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) +
            ") may be written by others than this service, root and the Firebird server: "
            "a backup goes only into a folder that nobody else may write");
    }
}

// The backup never goes through a link, nor replaces anything.
void checkBackupTarget(const OpenedFolder& folder, const std::string& name) {
    struct stat status {};
    // With AT_SYMLINK_NOFOLLOW a link is looked at itself, so a dangling link is found too; an
    // entry of any kind at the name refuses the backup.
    if (::fstatat(folder.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string path = (folder.path / name).string();
        if (S_ISLNK(status.st_mode))
            throw std::runtime_error("The backup file " + path +
                                     " exists as a symbolic link, and a backup is never written through one");
        throw std::runtime_error("The backup file " + path +
                                 " exists already, and a backup replaces nothing");
    }
    // Here fstatat has failed: only a missing name lets the backup go on, and any other error
    // stops it.
    if (errno != ENOENT)
        throw std::runtime_error("The backup file " + (folder.path / name).string() +
                                 " cannot be looked at: " + std::strerror(errno));
}

// Readable by the owner and the group only, where this service may say so
// (the server, which made the file, may own it; then its own mask decides).
void restrictBackupMode(const OpenedFolder& folder, const std::string& name) {
    // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps the open from waiting on a FIFO.
    // A file that cannot be opened, or is not a regular file, is left as it is.
    UniqueFd file(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file.open() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    // Changed only when a bit outside 0640 is set: 0664 becomes 0640, while 0600 stays as it is.
    if ((status.st_mode & 07777) != (status.st_mode & kBackupMode))
        ::fchmod(file.get(), status.st_mode & kBackupMode);
}

// The backups of this database in the folder: "<stem>_<yyyymmdd>_<hhmmss>.fbk",
// which sort by their time.
bool isBackupOf(const std::string& entry, const std::string& stem) {
    // Each 'd' must be a decimal digit and every other character must match exactly. For stem
    // "main", a matching entry is 24 characters long.
    constexpr std::string_view kPattern = "_dddddddd_dddddd.fbk";
    if (entry.size() != stem.size() + kPattern.size() || !entry.starts_with(stem)) return false;
    for (size_t i = 0; i < kPattern.size(); ++i) {
        const char c = entry[stem.size() + i];
        if (kPattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kPattern[i])
            return false;
    }
    return true;
}

void removeOldBackups(const OpenedFolder& folder, const std::string& newest, size_t keep) {
    // The newest name without its stamp and extension, so only this database's backups are
    // counted.
    const std::string stem =
        newest.substr(0, newest.size() - std::string_view("_dddddddd_dddddd.fbk").size());
    // A new descriptor for "." is opened because the DIR stream takes over the descriptor it is
    // given and closes it in closedir; only when fdopendir fails is it closed here.
    const int fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot list " + folder.path.string() + ": " + std::strerror(errno));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
    if (!listing) {
        ::close(fd);
        throw std::runtime_error("Cannot list " + folder.path.string() + ": " + std::strerror(errno));
    }
    std::vector<std::string> backups;
    // Directories are skipped even when the name fits; an entry whose type is not reported still
    // counts and is left to unlinkat.
    while (const dirent* entry = ::readdir(listing.get()))
        if (entry->d_type != DT_DIR && isBackupOf(entry->d_name, stem)) backups.emplace_back(entry->d_name);
    if (backups.size() <= keep) return;
    std::sort(backups.begin(), backups.end());
    // All but the last keep names go: with keep 3 and 5 backups, indexes 0 and 1 are removed. The
    // backup just made is skipped even when a later stamp sorts after it, and a name already gone
    // is not an error.
    for (size_t i = 0; i + keep < backups.size(); ++i) {
        if (backups[i] == newest) continue;
        if (::unlinkat(folder.fd.get(), backups[i].c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
            throw std::runtime_error(
                "The backup was made, but the old backup " + (folder.path / backups[i]).string() +
                " cannot be removed (KeepBackups in section [Files] of Tavrix.ini): " + std::strerror(errno));
    }
}

}  // namespace

BackupPlan planBackup(const std::string& dbPath, const std::string& folder, DateTime runTime) {
    const ConnectionParts parts = splitFullPath(dbPath);
    BackupPlan plan;
    plan.serviceManager = serviceManagerOf(parts);
    plan.database = parts.dbPath;

    // Example: parts.dbPath "/data/main.fdb" gives cut 5 and name "main"; with no folder the
    // target is "/data/" and the file "/data/main_<stamp>.fbk". A leading dot is kept.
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
    // The separator follows the folder's own: a backslash only when the folder has backslashes and
    // no slash, so "C:\bak" becomes "C:\bak\".
    const char separator =
        target.find('/') == std::string::npos && target.find('\\') != std::string::npos ? '\\' : '/';
    if (target.back() != '/' && target.back() != '\\') target += separator;
    plan.backupFile = target + name + "_" + stamp(runTime) + ".fbk";
    return plan;
}

std::string backUpDatabase(const TaskSettings& settings, DateTime runTime) {
    try {
        BackupPlan plan = planBackup(settings.dbPath, settings.folders.scriptDir, runTime);
        // A folder named by the task must lie within the file roots and is
        // checked and tidied through its opened descriptor; the database's own
        // folder comes from the registration (and may be the server's, on
        // another computer) and is used as it is.
        std::optional<OpenedFolder> folder;
        std::string fileName;
        // Only a folder named by the task is confined, opened and checked, and the server is then
        // given the opened folder's path.
        if (!settings.folders.scriptDir.empty()) {
            const FileRoots& roots = ServiceSettings::current()->fileRoots;
            const fs::path file = roots.confine(plan.backupFile, "The backup file");
            folder = roots.openFolder(file.parent_path().string(), "The backup folder");
            fileName = file.filename().string();
            checkBackupFolder(*folder);
            checkBackupTarget(*folder, fileName);
            plan.backupFile = (folder->path / fileName).string();
        }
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
        // The mode change and the pruning run only after the server has written the file; a
        // pruning failure still throws, though the backup exists.
        if (folder) {
            restrictBackupMode(*folder, fileName);
            removeOldBackups(*folder, fileName, ServiceSettings::current()->keepBackups);
        }
        return plan.backupFile;
    } catch (const std::exception& e) {
        throw std::runtime_error("Backup of " + settings.dbPath + " failed: " + e.what());
    }
}

}  // namespace tavrix
