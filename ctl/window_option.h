#pragma once

#include <array>
#include <string>
#include <vector>

#include "config/config_types.h"
#include "config/time_of_day.h"

namespace tavrix::ctl {

// A --window option: the days it names (0 Sunday .. 6 Saturday) and their
// working window. "mon-fri=08:00-20:00", "sat,sun=off", "all=00:00-23:59".
// Days: sun mon tue wed thu fri sat (or the full names), ranges of them
// ("fri-mon" runs over the weekend), "all", "weekdays", "weekend".
struct WindowSetting {
    std::vector<int> days;
    TimeInterval window;  // from == to: the day is closed
};

// Throws UsageError, naming the option's text, when it cannot be read.
WindowSetting parseWindowOption(const std::string& option);

// The week's windows in few words, days with the same window together and
// the week from Monday: "Mon-Fri 08:00-20:00, Sat-Sun off".
std::string describeWindows(const std::array<TimeInterval, 7>& windows);


// "08:00-20:00", or "off" for a window that never opens.
std::string windowText(const TimeInterval& window);

}  // namespace tavrix::ctl
