#pragma once

#include <string>
#include <string_view>

#include "common/date_time.h"

namespace tavrix {

// The service's own log: a text file that only grows, one line per entry. It
// holds what concerns the service itself and what it could not record in a
// database; the runs of the tasks are logged in each database.

// File name of the log, beside the executable unless set otherwise.
inline constexpr std::string_view kLogFileName = "TavrixLog.txt";

// Directory of the running program (from /proc/self/exe), with a trailing '/';
// empty when it cannot be found.
std::string executableDir();

// The file written to: the one set with setLogFileName, else kLogFileName in
// executableDir().
std::string logFileName();
// An empty name restores the default.
void setLogFileName(const std::string& fileName);

// One entry without its line end: the local date and time in the formats of
// the locale's LC_TIME (%x and %X), " - ", then the message as it is.
std::string formatLogEntry(DateTime localTime, const std::string& message);

// Appends one entry stamped with the current local time (Clock::current()).
// Entries of threads that write at once stay whole and in order. Returns
// false, and loses the entry, when the file cannot be written; never throws.
bool writeLog(const std::string& message) noexcept;

}  // namespace tavrix
