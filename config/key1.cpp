/*
 * Resolves the Key1 text from three sources in turn. The first is the environment variable named
 * by Key1EnvironmentVariable. The second is a key file, at the path given by
 * Key1FileEnvironmentVariable or else at DefaultKey1File. The last is DefaultKey1. A key from the
 * environment or a file must pass ValidatedKey: exactly Key1Length bytes, each from '!' to '~'.
 * The file is opened non-blocking, checked through fstat to be a regular file that group and
 * others cannot read, read in chunks with a size cap, and stripped of trailing line ends before it
 * is validated. Every failure throws EOperationError naming the source.
 */
#include "config/key1.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "config/exceptions.h"

namespace {

// Owns one descriptor and closes it at scope exit, so each throw in ReadKeyFile releases it.
// Copying is deleted so the descriptor is closed only once. A negative value, as a failed open
// gives, is held but not closed.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const { return fd_; }

  private:
    int fd_;
};

// An unset variable and one set to an empty text are treated alike, so setting a variable to
// nothing falls through to the next source.
std::optional<std::string> NonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string ValidatedKey(std::string key, const std::string& source) {
    bool printable = true;
    // '!'..'~' is printable ASCII without the space. A blank, a control byte or any byte outside
    // that range makes the key unprintable.
    for (char ch : key) printable = printable && ch >= '!' && ch <= '~';
    // The length is counted in bytes, so a multi-byte UTF-8 character counts as several bytes and
    // also fails the printable test.
    if (key.size() != Key1Length || !printable)
        throw EOperationError("The key in " + source + " must be " + std::to_string(Key1Length) +
                              " printable ASCII characters without blanks (found " +
                              std::to_string(key.size()) + " characters)");
    return key;
}

std::string OctalMode(mode_t mode) {
    char text[16];
    // Only the permission and special bits are kept, so a file with mode 0644 prints "0644"
    // without its file-type bits.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

[[noreturn]] void ThrowKeyFileError(const std::string& path, const std::string& reason) {
    throw EOperationError("Cannot use the key file \"" + path + "\": " + reason);
}

// The key of the file, or nothing when the file is absent and may be.
std::optional<std::string> ReadKeyFile(const std::string& path, bool mustExist) {
    // Non-blocking, so that a FIFO put in its place is refused instead of waited on.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) {
        // Only an absent file is forgiven, and only when the path was not named explicitly.
        // Permission errors and other open failures throw even for the default path.
        if (errno == ENOENT && !mustExist) return std::nullopt;
        ThrowKeyFileError(path, std::strerror(errno));
    }
    struct stat info {};
    // fstat on the open descriptor examines the very file that is read, not whatever the path may
    // name later.
    if (::fstat(fd.Get(), &info) != 0) ThrowKeyFileError(path, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) ThrowKeyFileError(path, "it is not a regular file");
    // Modes 0640 and 0604 are refused; 0600 and 0400 pass. Write bits for others are not examined
    // here.
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0)
        ThrowKeyFileError(path, "it is readable by group or others (mode " + OctalMode(info.st_mode) +
                                    "); let only its owner read it (chmod 600)");

    std::string content;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            ThrowKeyFileError(path, std::strerror(errno));
        }
        content.append(buffer, static_cast<size_t>(n));
        // The check runs after each append, so up to 4096 + 255 bytes may be read before refusal.
        // Any content over 4096 bytes is refused.
        if (content.size() > 4096) ThrowKeyFileError(path, "it is too large to hold a key");
    }
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    return ValidatedKey(std::move(content), "the key file \"" + path + "\"");
}

}  // namespace

// A non-empty variable wins even when a key file exists. Only an absent file at the default path
// yields DefaultKey1; a file that exists but fails any check throws instead of falling back.
std::string Key1() {
    if (std::optional<std::string> key = NonEmptyEnvironment(Key1EnvironmentVariable))
        return ValidatedKey(std::move(*key),
                            std::string("the environment variable ") + Key1EnvironmentVariable);

    const std::optional<std::string> explicitPath = NonEmptyEnvironment(Key1FileEnvironmentVariable);
    const std::string path = explicitPath.value_or(std::string(DefaultKey1File));
    // has_value() doubles as mustExist: a path named in the environment must exist.
    if (std::optional<std::string> key = ReadKeyFile(path, explicitPath.has_value())) return std::move(*key);
    return std::string(DefaultKey1);
}
