#pragma once

#include <string>

#include "common/date_time.h"
#include "service/task_settings.h"

namespace tavrix {

// Where the backup of a task's database goes and through which service
// manager it is made. The backup is written by the Firebird server, so the
// folder is one on the server's machine that the server may write.
struct BackupPlan {
    std::string serviceManager;  // "host:service_mgr", or "service_mgr" for a local database
    std::string database;        // the database as the server names it
    std::string backupFile;      // <folder>/<database file name>_<yyyymmdd>_<hhmmss>.fbk
};

// The plan for the database dbPath (a connection string) backed up at
// runTime into folder, or, when folder is empty, into the database's own
// folder. Throws std::runtime_error when there is no folder to use (a
// database named by an alias and no folder given).
BackupPlan planBackup(const std::string& dbPath, const std::string& folder, DateTime runTime);

// Backs up the task's database (dbPath, dbLogin, dbPass) into folders.scriptDir,
// which must lie within the service's file roots (ServiceSettings; a relative
// folder lies in the first root; the folder is resolved as a path of this
// computer, also for a database server on another host),
// with limbo transactions ignored, no garbage collection and verbose output.
// Checksums are not ignored: the server refuses that mode for a database that
// is in use, and a task's database always is.
//
// The task's folder is opened beneath its root; nobody but this service,
// root and the Firebird server (the account "firebird") may write it, and
// nothing may stand at the backup's name yet, a link least of all: the server
// writes the file by its name. After the backup the file is made 0640 where
// this service may, and the oldest backups of the database in that folder
// beyond KeepBackups (ServiceSettings) are removed. The database's own folder
// (no folder given) is the administrator's choice and is used as it is.
//
// Returns the backup file's name; throws std::runtime_error
// "Backup of <database> failed: <the server's message>".
std::string backUpDatabase(const TaskSettings& settings, DateTime runTime);

}  // namespace tavrix
