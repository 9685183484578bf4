#include "service/service_log.h"

#include <fcntl.h>
#include <locale.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "common/clock.h"

namespace tavrix {

namespace {

// The file name set with setLogFileName ("" for the default), and the lock
// held for the whole of every write to the file, so that entries stay whole
// and in order.
struct LogFile {
    std::mutex mutex;
    std::string configuredName;  // guarded by mutex

    // The file written to; mutex held.
    std::string name() const {
        return configuredName.empty() ? executableDir() + std::string(kLogFileName) : configuredName;
    }
};

LogFile& logFile() {
    static LogFile instance;
    return instance;
}

// LC_TIME of the environment (LC_ALL, LC_TIME, LANG), or "C" when that locale
// is not installed.
class TimeLocale {
  public:
    TimeLocale() : locale_(newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0))) {
        if (!locale_) locale_ = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    }
    ~TimeLocale() {
        if (locale_) freelocale(locale_);
    }
    TimeLocale(const TimeLocale&) = delete;
    TimeLocale& operator=(const TimeLocale&) = delete;

    std::string format(const char* pattern, const std::tm& time) const {
        char buffer[128];
        const size_t length = locale_ ? strftime_l(buffer, sizeof buffer, pattern, &time, locale_)
                                      : strftime(buffer, sizeof buffer, pattern, &time);
        return std::string(buffer, length);
    }

  private:
    locale_t locale_;
};

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

bool appendToFile(const std::string& fileName, const std::string& text) {
    // O_APPEND creates the file when it is missing and puts every entry,
    // written in one call, at the end, also when another process appends.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = writeAll(fd, text);
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

}  // namespace

std::string executableDir() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    std::string full(path, static_cast<size_t>(length));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? std::string{} : full.substr(0, slash + 1);
}

std::string logFileName() {
    LogFile& file = logFile();
    std::lock_guard lock(file.mutex);
    return file.name();
}

void setLogFileName(const std::string& fileName) {
    LogFile& file = logFile();
    std::lock_guard lock(file.mutex);
    file.configuredName = fileName;
}

std::string formatLogEntry(DateTime localTime, const std::string& message) {
    const TimeLocale locale;
    const std::tm tm = localTime.toTm();
    return locale.format("%x", tm) + " " + locale.format("%X", tm) + " - " + message;
}

bool writeLog(const std::string& message) noexcept {
    try {
        LogFile& file = logFile();
        std::lock_guard lock(file.mutex);
        return appendToFile(file.name(), formatLogEntry(Clock::current().now(), message) + "\n");
    } catch (...) {
        return false;
    }
}

}  // namespace tavrix
