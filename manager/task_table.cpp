/*
 * Keeps an in-memory copy of the SHD$TASKS rows and edits it the way a cached data set does. open
 * reads all rows once, and each row keeps its loaded values, its current values, a status and a
 * change order. edit or append starts a change, setValue fills it in, and post stores it in the
 * row, while cancel drops it instead; remove moves stored rows into deleted_. applyUpdates writes
 * every changed row in change order inside the caller's transaction. commitUpdates then makes the
 * current values the new loaded ones, whereas cancelUpdates restores the loaded state. Hooks
 * (onNewRecord, beforePost, generateId, onWriteFailed) and signals report each step to the rest of
 * the manager.
 */
#include "manager/task_table.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "manager/win1251.h"

namespace tavrix {

// The left join keeps tasks that have no Shd$Last row, and select * returns both tables' columns,
// so ID can appear twice. Rows with a negative ID are left out, and rows come in ID order, the
// order cancelUpdates restores.
const char* const TaskTable::kSelectSql =
    "select *\n"
    "from shd$tasks t\n"
    "  left join Shd$Last L on l.Id=t.Id\n"
    "where t.ID >= 0\n"
    "order by t.ID";
// OLD_ID is the row's loaded ID, bound in writeRow.
const char* const TaskTable::kDeleteSql =
    "DELETE FROM\n"
    "    SHD$TASKS\n"
    "WHERE\n"
    "        ID = :OLD_ID";
// Each run advances the task ID generator by one and returns the new value.
const char* const TaskTable::kGeneratorSql = "select gen_id(Gen_Shd$Tasks_Id, 1) from rdb$database";

const std::vector<TaskColumn>& taskColumns() {
    using K = ColumnKind;
    // Each entry gives a name, a kind, whether the column is written back, and a maximum text
    // length, where 0 means no limit. An entry's position is the column index used by every row
    // and by present_, with ID at kIdColumn 0. The last three columns are read but never written
    // to the database.
    static const std::vector<TaskColumn> columns = {
        {"ID", K::Integer, true, 0},
        {"NAME", K::Text, true, 60},
        {"SH_TYPE", K::Integer, true, 0},
        {"TASK_ACTIVE", K::Integer, true, 0},
        {"FIRST_RUN", K::Date, true, 0},
        {"END_RUN", K::Date, true, 0},
        {"EVENT_NAME", K::Text, true, 127},
        {"ABSOLUTE_TIME", K::Time, true, 0},
        {"TIME_INTERVAL", K::Time, true, 0},
        {"DATE_INTERVAL", K::Integer, true, 0},
        {"WEEK_DAY", K::Integer, true, 0},
        {"MONTHS", K::Integer, true, 0},
        {"DAY_OR_WEEK", K::Integer, true, 0},
        {"DAY_OF_MONTH", K::Integer, true, 0},
        {"TASK_TYPE", K::Integer, true, 0},
        {"TASK_CODE", K::Text, true, 0},
        {"BACKUP_DB", K::Integer, true, 0},
        {"SEND_EMAIL", K::Integer, true, 0},
        {"SMTPServer", K::Text, true, 255},
        {"SMTPPort", K::Integer, true, 0},
        {"SMTPAccount", K::Text, true, 255},
        {"SMTPPassword", K::Text, true, 255},
        {"OwnEmailAddress", K::Text, true, 255},
        {"EMailToAddress", K::Text, true, 1024},
        {"SubjectBeginTemplate", K::Text, true, 255},
        {"BodyBeginTemplate", K::Text, true, 4096},
        {"ScriptDir", K::Text, true, 1024},
        {"ScriptDoneDir", K::Text, true, 1024},
        {"LAST_TIME", K::Timestamp, false, 0},
        {"NEXT_TIME", K::Timestamp, false, 0},
        {"ERROR_FLAG", K::Integer, false, 0},
    };
    return columns;
}

namespace {

constexpr int kIdColumn = 0;

// A NULL field becomes an invalid QVariant. Integers become qlonglong, text is decoded from
// Windows-1251, and dates, times and timestamps all become a day count held as a double.
QVariant readField(const fb::Field& field, ColumnKind kind) {
    if (field.isNull()) return {};
    switch (kind) {
        case ColumnKind::Integer:
            return QVariant(static_cast<qlonglong>(field.asInt64()));
        case ColumnKind::Text:
            return QVariant(win1251ToUnicode(field.asString()));
        default:
            return QVariant(field.asDateTime().days());
    }
}

// Turns a value given to setValue into the type readField would give for the column's kind, so
// comparisons and writes see one type; an invalid value (NULL) stays invalid.
QVariant convertedTo(const QVariant& value, ColumnKind kind) {
    if (!value.isValid()) return {};
    switch (kind) {
        case ColumnKind::Integer:
            return QVariant(value.toLongLong());
        case ColumnKind::Text:
            return QVariant(value.toString());
        default:
            return QVariant(value.toDouble());
    }
}

// Day counts are equal when they name the same millisecond.
bool sameValue(const QVariant& a, const QVariant& b, ColumnKind kind) {
    if (a.isValid() != b.isValid()) return false;
    if (!a.isValid()) return true;
    switch (kind) {
        case ColumnKind::Integer:
            return a.toLongLong() == b.toLongLong();
        case ColumnKind::Text:
            return a.toString() == b.toString();
        default:
            // A day has 86 400 000 ms, so 0.5 and 0.5000000001 both round to 43 200 000 and count
            // as equal.
            return std::llround(a.toDouble() * 86400000.0) == std::llround(b.toDouble() * 86400000.0);
    }
}

void setParam(fb::Param& param, const QVariant& value, const TaskColumn& column) {
    // An invalid value is written as NULL. Date and time columns keep only the date or the time
    // part of the day count, while a timestamp keeps both.
    if (!value.isValid()) return param.setNull();
    switch (column.kind) {
        case ColumnKind::Integer:
            return param.setInt(value.toLongLong());
        case ColumnKind::Text:
            return param.setString(unicodeToWin1251(value.toString(), column.name));
        case ColumnKind::Date:
            return param.setDateTime(DateTime(value.toDouble()).datePart());
        case ColumnKind::Time:
            return param.setDateTime(DateTime(value.toDouble()).timePart());
        case ColumnKind::Timestamp:
            return param.setDateTime(DateTime(value.toDouble()));
    }
}

}  // namespace

// present_ holds one flag per known column; all are false until open finds the column in its
// result.
TaskTable::TaskTable(QObject* parent) : QObject(parent), present_(taskColumns().size(), false) {}

const TaskColumn* TaskTable::column(const QString& name) {
    // Matches names case-insensitively and returns a pointer into the static column list, or null
    // for an unknown name.
    for (const TaskColumn& column : taskColumns())
        if (name.compare(QLatin1String(column.name), Qt::CaseInsensitive) == 0) return &column;
    return nullptr;
}

// Returns -1 both for an unknown name and for a known column the last open did not return, so such
// columns read as NULL and setValue rejects them.
int TaskTable::columnIndex(const QString& field) const {
    const auto& columns = taskColumns();
    for (size_t i = 0; i < columns.size(); ++i)
        if (field.compare(QLatin1String(columns[i].name), Qt::CaseInsensitive) == 0)
            return present_[i] ? static_cast<int>(i) : -1;
    return -1;
}

bool TaskTable::hasField(const QString& name) const {
    return columnIndex(name) >= 0;
}

void TaskTable::checkOpen() const {
    if (state_ == State::Closed) throw UserError("The task list is not open.");
}

void TaskTable::open(fb::Database& db, fb::Transaction& readTransaction) {
    // Rows and pending changes from any earlier open are dropped first, even if the select below
    // fails.
    close();
    fb::Query query(db, readTransaction);
    query.setAutoStartTransaction(true);
    query.setSql(kSelectSql);
    query.execute();

    const auto& columns = taskColumns();
    std::vector<int> source(columns.size(), -1);  // known column -> field index
    for (size_t f = 0; f < query.fieldCount(); ++f) {
        const QString name = QString::fromStdString(query.field(f).name());
        const TaskColumn* known = column(name);
        if (!known) continue;
        // The pointer difference gives the column's index in taskColumns.
        const auto i = static_cast<size_t>(known - columns.data());
        if (source[i] < 0) source[i] = static_cast<int>(f);  // the first ID is the task's
    }
    std::vector<Row> rows;
    for (; !query.eof(); query.next()) {
        Row row;
        row.current.resize(columns.size());
        for (size_t i = 0; i < columns.size(); ++i)
            if (source[i] >= 0)
                row.current[i] = readField(query.field(static_cast<size_t>(source[i])), columns[i].kind);
        // Loaded and current values start out equal.
        row.original = row.current;
        rows.push_back(std::move(row));
    }
    query.close();
    // The read transaction is committed once every row is in memory.
    readTransaction.commit();

    for (size_t i = 0; i < columns.size(); ++i) present_[i] = source[i] >= 0;
    // Without an ID column, the rows just read are dropped and the table stays closed from the
    // close() above.
    if (!present_[kIdColumn]) throw UserError("The task list has no ID column.");
    rows_ = std::move(rows);
    deleted_.clear();
    state_ = State::Browse;
    // The first row becomes current, or none (-1) for an empty table.
    currentRow_ = rows_.empty() ? -1 : 0;
    emit rowsReset();
    emit currentChanged();
    emit valueChanged(QString());
}

void TaskTable::close() {
    rows_.clear();
    deleted_.clear();
    currentRow_ = -1;
    state_ = State::Closed;
    emit rowsReset();
}

QVariant TaskTable::value(const QString& field) const {
    return value(currentRow_, field);
}

QVariant TaskTable::value(int row, const QString& field) const {
    const int i = columnIndex(field);
    if (i < 0 || row < 0 || row >= recordCount()) return {};
    return rows_[static_cast<size_t>(row)].current[static_cast<size_t>(i)];
}

TaskTable::RowStatus TaskTable::rowStatus() const {
    return rowStatus(currentRow_);
}

TaskTable::RowStatus TaskTable::rowStatus(int row) const {
    if (row < 0 || row >= recordCount()) return RowStatus::Unchanged;
    return rows_[static_cast<size_t>(row)].status;
}

bool TaskTable::currentHasChanges() const {
    if (currentRow_ < 0) return false;
    if (state_ == State::Insert) return true;
    const Row& row = rows_[static_cast<size_t>(currentRow_)];
    if (row.status != RowStatus::Unchanged) return true;
    const auto& columns = taskColumns();
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].writable && !sameValue(row.current[i], row.original[i], columns[i].kind)) return true;
    return false;
}

