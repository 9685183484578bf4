#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/date_time.h"
#include "common/errors.h"
#include "tasks/task_schedule.h"

namespace tavrix::fb {
class Database;
class Transaction;
}  // namespace tavrix::fb

namespace tavrix {

// One row of SHD$TASKS; an empty optional is a NULL. Texts are bytes in the
// connection's character set (the manager connects with WIN1251).
struct TaskRow {
    int32_t id = 0;
    std::optional<std::string> name;
    std::optional<int32_t> active;  // TASK_ACTIVE, 1 active
    std::optional<std::string> eventName;
    TaskSchedule schedule;
    std::optional<int32_t> taskType;  // TASK_TYPE (see common/task_kinds.h)
    std::optional<std::string> taskCode;
    std::optional<int32_t> backupDb;
    std::optional<int32_t> sendEmail;
    std::optional<std::string> smtpServer;
    std::optional<int32_t> smtpPort;
    std::optional<std::string> smtpAccount;
    std::optional<std::string> smtpPassword;
    std::optional<std::string> ownEmailAddress;
    std::optional<std::string> emailToAddress;
    std::optional<std::string> subjectBeginTemplate;
    std::optional<std::string> bodyBeginTemplate;
    std::optional<std::string> scriptDir;
    std::optional<std::string> scriptDoneDir;
    // Run control (NULL everywhere: the behaviour of tasks made before these
    // columns; tasks/scheduled_task.h reads them for the service).
    std::optional<int32_t> maxRunSeconds;       // MAX_RUN_SECONDS
    std::optional<int32_t> retryCount;          // RETRY_COUNT
    std::optional<int32_t> retryDelay;          // RETRY_DELAY, seconds
    std::optional<double> retryBackoff;         // RETRY_BACKOFF, a factor
    std::optional<int32_t> retryOnTimeout;      // RETRY_ON_TIMEOUT, 1 yes
    std::optional<int32_t> lockWaitSeconds;     // LOCK_WAIT_SECONDS
    std::optional<int32_t> misfirePolicy;       // MISFIRE_POLICY, 0 run once, 1 skip
    std::optional<int32_t> startDeadline;       // START_DEADLINE, minutes
    std::optional<std::string> exclusiveGroup;  // EXCLUSIVE_GROUP
    std::optional<int32_t> afterTask;           // AFTER_TASK, a task ID
    std::optional<int32_t> afterWhen;           // AFTER_WHEN, 0 success, 1 failure, 2 either
    // Notices.
    std::optional<int32_t> notifyAfterFailures;  // NOTIFY_AFTER_FAILURES
    std::optional<int32_t> warnRunSeconds;       // WARN_RUN_SECONDS
    std::optional<std::string> webhookUrl;       // WEBHOOK_URL
    std::optional<int32_t> alarmAfterMinutes;    // ALARM_AFTER_MINUTES
    friend bool operator==(const TaskRow&, const TaskRow&) = default;
};

// What the service keeps about a task: its SHD$LAST row and the text of its
// latest run in SHD$LOG.
struct TaskRunState {
    std::optional<DateTime> lastTime;       // LAST_TIME
    std::optional<DateTime> nextTime;       // NEXT_TIME; NEVER is 9999-12-31
    std::optional<int32_t> errorFlag;       // ERROR_FLAG
    std::optional<std::string> lastResult;  // EXEC_RESULT of the latest run
    // A failed run's pending retry (RETRY_AT, RETRY_ATTEMPT); NULL also where
    // SHD$LAST has no such columns.
    std::optional<DateTime> retryAt;
    std::optional<int32_t> retryAttempt;
    friend bool operator==(const TaskRunState&, const TaskRunState&) = default;
};

struct TaskEntry {
    TaskRow task;
    TaskRunState state;
};

// A new task as the manager starts it: inactive, running from today for a
// year, every day at 00:00 once a schedule kind is chosen, a monthly task in
// day-of-month mode; everything else NULL, the ID 0 (drawn at insert).
TaskRow newTaskRow(DateTime today);

// The columns of SHD$TASKS by position, for code that handles a row column by
// column (a table model, a generic writer).
enum class TaskColumnType { Integer, Text, Date, Time, Real };
struct TaskColumn {
    const char* name;  // as in the table's definition
    TaskColumnType type;
    int maxLength;  // characters of a VARCHAR; 0 = no limit (BLOB, numbers)
};
const std::vector<TaskColumn>& taskColumns();
// How many there are: taskColumns().size().
inline constexpr size_t kTaskColumnCount = 43;
// The position of a column (letter case ignored), or -1.
int taskColumnIndex(const std::string& name);

// A column's value: NULL (monostate), an integer, a text, a date-time or a
// real number.
using TaskValue = std::variant<std::monostate, int64_t, std::string, DateTime, double>;
TaskValue taskValue(const TaskRow& row, size_t column);
// Stores a value of the column's type (an integer for a date-time column is
// refused, like any other mismatch, with std::invalid_argument). The ID
// column takes no NULL.
void setTaskValue(TaskRow& row, size_t column, const TaskValue& value);

// A write that found the task's row held by another transaction: the
// service is running the task.
class TaskLockedError : public UserError {
  public:
    explicit TaskLockedError(int32_t id)
        : UserError("Task " + std::to_string(id) + ": the task is running; try again when it ends."),
          id_(id) {}
    int32_t taskId() const { return id_; }

