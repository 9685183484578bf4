/*
 * Holds the editor's tasks as rows of QVariants, each keeping the values as read (original) beside
 * the values as edited (current), and turns them into repository calls. load fills the rows;
 * setData, appendTask, removeTask and takeStoredValue change them, and updateStatus stamps each
 * changed row with a rising change order. Removed rows that had been read move to deleted_.
 * saveAll writes pendingChanges in stamp order inside the caller's transaction, and only after the
 * caller commits does acceptAll make the current values the read ones; revertRow and revertAll
 * discard edits instead.
 */
#include "manager/task_model.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "config/smtp_password.h"
#include "fb/transaction.h"
#include "manager/win1251.h"

namespace tavrix {

namespace {

constexpr int kIdColumn = 0;
// Ordered as LastTime, NextTime, ErrorFlag, so column() and columnName() index it by the column
// minus LastTime.
const char* const kRunStateNames[] = {"LAST_TIME", "NEXT_TIME", "ERROR_FLAG"};

bool isTaskColumn(int column) {
    return column >= 0 && column < static_cast<int>(taskColumns().size());
}

// The run state columns are read as they come: timestamps and an integer.
TaskColumnType columnType(int column) {
    if (isTaskColumn(column)) return taskColumns()[static_cast<size_t>(column)].type;
    return column == TaskModel::ErrorFlag ? TaskColumnType::Integer : TaskColumnType::Date;
}

// The NULL alternative, or any alternative not matched here, gives an invalid QVariant, which the
// model reads as NULL. Texts are decoded from their stored WIN1251 bytes, and DateTime is reduced
// to its day count.
QVariant toVariant(const TaskValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return QVariant(static_cast<qlonglong>(*number));
    if (const auto* text = std::get_if<std::string>(&value)) return QVariant(win1251ToUnicode(*text));
    if (const auto* moment = std::get_if<DateTime>(&value)) return QVariant(moment->days());
    if (const auto* real = std::get_if<double>(&value)) return QVariant(*real);
    return {};
}

// Used for the run state: an empty optional is NULL, a DateTime becomes its day count, and the
// error flag becomes a qlonglong.
template <typename T>
QVariant toVariant(const std::optional<T>& value) {
    if (!value) return {};
    if constexpr (std::is_same_v<T, DateTime>)
        return QVariant(value->days());
    else
        return QVariant(static_cast<qlonglong>(*value));
}

// Brings an edited value to the column's stored form, so that comparing and saving see one type.
// For example, "12" typed into an integer column becomes qlonglong 12, text that is not a number
// becomes 0 through Qt's conversion, and Date, Time and Real columns all become double.
QVariant convertedTo(const QVariant& value, TaskColumnType type) {
    if (!value.isValid()) return {};
    switch (type) {
        case TaskColumnType::Integer:
            return QVariant(value.toLongLong());
        case TaskColumnType::Text:
            return QVariant(value.toString());
        default:
            return QVariant(value.toDouble());
    }
}

// Day counts are equal when they name the same millisecond.
bool sameValue(const QVariant& a, const QVariant& b, TaskColumnType type) {
    // NULL equals only NULL, whatever the column type.
    if (a.isValid() != b.isValid()) return false;
    if (!a.isValid()) return true;
    switch (type) {
        case TaskColumnType::Integer:
            return a.toLongLong() == b.toLongLong();
        case TaskColumnType::Text:
            return a.toString() == b.toString();
        case TaskColumnType::Real:
            return a.toDouble() == b.toDouble();
        default:
            // Day counts 45000.5 and 45000.5000000001 both round to 3888043200000 ms, so a value
            // that only drifted through double arithmetic does not count as an edit.
            return std::llround(a.toDouble() * 86400000.0) == std::llround(b.toDouble() * 86400000.0);
    }
}

// Only the task's own columns are compared, so a difference in the run state never marks a row
// modified.
bool differs(const std::vector<QVariant>& a, const std::vector<QVariant>& b) {
    for (int i = 0; i < static_cast<int>(taskColumns().size()); ++i)
        if (!sameValue(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)], columnType(i))) return true;
    return false;
}

