/*
 * Finds or creates the service account and gives it what the service needs. Lookup uses
 * getpwnam_r, or a passwd-format file named in the environment. Creation runs useradd with a
 * timeout and then looks the account up again. grantServiceFiles opens each shared file without
 * following links and changes it through its descriptor, and creates missing folders owned by the
 * account.
 */
#include "service/service_account.h"

#include <fcntl.h>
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
#include "platform/unique_fd.h"
#include "platform/system_error.h"
#include "service/service_log.h"
#include "service/service_settings.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kUseraddTimeout{30000};

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one both give the fallback.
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
    // A named file replaces the system database entirely; an account missing from it is not looked
    // for in the system database.
    if (!passwdFile.empty()) return findInPasswdFile(passwdFile);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string name(kServiceAccountName);
    // Any getpwnam_r error, including a buffer too small for the entry, is treated as no account.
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
        // Error output is preferred, then normal output, then the exit status, so the message is
        // never empty.
        std::string output(trimSpace(result.errorOutput.empty() ? result.output : result.errorOutput));
        if (output.empty()) output = "exit status " + std::to_string(result.exitStatus);
        // A positive exit status becomes the error code; any other status falls back to EPERM.
        throw SystemError(result.exitStatus > 0 ? result.exitStatus : EPERM,
                          what + " (" + request.program + ": " + output + ")");
    }
    // A zero exit is not taken as proof on its own; the account must now be found.
    if (std::optional<ServiceAccount> account = findServiceAccount()) return *account;
    throw SystemError(ENOENT, what + " (" + request.program + " ended well, but there is no such account)");
}

namespace {

// Opens path without following a link and without waiting on a FIFO; an
// absent file and a link (left as it is) are no error.
UniqueFd openOwnFile(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    // O_NOFOLLOW fails with ELOOP on a link, so a link leaves the descriptor closed, as a missing
    // file does.
    if (!fd.open() && errno != ENOENT && errno != ELOOP) failOn(path, "open", errno);
    return fd;
}

// A regular file of root's (or of the caller's, when the caller is not
// root) with no other name becomes readable by the account's group: changed
// through its descriptor, so that the file checked is the file changed.
void shareWithGroup(const fs::path& path, const ServiceAccount& account) {
    const UniqueFd fd = openOwnFile(path);
    if (!fd.open()) return;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) failOn(path, "inspect", errno);
    // Anything else is left alone: a directory, a file owned by another user, or one with a second
    // name that the change would reach too.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || (info.st_uid != 0 && info.st_uid != ::geteuid())) return;
    // The owner is kept (uid -1) and only the group changes; the mode becomes owner read-write,
    // group read.
    if (::fchown(fd.get(), static_cast<uid_t>(-1), account.gid) != 0) failOn(path, "change the group of", errno);
    if (::fchmod(fd.get(), 0640) != 0) failOn(path, "change the permissions of", errno);
}

// A folder of the account's, created when missing; one that exists is left
// as it is.
void ensureAccountFolder(const fs::path& path, const ServiceAccount& account) {
    std::error_code ec;
    // symlink_status looks at a link itself, so any existing entry, a link included, is left as it
    // is. On a lookup error mkdir is tried and reports its own failure.
    if (fs::exists(fs::symlink_status(path, ec))) return;
    if (::mkdir(path.c_str(), 0750) != 0) failOn(path, "create", errno);
    // The folder is created under the caller's account and then handed to the service account,
    // with lchown so that no link is followed.
    changeOwner(path, account.uid, account.gid);
}

}  // namespace

void grantServiceFiles(const ServiceAccount& account, const FileLayout& layout) {
    shareWithGroup(layout.iniFile(), account);
    shareWithGroup(keyFileName(), account);
    // Only an installed layout gets its state and log folders created; the default file root is
    // created in every layout.
    if (layout.installed) {
        ensureAccountFolder(layout.stateDir, account);
        ensureAccountFolder(layout.logDir, account);
    }
    ensureAccountFolder(layout.stateDir / kDefaultFileRootName, account);
}

}  // namespace tavrix
