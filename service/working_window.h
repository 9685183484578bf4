#pragma once

#include <array>

#include "common/date_time.h"
#include "config/config_types.h"

namespace tavrix {

// The working window of a database: the hours of each weekday, in local time,
// in which the service keeps it served.
class WorkingWindow {
  public:
    // Whether the local time lies in the window of its weekday: start
    // included, end excluded; a window whose end is not after its start is
    // never open.
    static bool isOpen(const std::array<TimeInterval, 7>& weekTime, DateTime localTime);
};

}  // namespace tavrix
