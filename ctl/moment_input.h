#pragma once

#include <string>

#include "common/date_time.h"

namespace tavrix::ctl {

// Dates and moments typed on the command line. Each throws UsageError naming
// `what` (the option) when the text cannot be read.

// "YYYY-MM-DD", "today", "tomorrow", "+N" (N days from today).
DateTime parseDateOption(const std::string& text, DateTime now, const std::string& what);

// A moment: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (or with a "T"), "HH:MM"
// (today), "today", "yesterday", or a time ago: "30m", "2h", "7d".
DateTime parseMomentOption(const std::string& text, DateTime now, const std::string& what);

// A time of day "HH:MM" or "HH:MM:SS".
DateTime parseTimeOption(const std::string& text, const std::string& what);

}  // namespace tavrix::ctl
