/*
 * Watches the tasks that have an alarm time for too long a stretch without a successful run, and
 * sends one notice per stretch. Both check overloads end in one read transaction. It reads each
 * task's latest successful end from SHD$LOG with one reused query, then updates, under a mutex,
 * the spell kept per database and task in the process-wide instance. The metric is set on every
 * check; the notice is queued after the lock is released.
 */
#include "service/dead_run_alarm.h"

#include <algorithm>

#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "service/metrics.h"
#include "service/run_notices.h"
#include "service/service_log.h"
#include "service/task_runner.h"

namespace tavrix {

namespace {

// The end of the task's last successful run; nothing when it never had one.
std::optional<DateTime> lastSuccess(fb::Query& query, int32_t taskId) {
    // The query is reused for every task, so it is closed before its parameter is set. max() with
    // no matching row still gives one row, holding a null.
    query.close();
    query.param("ID").setInt(taskId);
    query.execute();
    std::optional<DateTime> last;
    if (!query.eof() && !query.field(0).isNull()) last = query.field(0).asDateTime();
    query.close();
    return last;
}

}  // namespace

DeadRunAlarm& DeadRunAlarm::instance() {
    // One instance per process, built on first use; the spells live as long as it does.
    static DeadRunAlarm alarm;
    return alarm;
}

void DeadRunAlarm::check(fb::Database& db, const std::vector<std::unique_ptr<TaskRunner>>& runners, DateTime now,
                         const std::string& logPrefix) {
    std::vector<TaskSettings> tasks;
    for (const std::unique_ptr<TaskRunner>& runner : runners)
        if (runner && runner->settings().notices.alarmAfterMinutes > 0) tasks.push_back(runner->settings());
    if (!tasks.empty()) check(db, tasks, now, logPrefix);
}

void DeadRunAlarm::check(fb::Database& db, const std::vector<TaskSettings>& tasks, DateTime now,
                         const std::string& logPrefix) {
    try {
        fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
        tr.start();
        fb::Query query(db, tr);
        query.setSql("select max(TIME_END) from SHD$LOG where ID = :ID and ERROR_FLAG = 0");
        for (const TaskSettings& task : tasks) {
            if (task.notices.alarmAfterMinutes <= 0) continue;
            const std::optional<DateTime> success = lastSuccess(query, task.taskId);
            bool alarm = false;
            DateTime since;
            {
                std::lock_guard lock(mutex_);
                // The first sighting records now as firstSeen, from which a task without any
                // success is counted. Example: with an alarm after 30 min and the last success 45
                // min before now, the task is overdue and one alarm is sent, with alarmedFor set
                // to that success. Later checks stay quiet until a newer success clears the flag.
                Spell& spell = spells_.try_emplace({task.dbPath, task.taskId}, Spell{now, DateTime(0.0), false}).first->second;
                since = success ? *success : spell.firstSeen;
                if (spell.alarmed && success && *success > spell.alarmedFor) spell.alarmed = false;  // it ran
                const bool overdue = now - since > task.notices.alarmAfterMinutes * DateTime::kOneMinute;
                ServiceMetrics::instance().setOverdue(task.dbPath, task.taskId, overdue);
                if (overdue && !spell.alarmed) {
                    spell.alarmed = true;
                    spell.alarmedFor = success.value_or(DateTime(0.0));
                    alarm = true;
                }
            }
            if (!alarm) continue;
            NoticeEvent event;
            event.registrationNumber = task.registrationNumber;
            event.taskId = task.taskId;
            event.taskName = task.taskName;
            event.database = task.dbPath;
            event.outcome = "OVERDUE";
            event.timeStart = since;
            event.timeEnd = now;
            event.errorFlag = 1;
            event.resultText = (success ? "no successful run since " + success->toIsoString()
                                        : std::string("no successful run yet")) +
                               ", longer than " + std::to_string(task.notices.alarmAfterMinutes) + " min";
            // On the notice thread: an e-mail must not hold up the worker's pass.
            RunNotices::queueTell(task, event, TaskRunner::logPrefixOf(task.registrationNumber, task.taskId));
        }
        tr.commit();
    } catch (const std::exception& e) {
        writeLog(logPrefix + " Overdue tasks cannot be checked: " + e.what(), LogSeverity::Error);
    }
}

}  // namespace tavrix
