/*
 * Takes an exclusive flock on a lock file and holds it for as long as the descriptor in fd_ stays
 * open. The lock file is opened or created first, then a non-blocking lock is retried every 25 ms
 * until it succeeds or the wait runs out.
 */
#include "config/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/errors.h"

namespace tavrix {

namespace {

constexpr std::chrono::milliseconds kRetryPause{25};

// A lock file made by another user (root's tavrixctl beside a file the user
// may still read) is locked through a read-only descriptor: flock does not
// need write access.
UniqueFd openLockFile(const std::filesystem::path& lockFileName) {
    // O_NOFOLLOW makes open fail on a symbolic link, so no link at the lock file's name is ever
    // followed.
    constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    UniqueFd fd(::open(lockFileName.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    // Only a permission refusal retries read-only; if that also fails, the message reports the
    // read-only attempt's errno.
    if (!fd.open() && errno == EACCES) fd.reset(::open(lockFileName.c_str(), O_RDONLY | kFlags));
    if (!fd.open())
        throw ConfigError("Cannot open the lock file \"" + lockFileName.string() + "\": " + std::strerror(errno));
    return fd;
}

}  // namespace

std::filesystem::path lockFileNameOf(const std::filesystem::path& fileName) {
    std::filesystem::path lockFileName = fileName;
    lockFileName += ".lock";
    return lockFileName;
}

FileLock::FileLock(const std::filesystem::path& lockFileName, std::chrono::milliseconds wait)
    : fd_(openLockFile(lockFileName)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            throw ConfigError("Cannot lock \"" + lockFileName.string() + "\": " + std::strerror(errno));
        // With a wait of zero the first busy result throws at once, because the deadline has
        // already been reached.
        if (std::chrono::steady_clock::now() >= deadline)
            throw ConfigError("Another program is saving the settings and holds the lock \"" +
                              lockFileName.string() + "\". Nothing was saved; try again in a moment.");
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace tavrix
