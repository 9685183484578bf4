/*
 * Tells whether a local moment lies inside its weekday's working window, by calling
 * insideWorkingWindow.
 */
#include "service/working_window.h"

#include "config/time_of_day.h"

namespace tavrix {

bool WorkingWindow::isOpen(const std::array<TimeInterval, 7>& weekTime, DateTime localTime) {
    return insideWorkingWindow(weekTime, localTime);
}

}  // namespace tavrix