void TaskTable::setCurrent(int row) {
    // Clamps into range: with 3 rows, 5 gives 2 and -1 gives 0; with no rows the result is -1.
    currentRow_ = rows_.empty() ? -1 : std::clamp(row, 0, recordCount() - 1);
}

void TaskTable::edit() {
    checkOpen();
    // An edit or insert already in progress is left alone. With no row to edit, a new row is
    // started instead.
    if (state_ != State::Browse) return;
    if (currentRow_ < 0) return append();
    // cancel restores editBackup_, so dropping an edit keeps the changes posted to the row
    // earlier.
    editBackup_ = rows_[static_cast<size_t>(currentRow_)].current;
    state_ = State::Edit;
}

void TaskTable::append() {
    checkOpen();
    // Any pending edit or insert is posted first; if post throws, no row is added.
    post();
    Row row;
    row.current.resize(taskColumns().size());
    row.status = RowStatus::Inserted;
    rows_.push_back(std::move(row));
    currentRow_ = recordCount() - 1;
    state_ = State::Insert;
    emit rowInserted(currentRow_);
    // Runs once the new row is current and in Insert state, so it can call setValue, even on
    // columns that are not writable.
    if (onNewRecord) onNewRecord();
    emit currentChanged();
    emit valueChanged(QString());
}

