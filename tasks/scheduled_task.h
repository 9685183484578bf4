#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "common/task_kinds.h"

namespace tavrix::fb {
class Database;
class Transaction;
}  // namespace tavrix::fb

namespace tavrix {

// The e-mail report of a task, from the SHD$TASKS columns named beside each.
struct TaskEmailReport {
    int32_t sendReport = 0;  // SEND_EMAIL: 1 sends a report after every run
    std::string smtpServer;
    int32_t smtpPort = 0;
    std::string smtpAccount;
    std::string smtpPassword;  // as stored: encoded
    std::string fromAddress;   // OwnEmailAddress
    std::string toAddresses;   // EMailToAddress: separated by "," or ";"
    std::string subjectBeginTemplate;
    std::string bodyBeginTemplate;
    friend bool operator==(const TaskEmailReport&, const TaskEmailReport&) = default;
};

// How the files of a File task's remote folder are taken in turn.
enum class RemoteFileOrder { Unsorted, ByDate, ByName, ByDay };

// The folders of a File task (ScriptDir, ScriptDoneDir), and the order in
// which a link's files are run (no column: the files as listed).
struct TaskFileFolders {
    std::string scriptDir;
    std::string scriptDoneDir;
    RemoteFileOrder linkFilesOrder = RemoteFileOrder::Unsorted;
    friend bool operator==(const TaskFileFolders&, const TaskFileFolders&) = default;
};

// How a task's runs are bounded, repeated and ordered: the run-control
// columns of SHD$TASKS. A NULL, or a table made before the columns, reads as
// the default beside each, which is the behaviour of tasks without them.
struct TaskRunControl {
    static constexpr int32_t kDefaultRetryDelaySeconds = 60;
    int32_t maxRunSeconds = 0;  // MAX_RUN_SECONDS: 0 no limit
    int32_t retryCount = 0;     // RETRY_COUNT: retries of a failed run
    int32_t retryDelaySeconds = kDefaultRetryDelaySeconds;  // RETRY_DELAY
    double retryBackoff = 1;                                // RETRY_BACKOFF
    bool retryOnTimeout = false;                            // RETRY_ON_TIMEOUT = 1
    int32_t lockWaitSeconds = 0;       // LOCK_WAIT_SECONDS: 0 NO WAIT
    int32_t misfirePolicy = 0;         // MISFIRE_POLICY: 0 a past-due run starts once, 1 skip
    int32_t startDeadlineMinutes = 0;  // START_DEADLINE: 0 none
    std::string exclusiveGroup;        // EXCLUSIVE_GROUP: "" none
    int32_t afterTask = 0;             // AFTER_TASK (0 with hasAfterTask false: no chain)
    bool hasAfterTask = false;
    int32_t afterWhen = 0;  // AFTER_WHEN: 0 on success, 1 on failure, 2 either
    friend bool operator==(const TaskRunControl&, const TaskRunControl&) = default;
};

// When and where a task's runs are reported beyond its e-mail settings.
struct TaskNotices {
    int32_t notifyAfterFailures = 1;  // NOTIFY_AFTER_FAILURES: from the n-th failure in a row
    int32_t warnRunSeconds = 0;       // WARN_RUN_SECONDS: 0 no warning
    std::string webhookUrl;           // WEBHOOK_URL
    int32_t alarmAfterMinutes = 0;    // ALARM_AFTER_MINUTES: 0 no alarm
    friend bool operator==(const TaskNotices&, const TaskNotices&) = default;
};

// One task as the service runs it: what the service's load reads of its
// SHD$TASKS row and its NEXT_TIME. A NULL reads as 0 or as an empty text.
struct ScheduledTask {
    int32_t taskId = 0;
    std::string taskName;
    ScheduleKind scheduleKind = ScheduleKind::Event;  // SH_TYPE
    TaskKind taskKind = TaskKind::Sql;                // TASK_TYPE
    std::string taskCode;                             // TASK_CODE
    int32_t backupDatabase = 0;                       // BACKUP_DB: 1 backs up after a File task
    std::string eventName;
    DateTime nextTime;  // NEXT_TIME at load time; NULL reads as 0, due at once
    TaskEmailReport email;
    TaskFileFolders folders;
    TaskRunControl control;
    TaskNotices notices;
    friend bool operator==(const ScheduledTask&, const ScheduledTask&) = default;
};

// A row of the load: the task, and why it cannot be run when it cannot
// ("No schedule kind (SH_TYPE is NULL)", "Invalid event name '<name>'");
// empty when it can.
struct LoadedTask {
    ScheduledTask task;
    std::string problem;
    bool runnable() const { return problem.empty(); }
};

// The tasks the service runs: active, with an ID from 0 on, within their
// run dates today (a NULL date bounds nothing), and with an SHD$LAST row;
// by ID.
// All columns of the row are read (ST.*), so that a table made before the
// run-control columns loads with their defaults.
inline constexpr char kScheduledTasksSql[] =
    "select ST.*, shl.next_time from SHD$TASKS ST inner join shd$last shl on (shl.id = st.id) where "
    "st.task_active = 1 and st.id > -1 and (st.first_run is null or st.first_run <= 'NOW') and "
    "(st.end_run is null or st.end_run >= 'NOW') order by shl.id";

// The longest event name the server takes.
inline constexpr size_t kMaxEventNameLength = 255;

// Reads the tasks of kScheduledTasksSql in the caller's transaction (started
// when not active, left open), one LoadedTask per row in the statement's
// order. A value that cannot be converted fails the whole load (fb::Error).
std::vector<LoadedTask> loadScheduledTasks(fb::Database& db, fb::Transaction& tr);

// Why a loaded task cannot be run, or "" when it can: a NULL schedule kind,
// or an event task whose event name is empty or longer than the server takes.
std::string scheduledTaskProblem(const ScheduledTask& task, bool scheduleKindIsNull);

}  // namespace tavrix
