#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "ctl/arguments.h"
#include "tasks/task_repository.h"

namespace tavrix::ctl {

// The options of task add and task set: one for every field the manager's
// task editor offers.
std::vector<OptionRule> taskOptions();

// The changes the options of a command line make to a task row: read and
// checked at once, before any database is touched, applied to the row later.
class TaskEdits {
  public:
    // Reads the options. The code comes from --code, or --code-file PATH (-
    // for standard input); the e-mail password from a secret source, never
    // from the command line. Throws UsageError for a value that cannot be read.
    TaskEdits(const Arguments& arguments, DateTime now, std::istream& in);

    // Sets the row's columns that the options name; the others stay.
    void applyTo(TaskRow& row) const;
    bool setsScheduleKind() const { return setsScheduleKind_; }

  private:
    // The run-control and notice options.
    void readRunControl(const Arguments& arguments);

    std::vector<std::function<void(TaskRow&)>> edits_;
    std::optional<std::string> smtpPassword_;  // clear, WIN1251
    bool setsScheduleKind_ = false;
};

}  // namespace tavrix::ctl
