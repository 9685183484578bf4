/*
 * Maps scheduler tasks between SHD$TASKS, with their run state from SHD$LAST and SHD$LOG, and
 * TaskRow values; it also inserts, updates, deletes and activates tasks. Reads, parameter binding
 * and change detection all work through column indexes of taskColumns, moving values as TaskValue.
 * presentColumns caches which known columns the table really has, and insert and update SQL names
 * only those. Each write comes in two forms: one uses the caller's transaction, started if needed
 * and left open; the other runs in its own transaction and commits. Database errors become user
 * errors.
 */
#include "tasks/task_repository.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/errors.h"
#include "fb/database.h"
#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"

namespace tavrix {

namespace {

// A text the column's character set cannot hold, or longer than the column.
constexpr intptr_t kTransliterationFailed = 335544565;  // isc_transliteration_failed
constexpr intptr_t kStringTruncation = 335544914;       // isc_string_truncation

// Index of ID in taskColumns; fieldRef's case 0 must stay row.id for update and failedUpdate to
// skip the right column.
constexpr size_t kIdColumn = 0;

// The select list of a task with its run state; T.* keeps a table that lacks
// some of the known columns readable.
// L.* brings the columns of SHD$LAST that an older table lacks (RETRY_AT),
// after the task's own, which win where a name repeats.
#define TASK_COLUMNS "select T.*, L.LAST_TIME, L.NEXT_TIME, L.ERROR_FLAG as LAST_ERROR_FLAG, L.*,\n"
#define TASK_FROM        \
    "from SHD$TASKS T\n" \
    "  left join SHD$LAST L on L.ID = T.ID\n"
// LAST_RESULT is the EXEC_RESULT of the task's latest log row, ordered by start time and then by N
// to break ties between equal start times.
#define TASK_SELECT                                                      \
    TASK_COLUMNS                                                         \
    "  (select first 1 G.EXEC_RESULT from SHD$LOG G where G.ID = T.ID\n" \
    "   order by G.TIME_START desc, G.N desc) as LAST_RESULT\n" TASK_FROM

// Names are compared case-insensitively because taskColumns spells some in mixed case (SMTPServer)
// while field names come from the server.
bool sameName(const std::string& a, const char* b) {
    const std::string bs(b);
    return a.size() == bs.size() && std::equal(a.begin(), a.end(), bs.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The member of a row that holds a column.
using FieldRef = std::variant<int32_t*, std::optional<int32_t>*, std::optional<std::string>*,
                              std::optional<DateTime>*, std::optional<double>*>;

// The cases follow the order of taskColumns, which gives each index its name and type; an index
// past the last case throws out_of_range.
FieldRef fieldRef(TaskRow& row, size_t column) {
    TaskSchedule& s = row.schedule;
    // clang-format off
    switch (column) {
        case 0: return &row.id;
        case 1: return &row.name;
        case 2: return &s.scheduleKind;
        case 3: return &row.active;
        case 4: return &s.firstRun;
        case 5: return &s.endRun;
        case 6: return &row.eventName;
        case 7: return &s.absoluteTime;
        case 8: return &s.timeInterval;
        case 9: return &s.dateInterval;
        case 10: return &s.weekDay;
        case 11: return &s.months;
        case 12: return &s.dayOrWeek;
        case 13: return &s.dayOfMonth;
        case 14: return &row.taskType;
        case 15: return &row.taskCode;
        case 16: return &row.backupDb;
        case 17: return &row.sendEmail;
        case 18: return &row.smtpServer;
        case 19: return &row.smtpPort;
        case 20: return &row.smtpAccount;
        case 21: return &row.smtpPassword;
        case 22: return &row.ownEmailAddress;
        case 23: return &row.emailToAddress;
        case 24: return &row.subjectBeginTemplate;
        case 25: return &row.bodyBeginTemplate;
        case 26: return &row.scriptDir;
        case 27: return &row.scriptDoneDir;
        case 28: return &row.maxRunSeconds;
        case 29: return &row.retryCount;
        case 30: return &row.retryDelay;
        case 31: return &row.retryBackoff;
        case 32: return &row.retryOnTimeout;
        case 33: return &row.lockWaitSeconds;
        case 34: return &row.misfirePolicy;
        case 35: return &row.startDeadline;
        case 36: return &row.exclusiveGroup;
        case 37: return &row.afterTask;
        case 38: return &row.afterWhen;
        case 39: return &row.notifyAfterFailures;
        case 40: return &row.warnRunSeconds;
        case 41: return &row.webhookUrl;
        case 42: return &row.alarmAfterMinutes;
    }
    // clang-format on
    throw std::out_of_range("No task column " + std::to_string(column));
}

// Integral members are widened to int64_t, the form readValue and setParam use for Integer
// columns, so values read and values held compare equal.
template <typename T>
TaskValue valueOf(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    if constexpr (std::is_integral_v<T>)
        return static_cast<int64_t>(*value);
    else
        return *value;
}

std::optional<DateTime> readDateTime(const fb::Field& field) {
    if (field.isNull()) return std::nullopt;
    return field.asDateTime();
}

std::optional<int32_t> readInt(const fb::Field& field) {
    if (field.isNull()) return std::nullopt;
    return static_cast<int32_t>(field.asInt64());
}

std::optional<std::string> readText(const fb::Field& field) {
    if (field.isNull()) return std::nullopt;
    return field.asString();
}

// Date and Time columns keep only their part of the timestamp, so a Date compares by day and a
// Time by time of day.
TaskValue readValue(const fb::Field& field, TaskColumnType type) {
    if (field.isNull()) return std::monostate{};
    switch (type) {
        case TaskColumnType::Integer:
            return field.asInt64();
        case TaskColumnType::Text:
            return field.asString();
        case TaskColumnType::Date:
            return field.asDateTime().datePart();
        case TaskColumnType::Time:
            return field.asDateTime().timePart();
        case TaskColumnType::Real:
            return field.asDouble();
    }
    // Reached only for a type value outside the listed ones, which reads as NULL.
    return std::monostate{};
}

void setParam(fb::Param& param, const TaskValue& value, TaskColumnType type) {
    // An empty value binds NULL whatever the column type; otherwise std::get throws if the value's
    // alternative does not fit the type.
    if (std::holds_alternative<std::monostate>(value)) return param.setNull();
    switch (type) {
        case TaskColumnType::Integer:
            return param.setInt(std::get<int64_t>(value));
        case TaskColumnType::Text:
            return param.setString(std::get<std::string>(value));
        case TaskColumnType::Date:
            return param.setDateTime(std::get<DateTime>(value).datePart());
        case TaskColumnType::Time:
            return param.setDateTime(std::get<DateTime>(value).timePart());
        case TaskColumnType::Real:
            return param.setDouble(std::get<double>(value));
    }
}

// A failed write in plain words where the user can act on it.
[[noreturn]] void rethrowWriteError(const fb::Error& error, int32_t id) {
    const std::string task = "Task " + std::to_string(id) + ": ";
    // Lock conflicts come first and get their own error type, TaskLockedError, distinct from the
    // text messages below.
    if (error.isLockConflict()) throw TaskLockedError(id);
    if (error.hasCode(kTransliterationFailed))
        throw UserError(task +
                        "a text holds a character the database's character set (WIN1251) cannot store.");
    if (error.hasCode(kStringTruncation)) throw UserError(task + "a text is longer than its column allows.");
    // Any other database error propagates to the caller.
    throw error;
}

void startIfNeeded(fb::Transaction& tr) {
    if (!tr.active()) tr.start();
}

}  // namespace

namespace {

std::string changedColumnNames(const std::vector<TaskChangedError::StoredValue>& stored) {
    std::string names;
    // Joins the names of the columns found changed, e.g. "NAME, TASK_ACTIVE"; with none found the
    // message uses a general phrase instead.
    for (const auto& value : stored) names += (names.empty() ? "" : ", ") + std::string(taskColumns()[value.column].name);
    return names.empty() ? "a column it writes" : names;
}

}  // namespace

// The message names the differing columns, and stored_ keeps their values as now stored in the
// database.
TaskChangedError::TaskChangedError(int32_t id, std::vector<StoredValue> stored)
    : UserError("Task " + std::to_string(id) + " was changed in the database since it was read (" +
                changedColumnNames(stored) + "); nothing of it was written."),
      id_(id),
      stored_(std::move(stored)) {}

// Lists only tasks with ID >= 0; the load query by ID has no such filter.
const char* const TaskRepository::kListSql = TASK_SELECT "where T.ID >= 0\norder by T.ID";
// Same select list with LAST_RESULT as a typed NULL, so read finds the field in both forms while
// the per-task subquery on SHD$LOG is skipped.
const char* const TaskRepository::kListWithoutResultSql =
    TASK_COLUMNS "  cast(null as varchar(1024)) as LAST_RESULT\n" TASK_FROM "where T.ID >= 0\norder by T.ID";
const char* const TaskRepository::kLoadSql = TASK_SELECT "where T.ID = :ID";
// gen_id advances the generator outside transaction control, so an id handed out stays used even
// if the insert later fails or is rolled back.
const char* const TaskRepository::kNewIdSql = "select gen_id(Gen_Shd$Tasks_Id, 1) from rdb$database";
const char* const TaskRepository::kScheduleKindsSql = "select ID, NAME from SHD$TYPES order by ID";
const char* const TaskRepository::kDeleteSql = "DELETE FROM SHD$TASKS WHERE ID = :OLD_ID";
const char* const TaskRepository::kSetActiveSql =
    "UPDATE SHD$TASKS SET TASK_ACTIVE = :TASK_ACTIVE WHERE ID = :ID";

#undef TASK_SELECT
#undef TASK_FROM
#undef TASK_COLUMNS

const std::vector<TaskColumn>& taskColumns() {
    using T = TaskColumnType;
    // The order here fixes every column index used by fieldRef, kIdColumn and the SQL built in
    // insert and update.
    static const std::vector<TaskColumn> columns = {
        {"ID", T::Integer, 0},
        {"NAME", T::Text, 60},
        {"SH_TYPE", T::Integer, 0},
        {"TASK_ACTIVE", T::Integer, 0},
        {"FIRST_RUN", T::Date, 0},
        {"END_RUN", T::Date, 0},
        {"EVENT_NAME", T::Text, 127},
        {"ABSOLUTE_TIME", T::Time, 0},
        {"TIME_INTERVAL", T::Time, 0},
        {"DATE_INTERVAL", T::Integer, 0},
        {"WEEK_DAY", T::Integer, 0},
        {"MONTHS", T::Integer, 0},
        {"DAY_OR_WEEK", T::Integer, 0},
        {"DAY_OF_MONTH", T::Integer, 0},
        {"TASK_TYPE", T::Integer, 0},
        {"TASK_CODE", T::Text, 0},
        {"BACKUP_DB", T::Integer, 0},
        {"SEND_EMAIL", T::Integer, 0},
        {"SMTPServer", T::Text, 255},
        {"SMTPPort", T::Integer, 0},
        {"SMTPAccount", T::Text, 255},
        {"SMTPPassword", T::Text, 255},
        {"OwnEmailAddress", T::Text, 255},
        {"EMailToAddress", T::Text, 1024},
        {"SubjectBeginTemplate", T::Text, 255},
        {"BodyBeginTemplate", T::Text, 4096},
        {"ScriptDir", T::Text, 1024},
        {"ScriptDoneDir", T::Text, 1024},
        {"MAX_RUN_SECONDS", T::Integer, 0},
        {"RETRY_COUNT", T::Integer, 0},
        {"RETRY_DELAY", T::Integer, 0},
        {"RETRY_BACKOFF", T::Real, 0},
        {"RETRY_ON_TIMEOUT", T::Integer, 0},
        {"LOCK_WAIT_SECONDS", T::Integer, 0},
        {"MISFIRE_POLICY", T::Integer, 0},
        {"START_DEADLINE", T::Integer, 0},
        {"EXCLUSIVE_GROUP", T::Text, 60},
        {"AFTER_TASK", T::Integer, 0},
        {"AFTER_WHEN", T::Integer, 0},
        {"NOTIFY_AFTER_FAILURES", T::Integer, 0},
        {"WARN_RUN_SECONDS", T::Integer, 0},
        {"WEBHOOK_URL", T::Text, 1024},
        {"ALARM_AFTER_MINUTES", T::Integer, 0},
    };
    // Built once on the first call and shared by every caller after that.
    return columns;
}

int taskColumnIndex(const std::string& name) {
    const auto& columns = taskColumns();
    for (size_t i = 0; i < columns.size(); ++i)
        if (sameName(name, columns[i].name)) return static_cast<int>(i);
    // -1 for a name that is not one of the known columns.
    return -1;
}

TaskValue taskValue(const TaskRow& row, size_t column) {
    // fieldRef only hands out the member; the value is copied, never written.
    const FieldRef ref = fieldRef(const_cast<TaskRow&>(row), column);
    return std::visit(
        [](auto* member) -> TaskValue {
            // The plain int32_t member is widened directly; optional members go through valueOf,
            // which turns an empty one into monostate.
            if constexpr (std::is_same_v<decltype(member), int32_t*>)
                return static_cast<int64_t>(*member);
            else
                return valueOf(*member);
        },
        ref);
}

void setTaskValue(TaskRow& row, size_t column, const TaskValue& value) {
    const auto mismatch = [column] {
        return std::invalid_argument(std::string("A value of the wrong type for the task column ") +
                                     taskColumns().at(column).name);
    };
    std::visit(
        [&](auto* member) {
            using Member = std::remove_pointer_t<decltype(member)>;
            if constexpr (std::is_same_v<Member, int32_t>) {
                // A plain int32_t member cannot hold NULL, so monostate is rejected as a mismatch
                // like any non-integer value.
                if (!std::holds_alternative<int64_t>(value)) throw mismatch();
                *member = static_cast<int32_t>(std::get<int64_t>(value));
            } else {
                using T = typename Member::value_type;
                using Held = std::conditional_t<std::is_integral_v<T>, int64_t, T>;
                // monostate clears an optional member whatever its type.
                if (std::holds_alternative<std::monostate>(value)) {
                    member->reset();
                } else {
                    // Integral optional members take an int64_t and narrow it by cast; other
                    // members need exactly their own type.
                    if (!std::holds_alternative<Held>(value)) throw mismatch();
                    *member = static_cast<T>(std::get<Held>(value));
                }
            }
        },
        fieldRef(row, column));
}

// A new task starts inactive and runs from today's date until 365.0 past it. Its time of day and
// time interval are DateTime(0.0), its date interval and dayOrWeek are 1, and other fields keep
// TaskRow's defaults.
TaskRow newTaskRow(DateTime today) {
    TaskRow row;
    row.active = 0;
    row.schedule.firstRun = today.datePart();
    row.schedule.endRun = today.datePart() + 365.0;
    row.schedule.dayOrWeek = 1;
    row.schedule.timeInterval = DateTime(0.0);
    row.schedule.dateInterval = 1;
    row.schedule.absoluteTime = DateTime(0.0);
    return row;
}

TaskRepository::TaskRepository(fb::Database& db) : db_(db) {}

const std::vector<std::string>& TaskRepository::writeParams() {
    // concurrency gives the transaction a snapshot of the database as at its start, and nowait
    // makes a lock conflict fail at once.
    static const std::vector<std::string> params = {"write", "nowait", "concurrency"};
    return params;
}

const std::vector<std::string>& TaskRepository::readParams() {
    // read_committed with rec_version reads the latest committed version of each row, and read
    // means the transaction writes nothing.
    static const std::vector<std::string> params = {"read", "nowait", "read_committed", "rec_version"};
    return params;
}

const std::vector<bool>& TaskRepository::presentColumns() {
    // Computed once per repository, so a column added to the table after the first call is not
    // seen.
    if (!present_.empty()) return present_;
    fb::Transaction tr(db_, readParams());
    tr.start();
    fb::Query query(db_, tr);
    // first 0 returns no rows but still describes every column, which is all this needs.
    query.setSql("select first 0 * from SHD$TASKS");
    query.execute();
    std::vector<bool> present(taskColumns().size(), false);
    for (size_t f = 0; f < query.fieldCount(); ++f) {
        const int i = taskColumnIndex(query.field(f).name());
        if (i >= 0) present[static_cast<size_t>(i)] = true;
    }
    query.close();
    tr.commit();
    // The check runs before the cache is set, so a table without ID throws again on each call
    // instead of being cached.
    if (!present[kIdColumn]) throw UserError("The task table SHD$TASKS has no ID column.");
    present_ = std::move(present);
    return present_;
}

// Fields are matched to columns by name, not position, so a table with fewer or reordered columns
// still reads; a known column absent from the result keeps TaskRow's default.
std::vector<TaskEntry> TaskRepository::read(const char* sql, std::optional<int32_t> id) {
    const auto& columns = taskColumns();
    fb::Transaction tr(db_, readParams());
    tr.start();
    fb::Query query(db_, tr);
    query.setSql(sql);
    if (id) query.param("ID").setInt(*id);
    query.execute();
    // The first field of each known name is the task's (T.* comes first).
    std::vector<int> source(columns.size(), -1);
    // Looked up by name because an older SHD$LAST lacks them; left at -1 they are not read.
    int retryAt = -1, retryAttempt = -1;  // SHD$LAST's, where it has them
    for (size_t f = 0; f < query.fieldCount(); ++f) {
        const std::string& name = query.field(f).name();
        const int i = taskColumnIndex(name);
        if (i >= 0 && source[static_cast<size_t>(i)] < 0)
            source[static_cast<size_t>(i)] = static_cast<int>(f);
        if (sameName(name, "RETRY_AT")) retryAt = static_cast<int>(f);
        if (sameName(name, "RETRY_ATTEMPT")) retryAttempt = static_cast<int>(f);
    }
    std::vector<TaskEntry> entries;
    for (; !query.eof(); query.next()) {
        TaskEntry entry;
        for (size_t i = 0; i < columns.size(); ++i)
            if (source[i] >= 0)
                setTaskValue(entry.task, i,
                             readValue(query.field(static_cast<size_t>(source[i])), columns[i].type));
        // The list and load queries all carry these four aliases, so they are read by name.
        entry.state.lastTime = readDateTime(query.field("LAST_TIME"));
        entry.state.nextTime = readDateTime(query.field("NEXT_TIME"));
        entry.state.errorFlag = readInt(query.field("LAST_ERROR_FLAG"));
        entry.state.lastResult = readText(query.field("LAST_RESULT"));
        if (retryAt >= 0) entry.state.retryAt = readDateTime(query.field(static_cast<size_t>(retryAt)));
        if (retryAttempt >= 0)
            entry.state.retryAttempt = readInt(query.field(static_cast<size_t>(retryAttempt)));
        entries.push_back(std::move(entry));
    }
    query.close();
    tr.commit();
    return entries;
}

std::vector<TaskEntry> TaskRepository::list(LastResult lastResult) {
    return read(lastResult == LastResult::Read ? kListSql : kListWithoutResultSql, std::nullopt);
}

std::optional<TaskEntry> TaskRepository::load(int32_t id) {
    std::vector<TaskEntry> entries = read(kLoadSql, id);
    // The load query filters on one ID, so the first row, if any, is the task.
    if (entries.empty()) return std::nullopt;
    return std::move(entries.front());
}

std::vector<std::pair<int32_t, std::string>> TaskRepository::scheduleKinds() {
    fb::Transaction tr(db_, readParams());
    tr.start();
    fb::Query query(db_, tr);
    query.setSql(kScheduleKindsSql);
    query.execute();
    std::vector<std::pair<int32_t, std::string>> kinds;
    for (; !query.eof(); query.next())
        kinds.emplace_back(static_cast<int32_t>(query.field(size_t{0}).asInt64()),
                           query.field(size_t{1}).asString());
    query.close();
    tr.commit();
    return kinds;
}

int32_t TaskRepository::newTaskId() {
    fb::Transaction tr(db_, readParams());
    tr.start();
    fb::Query query(db_, tr);
    query.setSql(kNewIdSql);
    query.execute();
    // The generator value is narrowed to int32_t by cast.
    const auto id = static_cast<int32_t>(query.field(size_t{0}).asInt64());
    query.close();
    tr.commit();
    return id;
}

void TaskRepository::insert(fb::Transaction& tr, TaskRow& row) {
    const auto& columns = taskColumns();
    const std::vector<bool>& present = presentColumns();
    // An id of 0 means none yet: one is drawn from the generator in a separate transaction, and
    // row takes it so the caller sees the new id.
    if (row.id == 0) row.id = newTaskId();
    std::string names, params;
    std::vector<size_t> written;
    for (size_t i = 0; i < columns.size(); ++i) {
        // Columns the table lacks are left out of both lists, so an older table still takes the
        // insert.
        if (!present[i]) continue;
        if (!written.empty()) {
            names += ", ";
            params += ", ";
        }
        names += columns[i].name;
        // Each parameter is named after its column, e.g. :NAME for NAME, which the binding loop
        // below relies on.
        params += std::string(":") + columns[i].name;
        written.push_back(i);
    }
    try {
        startIfNeeded(tr);
        fb::Query query(db_, tr);
        // Starts tr if needed, then builds e.g. INSERT INTO SHD$TASKS (ID, NAME, ...) VALUES (:ID,
        // :NAME, ...).
        query.setSql("INSERT INTO SHD$TASKS (" + names + ")\nVALUES (" + params + ")");
        for (size_t i : written) setParam(query.param(columns[i].name), taskValue(row, i), columns[i].type);
        query.execute();
    } catch (const fb::Error& error) {
        // row.id is already the generated id here, so the error names the task being inserted.
        rethrowWriteError(error, row.id);
    }
}

bool TaskRepository::update(fb::Transaction& tr, const TaskRow& original, const TaskRow& changed) {
    const auto& columns = taskColumns();
    const std::vector<bool>& present = presentColumns();
    std::string assignments;
    std::string unchanged;
    std::vector<size_t> written;
    for (size_t i = 0; i < columns.size(); ++i) {
        // Only present columns whose values differ are written. Changing NAME alone gives SET NAME
        // = :NAME WHERE ID = :OLD_ID AND NAME IS NOT DISTINCT FROM :READ_NAME. ID gets no READ_
        // condition, since the WHERE on OLD_ID already pins it.
        if (!present[i] || taskValue(original, i) == taskValue(changed, i)) continue;
        if (!written.empty()) assignments += ",\n    ";
        assignments += std::string(columns[i].name) + " = :" + columns[i].name;
        // A value changed meanwhile by someone else is not overwritten unseen.
        if (i != kIdColumn)
            unchanged += std::string("\n  AND ") + columns[i].name + " IS NOT DISTINCT FROM :READ_" + columns[i].name;
        written.push_back(i);
    }
    // Nothing differs: success is reported without touching the database or starting tr.
    if (written.empty()) return true;
    try {
        startIfNeeded(tr);
        fb::Query query(db_, tr);
        query.setSql("UPDATE SHD$TASKS SET\n    " + assignments + "\nWHERE ID = :OLD_ID" + unchanged);
        for (size_t i : written) {
            setParam(query.param(columns[i].name), taskValue(changed, i), columns[i].type);
            if (i != kIdColumn)
                setParam(query.param(std::string("READ_") + columns[i].name), taskValue(original, i),
                         columns[i].type);
        }
        // OLD_ID is the id as read, so a changed ID is written through :ID while the row is still
        // found by the old one.
        query.param("OLD_ID").setInt(original.id);
        query.execute();
        // When no row was updated, control leaves the try, so failedUpdate's load and throw are
        // not treated as write errors.
        if (query.rowCounts().updated > 0) return true;
    } catch (const fb::Error& error) {
        rethrowWriteError(error, original.id);
    }
    return failedUpdate(original, written);
}

// The update changed no row: the task is gone (false), or a column it
// writes no longer holds what was read.
bool TaskRepository::failedUpdate(const TaskRow& original, const std::vector<size_t>& written) {
    // load reads in its own read-committed transaction, so it sees the committed row, not
    // uncommitted changes in the caller's transaction.
    const std::optional<TaskEntry> stored = load(original.id);
    if (!stored) return false;
    std::vector<TaskChangedError::StoredValue> changed;
    for (size_t i : written) {
        // ID is skipped because the row was just found by it.
        if (i == kIdColumn) continue;
        if (TaskValue value = taskValue(stored->task, i); value != taskValue(original, i))
            changed.push_back({i, std::move(value)});
    }
    // Throws even when every written column still matches its read value; changed is then empty
    // and the message uses the general phrase.
    throw TaskChangedError(original.id, std::move(changed));
}

bool TaskRepository::remove(fb::Transaction& tr, int32_t id) {
    try {
        startIfNeeded(tr);
        fb::Query query(db_, tr);
        query.setSql(kDeleteSql);
        query.param("OLD_ID").setInt(id);
        query.execute();
        // false when no task had that id.
        return query.rowCounts().deleted > 0;
    } catch (const fb::Error& error) {
        rethrowWriteError(error, id);
    }
}

bool TaskRepository::setActive(fb::Transaction& tr, int32_t id, bool active) {
    try {
        startIfNeeded(tr);
        fb::Query query(db_, tr);
        query.setSql(kSetActiveSql);
        query.param("TASK_ACTIVE").setInt(active ? 1 : 0);
        query.param("ID").setInt(id);
        query.execute();
        // false when no task had that id; the value is written even if it already held it.
        return query.rowCounts().updated > 0;
    } catch (const fb::Error& error) {
        rethrowWriteError(error, id);
    }
}

// The fresh write transaction is committed only if write started it, so a write that did nothing,
// such as an update with no differing column, commits nothing.
template <typename Write>
auto TaskRepository::inOwnTransaction(Write write) {
    fb::Transaction tr(db_, writeParams());
    auto result = write(tr);
    if (tr.active()) tr.commit();
    return result;
}

void TaskRepository::insert(TaskRow& row) {
    // The lambda returns true only to give inOwnTransaction a result to pass back.
    inOwnTransaction([&](fb::Transaction& tr) {
        insert(tr, row);
        return true;
    });
}

bool TaskRepository::update(const TaskRow& original, const TaskRow& changed) {
    return inOwnTransaction([&](fb::Transaction& tr) { return update(tr, original, changed); });
}

bool TaskRepository::remove(int32_t id) {
    return inOwnTransaction([&](fb::Transaction& tr) { return remove(tr, id); });
}

bool TaskRepository::setActive(int32_t id, bool active) {
    return inOwnTransaction([&](fb::Transaction& tr) { return setActive(tr, id, active); });
}

}  // namespace tavrix