// A NULL ID reads as 0.
qlonglong idOf(const std::vector<QVariant>& values) {
    return values[kIdColumn].toLongLong();
}

}  // namespace

TaskModel::TaskModel(QObject* parent) : QAbstractTableModel(parent) {}

// The task's own columns are looked up first. The loop's bound 3 is the number of run-state names,
// which are matched without regard to letter case.
int TaskModel::column(const QString& name) {
    const int task = taskColumnIndex(name.toStdString());
    if (task >= 0) return task;
    for (int i = 0; i < 3; ++i)
        if (name.compare(QLatin1String(kRunStateNames[i]), Qt::CaseInsensitive) == 0) return LastTime + i;
    return -1;
}

QString TaskModel::columnName(int column) {
    if (isTaskColumn(column)) return QLatin1String(taskColumns()[static_cast<size_t>(column)].name);
    if (column >= LastTime && column < ColumnCount) return QLatin1String(kRunStateNames[column - LastTime]);
    return {};
}

// The new rows are built completely before beginResetModel, so if the repository throws, the old
// rows and any attached views are left as they were. Each row starts with original equal to
// current, that is, Unchanged.
void TaskModel::load(TaskRepository& repository) {
    std::vector<TaskEntry> entries = repository.list(TaskRepository::LastResult::Skip);
    std::vector<Row> rows;
    rows.reserve(entries.size());
    for (const TaskEntry& entry : entries) {
        Row row;
        row.current.resize(ColumnCount);
        for (size_t i = 0; i < taskColumns().size(); ++i)
            row.current[i] = toVariant(taskValue(entry.task, i));
        row.current[LastTime] = toVariant(entry.state.lastTime);
        row.current[NextTime] = toVariant(entry.state.nextTime);
        row.current[ErrorFlag] = toVariant(entry.state.errorFlag);
        row.original = row.current;
        rows.push_back(std::move(row));
    }
    beginResetModel();
    rows_ = std::move(rows);
    deleted_.clear();
    loaded_ = true;
    endResetModel();
}

// An unknown field or a row out of range gives an invalid QVariant, which cannot be told apart
// from a NULL value.
QVariant TaskModel::value(int row, const QString& field) const {
    const int c = column(field);
    if (c < 0 || row < 0 || row >= recordCount()) return {};
    return rows_[static_cast<size_t>(row)].current[static_cast<size_t>(c)];
}

// An unknown field throws. A row out of range yields an invalid index, and setData turns that down
// with false.
bool TaskModel::setValue(int row, const QString& field, const QVariant& value) {
    const int c = column(field);
    if (c < 0) throw UserError("Field '" + field.toStdString() + "' not found.");
    return setData(index(row, c), value, Qt::EditRole);
}

TaskModel::RowStatus TaskModel::rowStatus(int row) const {
    if (row < 0 || row >= recordCount()) return RowStatus::Unchanged;
    const Row& r = rows_[static_cast<size_t>(row)];
    // Inserted takes precedence: a new row that has been edited still reports Inserted.
    return r.inserted ? RowStatus::Inserted : r.modified ? RowStatus::Modified : RowStatus::Unchanged;
}

// A linear search. A row whose ID is still NULL never matches.
int TaskModel::locate(qlonglong id) const {
    for (int row = 0; row < recordCount(); ++row) {
        const QVariant& value = rows_[static_cast<size_t>(row)].current[kIdColumn];
        if (value.isValid() && value.toLongLong() == id) return row;
    }
    return -1;
}

