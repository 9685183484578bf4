#pragma once

#include <optional>
#include <string>

#include "tasks/task_schedule.h"

namespace tavrix::ctl {

// A task's schedule in words, as the database counts it (schema/Script.Zql):
// "on event DEMO_EVENT", "every 1 min", "every 3 days at 06:00",
// "every week on Monday at 06:00", "on day 1 of Jan, Apr at 06:00",
// "on the last Friday of every month at 18:00".
std::string scheduleInWords(const TaskSchedule& schedule, const std::optional<std::string>& eventName);

// "SQL", "Script", "File", or the stored number.
std::string taskKindName(const std::optional<int32_t>& taskType);
// "event", "interval", "days", "weeks", "months", or the stored number.
std::string scheduleKindName(const std::optional<int32_t>& scheduleKind);

// "Jan, Apr, Jul, Oct", "every month", "no month".
std::string monthsInWords(int32_t months);

}  // namespace tavrix::ctl