void TaskTable::setValue(const QString& field, const QVariant& value) {
    if (state_ != State::Edit && state_ != State::Insert)
        throw UserError("The task is not being edited (field " + field.toStdString() + ").");
    const int i = columnIndex(field);
    if (i < 0) throw UserError("Field '" + field.toStdString() + "' not found.");
    const TaskColumn& column = taskColumns()[static_cast<size_t>(i)];
    // Columns that are not writable can be set only on a new row.
    if (!column.writable && state_ != State::Insert)
        throw UserError("Field '" + field.toStdString() + "' cannot be modified.");
    QVariant& slot = rows_[static_cast<size_t>(currentRow_)].current[static_cast<size_t>(i)];
    const QVariant converted = convertedTo(value, column.kind);
    // A value equal by sameValue changes nothing and emits no signals.
    if (sameValue(slot, converted, column.kind) && slot.isValid() == converted.isValid()) return;
    slot = converted;
    emit rowChanged(currentRow_);
    emit valueChanged(QLatin1String(column.name));
}

void TaskTable::validateTexts(const Row& row) const {
    const auto& columns = taskColumns();
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].kind != ColumnKind::Text || !columns[i].writable || !row.current[i].isValid())
            continue;
        const QString text = row.current[i].toString();
        unicodeToWin1251(text, columns[i].name);
        // Length counts the QString's UTF-16 units, so a 61-character NAME (limit 60) throws.
        if (columns[i].maxLength > 0 && text.size() > columns[i].maxLength)
            throw UserError(QString("%1: the text is longer than %2 characters.")
                                .arg(QLatin1String(columns[i].name))
                                .arg(columns[i].maxLength)
                                .toStdString());
    }
}