// The row must exist. With keepEdited, updateStatus compares the kept edit against the new stored
// value, so an edit that equals that value leaves the row Unchanged.
void TaskModel::takeStoredValue(int row, int column, const TaskValue& stored, bool keepEdited) {
    Row& r = rows_[static_cast<size_t>(row)];
    r.original[static_cast<size_t>(column)] = toVariant(stored);
    if (!keepEdited) r.current[static_cast<size_t>(column)] = r.original[static_cast<size_t>(column)];
    updateStatus(row);
    emit dataChanged(index(row, column), index(row, column));
}

QVariant TaskModel::variantOf(const TaskValue& value) {
    return toVariant(value);
}

// An inserted row counts as changed whatever its values. A row gets an order stamp on its first
// change and loses it when it returns to its read values. For example, a row stamped 5 and then
// edited back becomes unstamped, and a later edit stamps it anew, say with 9, so it is written
// after the changes made in between.
void TaskModel::updateStatus(int row) {
    Row& r = rows_[static_cast<size_t>(row)];
    const bool wasChanged = r.inserted || r.modified;
    if (!r.inserted) r.modified = differs(r.current, r.original);
    const bool changed = r.inserted || r.modified;
    if (changed && r.changeOrder == 0) r.changeOrder = nextChangeOrder_++;
    if (!changed) r.changeOrder = 0;
    // Only transitions are signalled, so repeated edits to an already changed row do not repaint
    // its status.
    if (changed != wasChanged) emit rowStatusChanged(row);
}

// Unknown names are ignored. The read values are all NULL, and the row is stamped at once, so its
// insert is ordered by when it was appended.
int TaskModel::appendTask(const std::vector<std::pair<QString, QVariant>>& values) {
    Row row;
    row.current.resize(ColumnCount);
    for (const auto& [field, value] : values) {
        const int c = column(field);
        if (c >= 0) row.current[static_cast<size_t>(c)] = convertedTo(value, columnType(c));
    }
    row.original.resize(ColumnCount);
    row.inserted = true;
    row.changeOrder = nextChangeOrder_++;
    const int at = recordCount();
    beginInsertRows({}, at, at);
    rows_.push_back(std::move(row));
    endInsertRows();
    return at;
}

void TaskModel::removeTask(int row) {
    if (row < 0 || row >= recordCount()) return;
    // Copied before the erase, because the erase destroys the element.
    Row removed = rows_[static_cast<size_t>(row)];
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
    // A row that was never saved leaves no trace. A row that had been read is kept with its
    // original values, so saveAll deletes it by the ID it was read with, after any change stamped
    // earlier.
    if (removed.inserted) return;
    removed.changeOrder = nextChangeOrder_++;
    deleted_.push_back(std::move(removed));
}

bool TaskModel::revertRow(int row) {
    if (row < 0 || row >= recordCount()) return false;
    Row& r = rows_[static_cast<size_t>(row)];
    // An inserted row has no read state to return to, so it is removed. false tells the caller the
    // row index no longer holds it.
    if (r.inserted) {
        beginRemoveRows({}, row, row);
        rows_.erase(rows_.begin() + row);
        endRemoveRows();
        return false;
    }
    r.current = r.original;
    updateStatus(row);
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
    return true;
}

// Inserted rows are dropped and deleted rows come back. Sorting by the read ID puts the restored
// rows back among the others, and stable_sort keeps rows with equal IDs in their present order.
void TaskModel::revertAll() {
    std::vector<Row> rows;
    for (Row& row : rows_)
        if (!row.inserted) rows.push_back(std::move(row));
    for (Row& row : deleted_) rows.push_back(std::move(row));
    for (Row& row : rows) {
        row.current = row.original;
        row.modified = false;
        row.changeOrder = 0;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return idOf(a.original) < idOf(b.original); });
    beginResetModel();
    rows_ = std::move(rows);
    deleted_.clear();
    endResetModel();
}

bool TaskModel::updatesPending() const {
    if (!deleted_.empty()) return true;
    return std::any_of(rows_.begin(), rows_.end(),
                       [](const Row& row) { return row.inserted || row.modified; });
}

