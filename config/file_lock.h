#pragma once

#include <chrono>
#include <filesystem>

#include "platform/unique_fd.h"

namespace tavrix {

// An exclusive advisory lock (flock) on a lock file, held for the object's
// life. Writers of one file take the lock of the same lock file, so that one
// reads, compares and writes the file while the other waits. The lock file
// is created when missing (mode 0600) and left in place: removing it could
// let a waiting writer lock a file that is no longer the one others lock.
class FileLock {
  public:
    // Waits up to `wait` for the lock. Throws ConfigError, naming the file,
    // when the lock file cannot be opened or another holder keeps the lock
    // longer than that.
    FileLock(const std::filesystem::path& lockFileName, std::chrono::milliseconds wait);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;  // closing the descriptor releases the lock

  private:
    UniqueFd fd_;
};

// The lock file that guards a file: "<name>.lock" beside it.
std::filesystem::path lockFileNameOf(const std::filesystem::path& fileName);

}  // namespace tavrix
