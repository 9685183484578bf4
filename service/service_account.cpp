#include "service/service_account.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/text.h"
#include "config/cipher_key.h"
#include "config/config_types.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "service/service_log.h"
#include "service/service_settings.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kUseraddTimeout{30000};

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

std::optional<ServiceAccount> findInPasswdFile(const std::string& fileName) {
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(fileName.c_str(), "re"));
    if (!file) return std::nullopt;
    while (const passwd* entry = ::fgetpwent(file.get())) {
        if (entry->pw_name == kServiceAccountName) return ServiceAccount{entry->pw_name, entry->pw_uid, entry->pw_gid};
    }
    return std::nullopt;
}

[[noreturn]] void failOn(const fs::path& path, std::string_view action, int error) {
    throw SystemError(error, "Cannot " + std::string(action) + " " + path.string() + " for the service account " +
                                 std::string(kServiceAccountName) + ": " + std::strerror(error));
}

// Follows no link: a link put in place of one of these files is not followed
// to give its target away.
void changeOwner(const fs::path& path, uid_t uid, gid_t gid) {
    if (::lchown(path.c_str(), uid, gid) != 0) failOn(path, "change the owner of", errno);
}

void changeMode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) failOn(path, "change the permissions of", errno);
}

std::optional<struct stat> regularFile(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return info;
}

std::string keyFileName() {
    return environmentOr(kCipherKeyFileEnvironmentVariable, std::string(kDefaultCipherKeyFile));
}

}  // namespace

std::vector<std::string> serviceAccountArguments() {
    return {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
            "--shell",  "/usr/sbin/nologin", "--comment", "Tavrix Service", std::string(kServiceAccountName)};
}

std::optional<ServiceAccount> findServiceAccount() {
    const std::string passwdFile = environmentOr(kPasswdFileVariable, "");
    if (!passwdFile.empty()) return findInPasswdFile(passwdFile);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string name(kServiceAccountName);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return ServiceAccount{found->pw_name, found->pw_uid, found->pw_gid};
}

ServiceAccount ensureServiceAccount() {
    if (std::optional<ServiceAccount> account = findServiceAccount()) return *account;
    ProcessRequest request;
    request.program = environmentOr(kUseraddVariable, "useradd");
    request.searchPath = true;
    request.arguments = serviceAccountArguments();
    request.timeout = kUseraddTimeout;
    request.killAtTimeout = true;
    const std::string what = "The service account " + std::string(kServiceAccountName) +
                             " does not exist and could not be created";
    ProcessResult result;
    try {
        result = runProcess(request);
    } catch (const SystemError& e) {
        throw SystemError(e.code(), what + " (" + request.program + " cannot be run: " + e.what() + ")");
    }
    if (!result.succeeded()) {
        std::string output(trimSpace(result.errorOutput.empty() ? result.output : result.errorOutput));
        if (output.empty()) output = "exit status " + std::to_string(result.exitStatus);
        throw SystemError(result.exitStatus > 0 ? result.exitStatus : EPERM,
                          what + " (" + request.program + ": " + output + ")");
    }
    if (std::optional<ServiceAccount> account = findServiceAccount()) return *account;
    throw SystemError(ENOENT, what + " (" + request.program + " ended well, but there is no such account)");
}

void grantServiceFiles(const ServiceAccount& account, const fs::path& programDir) {
    struct stat folder {};
    if (::stat(programDir.c_str(), &folder) != 0) failOn(programDir, "prepare", errno);
    if (::chown(programDir.c_str(), static_cast<uid_t>(-1), account.gid) != 0)
        failOn(programDir, "change the group of", errno);
    changeMode(programDir, (folder.st_mode & 0705) | S_IRWXG | S_ISGID | S_ISVTX);

    const fs::path ini = programDir / kIniFileName;
    if (regularFile(ini)) {
        if (::lchown(ini.c_str(), static_cast<uid_t>(-1), account.gid) != 0) failOn(ini, "change the group of", errno);
        changeMode(ini, 0640);
    }
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(programDir, ec)) {
        const std::string name = entry.path().filename().string();
        const bool logFile = name == kLogFileName || (name.starts_with("TavrixLog.") && name.ends_with(".txt"));
        if (logFile && regularFile(entry.path())) changeOwner(entry.path(), account.uid, account.gid);
    }
    if (const fs::path key = keyFileName(); regularFile(key)) changeOwner(key, account.uid, account.gid);

    const fs::path files = programDir / kDefaultFileRootName;
    if (!fs::exists(fs::symlink_status(files, ec))) {
        if (::mkdir(files.c_str(), 0750) != 0) failOn(files, "create", errno);
        changeOwner(files, account.uid, account.gid);
    }
}

}  // namespace tavrix