void TaskTable::markStored(Row& row) {
    if (row.status == RowStatus::Inserted) {
        // A new row keeps status Inserted; it gets a change order the first time it is posted and
        // keeps it on later posts.
        if (row.changeOrder == 0) row.changeOrder = nextChangeOrder_++;
        return;
    }
    const auto& columns = taskColumns();
    bool changed = false;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].writable && !sameValue(row.current[i], row.original[i], columns[i].kind))
            changed = true;
    // A row whose writable values all match their loaded ones again returns to Unchanged and loses
    // its order, so applyUpdates skips it. A changed row keeps the order of its first change, so
    // posting it again does not move it later.
    if (changed) {
        row.status = RowStatus::Modified;
        if (row.changeOrder == 0) row.changeOrder = nextChangeOrder_++;
    } else {
        row.status = RowStatus::Unchanged;
        row.changeOrder = 0;
    }
}

void TaskTable::post() {
    if (state_ != State::Edit && state_ != State::Insert) return;
    // beforePost runs before the checks below, so any values it sets are checked too.
    if (beforePost) beforePost();
    Row& row = rows_[static_cast<size_t>(currentRow_)];
    // If this throws, the state stays Edit or Insert and the row is not marked.
    validateTexts(row);
    // A new row gets its ID from generateId only when none was set; without that hook, posting a
    // new row fails.
    if (state_ == State::Insert && !row.current[kIdColumn].isValid()) {
        if (!generateId) throw UserError("No generator for the new task's ID.");
        row.current[kIdColumn] = QVariant(generateId());
    }
    markStored(row);
    state_ = State::Browse;
    emit rowChanged(currentRow_);
    emit valueChanged(QLatin1String("ID"));
}

void TaskTable::removeRow(int row) {
    // rowRemoved is emitted before the current row is clamped; removing the last of 3 rows (row 2)
    // leaves row 1 current.
    rows_.erase(rows_.begin() + row);
    emit rowRemoved(row);
    setCurrent(row);
}

