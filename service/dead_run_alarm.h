#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "service/task_settings.h"

namespace tavrix {

namespace fb {
class Database;
}
class TaskRunner;

// ALARM_AFTER_MINUTES: a task whose last successful run (SHD$LOG) ended longer
// ago than that is overdue. The first check that finds it so sends one alarm
// through the task's ways (RunNotices::queueTell, outcome "OVERDUE") and sets the
// metric tavrix_task_overdue to 1; a success after that ends the spell (the
// metric goes back to 0 at once, and the next spell alarms again). A task
// that has never succeeded counts from the first check that saw it, so that
// a new task is not overdue at once. Spells are kept per database and task
// for the life of the process: a restart of the service alarms again for a
// task still overdue.
class DeadRunAlarm {
  public:
    static DeadRunAlarm& instance();

    // Checks the tasks that have an alarm, reading their last successes on
    // db at the server's time now. A failure is a line in the service log
    // (beginning with logPrefix); nothing is thrown.
    void check(fb::Database& db, const std::vector<TaskSettings>& tasks, DateTime now, const std::string& logPrefix);
    // The worker's tasks, as its pass has them.
    void check(fb::Database& db, const std::vector<std::unique_ptr<TaskRunner>>& runners, DateTime now,
               const std::string& logPrefix);

  private:
    struct Spell {
        DateTime firstSeen;
        DateTime alarmedFor;  // the last success the alarm was sent for; 0 with none sent
        bool alarmed = false;
    };
    std::mutex mutex_;
    std::map<std::pair<std::string, int32_t>, Spell> spells_;
};

}  // namespace tavrix