// A NULL ID is left at TaskRow's default, while every other NULL column is set to NULL explicitly.
// The length limit is checked on the QString length, after the WIN1251 conversion has been tried.
TaskRow TaskModel::toTaskRow(const std::vector<QVariant>& values) const {
    const auto& columns = taskColumns();
    TaskRow task;
    for (size_t i = 0; i < columns.size(); ++i) {
        const QVariant& value = values[i];
        if (!value.isValid()) {
            if (i != kIdColumn) setTaskValue(task, i, std::monostate{});
            continue;
        }
        switch (columns[i].type) {
            case TaskColumnType::Integer:
                setTaskValue(task, i, static_cast<int64_t>(value.toLongLong()));
                break;
            case TaskColumnType::Text: {
                const QString text = value.toString();
                const QString name = QLatin1String(columns[i].name);
                std::string bytes = unicodeToWin1251(text, name);
                // A maxLength of 0 or less means the column's length is not checked.
                if (columns[i].maxLength > 0 && text.size() > columns[i].maxLength)
                    throw UserError(QString("%1: the text is longer than %2 characters.")
                                        .arg(name)
                                        .arg(columns[i].maxLength)
                                        .toStdString());
                setTaskValue(task, i, std::move(bytes));
                break;
            }
            case TaskColumnType::Date:
            case TaskColumnType::Time:
                setTaskValue(task, i, DateTime(value.toDouble()));
                break;
            case TaskColumnType::Real:
                setTaskValue(task, i, value.toDouble());
                break;
        }
    }
    return task;
}

TaskRow TaskModel::taskRow(int row) const {
    return toTaskRow(rows_.at(static_cast<size_t>(row)).current);
}

// The Change entries point into rows_ and deleted_, so they hold only until one of those vectors
// changes. For example, editing task 3 (stamp 1), deleting task 5 (stamp 2) and appending a task
// (stamp 3) gives update, delete, insert.
std::vector<TaskModel::Change> TaskModel::pendingChanges() const {
    std::vector<Change> changes;
    for (const Row& row : rows_) {
        if (row.inserted)
            changes.push_back({Change::Insert, &row});
        else if (row.modified)
            changes.push_back({Change::Update, &row});
    }
    for (const Row& row : deleted_) changes.push_back({Change::Delete, &row});
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
        return a.row->changeOrder < b.row->changeOrder;
    });
    return changes;
}

// Nothing in the model changes here, so after a throw the caller can roll back and every change
// stays pending. An Update sends both the read and the edited values, and a false result from the
// repository becomes a UserError.
void TaskModel::saveAll(TaskRepository& repository, fb::Transaction& tr) {
    for (const Change& change : pendingChanges()) {
        const Row& row = *change.row;
        // The ID is taken before the write, so onWriteFailed receives it even when the write
        // throws. The edited ID is preferred; a NULL one falls back to the read ID, and both NULL
        // give 0.
        const qlonglong id = row.current[kIdColumn].isValid() ? idOf(row.current) : idOf(row.original);
        try {
            switch (change.kind) {
                case Change::Insert: {
                    TaskRow task = toTaskRow(row.current);
                    repository.insert(tr, task);
                    break;
                }
                case Change::Update:
                    if (!repository.update(tr, toTaskRow(row.original), toTaskRow(row.current)))
                        throw UserError(QString("Task %1 was deleted from the database meanwhile; revert or "
                                                "delete it here, then save again.")
                                            .arg(idOf(row.original))
                                            .toStdString());
                    break;
                case Change::Delete:
                    repository.remove(tr, static_cast<int32_t>(idOf(row.original)));
                    break;
            }
        } catch (...) {
            if (onWriteFailed) onWriteFailed(id);
            throw;
        }
    }
}

