#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/date_time.h"

namespace tavrix {

// The service's own log: a text file, one line per entry. It holds what
// concerns the service itself and what it could not record in a database;
// the runs of the tasks are logged in each database. Every entry also goes to
// standard error with a syslog priority prefix, so that the journal of the
// service unit has it at the right level.

// File name of the log, in the log folder (file_layout.h) unless set otherwise.
inline constexpr std::string_view kLogFileName = "TavrixLog.txt";

// The size the file may reach before it is set aside as the first older
// generation; the environment variable kLogMaxSizeVariable (a positive whole
// number of bytes; anything else is ignored) sets another, e.g. through
// Environment= in the service unit. Older generations are kept up to
// kLogGenerations.
inline constexpr std::uintmax_t kDefaultLogMaxSize = 10 * 1024 * 1024;
inline constexpr const char* kLogMaxSizeVariable = "TAVRIX_LOG_MAX_SIZE";
inline constexpr int kLogGenerations = 3;

// How an entry is flagged on standard error: "<3>" (err) or "<6>" (info).
enum class LogSeverity { Info, Error };

// The file written to: the one set with setLogFileName, else kLogFileName in
// the log folder of currentFileLayout() (beside the program, or
// /var/log/tavrix when installed).
std::string logFileName();
// An empty name restores the default.
void setLogFileName(const std::string& fileName);

// The name of an older generation (1 = the newest of them): the number goes
// before the extension, "TavrixLog.txt" gives "TavrixLog.1.txt"; a name
// without extension gets it at its end.
std::string logGenerationName(const std::string& fileName, int generation);

// The size limit in bytes; 0 restores the default (the environment's, else
// kDefaultLogMaxSize).
void setLogMaxSize(std::uintmax_t bytes);
std::uintmax_t logMaxSize();

// The locale of the time stamps is built from the environment (LC_ALL,
// LC_TIME, LANG) once, at the first entry. This builds it again, for a
// program or test that changed the environment afterwards.
void reloadLogLocale();

// The line end that some callers put at the end of their message (a line
// feed, then a carriage return); it is written as it comes.
inline constexpr std::string_view kOwnLogLineEnd = "\n\r";

// The message as the log holds it: every control character (C0 and DEL)
// written as an escape, so that no text a message carries (a task's field,
// a server's answer) can start a line of its own or reach a terminal:
// CR as \r, LF as \n, TAB as \t, any other as \x and two lower-case
// hexadecimal digits (ESC as \x1b, DEL as \x7f). Only a kOwnLogLineEnd at the
// very end stays as it is. Other bytes, UTF-8 text among them, are unchanged.
std::string escapeLogMessage(std::string_view message);

// One entry without its line end: the local date and time in the formats of
// the locale's LC_TIME (%x and %X), " - ", then the message escaped with
// escapeLogMessage.
std::string formatLogEntry(DateTime localTime, const std::string& message);

// Appends one entry stamped with the current local time (Clock::current()),
// first setting the file aside when the entry would take it past the size
// limit, and writes it to standard error, each of its lines prefixed with the
// severity's priority. Entries of threads that write at once stay whole and
// in order. Returns false, and loses the entry, when the file cannot be
// written; never throws.
bool writeLog(const std::string& message, LogSeverity severity = LogSeverity::Info) noexcept;

}  // namespace tavrix
