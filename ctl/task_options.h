#pragma once

#include <istream>
#include <vector>

#include "common/date_time.h"
#include "ctl/arguments.h"
#include "tasks/task_repository.h"

namespace tavrix::ctl {

// The options of task add and task set: one for every field the manager's
// task editor offers.
std::vector<OptionSpec> taskOptions();

// Sets the row's columns that the options name; the others stay. The code
// comes from --code, or --code-file PATH (- for standard input); the e-mail
// password from a secret source, never from the command line. Throws
// UsageError for a value that cannot be read, before the row is changed.
void applyTaskOptions(const Arguments& arguments, TaskRow& row, DateTime now, std::istream& in);

}  // namespace tavrix::ctl