void TaskTable::cancel() {
    // A new row that was never posted is simply dropped.
    if (state_ == State::Insert) {
        state_ = State::Browse;
        removeRow(currentRow_);
        emit currentChanged();
        emit valueChanged(QString());
    } else if (state_ == State::Edit) {
        // An edit goes back to the values saved by edit().
        rows_[static_cast<size_t>(currentRow_)].current = editBackup_;
        state_ = State::Browse;
        emit rowChanged(currentRow_);
        emit valueChanged(QString());
    }
}

void TaskTable::remove() {
    checkOpen();
    if (state_ == State::Insert) return cancel();
    if (currentRow_ < 0) return;
    // Any edit is undone first, so the copy kept for deletion carries the values as last posted.
    cancel();
    Row row = rows_[static_cast<size_t>(currentRow_)];
    // A new row that was never written just disappears. A stored row goes into deleted_ with its
    // loaded ID, which the delete in writeRow uses.
    if (row.status != RowStatus::Inserted) {
        row.status = RowStatus::Deleted;
        if (row.changeOrder == 0) row.changeOrder = nextChangeOrder_++;
        deleted_.push_back(std::move(row));
    }
    removeRow(currentRow_);
    emit currentChanged();
    emit valueChanged(QString());
}

void TaskTable::moveTo(int row) {
    checkOpen();
    if (row == currentRow_ || row < 0 || row >= recordCount()) return;
    // The pending change is posted before moving; if post throws, the current row stays where it
    // was.
    post();
    currentRow_ = row;
    emit currentChanged();
    emit valueChanged(QString());
}

int TaskTable::locate(qlonglong id) const {
    for (int row = 0; row < recordCount(); ++row) {
        const QVariant& value = rows_[static_cast<size_t>(row)].current[kIdColumn];
        if (value.isValid() && value.toLongLong() == id) return row;
    }
    return -1;
}

bool TaskTable::updatesPending() const {
    // Any row in deleted_ counts, but the unposted insert does not.
    if (!deleted_.empty()) return true;
    for (int row = 0; row < recordCount(); ++row) {
        if (state_ == State::Insert && row == currentRow_) continue;  // not stored yet
        if (rows_[static_cast<size_t>(row)].status != RowStatus::Unchanged) return true;
    }
    return false;
}

void TaskTable::revertRecord() {
    checkOpen();
    // An unposted insert is dropped as cancel would drop it. Otherwise any edit is undone first;
    // then a posted new row is removed, and a stored row gets back its loaded values.
    if (state_ == State::Insert) return cancel();
    cancel();
    if (currentRow_ < 0) return;
    Row& row = rows_[static_cast<size_t>(currentRow_)];
    if (row.status == RowStatus::Inserted) {
        removeRow(currentRow_);
        emit currentChanged();
    } else {
        row.current = row.original;
        row.status = RowStatus::Unchanged;
        row.changeOrder = 0;
        emit rowChanged(currentRow_);
    }
    emit valueChanged(QString());
}

void TaskTable::cancelUpdates() {
    checkOpen();
    cancel();
    const QVariant currentId =
        currentRow_ >= 0 ? rows_[static_cast<size_t>(currentRow_)].current[kIdColumn] : QVariant();
    std::vector<Row> rows;
    // New rows are dropped and deleted rows come back, all with their loaded values.
    for (Row& row : rows_)
        if (row.status != RowStatus::Inserted) rows.push_back(std::move(row));
    for (Row& row : deleted_) rows.push_back(std::move(row));
    for (Row& row : rows) {
        row.current = row.original;
        row.status = RowStatus::Unchanged;
        row.changeOrder = 0;
    }
    // Rows are sorted by loaded ID to match the select's order; the sort is stable, so equal IDs
    // keep their relative order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.original[kIdColumn].toLongLong() < b.original[kIdColumn].toLongLong();
    });
    rows_ = std::move(rows);
    deleted_.clear();
    // The current task is found again by its ID. A new row's ID is gone, so row 0 becomes current,
    // or -1 when there are no rows.
    const int located = currentId.isValid() ? locate(currentId.toLongLong()) : -1;
    setCurrent(located >= 0 ? located : 0);
    emit rowsReset();
    emit currentChanged();
    emit valueChanged(QString());
}