  private:
    int32_t id_;
};

// An update that found a column it writes changed in the database since the
// row was read (by isql, another manager, tavrixctl): nothing of the task is
// written. Names the columns, with the values stored now.
class TaskChangedError : public UserError {
  public:
    struct StoredValue {
        size_t column;  // taskColumns() position
        TaskValue value;
    };
    TaskChangedError(int32_t id, std::vector<StoredValue> stored);
    int32_t taskId() const { return id_; }
    const std::vector<StoredValue>& stored() const { return stored_; }

  private:
    int32_t id_;
    std::vector<StoredValue> stored_;
};

// The SQL of the scheduler's task table, in the transactions the manager uses:
// reads in a read-committed transaction that waits for no lock and sees the
// last committed version of a row; writes in a concurrency transaction that
// waits for no lock, so that a row the service holds fails at once.
//
// A row held by another transaction (the service runs that task) fails with
// TaskLockedError "Task <id>: the task is running; try again when it ends."; a text
// the database's character set cannot hold, or too long for its column, fails
// with a UserError saying so. Any other failure is the server's fb::Error.
//
// Columns of SHD$TASKS that an older table lacks are read as NULL and not
// written.
class TaskRepository {
  public:
    explicit TaskRepository(fb::Database& db);

    // Whether a list reads each task's latest run result, which costs a look
    // at the task's runs in SHD$LOG.
    enum class LastResult { Read, Skip };
    // Tasks with an ID from 0 on (negative IDs are the database's own), by ID.
    std::vector<TaskEntry> list(LastResult lastResult = LastResult::Read);
    // Any task by ID; nothing when there is none.
    std::optional<TaskEntry> load(int32_t id);
    // Whether SHD$TASKS has a column of taskColumns() (an older table may
    // lack some).
    bool hasColumn(size_t column) { return column < presentColumns().size() && presentColumns()[column]; }

    // The schedule kinds and their captions (SHD$TYPES), by ID.
    std::vector<std::pair<int32_t, std::string>> scheduleKinds();

    // Draws the next task ID from Gen_Shd$Tasks_Id.
    int32_t newTaskId();

    // Writes, each in the given transaction (started when not active); the
    // caller commits or rolls back.
    //
    // Inserts the row as given, every column written (NULL included), so the
    // table's defaults do not apply; an ID of 0 is drawn from the generator
    // first and stored in the row.
    void insert(fb::Transaction& tr, TaskRow& row);
    // Writes the columns in which `changed` differs from `original`, to the
    // task whose ID is original.id (the ID may change too), provided each of
    // them still holds its value in `original`; otherwise throws
    // TaskChangedError. False when that task no longer exists; true also when
    // nothing differs.
    bool update(fb::Transaction& tr, const TaskRow& original, const TaskRow& changed);
    // False when the task did not exist.
    bool remove(fb::Transaction& tr, int32_t id);
    bool setActive(fb::Transaction& tr, int32_t id, bool active);

    // The same, each in a write transaction of its own that is committed.
    void insert(TaskRow& row);
    bool update(const TaskRow& original, const TaskRow& changed);
    bool remove(int32_t id);
    bool setActive(int32_t id, bool active);

    // The transaction parameters the writes and reads use.
    static const std::vector<std::string>& writeParams();
    static const std::vector<std::string>& readParams();

    // The statements as sent, for tests and logs.
    static const char* const kListSql;
    static const char* const kListWithoutResultSql;
    static const char* const kLoadSql;
    static const char* const kNewIdSql;
    static const char* const kScheduleKindsSql;
    static const char* const kDeleteSql;
    static const char* const kSetActiveSql;

  private:
    // Which columns of taskColumns() the table has; read once.
    const std::vector<bool>& presentColumns();
    std::vector<TaskEntry> read(const char* sql, std::optional<int32_t> id);
    bool failedUpdate(const TaskRow& original, const std::vector<size_t>& written);
    template <typename Write>
    auto inOwnTransaction(Write write);

    fb::Database& db_;
    std::vector<bool> present_;
};

}  // namespace tavrix
