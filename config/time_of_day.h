#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/date_time.h"
#include "config/config_types.h"

namespace tavrix {

// Times of day in the configuration file. Writer and reader use a fixed colon
// whatever the locale, so the manager and the service always agree.

// "hh:nn": two-digit hour and minute; seconds are dropped, not rounded.
std::string formatTimeOfDay(DateTime time);

// "h:n" or "h:n:s" (one or two digits each, blanks around the text allowed);
// hours 0..23, minutes and seconds 0..59. The result is a time of day (whole
// part 0). Nothing when the text does not convert.
std::optional<DateTime> parseTimeOfDay(std::string_view text);

// Whether a database is served at localTime: inside the window of that
// weekday, its start included and its end excluded, compared in whole
// milliseconds, so that 07:00 is 07:00 and not a hair before a window
// opening then. The one rule of the service and of everything that shows
// what the service will do.
bool insideWorkingWindow(const std::array<TimeInterval, 7>& week, DateTime localTime);

}  // namespace tavrix
