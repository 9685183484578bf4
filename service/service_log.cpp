#include "service/service_log.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "config/file_layout.h"

namespace tavrix {

namespace {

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

// The one time locale of all entries. Building a locale costs a parse of the
// locale files (and glibc keeps a little of every one when LOCPATH is set),
// so it is built at the first entry and shared; an entry being formatted
// keeps the one it took alive through a reload.
class SharedTimeLocale {
  public:
    std::shared_ptr<const TimeLocale> get() {
        std::lock_guard lock(mutex_);
        if (!locale_) locale_ = std::make_shared<const TimeLocale>();
        return locale_;
    }
    void reload() {
        auto fresh = std::make_shared<const TimeLocale>();
        std::lock_guard lock(mutex_);
        locale_ = std::move(fresh);
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<const TimeLocale> locale_;
};

SharedTimeLocale& timeLocale() {
    static SharedTimeLocale instance;
    return instance;
}

std::uintmax_t maxSizeFromEnvironment() {
    const char* text = std::getenv(kLogMaxSizeVariable);
    if (!text || !*text) return kDefaultLogMaxSize;
    char* end = nullptr;
    errno = 0;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || bytes == 0 || text[0] == '-') return kDefaultLogMaxSize;
    return bytes;
}

// The file name set with setLogFileName ("" for the default), the size limit,
// and the lock held for the whole of every write, so that entries stay whole
// and in order and no entry goes to a file being set aside.
struct LogFile {
    std::mutex mutex;
    std::string configuredName;               // guarded by mutex
    std::optional<std::uintmax_t> maxSize;    // guarded by mutex; read from the environment at first use

    std::optional<std::string> defaultName;  // guarded by mutex; found at first use

    // The file written to; mutex held.
    std::string name() {
        if (!configuredName.empty()) return configuredName;
        if (!defaultName) defaultName = (currentFileLayout().logDir / kLogFileName).string();
        return *defaultName;
    }
    // mutex held
    std::uintmax_t limit() {
        if (!maxSize) maxSize = maxSizeFromEnvironment();
        return *maxSize;
    }
};

LogFile& logFile() {
    static LogFile instance;
    return instance;
}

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

// Closes the descriptor it owns.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Says on standard error (the journal) why the file is not written to.
void reportRefusedFile(const std::string& fileName, const char* reason) {
    writeAll(STDERR_FILENO, "<3>The service log \"" + fileName + "\" is not written to: " + reason + "\n");
}

// O_APPEND creates the file when it is missing and puts every entry, written
// in one call, at the end, also when another process appends. The file is
// opened first and then checked: a link is not followed (whoever may write
// the folder could otherwise have root's service append to a file of its
// choice), and only a regular file of the running user's own is written to.
// The log may hold what tasks did: its owner and group read it, nobody else.
int openForAppend(const std::string& fileName) {
    Fd fd(::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                 0640));
    if (fd.get() < 0) {
        if (errno == ELOOP) reportRefusedFile(fileName, "it is a symbolic link");
        return -1;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return -1;
    if (!S_ISREG(status.st_mode)) {
        reportRefusedFile(fileName, "it is not a regular file");
        return -1;
    }
    if (status.st_uid != ::geteuid()) {
        reportRefusedFile(fileName, "it belongs to another user");
        return -1;
    }
    if ((status.st_mode & 0137) != 0) ::fchmod(fd.get(), status.st_mode & 0640);
    return fd.release();
}

// Shifts every older generation one up (the oldest is dropped) and makes the
// file the first of them. A rename that fails leaves the file where it is:
// the entry is then appended to it rather than lost.
void setAside(const std::string& fileName) {
    for (int generation = kLogGenerations; generation > 1; --generation)
        std::rename(logGenerationName(fileName, generation - 1).c_str(),
                    logGenerationName(fileName, generation).c_str());
    std::rename(fileName.c_str(), logGenerationName(fileName, 1).c_str());
}

// Appends text, first setting the file aside when text would take a file
// that holds something past limit.
bool appendToFile(const std::string& fileName, const std::string& text, std::uintmax_t limit) {
    Fd fd(openForAppend(fileName));
    if (fd.get() < 0) return false;
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && status.st_size > 0 &&
        static_cast<std::uintmax_t>(status.st_size) + text.size() > limit) {
        fd.close();
        setAside(fileName);
        Fd fresh(openForAppend(fileName));
        if (fresh.get() < 0) return false;
        const bool written = writeAll(fresh.get(), text);
        return fresh.close() && written;
    }
    const bool written = writeAll(fd.get(), text);
    return fd.close() && written;
}

// The entry for the journal: each of its lines (a message may hold line
// breaks) with the priority prefix that systemd reads from a unit's standard
// error; empty lines are left out.
std::string journalText(const std::string& entry, LogSeverity severity) {
    const char* const prefix = severity == LogSeverity::Error ? "<3>" : "<6>";
    std::string text;
    size_t from = 0;
    while (from < entry.size()) {
        size_t end = entry.find_first_of("\r\n", from);
        if (end == std::string::npos) end = entry.size();
        if (end > from) text += prefix + entry.substr(from, end - from) + "\n";
        from = end + 1;
    }
    return text;
}

}  // namespace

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

std::string logGenerationName(const std::string& fileName, int generation) {
    const size_t slash = fileName.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = fileName.rfind('.');
    const std::string number = "." + std::to_string(generation);
    if (dot == std::string::npos || dot <= nameStart) return fileName + number;
    return fileName.substr(0, dot) + number + fileName.substr(dot);
}

void setLogMaxSize(std::uintmax_t bytes) {
    LogFile& file = logFile();
    std::lock_guard lock(file.mutex);
    if (bytes == 0)
        file.maxSize.reset();
    else
        file.maxSize = bytes;
}

std::uintmax_t logMaxSize() {
    LogFile& file = logFile();
    std::lock_guard lock(file.mutex);
    return file.limit();
}

void reloadLogLocale() {
    timeLocale().reload();
}

std::string escapeLogMessage(std::string_view message) {
    // The callers' own line end stays as it is; in front of it, nothing may
    // break the line or reach a terminal that shows the log.
    std::string_view ownEnd;
    if (message.ends_with(kOwnLogLineEnd)) {
        ownEnd = kOwnLogLineEnd;
        message.remove_suffix(ownEnd.size());
    }
    std::string text;
    text.reserve(message.size() + ownEnd.size());
    for (const char ch : message) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte != 0x7f) {
            text += ch;
        } else if (ch == '\r') {
            text += "\\r";
        } else if (ch == '\n') {
            text += "\\n";
        } else if (ch == '\t') {
            text += "\\t";
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xf];
        }
    }
    text += ownEnd;
    return text;
}

std::string formatLogEntry(DateTime localTime, const std::string& message) {
    const std::shared_ptr<const TimeLocale> locale = timeLocale().get();
    const std::tm tm = localTime.toTm();
    return locale->format("%x", tm) + " " + locale->format("%X", tm) + " - " + escapeLogMessage(message);
}

bool writeLog(const std::string& message, LogSeverity severity) noexcept {
    try {
        LogFile& file = logFile();
        std::lock_guard lock(file.mutex);
        const std::string entry = formatLogEntry(Clock::current().now(), message);
        // Standard error first: an entry the file cannot take still reaches the journal.
        writeAll(STDERR_FILENO, journalText(entry, severity));
        return appendToFile(file.name(), entry + "\n", file.limit());
    } catch (...) {
        return false;
    }
}

}  // namespace tavrix
