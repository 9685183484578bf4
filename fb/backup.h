#pragma once

#include <string>
#include <vector>

namespace tavrix::fb {

// What a backup through the server's services API is asked to do.
struct BackupRequest {
    // The service manager to attach to: "host:service_mgr", "host/port:service_mgr",
    // or "service_mgr" for the local server.
    std::string serviceManager;
    std::string user;
    std::string password;
    // The database and the backup file as the server sees them: both are
    // opened by the server process, on the server's machine.
    std::string database;
    std::string backupFile;
    // Makes the server attach in the mode for damaged databases, which it
    // refuses while anyone else is connected: only for a database not in use.
    bool ignoreChecksums = false;
    bool ignoreLimbo = true;
    bool noGarbageCollection = true;
    bool verbose = true;
};

// Backs a database up through the services API (isc_action_svc_backup) and
// waits until the server has finished. Returns the service's output lines
// (the progress lines when verbose). Throws fb::Error when the service cannot
// be attached or started, or when the backup fails; the message is the
// server's error, after the last output lines that may explain it.
// Callable from any thread: each call makes and ends its own service
// attachment.
std::vector<std::string> backupDatabase(const BackupRequest& request);

}  // namespace tavrix::fb
