#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/date_time.h"

// The service's own log: a text file that only grows, one line per entry. It
// holds what concerns the service itself and what it could not record in a
// database; the runs of the tasks are logged in each database.

// File name of the log, beside the executable unless set otherwise.
inline constexpr std::string_view LOGName = "TavrixLog.txt";

// Held for the whole of every WriteLog call, so entries stay whole and in order.
extern std::mutex LogCS;

// Directory of the running program (from /proc/self/exe), with a trailing '/';
// empty when it cannot be found.
std::string ExecutableDir();

// The file written to: the one set with SetLogFileName, else LOGName in
// ExecutableDir().
std::string LogFileName();
// An empty name restores the default.
void SetLogFileName(const std::string& fileName);

// One entry without its line end: the local date and time in the formats of
// the locale's LC_TIME (%x and %X), " - ", then the message as it is.
std::string FormatLogEntry(DateTime localTime, const std::string& message);

// Appends one entry stamped with the current local time (Clock::current()).
// Returns false, and loses the entry, when the file cannot be written; never
// throws.
bool WriteLog(const std::string& message) noexcept;