// Must follow the commit. Only the task's columns are copied, because the run-state columns were
// never written.
void TaskModel::acceptAll() {
    for (int r = 0; r < recordCount(); ++r) {
        Row& row = rows_[static_cast<size_t>(r)];
        if (!row.inserted && !row.modified) continue;
        // The run state stays as read; the grid shows it until the next load.
        for (size_t i = 0; i < taskColumns().size(); ++i) row.original[i] = row.current[i];
        row.inserted = row.modified = false;
        row.changeOrder = 0;
        emit rowStatusChanged(r);
        emit dataChanged(index(r, 0), index(r, ColumnCount - 1));
    }
    deleted_.clear();
}

int TaskModel::rowCount(const QModelIndex& parent) const {
    // A flat table: a valid parent has no children.
    return parent.isValid() ? 0 : recordCount();
}

int TaskModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TaskModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= recordCount() || index.column() >= ColumnCount) return {};
    // Display and edit show the same stored value; every other role gets an invalid QVariant.
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    return rows_[static_cast<size_t>(index.row())].current[static_cast<size_t>(index.column())];
}

namespace {

// Server and account are compared as the WIN1251 bytes they are stored as, and a NULL port counts
// as 0.
SmtpBinding smtpBindingOf(const std::vector<QVariant>& values) {
    // In the column's character set, as the service reads them.
    const auto text = [&values](const char* name) {
        const QString value = values[static_cast<size_t>(TaskModel::column(name))].toString();
        try {
            return unicodeToWin1251(value, name);
        } catch (const std::exception&) {
            return value.toStdString();  // not storable either; no password is good for it
        }
    };
    const QVariant& port = values[static_cast<size_t>(TaskModel::column("SMTPPort"))];
    return {text("SMTPServer"), static_cast<int>(intOrZero(port)), text("SMTPAccount")};
}

// A stored e-mail password belongs to the task's server, port and account:
// when one of them changes, a password that was good for the old ones is
// encoded anew for the new ones (one that was not stays unusable).
void rebindPassword(std::vector<QVariant>& values, const SmtpBinding& before) {
    const SmtpBinding after = smtpBindingOf(values);
    if (after == before) return;
    QVariant& password = values[static_cast<size_t>(TaskModel::column("SMTPPassword"))];
    if (!password.isValid()) return;
    // The rebound password is taken byte for byte as Latin-1 text.
    try {
        password = QString::fromLatin1(rebindSmtpPassword(password.toString().toStdString(), before, after));
    } catch (const std::exception&) {
        // No key to be had: the password stays as it was, to be typed anew.
    }
}

}  // namespace

// at() throws std::out_of_range for a row that does not exist.
SmtpBinding TaskModel::smtpBinding(int row) const {
    return smtpBindingOf(rows_.at(static_cast<size_t>(row)).current);
}

bool TaskModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.row() >= recordCount()) return false;
    const int c = index.column();
    Row& row = rows_[static_cast<size_t>(index.row())];
    // The ID is drawn for a new task only; the run state is the service's.
    if (!isTaskColumn(c) || (c == kIdColumn && !row.inserted)) return false;
    QVariant& slot = row.current[static_cast<size_t>(c)];
    const QVariant converted = convertedTo(value, columnType(c));
    // Typing the value the cell already holds changes nothing: no status change, no signals, and
    // the result is false.
    if (sameValue(slot, converted, columnType(c))) return false;
    // The binding is taken before the slot is overwritten, so rebindPassword can tell whether this
    // edit changed the server, port or account.
    const SmtpBinding before = smtpBindingOf(row.current);
    slot = converted;
    rebindPassword(row.current, before);
    updateStatus(index.row());
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags TaskModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Views never edit the ID, though setValue can still set it on an inserted row. The run-state
    // columns are read-only.
    if (isTaskColumn(index.column()) && index.column() != kIdColumn) flags |= Qt::ItemIsEditable;
    return flags;
}

QVariant TaskModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal headers have text: the stored column names.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return columnName(section);
}

}  // namespace tavrix