void TaskTable::writeRow(fb::Database& db, fb::Transaction& tr, const Row& row) const {
    const auto& columns = taskColumns();
    fb::Query query(db, tr);
    query.setAutoStartTransaction(true);
    std::vector<size_t> written;
    // The statement depends on status: a delete by loaded ID, an insert of every present writable
    // column, or an update of only the writable columns that differ from their loaded values.
    if (row.status == RowStatus::Deleted) {
        query.setSql(kDeleteSql);
    } else if (row.status == RowStatus::Inserted) {
        QStringList names, params;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!columns[i].writable || !present_[i]) continue;
            names << QLatin1String(columns[i].name);
            params << ":" + QLatin1String(columns[i].name);
            written.push_back(i);
        }
        query.setSql(("INSERT INTO SHD$TASKS (" + names.join(", ") + ")\nVALUES (" + params.join(", ") + ")")
                         .toStdString());
    } else {
        QStringList assignments;
        for (size_t i = 0; i < columns.size(); ++i) {
            // ID is left out of the SET list; the row is found by OLD_ID, its loaded ID.
            if (!columns[i].writable || !present_[i] || i == kIdColumn) continue;
            if (sameValue(row.current[i], row.original[i], columns[i].kind)) continue;
            // With only NAME changed, the SQL is "UPDATE SHD$TASKS SET NAME = :NAME WHERE ID =
            // :OLD_ID".
            assignments << QLatin1String(columns[i].name) + " = :" + QLatin1String(columns[i].name);
            written.push_back(i);
        }
        // With no column to set, as when ID is the only difference, no statement is run.
        if (assignments.isEmpty()) return;
        query.setSql(
            ("UPDATE SHD$TASKS SET\n    " + assignments.join(",\n    ") + "\nWHERE\n        ID = :OLD_ID")
                .toStdString());
    }
    for (size_t i : written) setParam(query.param(columns[i].name), row.current[i], columns[i]);
    // Parameters share their columns' names; deletes and updates also bind OLD_ID to the loaded
    // ID.
    if (row.status != RowStatus::Inserted) query.param("OLD_ID").setInt(row.original[kIdColumn].toLongLong());
    query.execute();
}

void TaskTable::applyUpdates(fb::Database& db, fb::Transaction& writeTransaction) {
    checkOpen();
    std::vector<const Row*> changes;
    for (int r = 0; r < recordCount(); ++r) {
        if (state_ == State::Insert && r == currentRow_) continue;  // not stored yet
        const Row& row = rows_[static_cast<size_t>(r)];
        if (row.status != RowStatus::Unchanged) changes.push_back(&row);
    }
    for (const Row& row : deleted_) changes.push_back(&row);
    // Rows are written in the order they were first changed, deleted rows included, so a delete
    // made before an insert runs first.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Row* a, const Row* b) { return a->changeOrder < b->changeOrder; });
    for (const Row* row : changes) {
        try {
            writeRow(db, writeTransaction, *row);
        } catch (...) {
            // The report uses the current ID when it is set and the loaded ID otherwise.
            const QVariant id =
                row->current[kIdColumn].isValid() ? row->current[kIdColumn] : row->original[kIdColumn];
            if (onWriteFailed) onWriteFailed(id.toLongLong());
            // The error is rethrown after the report. Rows written before it remain in the
            // caller's transaction, and no row's status is changed here.
            throw;
        }
    }
}

void TaskTable::commitUpdates() {
    // Each changed row's current values become its loaded ones, with status Unchanged and its
    // order cleared; deleted rows are then forgotten.
    for (int row = 0; row < recordCount(); ++row) {
        Row& r = rows_[static_cast<size_t>(row)];
        if (r.status == RowStatus::Unchanged) continue;
        r.original = r.current;
        r.status = RowStatus::Unchanged;
        r.changeOrder = 0;
        emit rowChanged(row);
    }
    deleted_.clear();
}

}  // namespace tavrix
