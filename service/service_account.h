#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/file_layout.h"

namespace tavrix {

// The unprivileged account that TavrixService runs under (User= and Group=
// of its unit), and what /install gives it. The service needs no more rights
// than to read Tavrix.ini and the key file, write its log,
// and use the file roots; everything else a task could name stays out of its
// reach.
inline constexpr std::string_view kServiceAccountName = "tavrix";

// The program that creates the account (default "useradd", looked up in
// PATH), and a passwd-format file to look accounts up in instead of the
// system's: both only for tests, which must not create real accounts.
inline constexpr const char* kUseraddVariable = "TAVRIX_USERADD";
inline constexpr const char* kPasswdFileVariable = "TAVRIX_PASSWD";

struct ServiceAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The arguments after the program name with which the account is created: a
// system account with a group of its own, no login shell and no home.
std::vector<std::string> serviceAccountArguments();

// The account, or nothing when it does not exist.
std::optional<ServiceAccount> findServiceAccount();

// The account, created first when it does not exist. Throws SystemError
// saying so when it cannot be created (not run as root, no useradd).
ServiceAccount ensureServiceAccount();

// Gives the account what the service needs in the program's layout, and
// nothing more: Tavrix.ini and the key file (cipherKey()'s file, when it
// exists), when they are root's regular files, become readable by the
// account's group (0640); the default file root "files" in the state folder
// is created, the account's, when it is missing, and on an installed system
// the state and log folders too. The program's folder is never changed: root
// runs what it holds. Links are not followed. Throws SystemError naming the
// file that could not be changed.
void grantServiceFiles(const ServiceAccount& account, const FileLayout& layout);

}  // namespace tavrix
