/*
 * Resolves the password cipher key: a non-empty environment variable first, then a key file at an
 * explicitly named or default path, then the built-in key. Each key taken from the variable or
 * from a file passes validatedKey, which demands exactly kCipherKeyLength characters from '!' to
 * '~'. readKeyFile opens the file without blocking and checks the opened descriptor's file type
 * and permission bits. It reads at most one byte past the size cap and strips trailing CR and LF
 * before validation. Every failure is a ConfigError naming the source.
 */
#include "config/cipher_key.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/errors.h"
#include "platform/descriptor_io.h"
#include "platform/unique_fd.h"

namespace tavrix {

namespace {

// A key file holds one line; anything longer is not a key file.
constexpr size_t kMaxKeyFileSize = 4096;

// An empty value counts as unset, so TAVRIX_KEY1 set to nothing falls through to the key file.
std::optional<std::string> nonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string validatedKey(std::string key, const std::string& source) {
    bool printable = true;
    // The range '!' to '~' excludes the blank, control characters and bytes above 127.
    for (char ch : key) printable = printable && ch >= '!' && ch <= '~';
    // A 64-character key, or one holding a space, is refused; the message gives the source and the
    // length found, never the key text.
    if (key.size() != kCipherKeyLength || !printable)
        throw ConfigError("The key in " + source + " must be " + std::to_string(kCipherKeyLength) +
                          " printable ASCII characters without blanks (found " + std::to_string(key.size()) +
                          " characters)");
    return key;
}

std::string octalMode(mode_t mode) {
    char text[16];
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular file
    // of mode 0100640 prints as 0640.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

[[noreturn]] void throwKeyFileError(const std::string& path, const std::string& reason) {
    throw ConfigError("Cannot use the key file \"" + path + "\": " + reason);
}

// The key of the file, or nothing when the file is absent and may be.
std::optional<std::string> readKeyFile(const std::string& path, bool mustExist) {
    // Non-blocking, so that a FIFO put in its place is refused instead of waited on.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // Only a missing file at a path nobody named explicitly yields nothing; any other open
    // failure, or a missing named file, throws with the system's reason.
    if (!fd.open()) {
        if (errno == ENOENT && !mustExist) return std::nullopt;
        throwKeyFileError(path, std::strerror(errno));
    }
    struct stat info {};
    // The checks use fstat on the open descriptor, so they apply to the very file that is read,
    // not whatever the path names later.
    if (::fstat(fd.get(), &info) != 0) throwKeyFileError(path, std::strerror(errno));
    // Directories, FIFOs and devices are refused here.
    if (!S_ISREG(info.st_mode)) throwKeyFileError(path, "it is not a regular file");
    // Readable by others never; by its group only when root owns it (the
    // installed key, root:tavrix 0640, which the service's account reads).
    if ((info.st_mode & S_IROTH) != 0 || ((info.st_mode & S_IRGRP) != 0 && info.st_uid != 0))
        throwKeyFileError(path, "it is readable by " +
                                    std::string((info.st_mode & S_IROTH) != 0 ? "others" : "its group") +
                                    " (mode " + octalMode(info.st_mode) +
                                    "); let only its owner read it (chmod 600), or make it root's "
                                    "and readable by the service's group (root:tavrix 0640)");

    std::string content;
    // The limit is one byte over the cap, so that a file larger than 4096 bytes shows up as too
    // long instead of being cut to a valid-looking size.
    if (const int error = readToEnd(fd.get(), content, kMaxKeyFileSize + 1))
        throwKeyFileError(path, std::strerror(error));
    if (content.size() > kMaxKeyFileSize) throwKeyFileError(path, "it is too large to hold a key");
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    return validatedKey(std::move(content), "the key file \"" + path + "\"");
}

}  // namespace

std::string cipherKeyFromFile(const std::string& path) {
    // With mustExist set, readKeyFile either throws or returns a key, so the optional always holds
    // a value here.
    return *readKeyFile(path, true);
}

std::string cipherKey() {
    if (std::optional<std::string> key = nonEmptyEnvironment(kCipherKeyEnvironmentVariable))
        return validatedKey(std::move(*key),
                            std::string("the environment variable ") + kCipherKeyEnvironmentVariable);

    // A non-empty TAVRIX_KEY1_FILE makes the file mandatory; otherwise the default path is tried
    // and may be absent.
    const std::optional<std::string> explicitPath = nonEmptyEnvironment(kCipherKeyFileEnvironmentVariable);
    const std::string path = explicitPath.value_or(std::string(kDefaultCipherKeyFile));
    if (std::optional<std::string> key = readKeyFile(path, explicitPath.has_value())) return std::move(*key);
    // Reached only when no variable key is set and the default key file does not exist; an
    // existing but unusable file has already thrown.
    return std::string(kDefaultCipherKey);
}

}  // namespace tavrix
